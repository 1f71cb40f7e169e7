#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plain_verifier.hpp"
#include "vporam/domain.hpp"
#include "vporam/merkle.hpp"
#include "vporam/prover.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using vporam_testkit::pattern_dataset;

// The tree written out level by level from its definition.
Hash naive_root(ItemsView items) {
  std::vector<Hash> level;
  for (std::uint64_t i = 0; i < items.count(); ++i) level.push_back(domain_hash(Domain::Leaf, items[i]));
  const Item zero{};
  while (level.size() & (level.size() - 1)) level.push_back(domain_hash(Domain::LeafPadding, zero));
  while (level.size() > 1) {
    std::vector<Hash> up;
    for (std::size_t k = 0; k < level.size(); k += 2) {
      up.push_back(domain_hasher(Domain::Node).update(level[k]).update(level[k + 1]).finalize());
    }
    level = up;
  }
  return level[0];
}

TEST(MerkleTree, RootsAgreeWithTheDefinition) {
  for (std::uint64_t n = 1; n <= 17; ++n) {
    const Dataset d = pattern_dataset(n);
    const Hash expected = naive_root(d.items());
    EXPECT_EQ(d.root().value(), expected) << n;
    EXPECT_EQ(build_merkle_root(d.items()).value(), expected) << n;
  }
}

TEST(MerkleTree, SmallShapes) {
  const Dataset one = pattern_dataset(1);
  EXPECT_EQ(one.root().value(), leaf_hash(one.items()[0]));
  EXPECT_EQ(one.tree().depth(), 0u);

  const Dataset three = pattern_dataset(3);
  const auto leaf = [&](int i) { return leaf_hash(three.items()[i]); };
  EXPECT_EQ(three.root().value(), node_hash(node_hash(leaf(0), leaf(1)), node_hash(leaf(2), padding_leaf())));
  // The padding leaf is not the leaf of an all-zero item.
  const Item zero{};
  EXPECT_NE(padding_leaf(), leaf_hash(zero));

  EXPECT_EQ(build_merkle_root(ItemsView{}).error().display(), "invalid leaf count: zero");
}

TEST(MerkleTree, TreeWithoutItemsHasNoRoot) {
  // Fewer bytes than one item make a dataset without items; its tree holds
  // no hashes, and asking for the root is an error, not a read.
  const std::vector<std::uint8_t> short_bytes(511, 7);
  const auto d = Dataset::from_items(short_bytes, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->item_count(), 0u);
  EXPECT_EQ(d->root().error(), MerkleError::empty_tree());
  EXPECT_EQ(MerkleTree{}.root().error(), MerkleError::empty_tree());
  EXPECT_EQ(Dataset{}.root().error(), MerkleError::empty_tree());
}

// ---------------------------------------------------------------- multiproof

VporamProof proof_of(const Dataset& d, std::vector<std::uint64_t> indices) {
  auto p = build_multiproof(d, indices);
  EXPECT_TRUE(p.ok());
  return std::move(p).value();
}

// The one-hash-at-a-time verdict, once every kernel has reached the same one.
std::string verdict(const VporamProof& p, const Hash& root) {
  const auto reference = plain_reference::verify_multiproof(p, root);
  const std::string text = reference.ok() ? "ok" : reference.error().display();
  for (Kernel k : available_kernels()) {
    const auto r = verify_multiproof(p, root, k);
    EXPECT_EQ(r.ok() ? "ok" : r.error().display(), text) << kernel_name(k);
  }
  return text;
}

TEST(Multiproof, BuiltProofsVerify) {
  for (std::uint64_t n : {2u, 5u, 8u, 12u}) {
    const Dataset d = pattern_dataset(n);
    std::vector<std::uint64_t> all(n);
    for (std::uint64_t i = 0; i < n; ++i) all[i] = i;
    for (const auto& idx : std::vector<std::vector<std::uint64_t>>{{0}, {n - 1}, {n - 1, 0}, all}) {
      const VporamProof p = proof_of(d, idx);
      EXPECT_EQ(verdict(p, d.root().value()), "ok") << n;
      EXPECT_EQ(p.total_leaves, n);
      EXPECT_TRUE(std::is_sorted(p.indices.begin(), p.indices.end()));
    }
    // Every position of a full tree known: no node needed at all.
    if ((n & (n - 1)) == 0) {
      EXPECT_TRUE(proof_of(d, all).nodes.empty()) << n;
    }
  }
}

TEST(Multiproof, NodeOrder) {
  const Dataset d = pattern_dataset(8);
  const MerkleTree& t = d.tree();
  // Siblings 4 and 5 need nothing at level 0.
  EXPECT_EQ(proof_of(d, {5, 4}).nodes, (std::vector<Hash>{t.node(1, 3), t.node(2, 0)}));
  // 4 and 6 need 5 and 7, then pair up at level 1.
  EXPECT_EQ(proof_of(d, {4, 6}).nodes, (std::vector<Hash>{t.node(0, 5), t.node(0, 7), t.node(2, 0)}));
  // A lone leaf of a non-power-of-two tree has the padding as a sibling.
  const Dataset d5 = pattern_dataset(5);
  EXPECT_EQ(proof_of(d5, {4}).nodes.front(), padding_leaf());
}

TEST(Multiproof, BuilderErrors) {
  const Dataset d = pattern_dataset(8);
  auto err = [&](std::vector<std::uint64_t> idx) { return build_multiproof(d, idx).error(); };
  EXPECT_EQ(err({2, 5, 2}), MerkleError::duplicate_index(2));
  EXPECT_EQ(err({9, 3}), MerkleError::invalid_index(9, 8));
  EXPECT_EQ(err({9, 9}), MerkleError::duplicate_index(9));  // duplicates are checked first
  EXPECT_EQ(err({9, 3}).display(), "invalid path index 9 for tree with 8 leaves");
  EXPECT_EQ(err({2, 2}).display(), "duplicate index 2 in multiproof indices");
  const Dataset empty = pattern_dataset(0);
  EXPECT_EQ(build_multiproof(empty, {}).error(), MerkleError::empty_tree());
}

TEST(Multiproof, VerificationFailures) {
  const Dataset d = pattern_dataset(8);
  const Hash root = d.root().value();
  const VporamProof good = proof_of(d, {4, 6});

  VporamProof p = good;
  p.nodes.pop_back();
  EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 2");  // ran out at the top
  p = good;
  p.nodes.clear();
  EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 0");

  p = good;
  p.nodes.push_back(Hash{});  // surplus nodes are ignored
  EXPECT_EQ(verdict(p, root), "ok");

  p = good;  // the records are sorted first, so a descending listing checks the same
  std::reverse(p.indices.begin(), p.indices.end());
  std::reverse(p.leaves.begin(), p.leaves.end());
  EXPECT_EQ(verdict(p, root), "ok");

  p = good;
  p.leaves[1][0] ^= 1;
  EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 3");

  p = good;  // the depth follows the total: 5..8 leaves share one depth, 16 does not
  p.total_leaves = 5;
  EXPECT_EQ(verdict(p, root), "ok");
  p.total_leaves = 16;
  EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 3");

  p = good;  // a repeated position never pairs, so two records reach the top
  p.indices = {4, 4};
  p.leaves = {good.leaves[0], good.leaves[0]};
  EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 1");

  p = good;  // surplus indices take no part
  p.indices.push_back(7);
  EXPECT_EQ(verdict(p, root), "ok");

  p = good;
  p.leaves.clear();
  EXPECT_EQ(verdict(p, root), "invalid leaf count: zero");
}

// Positions are not compared with the total: a position a whole tree width
// past a real one climbs through the same hashes to the root, and only the
// position left at the top (no longer 0) tells them apart.
TEST(Multiproof, PositionsPastTheTreeEndInAMismatchAtTheTop) {
  const Dataset d8 = pattern_dataset(8);
  const Dataset d5 = pattern_dataset(5);  // padded to 8
  struct Case {
    const Dataset& d;
    std::vector<std::uint64_t> built;  // positions the proof was built for
    std::vector<std::uint32_t> shown;  // positions it claims instead
  };
  const Case cases[] = {
      {d8, {0}, {8}},
      {d8, {5}, {13}},
      {d8, {4, 6}, {12, 14}},
      {d8, {0}, {4'294'967'288}},  // 2^32 − 8: the top of the index range
      {d5, {4}, {12}},             // past the leaf count and past the padding
      {d5, {1, 4}, {9, 12}},
  };
  for (const auto& c : cases) {
    VporamProof p = proof_of(c.d, c.built);
    const Hash root = c.d.root().value();
    ASSERT_EQ(verdict(p, root), "ok");
    p.indices = c.shown;
    EXPECT_EQ(verdict(p, root), "merkle path verification failed at level 3") << c.shown.back();
  }
}

TEST(Multiproof, SingleItemTree) {
  const Dataset one = pattern_dataset(1);
  VporamProof p = proof_of(one, {0});
  EXPECT_TRUE(p.nodes.empty());
  EXPECT_EQ(verdict(p, one.root().value()), "ok");
  p.indices = {1};
  EXPECT_EQ(verdict(p, one.root().value()), "merkle path verification failed at level 0");
  p = proof_of(one, {0});
  p.leaves.push_back(p.leaves[0]);
  p.indices.push_back(0);
  EXPECT_EQ(verdict(p, one.root().value()), "merkle path verification failed at level 0");
}

}  // namespace
