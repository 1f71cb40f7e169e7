// Decoders face peer bytes: mutated and truncated encodings of real records
// must come back as values (decoded or refused), never as a crash or an
// allocation driven by a forged count. Run under the sanitizers in CI.
#include <gtest/gtest.h>

#include <random>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "vporam/proof.hpp"

namespace {

using namespace corvane;
using core_types::Bytes;

core_types::Block sample_block() {
  core_types::Block b;
  b.header.version = 1;
  b.header.height = 7;
  for (int t = 0; t < 3; ++t) {
    core_types::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back({core_types::Hash{}, 0xFFFFFFFF, Bytes(8, static_cast<std::uint8_t>(t))});
    tx.outputs.push_back({5000, Bytes(33, 2)});
    tx.outputs.push_back({1, Bytes(33, 3)});
    b.transactions.push_back(tx);
  }
  b.vporam_proof.bytes = Bytes(100, 9);
  return b;
}

vporam::VporamProof sample_proof() {
  vporam::VporamProof p;
  p.leaves.assign(3, vporam::Item{});
  p.indices = {1, 5, 9};
  p.nodes.assign(4, core_types::Hash{});
  p.total_leaves = 16;
  return p;
}

// Flips, overwrites with extreme values, or cuts: what a hostile peer sends.
template <class Decode>
void mutate_and_decode(const Bytes& valid, Decode decode) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = valid;
    switch (round % 3) {
      case 0:
        b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {
        const std::size_t at = rng() % (b.size() - 8);
        for (std::size_t k = 0; k < 8; ++k) b[at + k] = 0xFF;  // a forged 64-bit count
        break;
      }
      default:
        b.resize(rng() % b.size());
    }
    decode(b);
  }
}

TEST(HostileInput, MutatedBlocksAreDecodedOrRefused) {
  const Bytes valid = serialization::encode(sample_block());
  ASSERT_TRUE(serialization::decode<core_types::Block>(valid).ok());
  std::size_t refused = 0;
  mutate_and_decode(valid, [&](const Bytes& b) {
    auto r = serialization::decode<core_types::Block>(b);
    if (!r.ok()) ++refused;
  });
  EXPECT_GT(refused, 1000u);
}

TEST(HostileInput, MutatedProofsAreParsedOrRefused) {
  const Bytes valid = sample_proof().to_bytes();
  ASSERT_TRUE(vporam::VporamProof::from_bytes(valid).ok());
  std::size_t refused = 0;
  mutate_and_decode(valid, [&](const Bytes& b) {
    if (!vporam::VporamProof::from_bytes(b).ok()) ++refused;
  });
  EXPECT_GT(refused, 1000u);
}

}  // namespace
