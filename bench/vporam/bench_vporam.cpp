#include <benchmark/benchmark.h>

#include <string_view>

#include "vporam/dataset.hpp"
#include "vporam/domain.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;

const VporamParams& set2() {
  static const VporamParams p = *vporam_params(2);
  return p;
}

// Mixing steps of one generation: (N − 2) per pass.
double generation_steps(const VporamParams& p) {
  return static_cast<double>(p.pass_count) * static_cast<double>(dataset_item_count(p) - 2);
}

// The parameter-set-2 dataset of epoch 0, built once for the proof benchmarks.
const Dataset& dataset2() {
  static const Dataset d = build_dataset(Hash::zero(), set2(), std::nullopt).value();
  return d;
}

constexpr std::string_view CHAIN = "corvane-v1";
std::span<const std::uint8_t> chain_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()};
}

// One BLAKE3 compression: a keyed hash of a single 64-byte block.
void BM_Blake3Compression(benchmark::State& state) {
  std::array<std::uint8_t, 64> block{};
  for (auto _ : state) {
    const Hash h = domain_hash(Domain::Node, block);
    block[0] = h.bytes[0];
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Blake3Compression);

// Generation of the 32 MiB set; `step` is the time of one mixing step.
void BM_GenerateDatasetSet2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generate_dataset(Hash::zero(), set2(), std::nullopt));
  state.counters["step"] = benchmark::Counter(
      generation_steps(set2()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GenerateDatasetSet2)->Unit(benchmark::kMillisecond);

// What the node pays on a cache miss: generation and the root.
void BM_DatasetRootSet2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(compute_dataset_root(Hash::zero(), set2(), std::nullopt));
}
BENCHMARK(BM_DatasetRootSet2)->Unit(benchmark::kMillisecond);

// What a miner or the pool pays per epoch: generation and the full tree.
void BM_BuildDatasetSet2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_dataset(Hash::zero(), set2(), std::nullopt));
}
BENCHMARK(BM_BuildDatasetSet2)->Unit(benchmark::kMillisecond);

// A header of set 2 committing to its dataset, and the seed of its walk.
struct Candidate {
  core_types::BlockHeader header;
  Hash seed;
};
Candidate candidate(std::uint64_t nonce) {
  Candidate c;
  c.header.version = 1;
  c.header.height = 2016 * 3 + 1;
  c.header.nonce = nonce;
  c.header.vporam_tier = 2;
  c.header.vporam_params_id = 2;
  c.header.vporam_epoch = 3;
  c.header.vporam_dataset_root = dataset2().root().value();
  c.seed = compute_challenge_seed(chain_bytes(), compute_header_preimage(c.header));
  return c;
}

// The miner's per-nonce work.
void BM_WalkSet2(benchmark::State& state) {
  const Dataset& d = dataset2();
  Candidate c = candidate(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vporam_hash(c.seed, d.items(), set2().access_count));
    c.seed.bytes[0] += 1;
  }
}
BENCHMARK(BM_WalkSet2);

void BM_BuildProofSet2(benchmark::State& state) {
  const Dataset& d = dataset2();
  const Candidate c = candidate(0);
  for (auto _ : state) benchmark::DoNotOptimize(build_proof(c.seed, d, set2().access_count));
}
BENCHMARK(BM_BuildProofSet2);

// Block validation's cost: parsing the bytes and every check.
void BM_VerifyProofSet2(benchmark::State& state) {
  const Dataset& d = dataset2();
  Candidate c = candidate(0);
  auto built = build_proof(c.seed, d, set2().access_count).value();
  c.header.vporam_final_mix = built.final_mix;
  c.header.vporam_proof_hash = proof_hash(built.proof);
  core_types::Block block;
  block.header = c.header;
  block.vporam_proof.bytes = built.proof.to_bytes();
  if (!verify_block_proof(block, chain_bytes(), d.root().value()).ok()) {
    state.SkipWithError("the built proof does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_block_proof(block, chain_bytes(), d.root().value()));
}
BENCHMARK(BM_VerifyProofSet2);

}  // namespace
