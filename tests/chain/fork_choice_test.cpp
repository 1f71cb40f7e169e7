#include <gtest/gtest.h>

#include "chain/fork_choice.hpp"
#include "chain/reorg.hpp"
#include "consensus/chain_work.hpp"
#include "reorg_fixture.hpp"
#include "testkit/synthetic_chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::node_test;
using chain::evaluate_fork_choice;
using chain::ReorgPlan;

// Every trunk block carries the genesis target, hence the same work.
support::u128 block_work() { return consensus::header_effective_work_with_activation(chains().t(0).header, false); }

std::optional<ReorgPlan> fork_choice(const Node& node) {
  auto plan = evaluate_fork_choice(*node.store->read(), false);
  EXPECT_TRUE(plan.ok()) << plan.error();
  return plan.ok() ? std::move(plan).value() : std::nullopt;
}

std::vector<Hash> hashes(const std::vector<Block>& blocks) {
  std::vector<Hash> out;
  for (const auto& b : blocks) out.push_back(hash_of(b));
  return out;
}

TEST(ForkChoice, MostWorkWinsTiesGoToTheSmallestLeafHashAndEqualWorkKeepsTheChain) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 2);

  // A leaf that never meets the canonical chain (a gap), and a side block at
  // height 0: no candidates.
  Block stray = testkit::synthetic_block(Hash{}, 0, {testkit::synthetic_coinbase(0, 1, 9)});
  node.put_side(stray);
  node.put_side(c.sb(3));
  EXPECT_FALSE(fork_choice(node));

  // R2 alone: as much work as the tip, no plan.
  node.put_side(c.rb(2));
  EXPECT_FALSE(fork_choice(node));

  // R2 R3 and S2 S3: one block more than the tip each.
  node.put_side(c.rb(3));
  node.put_side(c.sb(2));
  const auto plan = fork_choice(node);
  ASSERT_TRUE(plan);
  const bool r_first = hash_of(c.rb(3)) < hash_of(c.sb(3));
  const TestChain& winner = r_first ? c.r : c.s;
  EXPECT_EQ(hashes(plan->side_chain.blocks), hashes({winner.blocks()[2], winner.blocks()[3]}));
  EXPECT_EQ(plan->side_chain.fork_height, 1u);
  EXPECT_EQ(plan->side_chain.fork_hash, hash_of(c.t(1)));
  EXPECT_EQ(plan->side_chain.work, 4 * block_work());
  EXPECT_EQ(plan->disconnect_heights, (std::vector<std::uint64_t>{2}));
}

// Such a leaf would be connected at the height it claims: over a canonical
// block without its revert, or above missing heights.
TEST(ForkChoice, ALeafWhoseHeightDoesNotFollowItsParentIsSkipped) {
  const Chains& c = chains();
  for (const std::uint64_t claimed : {2u, 10u}) {
    Node node;
    node.extend(c.trunk, 0, 3);
    node.put_side(c.rb(2));
    node.put_side(c.rb(3));
    Block liar = c.rb(4);  // on R3, with R2 R3 it would outweigh the chain
    liar.header.height = claimed;
    node.put_side(liar);
    EXPECT_FALSE(fork_choice(node)) << claimed;

    ASSERT_EQ(node.store->write()->remove_side_branch(hash_of(liar)).value(), 1u);
    node.put_side(c.rb(4));
    const auto plan = fork_choice(node);
    ASSERT_TRUE(plan);
    EXPECT_EQ(hashes(plan->side_chain.blocks), hashes({c.rb(2), c.rb(3), c.rb(4)}));
  }
}

TEST(ForkChoice, BranchesOfAHundredBlocksAreWeighedAndLongerOnesAreNot) {
  const Chains& c = chains();
  Node node;
  ASSERT_EQ(node.apply(c.t(0)), "AcceptedNew");
  ASSERT_EQ(node.apply(c.a1), "AcceptedNew");
  for (std::uint64_t h = 1; h <= 101; ++h) node.put_side(c.t(h));

  // T101's branch has 101 blocks above the genesis, and T100 is no leaf.
  EXPECT_FALSE(fork_choice(node));

  ASSERT_EQ(node.store->write()->remove_side_branch(hash_of(c.t(101))).value(), 1u);
  auto plan = fork_choice(node);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->side_chain.blocks.size(), 100u);
  EXPECT_EQ(hash_of(plan->side_chain.blocks.front()), hash_of(c.t(1)));
  EXPECT_EQ(hash_of(plan->side_chain.blocks.back()), hash_of(c.t(100)));
  EXPECT_EQ(plan->side_chain.fork_hash, hash_of(c.t(0)));
  EXPECT_EQ(plan->side_chain.work, 101 * block_work());
  EXPECT_EQ(plan->disconnect_heights, (std::vector<std::uint64_t>{1}));

  // Carried out: a hundred blocks checked in the dry run, then connected.
  ASSERT_EQ(node.execute(std::move(*plan)), "Switched");
  EXPECT_EQ(node.tip(), std::optional<std::uint64_t>(100));
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(100)));
  EXPECT_TRUE(node.in_side(c.a1));
  node.expect_set_matches_store();
  // Its leaf now lies on the canonical chain: as heavy as the tip, no plan.
  EXPECT_FALSE(fork_choice(node));
}

TEST(ForkChoice, ABranchGrowingFromTheTipDisconnectsNothing) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 2);
  node.put_side(c.t(3));
  auto plan = fork_choice(node);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->side_chain.fork_height, 2u);
  EXPECT_TRUE(plan->disconnect_heights.empty());

  ASSERT_EQ(node.execute(std::move(*plan)), "Switched");
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));
  EXPECT_EQ(node.side_count(), 1u);  // T3 itself, nothing moved there
  node.expect_set_matches_store();
}

}  // namespace
