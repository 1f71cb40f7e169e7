// Nonces per second of the mining engine: the per-nonce step on one thread,
// and the whole engine (coordinator, workers, batches) from one thread to
// every core, on parameter sets 2 (32 MiB) and 1 (2 GiB); for set 2 also the
// kernel's walk alone and the round with its per-nonce hashes one at a time.
//
// Set 1's dataset takes a minute or more to build; BM_BuildDatasetSet1 times
// that once and the set-1 engine runs reuse it. Run only set 2 with
// --benchmark_filter=Set2.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "miner/coordinator.hpp"
#include "crypto/hash.hpp"
#include "miner/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;

constexpr std::string_view CHAIN = "corvane-mainnet";

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The kernel named by the benchmark's argument, as its label.
vporam::Kernel kernel_of(benchmark::State& state) {
  const vporam::Kernel k = vporam::available_kernels()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(vporam::kernel_name(k)));
  return k;
}

void every_kernel(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, static_cast<int>(vporam::available_kernels().size()) - 1);
}

const MinerDatasetCache* dataset_for(std::uint32_t params_id) {
  static std::map<std::uint32_t, std::optional<MinerDatasetCache>> built;
  auto& slot = built[params_id];
  if (!slot) {
    auto r = generate_for_tier_with_dataset_size(Hash::zero(), params_id, 2, false);
    if (!r) return nullptr;
    slot = std::move(r).value();
  }
  return &*slot;
}

MiningJob job_for(const MinerDatasetCache& d) {
  MiningJob job;
  job.challenge_context.assign(CHAIN.begin(), CHAIN.end());
  job.dataset = d.dataset;
  job.prev_hash.bytes.fill(0x11);
  job.merkle_root.bytes.fill(0x22);
  job.timestamp = 1'700'000'000;
  job.height = 17;
  job.difficulty_target = 0;  // no nonce is a share: the engine only hashes
  job.vporam_dataset_root = d.root;
  job.version = 1;
  job.vporam_params_id = d.params_id;
  job.vporam_tier = d.tier;
  return job;
}

void build_dataset_bench(benchmark::State& state, std::uint32_t params_id) {
  for (auto _ : state) {
    if (!dataset_for(params_id)) state.SkipWithError("dataset could not be built (memory?)");
  }
}

// One worker round of NONCE_ROUND nonces through the per-nonce step on this
// thread.
void batch_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const MiningJob job = job_for(*d);
  const auto access = vporam::vporam_params(params_id)->access_count;
  std::array<std::uint64_t, NONCE_ROUND> nonces;
  std::array<NonceHash, NONCE_ROUND> out;
  std::uint64_t next = 0;
  for (auto _ : state) {
    for (auto& n : nonces) n = next++;
    hash_nonces(job, access, nonces, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NONCE_ROUND), benchmark::Counter::kIsRate);
}

// The kernel's batched walk alone, from ready seeds: the ceiling the worker
// round is measured against.
void walk_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const vporam::Kernel kernel = kernel_of(state);
  const auto access = vporam::vporam_params(params_id)->access_count;
  std::array<Hash, NONCE_ROUND> seeds;
  std::array<Hash, NONCE_ROUND> mixes;
  std::uint64_t next = 0;
  for (auto _ : state) {
    for (auto& s : seeds) {
      const std::uint64_t v = next++;
      std::memcpy(s.bytes.data(), &v, sizeof v);
    }
    vporam::vporam_final_mixes(seeds, d->dataset->items(), access, mixes, kernel);
    benchmark::DoNotOptimize(mixes);
  }
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NONCE_ROUND), benchmark::Counter::kIsRate);
}

// A worker round as it was before the header, seed and pow hashes ran in the
// lanes: those one nonce at a time around the batched walk.
void scalar_hashes_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const vporam::Kernel kernel = kernel_of(state);
  const MiningJob job = job_for(*d);
  const auto access = vporam::vporam_params(params_id)->access_count;
  vporam::HeaderPreimageFields fields = preimage_fields(job);
  std::array<Hash, NONCE_ROUND> seeds;
  std::array<Hash, NONCE_ROUND> mixes;
  std::uint64_t next = 0;
  for (auto _ : state) {
    const std::uint64_t first = next;
    for (auto& s : seeds) {
      fields.nonce = next++;
      s = vporam::compute_challenge_seed(job.challenge_context, vporam::compute_header_preimage(fields));
    }
    vporam::vporam_final_mixes(seeds, job.dataset->items(), access, mixes, kernel);
    for (std::size_t i = 0; i < NONCE_ROUND; ++i) benchmark::DoNotOptimize(crypto::pow_hash(job.header(first + i, mixes[i])));
  }
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NONCE_ROUND), benchmark::Counter::kIsRate);
}

// The worker's round (hash_nonces) on a chosen kernel: every hash in lanes.
void lanes_round_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const vporam::Kernel kernel = kernel_of(state);
  const MiningJob job = job_for(*d);
  const auto access = vporam::vporam_params(params_id)->access_count;
  const vporam::HeaderPreimageFields fields = preimage_fields(job);
  std::array<std::uint64_t, NONCE_ROUND> nonces;
  std::array<Hash, NONCE_ROUND> seeds, mixes, pows;
  std::uint64_t next = 0;
  for (auto _ : state) {
    for (auto& n : nonces) n = next++;
    vporam::compute_challenge_seeds(job.challenge_context, fields, nonces, seeds, kernel);
    vporam::vporam_final_mixes(seeds, job.dataset->items(), access, mixes, kernel);
    vporam::compute_pow_hashes(fields, nonces, mixes, pows, kernel);
    benchmark::DoNotOptimize(pows);
  }
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NONCE_ROUND), benchmark::Counter::kIsRate);
}

// The same step one nonce at a time through the single-lane walk: the
// reference the batched step is measured against.
void single_lane_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const MiningJob job = job_for(*d);
  const auto access = vporam::vporam_params(params_id)->access_count;
  vporam::HeaderPreimageFields fields = preimage_fields(job);
  std::uint64_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < NONCE_ROUND; ++i) {
      fields.nonce = next++;
      const Hash seed =
          vporam::compute_challenge_seed(job.challenge_context, vporam::compute_header_preimage(fields));
      const Hash mix = vporam::vporam_hash(seed, job.dataset->items(), access).final_mix;
      benchmark::DoNotOptimize(crypto::pow_hash(job.header(fields.nonce, mix)));
    }
  }
  state.counters["nonces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NONCE_ROUND), benchmark::Counter::kIsRate);
}

// The engine with `threads` workers for one wall-clock interval per
// iteration; nonces/s is the engine's total, per_thread its share per worker.
void engine_bench(benchmark::State& state, std::uint32_t params_id) {
  const MinerDatasetCache* d = dataset_for(params_id);
  if (!d) {
    state.SkipWithError("dataset could not be built (memory?)");
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(0));
  auto stats = MinerStats::create();
  auto coordinator = MiningCoordinator::new_with_stats(threads, stats);
  auto shares = coordinator.take_share_receiver();
  auto supervisor = coordinator.run_mining_workers_with_handle().value();
  JobSubmitter submitter = std::move(coordinator).into_submitter();
  submitter.submit_job(job_for(*d));
  // Let every worker finish its first batch before measuring.
  while (stats->nonces().load() < threads * NONCE_BATCH) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::uint64_t counted = 0;
  double seconds = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const std::uint64_t before = stats->nonces().load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t after = stats->nonces().load();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    counted += after - before;
    seconds += dt;
  }
  // The workers are the process's only busy threads meanwhile: nonces per
  // CPU-second holds on a machine shared with other work, where wall-clock
  // rates do not.
  const double cpu = process_cpu_seconds() - cpu_before;
  submitter.shutdown();
  (void)supervisor.join();
  state.counters["per_cpu_s"] = static_cast<double>(counted) / cpu;
  const double rate = static_cast<double>(counted) / seconds;
  state.counters["nonces/s"] = rate;
  state.counters["per_thread"] = rate / static_cast<double>(threads);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < all; t *= 2) b->Arg(t);
  b->Arg(all);
}

BENCHMARK_CAPTURE(build_dataset_bench, BuildDatasetSet2, 2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(walk_bench, WalkSet2, 2)->Apply(every_kernel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scalar_hashes_bench, ScalarHashesSet2, 2)->Apply(every_kernel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lanes_round_bench, LanesRoundSet2, 2)->Apply(every_kernel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(batch_bench, BatchSet2, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(single_lane_bench, SingleLaneSet2, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_bench, EngineSet2, 2)->Apply(thread_counts)->Iterations(2)->UseManualTime();
BENCHMARK_CAPTURE(build_dataset_bench, BuildDatasetSet1, 1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(batch_bench, BatchSet1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(single_lane_bench, SingleLaneSet1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_bench, EngineSet1, 1)->Apply(thread_counts)->Iterations(2)->UseManualTime();

}  // namespace
