// What a reorganisation refuses, and what it keeps when it refuses: a block
// whose height does not follow its parent's, a relayed copy whose signatures
// were broken under the block's own hash, a dataset root the node could not
// afford, and the data it could not load.

#include <gtest/gtest.h>

#include "chain/block_validator.hpp"
#include "consensus/difficulty.hpp"
#include "log_capture.hpp"
#include "reorg_fixture.hpp"

namespace {

using namespace corvane;
using namespace corvane::node_test;
using core_types::Transaction;

chain::NodeBlockValidator validator_of(const Node& node) {
  return chain::NodeBlockValidator(kChain, node.utxo, node.store, node.ctx.verifier, node.ctx.root_cache,
                                   node.ctx.vporam_params, node.ctx.expected_params_id, false);
}

std::string check(const chain::NodeBlockValidator& v, const Block& b) {
  return outcome(v.validate_block(b, b.header.height));
}

// The block `chain` would add next, but claiming `height`: its coinbase (to
// a miner of its own, so that it copies no other) and
// difficulty target are those of that height, and its work and proof real,
// so that only the link to its parent is wrong.
Block claiming_height(const TestChain& chain, std::uint64_t height) {
  Block b = chain.build();
  b.header.height = height;
  b.transactions[0] = testkit::coinbase_tx(height, testkit::TestKey::from_seed(51).script);
  testkit::set_merkle_root(b);
  b.header.difficulty_target = consensus::next_difficulty_target_adjusted(
      chain.timestamps(), std::nullopt, chain.tip().header.difficulty_target, height,
      consensus::block_time_target_for_chain(kChain), consensus::genesis_difficulty_for_chain(kChain));
  testkit::mine_with_proof(b, testkit::testnet_dataset(), kChain);
  return b;
}

// X is a competitor of T3 on T2; its children claim heights 2 and 10.
struct LiarChains {
  TestChain x = chains().trunk.prefix(2);
  Block below, above;
};

const LiarChains& liar_chains() {
  static const LiarChains l = [] {
    LiarChains l;
    l.x.extend({.txs = {}, .spacing = 31});
    l.below = claiming_height(l.x, 2);
    l.above = claiming_height(l.x, 10);
    return l;
  }();
  return l;
}

TEST(HeightLinkage, ABlockWhoseHeightDoesNotFollowItsParentNeverReachesTheChain) {
  const Chains& c = chains();
  const LiarChains& l = liar_chains();
  const Block& x = l.x.tip();
  Node node;
  node.extend(c.trunk, 0, 3);
  ASSERT_EQ(node.apply(x), "RejectedCompeting");
  const auto validator = validator_of(node);
  EXPECT_EQ(check(validator, l.below), R"(Invalid("ParentHeightMismatch { height: 2, parent_height: 3 }"))");
  EXPECT_EQ(check(validator, l.above), R"(Invalid("ParentHeightMismatch { height: 10, parent_height: 3 }"))");

  // Handed over all the same: stored aside and never weighed.
  for (const Block* liar : {&l.below, &l.above}) {
    EXPECT_EQ(node.apply(*liar), "RejectedCompeting");
    EXPECT_EQ(node.tip(), std::optional<std::uint64_t>(3));
    EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));
  }
  node.expect_set_matches_store();

  // A plan that holds one anyway is refused in the dry run, naming it, and
  // nothing changes.
  for (const Block* liar : {&l.below, &l.above}) {
    chain::ReorgPlan plan;
    plan.side_chain = {hash_of(c.t(2)), 0, 2, {x, *liar}};
    plan.disconnect_heights = {3};
    EXPECT_EQ(node.execute(std::move(plan)),
              "InvalidCandidateBranch { block_hash: " + support::debug_string(hash_of(*liar)) +
                  ", reason: \"ParentHeightMismatch { height: " + std::to_string(liar->header.height) +
                  ", parent_height: 3 }\" }");
    EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));
  }
  node.expect_set_matches_store();
}

// On T100: B101 spends T1's coinbase, B102 spends T2's; each signature can
// be broken in a relayed copy without changing the block hash.
struct CopyChains {
  TestChain b = chains().trunk.prefix(100);
  Block bad101, bad102;
};

Block with_broken_signature(Block block) {
  block.transactions[1].inputs[0].script_sig[10] ^= 0x01;
  return block;
}

const CopyChains& copy_chains() {
  static const CopyChains m = [] {
    CopyChains m;
    m.b.extend({.txs = {spend_coinbase_of(1, 31)}, .spacing = 31});
    m.b.extend({.txs = {spend_coinbase_of(2, 32)}});
    m.bad101 = with_broken_signature(m.b.blocks()[101]);
    m.bad102 = with_broken_signature(m.b.blocks()[102]);
    return m;
  }();
  return m;
}

TEST(RelayedCopies, ACopyWithABrokenSignatureIsDroppedAloneAndTheHonestCopyReconnectsTheBranch) {
  const Chains& c = chains();
  const CopyChains& m = copy_chains();
  const Block& b101 = m.b.blocks()[101];
  const Block& b102 = m.b.blocks()[102];
  ASSERT_EQ(hash_of(m.bad101), hash_of(b101));
  const std::string broken = "InvalidSignature { tx_index: 1, input_index: 0 }";

  Node node;
  node.extend(c.trunk, 0, 101);
  // Side blocks are checked without their transactions: the copy passes.
  EXPECT_EQ(check(validator_of(node), m.bad101), "ok");
  EXPECT_EQ(node.apply(m.bad101), "RejectedCompeting");
  EXPECT_EQ(node.apply(b101), "RejectedCompeting");  // the same hash: already stored

  {
    LogCapture logs;
    EXPECT_EQ(node.apply(b102), "RejectedCompeting");  // no blame for its sender
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("WARN corvane_node::chain_apply: side block copy refused; copy dropped, branch "
                                   "kept block_hash=" + support::debug_string(hash_of(b101)) + " reason=" + broken),
              std::string::npos)
        << logs.lines()[0];
  }
  EXPECT_FALSE(node.in_side(b101));
  EXPECT_TRUE(node.in_side(b102));
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(101)));
  node.expect_set_matches_store();

  // Sent again, the broken copy is now the block that completes the branch:
  // refused as invalid, and still alone.
  EXPECT_EQ(node.apply(m.bad101), "RejectedInvalid");
  EXPECT_FALSE(node.in_side(b101));
  EXPECT_TRUE(node.in_side(b102));

  EXPECT_EQ(node.apply(b101), "AcceptedNew");
  EXPECT_EQ(node.tip_hash(), hash_of(b102));
  node.expect_set_matches_store();

  // The broken copy may be the block that tips the balance: it goes alone,
  // and its sender, who sent an invalid block, hears so.
  Node other;
  other.extend(c.trunk, 0, 101);
  EXPECT_EQ(other.apply(b101), "RejectedCompeting");
  EXPECT_EQ(other.apply(m.bad102), "RejectedInvalid");
  EXPECT_FALSE(other.in_side(b102));
  EXPECT_TRUE(other.in_side(b101));
  EXPECT_EQ(other.tip_hash(), hash_of(c.t(101)));
  EXPECT_EQ(other.apply(b102), "AcceptedNew");
  EXPECT_EQ(other.tip_hash(), hash_of(b102));
  other.expect_set_matches_store();
}

// Maturity is the same for every copy: the branch goes, as any invalid one.
TEST(BranchRules, ABranchSpendingItsOwnImmatureCoinbaseIsRefused) {
  static const TestChain u = [] {  // a1, then B2 spending a1's coinbase
    TestChain u = chains().trunk.prefix(0);
    u.append(chains().a1);
    u.extend({.txs = {spend_coinbase(chains().a1, 41)}});
    return u;
  }();
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 1);
  EXPECT_EQ(node.apply(c.a1), "RejectedCompeting");
  EXPECT_EQ(node.apply(u.blocks()[2]),
            "InvalidCandidateBranch { block_hash: " + support::debug_string(hash_of(u.blocks()[2])) +
                ", reason: \"CoinbaseImmature { txid: " + support::debug_string(crypto::tx_id(c.a1.transactions[0])) +
                ", confirmations: 1, required: 100 }\" }");
  EXPECT_TRUE(node.in_side(c.a1));
  EXPECT_FALSE(node.in_side(u.blocks()[2]));
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(1)));
  node.expect_set_matches_store();
}

// T0 .. T3 canonical, R2 R3 aside: R4 makes their branch the heavier.
void hold_r_aside(Node& node) {
  node.extend(chains().trunk, 0, 3);
  EXPECT_EQ(node.apply(chains().rb(2)), "RejectedCompeting");
  EXPECT_EQ(node.apply(chains().rb(3)), "RejectedCompeting");
}

// A root the node cannot afford to compute says nothing about the branch.
TEST(LocalFailures, ARefusedDatasetRootKeepsTheBranch) {
  const Chains& c = chains();
  Node node;
  node.ctx.root_cache = std::make_shared<chain::DatasetRootCache>(std::uint64_t{1} << 20);
  hold_r_aside(node);
  const std::string refused = node.apply(c.rb(4));
  EXPECT_EQ(refused.rfind(R"(Store("dataset_root: DatasetGenerationForSeed { reason: )", 0), 0u) << refused;
  EXPECT_EQ(node.side_count(), 3u);
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));

  node.ctx = reorg_ctx();
  EXPECT_EQ(node.apply(c.rb(4)), "AcceptedNew");
  EXPECT_EQ(node.tip_hash(), hash_of(c.rb(4)));
  node.expect_set_matches_store();
}

TEST(LocalFailures, ABlockOrUndoRecordThatCannotBeLoadedIsNamedByHeight) {
  const Chains& c = chains();
  Node node;
  hold_r_aside(node);

  chain::ReorgPlan beyond;
  beyond.side_chain = {hash_of(c.t(3)), 0, 3, {}};
  beyond.disconnect_heights = {4, 5};
  EXPECT_EQ(node.execute(std::move(beyond)), R"(Store("missing block at h=4"))");

  node.edit_raw({{"undo", height_key(3), std::nullopt}});
  EXPECT_EQ(node.apply(c.rb(4)), R"(Store("missing undo at h=3"))");
  EXPECT_EQ(node.side_count(), 3u);
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));
}

}  // namespace
