/*
 * Checks the proof's byte encoding field by field and the parser's rejections. It also checks the
 * challenge and tier seeds against direct domain hashes, and that the header preimage covers
 * exactly the first 145 encoded bytes. The prover tests confirm that `build_proof` reproduces the
 * plain walk's accesses and final mix, and that repeated reads collapse to one leaf each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "serialization/encoding.hpp"
#include "vporam/domain.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using core_types::Bytes;
using vporam_testkit::hash_of_byte;
using vporam_testkit::pattern_dataset;

// Reads a little-endian integer of `width` bytes starting at `off`.
std::uint64_t le_at(const Bytes& b, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[off + i]} << (8 * i);
  return v;
}

TEST(ProofBytes, Layout) {
  const Dataset d = pattern_dataset(8);
  const VporamProof p = build_multiproof(d, std::vector<std::uint64_t>{4, 6}).value();
  const Bytes b = p.to_bytes();
  // A fixed 28 bytes holds three 8-byte counts and the 4-byte total. Each leaf adds 512, each
  // index 4 and each node 32. For {4, 6} that is 28 + 1024 + 8 + 96 = 1156.
  ASSERT_EQ(b.size(), 28u + 512 * 2 + 4 * 2 + 32 * 3);
  EXPECT_EQ(b, canonical_serialize(p));
  EXPECT_EQ(le_at(b, 0, 8), 2u);
  EXPECT_TRUE(std::equal(p.leaves[1].begin(), p.leaves[1].end(), b.begin() + 8 + 512));
  // The index count follows the two leaves, at 8 + 1024.
  EXPECT_EQ(le_at(b, 8 + 1024, 8), 2u);
  EXPECT_EQ(le_at(b, 16 + 1024, 4), 4u);
  EXPECT_EQ(le_at(b, 20 + 1024, 4), 6u);
  // The node count sits after the two 4-byte indices, at 16 + 1024 + 8.
  EXPECT_EQ(le_at(b, 24 + 1024, 8), 3u);
  // The third node starts after the node count and two earlier nodes: 32 + 1024 + 64.
  EXPECT_TRUE(std::equal(p.nodes[2].bytes.begin(), p.nodes[2].bytes.end(), b.begin() + 32 + 1024 + 64));
  // The encoding ends with the 4-byte total leaf count.
  EXPECT_EQ(le_at(b, b.size() - 4, 4), 8u);

  EXPECT_EQ(VporamProof::from_bytes(b).value(), p);
  EXPECT_EQ(proof_hash(p), domain_hash(Domain::Proof, b));
}

TEST(ProofBytes, ParserIsStrict) {
  const Dataset d = pattern_dataset(8);
  const Bytes good = build_multiproof(d, std::vector<std::uint64_t>{1, 6}).value().to_bytes();
  auto with_u64_at = [&](std::size_t off, std::uint64_t v) {
    Bytes b = good;
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes huge_leaf_count(8, 0);
  // Byte 5 set makes the leaf count 2^40 with no bytes behind it, and the parser must reject it.
  huge_leaf_count[5] = 1;  // L = 2^40 with nothing behind it
  // Empty input, short input, a trailing byte, a missing last byte and counts larger than the
  // remaining bytes all fail with one message.
  const std::vector<Bytes> bad = {
      {},
      Bytes(7, 0),
      trailing,
      Bytes(good.begin(), good.end() - 1),
      huge_leaf_count,
      with_u64_at(0, 3),                      // one leaf more than present
      with_u64_at(8 + 1024, ~std::uint64_t{0}),  // index count
      with_u64_at(16 + 1024 + 8, 1ull << 60),    // node count
  };
  for (const Bytes& b : bad) {
    auto r = VporamProof::from_bytes(b);
    ASSERT_FALSE(r.ok()) << b.size();
    EXPECT_EQ(r.error().display(), "proof bytes too short or malformed");
  }

  // Counts that disagree are the verifier's business, not the parser's.
  VporamProof odd;
  odd.indices = {3, 1, 1};
  odd.total_leaves = 99;
  EXPECT_EQ(VporamProof::from_bytes(odd.to_bytes()).value(), odd);
}

TEST(Seeds, ChallengeAndTier) {
  const Hash hh = hash_of_byte(0x42);
  const std::string ctx = "corvane-v1";
  Bytes in(ctx.begin(), ctx.end());
  in.insert(in.end(), hh.bytes.begin(), hh.bytes.end());
  // The challenge seed hashes the context bytes followed directly by the header hash, so a
  // different chain id changes it.
  EXPECT_EQ(compute_challenge_seed(vporam_testkit::as_bytes(ctx), hh), domain_hash(Domain::Challenge, in));
  EXPECT_NE(compute_challenge_seed(vporam_testkit::as_bytes("corvane-testnet"), hh),
            compute_challenge_seed(vporam_testkit::as_bytes(ctx), hh));

  const Hash seed = hash_of_byte(7);
  // The tier seed hashes the seed followed by one tier byte. Tier 10 is refused, as in the dataset
  // tier sizes.
  Bytes tier_in(seed.bytes.begin(), seed.bytes.end());
  tier_in.push_back(9);
  EXPECT_EQ(compute_tier_seed(seed, 9), domain_hash(Domain::TierSeed, tier_in));
  EXPECT_NE(compute_tier_seed(seed, 2), compute_tier_seed(seed, 3));
  EXPECT_FALSE(compute_tier_seed(seed, 10));
}

TEST(HeaderPreimage, IsTheHeaderEncodingWithoutProofHashAndFinalMix) {
  core_types::BlockHeader h;
  h.version = 0x01020304;
  h.prev_hash = hash_of_byte(1);
  h.merkle_root = hash_of_byte(2);
  h.timestamp = 3;
  h.height = 4;
  h.nonce = 5;
  h.difficulty_target = 6;
  h.vporam_tier = 7;
  h.vporam_params_id = 8;
  h.vporam_epoch = 9;
  h.vporam_dataset_root = hash_of_byte(10);
  h.vporam_proof_hash = hash_of_byte(11);
  h.vporam_final_mix = hash_of_byte(12);
  const Bytes enc = serialization::encode(h);
  // The preimage hashes only the first 145 encoded bytes. Changing the proof hash or the final mix
  // leaves it equal, while changing the nonce alters it.
  const Hash expected = domain_hash(Domain::HeaderPreimage, std::span(enc).first(145));
  EXPECT_EQ(compute_header_preimage(h), expected);

  h.vporam_proof_hash = hash_of_byte(13);
  h.vporam_final_mix = hash_of_byte(14);
  EXPECT_EQ(compute_header_preimage(h), expected);
  h.nonce = 6;
  EXPECT_NE(compute_header_preimage(h), expected);
}

// ---------------------------------------------------------------- prover

TEST(Prover, RepeatedReadsGiveOneLeafEach) {
  // 16 reads of 4 items must repeat.
  const Dataset d = pattern_dataset(4);
  const Hash seed = hash_of_byte(0x33);
  // The prover must take the same walk as `vporam_hash`, giving equal final mixes and access
  // lists.
  const auto built = build_proof(seed, d, 16).value();
  const VporamTrace trace = vporam_hash(seed, d.items(), 16);

  EXPECT_EQ(built.final_mix, trace.final_mix);
  EXPECT_EQ(built.accesses, trace.accesses);
  ASSERT_EQ(trace.accesses.size(), 16u);
  // 16 reads over 4 items repeat, so the proof holds each distinct index once. The indices come
  // out ascending, as the set iterates.
  std::set<std::uint64_t> distinct;
  for (std::uint32_t s = 0; s < 16; ++s) {
    EXPECT_EQ(trace.accesses[s].step, s);
    distinct.insert(trace.accesses[s].index);
  }
  const VporamProof& p = built.proof;
  ASSERT_EQ(p.indices.size(), distinct.size());
  EXPECT_TRUE(std::equal(distinct.begin(), distinct.end(), p.indices.begin()));
  ASSERT_EQ(p.leaves.size(), p.indices.size());
  for (std::size_t k = 0; k < p.leaves.size(); ++k) {
    EXPECT_TRUE(std::ranges::equal(p.leaves[k], d.items()[p.indices[k]]));
  }
  EXPECT_EQ(p.total_leaves, 4u);
  // 516 bytes per leaf is 512 for the item plus 4 for its index.
  EXPECT_EQ(p.to_bytes().size(), 28 + 516 * p.leaves.size() + 32 * p.nodes.size());
}

TEST(Prover, Errors) {
  const Dataset empty = pattern_dataset(0);
  const Dataset some = pattern_dataset(3);
  // An empty dataset is reported before the access count is checked.
  EXPECT_EQ(build_proof(Hash{}, empty, 0).error().display(), "dataset has zero items");
  EXPECT_EQ(build_proof(Hash{}, empty, 16).error().display(), "dataset has zero items");
  EXPECT_EQ(build_proof(Hash{}, some, 0).error().display(), "access_count must be > 0");
  EXPECT_EQ(ProofError::from_merkle(MerkleError::empty_tree()).display(),
            "merkle error: invalid leaf count: zero");

  // With zero accesses the walk reads nothing, and the final mix is the seed itself.
  const VporamTrace none = vporam_hash(hash_of_byte(5), some.items(), 0);
  EXPECT_TRUE(none.accesses.empty());
  EXPECT_EQ(none.final_mix, hash_of_byte(5));
}

}  // namespace
