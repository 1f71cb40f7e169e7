/*
 * Google Benchmark timings for three hashing primitives: a keyed BLAKE3 over one 64-byte block,
 * the proof-of-work hash of a block header, and a Merkle root over 1000 hashes. The first two
 * change their input every iteration so no result can be reused.
 */
#include <benchmark/benchmark.h>

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"

namespace {

using namespace corvane;

// One BLAKE3 compression: a keyed hash of a single 64-byte block.
void BM_Blake3Keyed64(benchmark::State& state) {
  crypto::Key32 key{};
  std::array<std::uint8_t, 64> msg{};
  for (auto _ : state) {
    auto h = crypto::blake3_keyed(key, msg);
    // Feeds one output byte back into the message, so each hash depends on the previous one.
    msg[0] = h.bytes[0];
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Blake3Keyed64);

void BM_PowHash(benchmark::State& state) {
  core_types::BlockHeader h;
  h.version = 1;
  for (auto _ : state) {
    // Only the nonce changes between iterations.
    ++h.nonce;
    benchmark::DoNotOptimize(crypto::pow_hash(h));
  }
}
BENCHMARK(BM_PowHash);

void BM_MerkleRoot(benchmark::State& state) {
  std::vector<core_types::Hash> ids(static_cast<std::size_t>(state.range(0)));
  // Ids differ only in their first byte, i modulo 256.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i].bytes[0] = static_cast<std::uint8_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::merkle_root(ids));
  // Items are leaf ids, so the rate reads as ids folded into roots per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleRoot)->Arg(1000);

}  // namespace
