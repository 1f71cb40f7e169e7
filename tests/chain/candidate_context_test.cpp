#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "live_chain.hpp"
#include "raw_db.hpp"
#include "chain/candidate_context.hpp"
#include "vporam/proof.hpp"

namespace {

using namespace corvane;
using namespace corvane::chain;
using corvane::node_test::outcome;
using core_types::Block;
using core_types::Hash;
using testkit::synthetic_block;
using testkit::synthetic_coinbase;

vporam::VporamParams params_with_epoch(std::uint64_t length) {
  auto p = *vporam::vporam_params(2);
  p.epoch_length_blocks = length;
  return p;
}

// A block on `parent` that no canonical block equals: its own coinbase tag
// and a timestamp one second off the canonical one.
Block branch_block(const Block& parent, std::uint64_t height, std::uint64_t tag) {
  Block b = synthetic_block(crypto::block_hash(parent.header), height, {synthetic_coinbase(height, 1, tag)}, tag);
  b.header.timestamp += 1;
  b.header.vporam_tier = 3;
  return b;
}

// Canonical heights 0..199 in the store, plus a side branch 41..49 forking
// off canonical block 40.
class CandidateContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new testkit::SyntheticChain(1);
    for (int i = 0; i < 200; ++i) chain_->extend();
    side_ = new std::vector<Block>;
    const Block* parent = &chain_->at(40);
    for (std::uint64_t h = 41; h <= 49; ++h) {
      side_->push_back(branch_block(*parent, h, 7));
      parent = &side_->back();
    }
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete side_;
  }

  void SetUp() override {
    for (const auto& b : chain_->blocks()) ASSERT_TRUE(live.store->write()->apply_block(b, 1).ok());
    for (const auto& b : *side_) live.put_side(b);
  }

  static const Block& canonical(std::uint64_t h) { return chain_->at(h); }
  static const Block& side(std::uint64_t h) { return (*side_)[h - 41]; }
  static Hash hash_of(const Block& b) { return crypto::block_hash(b.header); }

  support::Result<CandidateContext, CandidateContextError> collect(const Block& block, std::uint64_t epoch_length,
                                                                   bool tier_bound = false) {
    const auto guard = live.store->read();
    return collect_candidate_context(CandidateBlockSource(*guard), block, params_with_epoch(epoch_length), tier_bound);
  }

  static testkit::SyntheticChain* chain_;
  static std::vector<Block>* side_;
  node_test::LiveChain live;
};
testkit::SyntheticChain* CandidateContextTest::chain_ = nullptr;
std::vector<Block>* CandidateContextTest::side_ = nullptr;

TEST_F(CandidateContextTest, GenesisHasAnEmptyWindowAndItsOwnTarget) {
  Block b = canonical(0);
  b.header.difficulty_target = 12345;
  const auto ctx = collect(b, 4).value();
  EXPECT_TRUE(ctx.timestamps.empty());
  EXPECT_TRUE(ctx.tiers.empty());
  EXPECT_EQ(ctx.previous_target, 12345u);
  EXPECT_EQ(ctx.epoch, 0u);
  EXPECT_EQ(ctx.epoch_seed, Hash::zero());
  EXPECT_EQ(ctx.dataset_seed, Hash::zero());
}

TEST_F(CandidateContextTest, WindowHoldsTheParentAndNinetyAncestorsOldestFirst) {
  const Block& b = canonical(150);
  const auto ctx = collect(b, 2016).value();
  ASSERT_EQ(ctx.timestamps.size(), 91u);
  ASSERT_EQ(ctx.tiers.size(), 91u);
  for (std::size_t i = 0; i < 91; ++i) EXPECT_EQ(ctx.timestamps[i], canonical(59 + i).header.timestamp);
  EXPECT_EQ(ctx.previous_target, canonical(149).header.difficulty_target);
  EXPECT_EQ(ctx.epoch, 0u);
}

TEST_F(CandidateContextTest, SideBranchWindowMixesSideAndCanonicalAncestors) {
  const Block b = branch_block(side(49), 50, 7);
  const auto ctx = collect(b, 2016).value();
  ASSERT_EQ(ctx.timestamps.size(), 50u);  // heights 0..49: the walk stops after the genesis
  for (std::uint64_t h = 0; h < 50; ++h) {
    const Block& expected = h > 40 ? side(h) : canonical(h);
    EXPECT_EQ(ctx.timestamps[h], expected.header.timestamp) << h;
    EXPECT_EQ(ctx.tiers[h], expected.header.vporam_tier) << h;
  }
}

TEST_F(CandidateContextTest, EpochSeedIsTheLastBlockOfThePreviousEpochOnTheBlocksOwnBranch) {
  struct Case {
    const char* name;
    Block block;
    std::uint64_t epoch_length;
    std::uint64_t epoch;
    Hash seed;
  };
  const Case cases[] = {
      {"first block of an epoch: the parent", canonical(8), 4, 2, hash_of(canonical(7))},
      {"last block of an epoch walks back L - 1", canonical(11), 4, 2, hash_of(canonical(7))},
      {"seed beyond the difficulty window", canonical(199), 100, 1, hash_of(canonical(99))},
      {"seed on the side branch", branch_block(side(49), 50, 7), 4, 12, hash_of(side(47))},
      {"seed below the fork point", branch_block(side(49), 50, 7), 30, 1, hash_of(canonical(29))},
  };
  for (const auto& c : cases) {
    const auto ctx = collect(c.block, c.epoch_length);
    ASSERT_EQ(outcome(ctx), "ok") << c.name;
    EXPECT_EQ(ctx->epoch, c.epoch) << c.name;
    EXPECT_EQ(ctx->epoch_seed, c.seed) << c.name;
    EXPECT_EQ(ctx->dataset_seed, c.seed) << c.name;
  }
}

TEST_F(CandidateContextTest, TierBoundDatasetSeedDerivesFromTheEpochSeed) {
  Block b = canonical(8);
  const Hash epoch_seed = hash_of(canonical(7));
  b.header.vporam_tier = 4;
  EXPECT_EQ(collect(b, 4, true)->dataset_seed, *vporam::compute_tier_seed(epoch_seed, 4));
  b.header.vporam_tier = 10;  // no tier seed: the epoch seed itself
  EXPECT_EQ(collect(b, 4, true)->dataset_seed, epoch_seed);
}

TEST_F(CandidateContextTest, UnplaceableAncestryFails) {
  Block orphan = canonical(60);
  orphan.header.prev_hash.bytes[0] ^= 1;
  EXPECT_EQ(outcome(collect(orphan, 4)), support::debug_string(CandidateContextError{
                                             candidate_context_error::MissingAncestor{orphan.header.prev_hash}}));

  // A side block that claims height 60 on top of canonical block 40: the
  // epoch-seed walk jumps past height 59 instead of walking for ever.
  Block liar = branch_block(canonical(40), 60, 9);
  live.put_side(liar);
  const Block child = branch_block(liar, 61, 9);
  EXPECT_EQ(outcome(collect(child, 4)), "MissingAncestorHeight { height: 59 }");
  // The liar itself, and a block that does not follow it, are refused
  // before any walk.
  EXPECT_EQ(outcome(collect(liar, 4)), "ParentHeightMismatch { height: 60, parent_height: 40 }");
  EXPECT_EQ(outcome(collect(branch_block(liar, 60, 9), 4)), "ParentHeightMismatch { height: 60, parent_height: 60 }");
}

TEST_F(CandidateContextTest, CursorLearnsEachBranchBlockItCollected) {
  const auto guard = live.store->read();
  CandidateContextCursor cursor(*guard, params_with_epoch(4), false);
  std::vector<Block> branch;
  const Block* parent = &canonical(40);
  for (std::uint64_t h = 41; h <= 45; ++h) {
    branch.push_back(branch_block(*parent, h, 11));
    parent = &branch.back();
  }
  // Built on a block that was never collected: fails, and is not learned.
  Block stray = branch_block(branch_block(canonical(30), 31, 12), 32, 12);
  EXPECT_EQ(outcome(cursor.next(stray)).substr(0, 15), "MissingAncestor");
  EXPECT_EQ(outcome(cursor.source().required_block_by_hash(hash_of(stray))).substr(0, 15), "MissingAncestor");

  for (const auto& b : branch) {
    const auto ctx = cursor.next(b);
    ASSERT_EQ(outcome(ctx), "ok") << b.header.height;
    EXPECT_EQ(ctx->timestamps.back(), b.header.height == 41 ? canonical(40).header.timestamp
                                                             : branch[b.header.height - 42].header.timestamp);
  }
  // Height 46 is in epoch 11, whose seed is branch block 43.
  EXPECT_EQ(cursor.next(branch_block(branch.back(), 46, 11))->epoch_seed, hash_of(branch[2]));
}

// A walk that has reached the canonical chain below the window reads the
// seed block directly: a fork block late in a long epoch must not cost one
// read per block down to it. The blocks in between are removed here, so a
// block-by-block walk fails.
TEST(CandidateContextSeedWalk, ReadsTheCanonicalSeedBlockWithoutWalkingDownToIt) {
  testkit::TempDir dir{"corvane-seed-walk"};
  const auto path = dir / "chain.db";
  testkit::SyntheticChain chain(1);
  for (int i = 0; i < 200; ++i) chain.extend();
  {
    auto store = storage::ChainStore::open(path).value();
    for (const auto& b : chain.blocks()) ASSERT_TRUE(store.apply_block(b, 1).ok());
  }
  // Heights 100..107: below the window of a block at 199 (108..198), above the seed block 99.
  std::vector<storage_test::RawEdit> gone;
  for (std::uint64_t h = 100; h < 108; ++h) {
    std::string key(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<char>(h >> (56 - 8 * i));
    gone.push_back({"blocks", key, std::nullopt});
  }
  storage_test::raw_edit(path, gone);

  const auto store = storage::ChainStore::open(path).value();
  const Block fork = branch_block(chain.at(198), 199, 9);
  const auto ctx = collect_candidate_context(CandidateBlockSource(store), fork, params_with_epoch(100), false);
  ASSERT_EQ(outcome(ctx), "ok");
  EXPECT_EQ(ctx->epoch_seed, crypto::block_hash(chain.at(99).header));
}

}  // namespace
