/*
 * Exercises the store's side-block calls and checks the raw column families behind them. "side"
 * maps a block hash to the encoded block. "side_by_prev" holds one empty-valued key per block: the
 * parent hash followed by the block hash. expect_index_matches confirms the two agree after writes
 * and removals. The tests cover the per-parent and total limits and their order, hash-ordered
 * reads, branch and single-block removal, pruning by a block's own height, and damaged values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "store_fixture.hpp"

namespace {

using namespace corvane;
using namespace corvane::storage_test;
using core_types::Block;
using core_types::Hash;

// Marker byte 0x10, then n's low 16 bits big-endian: n = 258 gives 10 01 02.
Hash parent_no(std::uint32_t n) {
  Hash h;
  h.bytes[0] = 0x10;
  h.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  h.bytes[2] = static_cast<std::uint8_t>(n);
  return h;
}

// Blocks with the same parent and height differ only by nonce, which gives them distinct hashes.
Block side_block(const Hash& parent, std::uint64_t height, std::uint64_t nonce = 0) {
  return testkit::synthetic_block(parent, height, {testkit::synthetic_coinbase(height, 1)}, nonce);
}
Hash hash_of(const Block& b) { return crypto::block_hash(b.header); }

class SideStoreTest : public StoreTest {
 protected:
  void put(const Block& b) {
    auto r = store->put_side_block(b);
    ASSERT_TRUE(r.ok()) << error_of(r);
  }
  std::size_t count() { return val(store->count_side_blocks()); }

  // Both families describe the same blocks: one index entry per side block.
  void expect_index_matches() {
    Dump d = dump(path);
    std::set<std::string> expected;
    for (const auto& [key, value] : d["side"]) {
      auto b = serialization::decode<Block>(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(key, str(hash_of(*b).bytes));
      // The index key expected for each block: its parent's hash bytes followed by its own hash
      // bytes.
      expected.insert(str(b->header.prev_hash.bytes) + key);
    }
    std::set<std::string> index;
    for (const auto& [key, value] : d["side_by_prev"]) {
      EXPECT_TRUE(value.empty());
      index.insert(key);
    }
    EXPECT_EQ(index, expected);
  }
};

TEST_F(SideStoreTest, LimitsAreCheckedInOrder) {
  const Block a = side_block(parent_no(0), 1);
  put(a);
  put(a);
  EXPECT_EQ(count(), 1u);

  // Per parent: eight side children, not nine; another parent is unaffected.
  for (std::uint64_t n = 1; n < 8; ++n) put(side_block(parent_no(0), 1, n));
  // Nonces 0 to 7 fill parent_no(0)'s eight slots.
  EXPECT_EQ(val(store->side_children_of(parent_no(0))).size(), 8u);
  EXPECT_EQ(error_of(store->put_side_block(side_block(parent_no(0), 1, 8))),
            "SideStoreFull { scope: Parent, limit: 8 }");
  // The count is now 9: eight under parent_no(0) and one under parent_no(1).
  put(side_block(parent_no(1), 1));

  // Total: the 800th block is accepted, the 801st is not.
  for (std::uint32_t i = 9; i < 799; ++i) put(side_block(parent_no(i / 8 + 1), 2, i));
  // i from 9 to 798 adds 790 blocks, 9 + 790 = 799. i / 8 + 1 puts at most eight under any parent
  // (i = 16..23 all go to parent_no(3)), so no parent limit trips.
  EXPECT_EQ(count(), 799u);
  put(side_block(parent_no(999), 2));
  EXPECT_EQ(count(), 800u);
  // parent_no(1000) has no children, so only the total limit can reject this block.
  EXPECT_EQ(error_of(store->put_side_block(side_block(parent_no(1000), 2))),
            "SideStoreFull { scope: Total, limit: 800 }");
  // The total is checked before the parent.
  EXPECT_EQ(error_of(store->put_side_block(side_block(parent_no(0), 1, 8))),
            "SideStoreFull { scope: Total, limit: 800 }");
  // A block already stored is still a success when full.
  put(a);
  EXPECT_EQ(count(), 800u);
  expect_index_matches();
}

TEST_F(SideStoreTest, ReadsInHashOrder) {
  std::vector<Block> blocks;
  // Five children of parent_no(7), stored out of height order, plus one under parent_no(9).
  for (std::uint64_t h : {5, 3, 9, 4, 7}) blocks.push_back(side_block(parent_no(7), h));
  for (const auto& b : blocks) put(b);
  blocks.push_back(side_block(parent_no(9), 1));
  put(blocks.back());

  std::vector<Hash> hashes;
  for (const auto& b : blocks) hashes.push_back(hash_of(b));
  std::vector<Hash> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());

  std::vector<Hash> got;
  for (const auto& b : val(store->all_side_blocks())) got.push_back(hash_of(b));
  EXPECT_EQ(got, sorted);
  got.clear();
  for (const auto& h : val(store->all_side_headers())) got.push_back(crypto::block_hash(h));
  EXPECT_EQ(got, sorted);

  std::vector<Hash> children(hashes.begin(), hashes.begin() + 5);
  std::sort(children.begin(), children.end());
  EXPECT_EQ(val(store->side_children_of(parent_no(7))), children);
  // No children, though the next index key belongs to a larger parent.
  EXPECT_TRUE(val(store->side_children_of(parent_no(8))).empty());
  EXPECT_TRUE(val(store->side_children_of(Hash{})).empty());

  EXPECT_EQ(val(store->get_side_block(hashes[2])), blocks[2]);
  // A hash that is only a parent, not a stored block, reads as nullopt rather than an error.
  EXPECT_EQ(val(store->get_side_block(parent_no(7))), std::nullopt);
  EXPECT_TRUE(val(store->side_block_exists(hashes[0])));
  EXPECT_FALSE(val(store->side_block_exists(parent_no(7))));
}

TEST_F(SideStoreTest, RemoveBranchTakesAllDescendants) {
  const Hash canonical = parent_no(1);
  const Block root = side_block(canonical, 10);
  const Block c1 = side_block(hash_of(root), 11, 1);
  const Block c2 = side_block(hash_of(root), 11, 2);
  const Block g = side_block(hash_of(c1), 12);
  const Block sibling = side_block(canonical, 10, 5);
  const Block orphan = side_block(parent_no(2), 10);  // its parent is not a side block
  for (const Block* b : {&root, &c1, &c2, &g, &sibling, &orphan}) put(*b);

  const Dump before = dump(path);
  // Removal starts at the named block. parent_no(2) is only orphan's parent, so nothing goes and
  // the raw dump stays equal.
  EXPECT_EQ(val(store->remove_side_branch(parent_no(2))), 0u);
  EXPECT_EQ(val(store->remove_side_branch(hash_of(side_block(canonical, 99)))), 0u);
  EXPECT_EQ(dump(path), before);

  // root, c1, c2 and g go. sibling shares root's parent but not its line.
  EXPECT_EQ(val(store->remove_side_branch(hash_of(root))), 4u);
  std::vector<Hash> left;
  for (const auto& b : val(store->all_side_blocks())) left.push_back(hash_of(b));
  std::vector<Hash> expected{hash_of(sibling), hash_of(orphan)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  expect_index_matches();
}

TEST_F(SideStoreTest, RemoveOneBlockKeepsItsChildren) {
  const Block root = side_block(parent_no(1), 10);
  const Block child = side_block(hash_of(root), 11);
  const Block sibling = side_block(parent_no(1), 10, 5);
  for (const Block* b : {&root, &child, &sibling}) put(*b);

  const Dump before = dump(path);
  EXPECT_FALSE(val(store->remove_side_block(parent_no(1))));
  EXPECT_EQ(dump(path), before);

  EXPECT_TRUE(val(store->remove_side_block(hash_of(root))));
  EXPECT_FALSE(val(store->side_block_exists(hash_of(root))));
  EXPECT_TRUE(val(store->side_block_exists(hash_of(child))));
  EXPECT_EQ(val(store->side_children_of(parent_no(1))), std::vector<Hash>{hash_of(sibling)});
  // child's index entry under root's hash outlives root.
  EXPECT_EQ(val(store->side_children_of(hash_of(root))), std::vector<Hash>{hash_of(child)});
  expect_index_matches();
}

TEST_F(SideStoreTest, PruneByOwnHeight) {
  const Block b1 = side_block(parent_no(1), 1);
  const Block b2 = side_block(hash_of(b1), 2);
  const Block b3 = side_block(hash_of(b2), 3);
  const Block other2 = side_block(parent_no(3), 2);
  for (const Block* b : {&b1, &b2, &b3, &other2}) put(*b);

  // Neither call removes anything, because the lowest own height stored is 1.
  ASSERT_TRUE(store->prune_side_blocks_below(0).ok());
  ASSERT_TRUE(store->prune_side_blocks_below(1).ok());
  EXPECT_EQ(count(), 4u);
  // Below 2 removes only b1; b2 and other2 have height 2.
  ASSERT_TRUE(store->prune_side_blocks_below(2).ok());
  EXPECT_EQ(count(), 3u);
  EXPECT_FALSE(val(store->side_block_exists(hash_of(b1))));
  EXPECT_TRUE(val(store->side_block_exists(hash_of(b2))));  // its parent went, it stays
  expect_index_matches();
  // The largest uint64 value takes every remaining block.
  ASSERT_TRUE(store->prune_side_blocks_below(~std::uint64_t{0}).ok());
  EXPECT_EQ(count(), 0u);
  expect_index_matches();
}

TEST_F(SideStoreTest, DamagedSideBlockIsADecodeError) {
  const Block b = side_block(parent_no(1), 1);
  put(b);
  put(side_block(parent_no(1), 1, 1));
  edit({{"side", str(hash_of(b).bytes), "bad"}});
  const Dump damaged = dump(path);
  const auto starts_with_decode = [](const std::string& s) { return s.rfind("Decode(", 0) == 0; };
  EXPECT_PRED1(starts_with_decode, error_of(store->get_side_block(hash_of(b))));
  EXPECT_PRED1(starts_with_decode, error_of(store->all_side_blocks()));
  EXPECT_PRED1(starts_with_decode, error_of(store->prune_side_blocks_below(5)));
  EXPECT_PRED1(starts_with_decode, error_of(store->remove_side_branch(hash_of(b))));
  EXPECT_PRED1(starts_with_decode, error_of(store->all_side_headers()));
  // Existence is answered without decoding the stored value.
  EXPECT_TRUE(val(store->side_block_exists(hash_of(b))));
  // No failed call changed any entry, the undamaged second block included.
  EXPECT_EQ(dump(path), damaged);
}

// Heights and parents come from the header at the front of each stored
// block; nothing behind it is decoded (a store may hold 800 blocks of 2 MiB).
TEST_F(SideStoreTest, HeightsAndParentsAreReadFromTheHeaderAlone) {
  const Block low = side_block(parent_no(1), 1);
  const Block child = side_block(hash_of(low), 2);
  const Block high = side_block(parent_no(2), 7);
  for (const Block* b : {&low, &child, &high}) put(*b);
  // Transactions and proof replaced by bytes that do not decode.
  std::vector<RawEdit> tails;
  for (const Block* b : {&low, &child, &high}) {
    // Each value keeps its encoded header, with three 0xff bytes in place of the rest.
    tails.push_back({"side", str(hash_of(*b).bytes), str(serialization::encode(b->header)) + "\xff\xff\xff"});
  }
  edit(tails);
  EXPECT_EQ(error_of(store->all_side_blocks()).rfind("Decode(", 0), 0u);

  const auto headers = val(store->all_side_headers());
  ASSERT_EQ(headers.size(), 3u);
  for (const Block* b : {&low, &child, &high}) {
    EXPECT_NE(std::find(headers.begin(), headers.end(), b->header), headers.end());
  }
  EXPECT_TRUE(val(store->remove_side_block(hash_of(child))));
  // After child goes, below 2 takes low (height 1) and leaves high (height 7).
  ASSERT_TRUE(store->prune_side_blocks_below(2).ok());
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(val(store->side_block_exists(hash_of(high))));
  EXPECT_EQ(val(store->remove_side_branch(hash_of(high))), 1u);
  EXPECT_EQ(count(), 0u);
  // Every index entry went with its block.
  EXPECT_TRUE(dump(path)["side_by_prev"].empty());
}

}  // namespace
