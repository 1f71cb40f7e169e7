// The pool's share path: validations per second per core (parameter set 2,
// and a 2 GiB dataset walked in full), the cheap rejection that ends before
// any walk, and building every connection's job for one template.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "pool/jobs.hpp"
#include "pool/share_validator.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/prover.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;

const std::string CHAIN = "corvane-testnet";
const core_types::Bytes PAYOUT(33, 0x02);
constexpr std::uint64_t ANY = ~std::uint64_t{0};

SharedDataset dataset_set2() {
  static const SharedDataset d = std::make_shared<const vporam::Dataset>(
      vporam::build_dataset(Hash::zero(), *vporam::vporam_params(2), std::nullopt).value());
  return d;
}

// The walk's speed does not depend on the items' contents, so the 2 GiB
// dataset is filled cheaply instead of generated.
SharedDataset dataset_2gib() {
  static const SharedDataset d = [] {
    std::vector<std::uint8_t> bytes(vporam::vporam_params(1)->dataset_size_bytes);
    std::uint64_t x = 0x9E3779B97F4A7C15;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    return std::make_shared<const vporam::Dataset>(vporam::Dataset::from_items(bytes, std::nullopt).value());
  }();
  return d;
}

core_types::Transaction payment(std::uint64_t value) {
  core_types::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({Hash::zero(), 0, core_types::Bytes(72, 0x30)});
  tx.outputs.push_back({value, core_types::Bytes(33, 0x03)});
  return tx;
}

NodeTemplate make_template(std::uint32_t params_id, const vporam::Dataset& d, std::size_t tx_count) {
  NodeTemplate t;
  t.height = 7;
  t.version = 1;
  t.prev_hash.bytes.fill(0xaa);
  t.difficulty_target = 0;  // no share is a block: the benchmarks measure shares
  t.vporam_tier = 2;
  t.timestamp = 1'700'000'000;
  t.vporam_params_id = params_id;
  t.vporam_dataset_root = d.root().value();
  for (std::size_t i = 0; i < tx_count; ++i) t.transactions.push_back(payment(1000 + i));
  return t;
}

// Valid shares of one job, mined as a miner would, nonces 0..count-1.
std::vector<ShareSubmission> mine(const JobTemplate& job, const vporam::Dataset& d, std::uint32_t access_count,
                                  std::size_t count) {
  const std::array<std::uint8_t, EXTRANONCE2_LEN> e2{1, 2, 3, 4};
  auto coinbase = serialization::decode<core_types::Transaction>(
      reconstruct_coinbase(*support::from_hex(job.coinbase_part1), e2, *support::from_hex(job.coinbase_part2)));
  core_types::BlockHeader h;
  h.version = job.tmpl().version;
  h.prev_hash = job.tmpl().prev_hash;
  h.merkle_root = crypto::reconstruct_merkle_root(crypto::tx_id(*coinbase), job.merkle_branches());
  h.timestamp = 1'700'000'100;
  h.height = job.tmpl().height;
  h.vporam_tier = job.tmpl().vporam_tier;
  h.vporam_params_id = job.tmpl().vporam_params_id;
  h.vporam_dataset_root = job.tmpl().vporam_dataset_root;
  std::vector<Hash> seeds(count);
  for (std::size_t n = 0; n < count; ++n) {
    h.nonce = n;
    seeds[n] = vporam::compute_challenge_seed(
        std::span(reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()),
        vporam::compute_header_preimage(h));
  }
  std::vector<Hash> mixes(count);
  vporam::vporam_final_mixes(seeds, d.items(), access_count, mixes);
  std::vector<ShareSubmission> out;
  for (std::size_t n = 0; n < count; ++n) out.push_back({"w.r", job.job_id, e2, 1'700'000'100, n, mixes[n]});
  return out;
}

struct Fixture {
  std::shared_ptr<JobCache> jobs = std::make_shared<JobCache>();
  std::unique_ptr<ShareValidator> validator;
  std::vector<ShareSubmission> shares;

  Fixture(std::uint32_t params_id, SharedDataset d, std::size_t count) {
    const NodeTemplate t = make_template(params_id, *d, 16);
    const auto job = jobs->insert(build_job_template("job", t, 0x0a0b0c0d, PAYOUT));
    shares = mine(*job, *d, vporam::vporam_params(params_id)->access_count, count);
    validator = std::make_unique<ShareValidator>(jobs, ANY, t.difficulty_target, std::move(d), CHAIN);
  }
};

// Full validations of valid shares: every check up to and including the walk.
// Each share is new; the seen set is emptied when the list starts over.
void validate_loop(benchmark::State& state, Fixture& f) {
  std::size_t i = 0;
  f.validator->retain_tip(Hash::zero());  // each run starts with no share seen
  for (auto _ : state) {
    if (i == f.shares.size()) {
      state.PauseTiming();
      i = 0;
      f.validator->retain_tip(Hash::zero());
      state.ResumeTiming();
    }
    auto r = f.validator->validate(f.shares[i++], ANY);
    if (!r) state.SkipWithError(display(r.error()).c_str());
  }
  state.counters["shares/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ValidateSet2(benchmark::State& state) {
  static Fixture f(2, dataset_set2(), 1 << 16);
  validate_loop(state, f);
}
BENCHMARK(BM_ValidateSet2);

void BM_Validate2GiB(benchmark::State& state) {
  static Fixture f(1, dataset_2gib(), 1 << 14);
  validate_loop(state, f);
}
BENCHMARK(BM_Validate2GiB);

// The cheap rejection: a share above the share target ends after the job,
// duplicate, coinbase and hash checks, before any walk.
void BM_RejectLowDifficulty(benchmark::State& state) {
  static Fixture f(2, dataset_set2(), 1);
  ShareSubmission s = f.shares[0];
  std::uint64_t n = 0;
  for (auto _ : state) {
    s.nonce = n++;
    benchmark::DoNotOptimize(f.validator->validate(s, 0));
    if ((n & 0xFFFFF) == 0) {
      state.PauseTiming();
      f.validator->retain_tip(Hash::zero());
      state.ResumeTiming();
    }
  }
  state.counters["shares/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RejectLowDifficulty);

// One template turned into the jobs of 4096 connections and cached
// (argument: the template's transaction count).
void BM_BuildJobs4096(benchmark::State& state) {
  const NodeTemplate t = make_template(2, *dataset_set2(), static_cast<std::size_t>(state.range(0)));
  JobCache cache;
  for (auto _ : state) {
    const auto work = prepare_template_work(t);
    cache.clear();
    for (std::uint32_t s = 0; s < 4096; ++s) {
      cache.insert(build_job_template("7-" + std::to_string(s), work, s, PAYOUT));
    }
  }
  state.counters["jobs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 4096, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildJobs4096)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
