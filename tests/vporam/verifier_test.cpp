#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using vporam_testkit::as_bytes;
using vporam_testkit::pattern_dataset;
using vporam_testkit::ProvenBlock;

constexpr std::string_view CHAIN = "corvane-v1";

std::string verdict(const ProvenBlock& b, const Hash& root, std::string_view context = CHAIN) {
  auto r = verify_proof(b.header, b.proof, as_bytes(context), root);
  return r.ok() ? "ok" : r.error().display();
}

// 64 items under parameter set 2 (16 reads): the proof's total is 64, not the
// set's 65,536 items, and that alone is no reason to refuse it.
class Verifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dataset_ = new Dataset(pattern_dataset(64)); }
  static void TearDownTestSuite() { delete dataset_; }
  static const Dataset& dataset() { return *dataset_; }
  ProvenBlock proven(std::uint32_t params_id = 2, std::uint64_t nonce = 7) const {
    return vporam_testkit::prove(dataset(), params_id, CHAIN, nonce);
  }
  static inline Dataset* dataset_ = nullptr;
};

TEST_F(Verifier, AcceptsBuiltProofs) {
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
    for (std::uint32_t id : {1u, 2u, 3u}) {
      const ProvenBlock b = proven(id, nonce);
      EXPECT_EQ(b.proof.total_leaves, 64u);
      EXPECT_EQ(verdict(b, dataset().root().value()), "ok") << id << " " << nonce;
    }
  }
}

TEST_F(Verifier, HeaderChecksComeFirst) {
  const Hash root = dataset().root().value();
  ProvenBlock b = proven();
  b.header.vporam_params_id = 4;
  EXPECT_EQ(verdict(b, root), "unknown vporam params_id");

  b = proven();
  b.header.vporam_epoch += 1;
  EXPECT_EQ(verdict(b, root), "vporam_epoch does not match height / epoch_length_blocks");

  b = proven();
  EXPECT_EQ(verdict(b, vporam_testkit::hash_of_byte(1)),
            "dataset_root in header does not match committed root");

  b = proven();
  b.header.vporam_proof_hash.bytes[0] ^= 1;
  EXPECT_EQ(verdict(b, root), "proof_hash in header does not match computed hash of proof");
  b = proven();
  b.proof.nodes.push_back(Hash{});  // parses fine, but is not what the header commits to
  EXPECT_EQ(verdict(b, root), "proof_hash in header does not match computed hash of proof");
}

TEST_F(Verifier, LeafCountRange) {
  const Hash root = dataset().root().value();
  ProvenBlock b = proven();
  b.recommit(VporamProof{{}, {}, {}, 64});
  EXPECT_EQ(verdict(b, root), "proof leaf count outside valid range [1, access_count]");

  std::vector<std::uint64_t> seventeen(17);
  for (std::uint64_t i = 0; i < 17; ++i) seventeen[i] = i * 3;
  b.recommit(build_multiproof(dataset(), seventeen).value());  // a valid multiproof
  EXPECT_EQ(verdict(b, root), "proof leaf count outside valid range [1, access_count]");
}

TEST_F(Verifier, MerkleAndWalkFailures) {
  const Hash root = dataset().root().value();
  ProvenBlock b = proven();
  VporamProof p = b.proof;
  p.nodes[0].bytes[0] ^= 1;
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "merkle verification failed: merkle path verification failed at level 6");

  // Descending indices pass the multiproof, but the walk's search misses.
  b = proven();
  ASSERT_GT(b.proof.indices.size(), 1u);
  p = b.proof;
  std::reverse(p.indices.begin(), p.indices.end());
  std::reverse(p.leaves.begin(), p.leaves.end());
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "hash chain accessed a leaf index not present in the proof");

  b = proven();
  b.header.vporam_final_mix.bytes[31] ^= 1;
  EXPECT_EQ(verdict(b, root), "vporam_final_mix in header does not match recomputed value");

  const std::string moved[] = {"vporam_final_mix in header does not match recomputed value",
                               "hash chain accessed a leaf index not present in the proof"};
  auto is_moved = [&](const std::string& v) { return v == moved[0] || v == moved[1]; };
  b = proven();
  b.header.nonce += 1;
  EXPECT_TRUE(is_moved(verdict(b, root)));
  b = proven();
  b.header.timestamp += 1;
  EXPECT_TRUE(is_moved(verdict(b, root)));
  EXPECT_TRUE(is_moved(verdict(proven(), root, "corvane-testnet")));
}

// Two faults at once: the check that comes first decides the text.
TEST_F(Verifier, FirstFailureWinsWhenTwoChecksFail) {
  struct OrderCase {
    const char* name;
    std::function<void(ProvenBlock&, Hash& root)> change;
    std::string expected;
  };
  const auto corrupt_node = [](ProvenBlock& b) {
    VporamProof p = b.proof;
    p.nodes[0].bytes[0] ^= 1;
    b.recommit(p);
  };
  const auto seventeen_leaves = [](ProvenBlock& b) {
    std::vector<std::uint64_t> idx(17);
    for (std::uint64_t i = 0; i < 17; ++i) idx[i] = i * 3;
    b.recommit(build_multiproof(dataset(), idx).value());
  };
  const OrderCase cases[] = {
      {"params id before epoch",
       [](ProvenBlock& b, Hash&) {
         b.header.vporam_params_id = 4;
         b.header.vporam_epoch += 1;
       },
       "unknown vporam params_id"},
      {"epoch before dataset root",
       [](ProvenBlock& b, Hash& root) {
         b.header.vporam_epoch += 1;
         root.bytes[0] ^= 1;
       },
       "vporam_epoch does not match height / epoch_length_blocks"},
      {"dataset root before proof hash",
       [](ProvenBlock& b, Hash& root) {
         root.bytes[0] ^= 1;
         b.header.vporam_proof_hash.bytes[0] ^= 1;
       },
       "dataset_root in header does not match committed root"},
      {"proof hash before leaf count",
       [&](ProvenBlock& b, Hash&) {
         seventeen_leaves(b);
         b.header.vporam_proof_hash.bytes[0] ^= 1;
       },
       "proof_hash in header does not match computed hash of proof"},
      {"leaf count before Merkle check",
       [&](ProvenBlock& b, Hash&) {
         std::vector<std::uint64_t> idx(17);
         for (std::uint64_t i = 0; i < 17; ++i) idx[i] = i * 3;
         VporamProof p = build_multiproof(dataset(), idx).value();
         p.nodes[0].bytes[0] ^= 1;
         b.recommit(p);
       },
       "proof leaf count outside valid range [1, access_count]"},
      {"no leaves is a leaf count, not an empty tree",
       [](ProvenBlock& b, Hash&) { b.recommit(VporamProof{{}, {}, b.proof.nodes, 64}); },
       "proof leaf count outside valid range [1, access_count]"},
      {"Merkle check before the walk",
       [&](ProvenBlock& b, Hash&) {
         corrupt_node(b);
         b.header.vporam_final_mix.bytes[0] ^= 1;
       },
       "merkle verification failed: merkle path verification failed at level 6"},
      {"missing item before final mix",
       [](ProvenBlock& b, Hash&) {
         VporamProof p = b.proof;
         std::reverse(p.indices.begin(), p.indices.end());
         std::reverse(p.leaves.begin(), p.leaves.end());
         b.recommit(p);
         b.header.vporam_final_mix.bytes[0] ^= 1;
       },
       "hash chain accessed a leaf index not present in the proof"},
  };
  for (const auto& c : cases) {
    ProvenBlock b = proven();
    Hash root = dataset().root().value();
    ASSERT_GT(b.proof.indices.size(), 1u);
    c.change(b, root);
    EXPECT_EQ(verdict(b, root), c.expected) << c.name;
  }
}

TEST_F(Verifier, MoreIndicesThanLeaves) {
  const Hash root = dataset().root().value();
  const ProvenBlock good = proven();
  const auto& idx = good.proof.indices;
  ASSERT_GT(idx.size(), 1u);

  // The last index read by the walk loses its leaf; the nodes are those of the
  // remaining leaves, so the multiproof passes and the walk reaches the place
  // that has no leaf.
  std::vector<std::uint64_t> kept(idx.begin(), idx.end() - 1);
  VporamProof p = build_multiproof(dataset(), kept).value();
  p.indices.push_back(idx.back());
  ProvenBlock b = good;
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "hash chain accessed a leaf index not present in the proof");

  // A surplus index that no read lands on changes nothing.
  p = good.proof;
  p.indices.push_back(64);
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "ok");
}

TEST_F(Verifier, BlockEntry) {
  const Hash root = dataset().root().value();
  const ProvenBlock b = proven();
  const VporamVerifier verifier{std::string(CHAIN)};
  EXPECT_TRUE(verify_block_proof(b.block(), as_bytes(CHAIN), root).ok());
  EXPECT_TRUE(verifier.verify_block(b.block(), root).ok());
  EXPECT_TRUE(verifier.verify(b.header, b.proof, root).ok());

  core_types::Block bad = b.block();
  bad.vporam_proof.bytes.push_back(0);
  EXPECT_EQ(verifier.verify_block(bad, root).error(), "proof bytes too short or malformed");
  EXPECT_EQ(verifier.verify_block(b.block(), Hash{}).error(),
            "dataset_root in header does not match committed root");
  EXPECT_FALSE(VporamVerifier{"corvane-testnet"}.verify_block(b.block(), root).ok());
}

}  // namespace
