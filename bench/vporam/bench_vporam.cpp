#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plain_generator.hpp"
#include "plain_verifier.hpp"

#include "vporam/dataset.hpp"
#include "vporam/domain.hpp"
#include "vporam/kernel.hpp"
#include "vporam/merkle.hpp"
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

// Labels the run with the kernel; skips it where the CPU lacks the kernel.
bool run_on(benchmark::State& state, Kernel kernel) {
  if (!kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return false;
  }
  state.SetLabel(std::string(kernel_name(kernel)));
  return true;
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

// The reference for the generator's speed: the plain generator written
// straight from the rules over the stock hasher, with its root.
void BM_PlainDatasetRootSet2(benchmark::State& state) {
  for (auto _ : state) {
    const auto items = plain_reference::generate(Hash::zero(), dataset_item_count(set2()), set2().pass_count);
    benchmark::DoNotOptimize(plain_reference::root(items));
  }
}
BENCHMARK(BM_PlainDatasetRootSet2)->Unit(benchmark::kMillisecond);

// Generation and root on each kernel (argument: portable, avx2, avx512).
void BM_DatasetRootSet2Kernel(benchmark::State& state) {
  const auto kernel = static_cast<Kernel>(state.range(0));
  if (!run_on(state, kernel)) return;
  for (auto _ : state) {
    auto items = generate_dataset(Hash::zero(), set2(), std::nullopt, kernel);
    benchmark::DoNotOptimize(build_merkle_root(items->view(), kernel));
  }
}
BENCHMARK(BM_DatasetRootSet2Kernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A stand-in for the 2 GiB dataset of parameter set 1: the walk's speed does
// not depend on the items' contents, so they are filled cheaply instead of
// generated. Built once, with its full tree, for the id-1 benchmarks.
const Dataset& dataset1_shape() {
  static const Dataset d = [] {
    std::vector<std::uint8_t> bytes(vporam_params(1)->dataset_size_bytes);
    std::uint64_t x = 0x9E3779B97F4A7C15;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    return Dataset::from_items(bytes, std::nullopt).value();
  }();
  return d;
}

const Dataset& dataset_of(std::uint32_t id) { return id == 1 ? dataset1_shape() : dataset2(); }

// A header of a parameter set committing to its dataset, and the seed of its
// walk.
struct Candidate {
  core_types::BlockHeader header;
  Hash seed;
};
Candidate candidate(std::uint64_t nonce, std::uint32_t id = 2) {
  const VporamParams p = *vporam_params(id);
  Candidate c;
  c.header.version = 1;
  c.header.height = p.epoch_length_blocks * 3 + 1;
  c.header.nonce = nonce;
  c.header.vporam_tier = 2;
  c.header.vporam_params_id = id;
  c.header.vporam_epoch = 3;
  c.header.vporam_dataset_root = dataset_of(id).root().value();
  c.seed = compute_challenge_seed(chain_bytes(), compute_header_preimage(c.header));
  return c;
}

// The miner's per-nonce work, one nonce at a time (argument: parameter set).
void BM_WalkSingle(benchmark::State& state) {
  const auto id = static_cast<std::uint32_t>(state.range(0));
  const Dataset& d = dataset_of(id);
  const std::uint32_t reads = vporam_params(id)->access_count;
  Candidate c = candidate(0, id);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vporam_hash(c.seed, d.items(), reads));
    c.seed.bytes[0] += 1;
  }
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkSingle)->Arg(2)->Arg(1);

// The same walks in batches (arguments: parameter set, kernel); a batch is
// four lane groups, as a miner's worker would hand over.
void BM_WalkBatch(benchmark::State& state) {
  const auto id = static_cast<std::uint32_t>(state.range(0));
  const auto kernel = static_cast<Kernel>(state.range(1));
  if (!run_on(state, kernel)) return;
  const Dataset& d = dataset_of(id);
  const std::uint32_t reads = vporam_params(id)->access_count;
  std::vector<Hash> seeds(4 * kernel_lanes(kernel), candidate(0, id).seed);
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k].bytes[1] = static_cast<std::uint8_t>(k);
  std::vector<Hash> finals(seeds.size());
  for (auto _ : state) {
    vporam_final_mixes(seeds, d.items(), reads, finals, kernel);
    benchmark::DoNotOptimize(finals.data());
    for (auto& s : seeds) s.bytes[0] += 1;
  }
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(state.iterations() * seeds.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkBatch)->ArgsProduct({{2, 1}, {0, 1, 2}});

// The best kernel on several threads at once: nonces/s per thread should
// hold as threads are added, up to the core count.
void BM_WalkBatchThreads(benchmark::State& state) {
  const auto id = static_cast<std::uint32_t>(state.range(0));
  const Dataset& d = dataset_of(id);
  const std::uint32_t reads = vporam_params(id)->access_count;
  std::vector<Hash> seeds(4 * kernel_lanes(best_kernel()), candidate(0, id).seed);
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    seeds[k].bytes[1] = static_cast<std::uint8_t>(k);
    seeds[k].bytes[2] = static_cast<std::uint8_t>(state.thread_index());
  }
  std::vector<Hash> finals(seeds.size());
  for (auto _ : state) {
    vporam_final_mixes(seeds, d.items(), reads, finals);
    benchmark::DoNotOptimize(finals.data());
    for (auto& s : seeds) s.bytes[0] += 1;
  }
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(state.iterations() * seeds.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkBatchThreads)->Arg(2)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_BuildProofSet2(benchmark::State& state) {
  const Dataset& d = dataset2();
  const Candidate c = candidate(0);
  for (auto _ : state) benchmark::DoNotOptimize(build_proof(c.seed, d, set2().access_count));
}
BENCHMARK(BM_BuildProofSet2);

// A block of the parameter set with its proof, as block validation gets it:
// verifying it parses the bytes and runs every check (set 1 has 96 reads and
// a tree of depth 22).
core_types::Block proven_block(std::uint32_t id) {
  const Dataset& d = dataset_of(id);
  Candidate c = candidate(0, id);
  auto built = build_proof(c.seed, d, vporam_params(id)->access_count).value();
  c.header.vporam_final_mix = built.final_mix;
  c.header.vporam_proof_hash = proof_hash(built.proof);
  core_types::Block block;
  block.header = c.header;
  block.vporam_proof.bytes = built.proof.to_bytes();
  return block;
}

// The reference: the verifier hashing one leaf, one node and one read at a
// time, as it stood before batching.
void BM_VerifyProofSingleHash(benchmark::State& state) {
  const auto id = static_cast<std::uint32_t>(state.range(0));
  const core_types::Block block = proven_block(id);
  const Hash root = dataset_of(id).root().value();
  if (!plain_reference::verify_block_proof(block, chain_bytes(), root).ok()) {
    state.SkipWithError("the built proof does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(plain_reference::verify_block_proof(block, chain_bytes(), root));
}

// The module's verifier on each kernel (arguments: parameter set, kernel).
void BM_VerifyProof(benchmark::State& state) {
  const auto id = static_cast<std::uint32_t>(state.range(0));
  const auto kernel = static_cast<Kernel>(state.range(1));
  if (!run_on(state, kernel)) return;
  const core_types::Block block = proven_block(id);
  const Hash root = dataset_of(id).root().value();
  if (!verify_block_proof(block, chain_bytes(), root, kernel).ok()) {
    state.SkipWithError("the built proof does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_block_proof(block, chain_bytes(), root, kernel));
}

// The reference beside every kernel, per parameter set. On a shared machine,
// run them with repetitions and --benchmark_enable_random_interleaving so
// that the variants share its load alike and their ratios hold.
BENCHMARK(BM_VerifyProofSingleHash)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyProof)->Args({2, 0})->Args({2, 1})->Args({2, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyProofSingleHash)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyProof)->Args({1, 0})->Args({1, 1})->Args({1, 2})->Unit(benchmark::kMicrosecond);

}  // namespace
