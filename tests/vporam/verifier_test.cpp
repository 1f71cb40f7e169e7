/*
 * Checks that the VPoRAM verifier accepts proofs built by the test kit and rejects damaged ones
 * with one exact error text, and that every available kernel returns the same verdict as the plain
 * one-hash-at-a-time reference. The suite builds one 64-item dataset and all tests share it. Each
 * test makes a fresh proven block and changes its header, proof, root or chain context before
 * asking for a verdict. Changes to the proof usually go through recommit, which refreshes the
 * header's proof hash so that the checks after it still run. The two-fault cases fix the order of
 * the checks: params id, epoch, dataset root, proof hash, leaf count, Merkle path, the hash-chain
 * walk, then final mix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "plain_verifier.hpp"
#include "vporam/domain.hpp"
#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using vporam_testkit::as_bytes;
using vporam_testkit::pattern_dataset;
using vporam_testkit::ProvenBlock;

// The chain context is hashed into the challenge seed, so verifying under a different string
// changes which items the walk reads.
constexpr std::string_view CHAIN = "corvane-v1";

// Turns a result into "ok" or its error text, so verdicts from different kernels and the reference
// compare as plain strings.
std::string text(const support::Result<void, VerifyError>& r) { return r.ok() ? "ok" : r.error().display(); }

// The one-hash-at-a-time verdict, once every kernel has reached the same one.
std::string verdict(const ProvenBlock& b, const Hash& root, std::string_view context = CHAIN) {
  // The reference verdict is computed first. Each kernel's disagreement is reported under that
  // kernel's name, but the function still returns the reference text, so the caller's expectation
  // checks the reference.
  const std::string reference = text(plain_reference::verify_proof(b.header, b.proof, as_bytes(context), root));
  for (Kernel k : available_kernels()) {
    EXPECT_EQ(text(verify_proof(b.header, b.proof, as_bytes(context), root, k)), reference) << kernel_name(k);
  }
  return reference;
}

// 64 items under parameter set 2 (16 reads): the proof's total is 64, not the
// set's 65,536 items, and that alone is no reason to refuse it.
class Verifier : public ::testing::Test {
 protected:
  // The dataset is heap-allocated once for the whole suite and freed in TearDownTestSuite, so
  // dataset() is valid only between the two.
  static void SetUpTestSuite() { dataset_ = new Dataset(pattern_dataset(64)); }
  static void TearDownTestSuite() { delete dataset_; }
  static const Dataset& dataset() { return *dataset_; }
  // The challenge seed comes from the header, so a different nonce gives a different set of
  // accessed indices for the same dataset.
  ProvenBlock proven(std::uint32_t params_id = 2, std::uint64_t nonce = 7) const {
    return vporam_testkit::prove(dataset(), params_id, CHAIN, nonce);
  }
  static inline Dataset* dataset_ = nullptr;
};

TEST_F(Verifier, AcceptsBuiltProofs) {
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
    for (std::uint32_t id : {1u, 2u, 3u}) {
      const ProvenBlock b = proven(id, nonce);
      // total_leaves is the dataset's 64 items for every parameter set, not the set's own size.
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
  // prove sets height to epoch_length_blocks * 3 + 1 and epoch to 3, so adding 1 breaks the height
  // / epoch relation.
  b.header.vporam_epoch += 1;
  EXPECT_EQ(verdict(b, root), "vporam_epoch does not match height / epoch_length_blocks");

  b = proven();
  // The root passed in differs from the one the header commits to, which is the dataset's real
  // root.
  EXPECT_EQ(verdict(b, vporam_testkit::hash_of_byte(1)),
            "dataset_root in header does not match committed root");

  b = proven();
  b.header.vporam_proof_hash.bytes[0] ^= 1;
  EXPECT_EQ(verdict(b, root), "proof_hash in header does not match computed hash of proof");
  b = proven();
  // No recommit here, so the header still carries the hash of the unaltered proof.
  b.proof.nodes.push_back(Hash{});  // parses fine, but is not what the header commits to
  EXPECT_EQ(verdict(b, root), "proof_hash in header does not match computed hash of proof");
}

TEST_F(Verifier, LeafCountRange) {
  const Hash root = dataset().root().value();
  ProvenBlock b = proven();
  // Zero indices and leaves with total 64 gives a leaf count of 0, below the range's lower bound
  // of 1.
  b.recommit(VporamProof{{}, {}, {}, 64});
  EXPECT_EQ(verdict(b, root), "proof leaf count outside valid range [1, access_count]");

  std::vector<std::uint64_t> seventeen(17);
  for (std::uint64_t i = 0; i < 17; ++i) seventeen[i] = i * 3;
  // Seventeen distinct indices (0, 3, ..., 48) form a genuine multiproof but exceed set 2's
  // access_count of 16.
  b.recommit(build_multiproof(dataset(), seventeen).value());  // a valid multiproof
  EXPECT_EQ(verdict(b, root), "proof leaf count outside valid range [1, access_count]");
}

TEST_F(Verifier, MerkleAndWalkFailures) {
  const Hash root = dataset().root().value();
  ProvenBlock b = proven();
  VporamProof p = b.proof;
  p.nodes[0].bytes[0] ^= 1;
  b.recommit(p);
  // The text fixes the level number at which the reference reports the bad path for a one-node
  // change in this 64-item tree.
  EXPECT_EQ(verdict(b, root), "merkle verification failed: merkle path verification failed at level 6");

  // Descending indices pass the multiproof, but the walk's search misses.
  b = proven();
  ASSERT_GT(b.proof.indices.size(), 1u);
  p = b.proof;
  // Reversing both arrays keeps each index paired with its own leaf, so only their order changes.
  std::reverse(p.indices.begin(), p.indices.end());
  std::reverse(p.leaves.begin(), p.leaves.end());
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "hash chain accessed a leaf index not present in the proof");

  b = proven();
  // A one-bit change in the header's final mix leaves the proof intact, so only the recomputed mix
  // differs.
  b.header.vporam_final_mix.bytes[31] ^= 1;
  EXPECT_EQ(verdict(b, root), "vporam_final_mix in header does not match recomputed value");

  const std::string moved[] = {"vporam_final_mix in header does not match recomputed value",
                               "hash chain accessed a leaf index not present in the proof"};
  // A changed nonce, timestamp or context moves the seed. The new walk either reads an index the
  // proof lacks or finishes with a different mix, depending on the path it takes, so either text
  // is accepted.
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
  // Each case applies two faults to a fresh block and root, and names the one whose check must run
  // first.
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
         // The proof has both a corrupted node and 17 leaves, so the leaf-count check must reject
         // it before Merkle paths are checked.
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
    // The reversal case needs at least two indices to change anything.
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
  // The index goes back in without a leaf, giving one more index than leaves, which is the spot
  // the walk reads last.
  p.indices.push_back(idx.back());
  ProvenBlock b = good;
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "hash chain accessed a leaf index not present in the proof");

  // A surplus index that no read lands on changes nothing.
  p = good.proof;
  // Index 64 lies past the last item (63), but no read lands on it, so the verdict stays ok.
  p.indices.push_back(64);
  b.recommit(p);
  EXPECT_EQ(verdict(b, root), "ok");
}

// Damage of every kind the checks look at, one or two at a time, committed to
// by the header so that the checks past the proof hash run: whatever it
// breaks, every kernel reaches the reference's verdict on the block's bytes.
TEST_F(Verifier, DamagedProofsGetTheReferenceVerdictOnEveryKernel) {
  const Hash root = dataset().root().value();
  // A fixed seed keeps the 800 rounds reproducible.
  std::mt19937_64 rng(49);
  // Returns 0 for n == 0 to avoid modulo by zero on empty vectors.
  auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  std::map<std::string, int> verdicts;
  for (std::uint32_t id : {1u, 2u}) {
    const ProvenBlock good = proven(id, 11);
    for (int round = 0; round < 400; ++round) {
      VporamProof p = good.proof;
      core_types::Block b = good.block();
      Bytes flipped;
      // Each round applies one or two damages, chosen from ten kinds.
      for (int d = 0, damages = 1 + static_cast<int>(below(2)); d < damages; ++d) {
        switch (below(10)) {
          // below(70) can produce 64 to 69, beyond the dataset's items.
          case 0: if (!p.indices.empty()) p.indices[below(p.indices.size())] = static_cast<std::uint32_t>(below(70)); break;
          case 1: if (p.indices.size() > 1) std::swap(p.indices[below(p.indices.size())], p.indices[below(p.indices.size())]); break;
          case 2: p.total_leaves = static_cast<std::uint32_t>(below(130)); break;
          case 3: p.nodes.resize(below(p.nodes.size() + 3)); break;
          case 4: if (!p.leaves.empty()) p.leaves.erase(p.leaves.begin() + static_cast<std::ptrdiff_t>(below(p.leaves.size()))); break;
          case 5: if (!p.indices.empty()) p.indices.erase(p.indices.begin() + static_cast<std::ptrdiff_t>(below(p.indices.size()))); break;
          // Appends up to access_count + 1 default leaves, so the leaf count can pass the upper
          // bound.
          case 6: p.leaves.resize(p.leaves.size() + below(vporam_params(id)->access_count + 2)); break;
          case 7: b.header.nonce += 1 + below(3); break;
          case 8: b.header.vporam_final_mix.bytes[below(32)] ^= 1; break;
          // Case 9 damages the serialized bytes directly, by one bit flip or a truncation. Those
          // bytes replace p even if later damage changes p.
          default:
            flipped = p.to_bytes();
            if (below(2) == 0) {
              flipped[below(flipped.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            } else {
              flipped.resize(below(flipped.size() + 2));
            }
        }
      }
      // A truncation to zero bytes leaves flipped empty, so the block falls back to serializing p.
      b.vporam_proof.bytes = flipped.empty() ? p.to_bytes() : flipped;
      // The header is recommitted to the exact bytes, so the proof-hash check passes and the
      // damage reaches the later checks.
      b.header.vporam_proof_hash = domain_hash(Domain::Proof, b.vporam_proof.bytes);
      const auto reference = plain_reference::verify_block_proof(b, as_bytes(CHAIN), root);
      const std::string expected = reference.ok() ? "ok" : reference.error();
      for (Kernel k : available_kernels()) {
        const auto r = verify_block_proof(b, as_bytes(CHAIN), root, k);
        EXPECT_EQ(r.ok() ? "ok" : r.error(), expected) << kernel_name(k) << " set " << id << " round " << round;
      }
      // The verdicts are counted by text, so the checks below can confirm that the random damage
      // covered each kind of failure.
      ++verdicts[expected];
    }
  }
  // The damage reached every check past the proof hash, Merkle levels of
  // several heights among them.
  std::size_t merkle_levels = 0;
  for (const auto& [v, n] : verdicts) merkle_levels += v.starts_with("merkle verification failed") ? 1 : 0;
  // Distinct Merkle texts differ only in level, so four entries mean failures at four different
  // levels.
  EXPECT_GE(merkle_levels, 4u);
  for (const char* v : {"ok", "proof bytes too short or malformed", "proof leaf count outside valid range [1, access_count]",
                        "hash chain accessed a leaf index not present in the proof",
                        "vporam_final_mix in header does not match recomputed value"}) {
    EXPECT_GT(verdicts[v], 0) << v;
  }
}

TEST_F(Verifier, BlockEntry) {
  const Hash root = dataset().root().value();
  const ProvenBlock b = proven();
  // The verifier object holds the chain context that the free function takes as an argument.
  const VporamVerifier verifier{std::string(CHAIN)};
  EXPECT_TRUE(verify_block_proof(b.block(), as_bytes(CHAIN), root).ok());
  EXPECT_TRUE(verifier.verify_block(b.block(), root).ok());
  EXPECT_TRUE(verifier.verify(b.header, b.proof, root).ok());

  core_types::Block bad = b.block();
  // One trailing byte is enough to make the proof bytes fail to parse.
  bad.vporam_proof.bytes.push_back(0);
  EXPECT_EQ(verifier.verify_block(bad, root).error(), "proof bytes too short or malformed");
  // An all-default root differs from the header's committed root.
  EXPECT_EQ(verifier.verify_block(b.block(), Hash{}).error(),
            "dataset_root in header does not match committed root");
  // A different chain context changes the seed, so the walk no longer matches the proof.
  EXPECT_FALSE(VporamVerifier{"corvane-testnet"}.verify_block(b.block(), root).ok());
}

}  // namespace
