#include <gtest/gtest.h>

#include <thread>

#include "chain/block_validator.hpp"
#include "consensus/chain_work.hpp"
#include "log_capture.hpp"
#include "reorg_fixture.hpp"
#include "support_io/clock.hpp"
#include "testkit/synthetic_chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::node_test;
using consensus::SyncApplyOutcome;
using core_types::Transaction;
using node_test::LogCapture;

std::string work_of(std::uint64_t blocks) {
  const auto w = consensus::header_effective_work_with_activation(chains().t(0).header, false);
  return support::debug_string(std::optional<support::u128>(blocks * w));
}

std::string sync_outcome(const chain::ChainStoreAdapter& adapter, const Block& block) {
  const auto r = adapter.apply_block_sync(block);
  return r ? support::debug_string(*r) : "error: " + r.error();
}

chain::ChainStoreAdapter adapter_of(const Node& node) {
  return chain::ChainStoreAdapter(node.store, node.utxo, node.apply_lock, node.mempool,
                                  std::make_shared<chain::ReorgValidationCtx>(node.ctx));
}

bool admit(Node& node, const Transaction& tx) {
  const chain::UtxoSetAdapter view(node.utxo, node.store);
  return node.mempool->lock()->add_transaction(tx, support_io::unix_now_secs(), view).ok();
}

TEST(ApplyBlockCanonical, PlacesBlocksAndSwitchesWhenASideBranchOvertakes) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 3);
  const auto adapter = adapter_of(node);

  EXPECT_EQ(node.apply(c.t(3)), "AlreadyKnown");
  EXPECT_EQ(node.apply(c.t(1)), "AlreadyKnown");
  EXPECT_EQ(sync_outcome(adapter, c.t(0)), "Applied");
  // Unknown parents: nothing is stored.
  EXPECT_EQ(node.apply(c.sb(3)), "RejectedCompeting");
  EXPECT_EQ(sync_outcome(adapter, c.sb(3)), "Orphan");
  Block orphan_genesis = c.t(0);
  orphan_genesis.header.prev_hash.bytes[0] = 1;
  EXPECT_EQ(sync_outcome(adapter, orphan_genesis), "Orphan");
  EXPECT_EQ(node.side_count(), 0u);

  // R2 is lighter than the chain and R3 only as heavy: kept aside.
  EXPECT_EQ(sync_outcome(adapter, c.rb(2)), "Competing");
  EXPECT_EQ(node.apply(c.rb(3)), "RejectedCompeting");
  EXPECT_EQ(node.apply(c.rb(3)), "RejectedCompeting");
  EXPECT_EQ(node.side_count(), 2u);
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));

  LogCapture logs("corvane_node::chain_apply");
  EXPECT_EQ(node.apply(c.rb(4)), "AcceptedNew");
  EXPECT_EQ(node.tip(), std::optional<std::uint64_t>(4));
  EXPECT_EQ(node.tip_hash(), hash_of(c.rb(4)));
  EXPECT_TRUE(node.in_side(c.t(2)));
  EXPECT_TRUE(node.in_side(c.t(3)));
  node.expect_set_matches_store();
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string expected =
      "INFO corvane_node::chain_apply: reorg executed: canonical chain switched fork_height=1 reverted=2 applied=3 "
      "prev_tip_height=Some(3) prev_tip=" + hash_of(c.t(3)).to_hex() + " prev_cumulative_work=" + work_of(4) +
      " new_tip_height=Some(4) new_tip=" + hash_of(c.rb(4)).to_hex() + " new_cumulative_work=" + work_of(5);
  EXPECT_NE(logs.lines()[0].find(expected), std::string::npos) << logs.lines()[0];

  // The old blocks are a lighter side branch now.
  EXPECT_EQ(sync_outcome(adapter, c.t(3)), "Competing");
  EXPECT_EQ(node.tip_hash(), hash_of(c.rb(4)));
}

TEST(ApplyBlockCanonical, AnInvalidBlockDeepInAHeavierBranchIsDroppedWithItsDescendants) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 3);
  const Transaction pooled = spend_coinbase_of(1, 5);
  ASSERT_TRUE(admit(node, pooled));
  const auto before = state::state_hash(*node.utxo->read());

  EXPECT_EQ(node.apply(c.sb(2)), "RejectedCompeting");
  EXPECT_EQ(node.apply(c.sb(3)), "RejectedCompeting");
  const auto& bad_input = c.sb(3).transactions[1].inputs[0];
  EXPECT_EQ(node.apply(c.sb(4)), "InvalidCandidateBranch { block_hash: " + support::debug_string(hash_of(c.sb(3))) +
                                     ", reason: \"MissingUtxo { txid: " + support::debug_string(bad_input.prev_tx_id) +
                                     ", idx: 0 }\" }");

  EXPECT_EQ(node.tip_hash(), hash_of(c.t(3)));
  EXPECT_EQ(state::state_hash(*node.utxo->read()), before);
  EXPECT_TRUE(node.pooled(pooled));
  EXPECT_EQ(node.pool_size(), 1u);
  EXPECT_TRUE(node.in_side(c.sb(2)));
  EXPECT_FALSE(node.in_side(c.sb(3)));
  EXPECT_FALSE(node.in_side(c.sb(4)));
  EXPECT_EQ(sync_outcome(adapter_of(node), c.sb(5)), "Orphan");
}

// On T101: A102 confirms X and Y; the branch B102 (Y) B103 (V) replaces it.
struct MempoolChains {
  Transaction x = spend_coinbase_of(1, 11), y = spend_coinbase_of(2, 12), v = spend_coinbase_of(3, 13),
              w = spend_coinbase_of(4, 14);
  Block a102;
  TestChain b = chains().trunk;
};

const MempoolChains& mempool_chains() {
  static const MempoolChains m = [] {
    MempoolChains m;
    m.a102 = m.b.build({.txs = {m.x, m.y}});
    m.b.extend({.txs = {m.y}, .spacing = 31});
    m.b.extend({.txs = {m.v}});
    return m;
  }();
  return m;
}

TEST(ApplyBlockCanonical, DisconnectedTransactionsReturnToTheMempoolAndBranchOnesLeaveIt) {
  const Chains& c = chains();
  const MempoolChains& m = mempool_chains();
  Node node;
  node.extend(c.trunk, 0, 101);
  ASSERT_EQ(node.apply(m.a102), "AcceptedNew");
  ASSERT_TRUE(admit(node, m.w));
  ASSERT_TRUE(admit(node, m.v));

  EXPECT_EQ(node.apply(m.b.blocks()[102]), "RejectedCompeting");
  EXPECT_EQ(node.apply(m.b.blocks()[103]), "AcceptedNew");

  EXPECT_EQ(node.tip_hash(), hash_of(m.b.blocks()[103]));
  node.expect_set_matches_store();
  EXPECT_TRUE(node.pooled(m.x));   // disconnected, not in the branch
  EXPECT_FALSE(node.pooled(m.y));  // confirmed again by the branch
  EXPECT_FALSE(node.pooled(m.v));  // confirmed by the branch
  EXPECT_TRUE(node.pooled(m.w));   // untouched
  EXPECT_EQ(node.pool_size(), 2u);
}

TEST(ApplyBlockCanonical, ABranchBlockSpendingAnOutputOfItsOwnIsInvalid) {
  const Chains& c = chains();
  static const TestChain branch = [] {
    TestChain b = chains().trunk.prefix(100);
    const Transaction first = spend_coinbase_of(1, 21);
    const auto alice = testkit::TestKey::from_seed(21);
    const Transaction second = testkit::signed_spend(
        {{{crypto::tx_id(first), 0}, first.outputs[0], &alice}},
        {{first.outputs[0].value - 1000, testkit::TestKey::from_seed(22).script}});
    b.extend({.txs = {first, second}});
    b.extend();
    return b;
  }();
  Node node;
  node.extend(c.trunk, 0, 101);
  const auto before = state::state_hash(*node.utxo->read());

  EXPECT_EQ(node.apply(branch.blocks()[101]), "RejectedCompeting");
  const std::string r = node.apply(branch.blocks()[102]);
  EXPECT_EQ(r.rfind("InvalidCandidateBranch { block_hash: " + support::debug_string(hash_of(branch.blocks()[101])) +
                        ", reason: \"\\\"dry-run store apply: MissingUtxo { txid: ",
                    0),
            0u)
      << r;
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(101)));
  EXPECT_EQ(state::state_hash(*node.utxo->read()), before);
  EXPECT_EQ(node.side_count(), 0u);
}

// A junk side block: distinct per tag, with almost no work.
Block junk(const Hash& parent, std::uint64_t height, std::uint64_t tag) {
  Block b = testkit::synthetic_block(parent, height, {testkit::synthetic_coinbase(height, 1, tag)}, tag);
  b.header.difficulty_target = UINT64_MAX;
  return b;
}

TEST(ApplyBlockCanonical, SideStoreLimitsAreCheckedBeforeTheChainChanges) {
  const Chains& c = chains();
  static const TestChain u = [] {  // a1, U2, U3 on the genesis
    TestChain u = chains().trunk.prefix(0);
    u.append(chains().a1);
    u.extend();
    u.extend();
    return u;
  }();
  Node node;
  node.extend(c.trunk, 0, 2);
  const auto before = state::state_hash(*node.utxo->read());
  const auto adapter = adapter_of(node);
  EXPECT_EQ(node.apply(u.blocks()[1]), "RejectedCompeting");
  EXPECT_EQ(node.apply(u.blocks()[2]), "RejectedCompeting");

  // The genesis already has eight side children (a1 and seven more): T1
  // cannot join them.
  std::vector<Block> children;
  for (std::uint64_t i = 0; i < 7; ++i) children.push_back(junk(hash_of(c.t(0)), 1, i));
  for (const auto& b : children) node.put_side(b);
  EXPECT_EQ(node.apply(u.blocks()[3]), "SideStoreFull { scope: Parent, limit: 8 }");
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(2)));
  EXPECT_EQ(node.side_count(), 10u);
  for (const auto& b : children) ASSERT_EQ(node.store->write()->remove_side_branch(hash_of(b)).value(), 1u);

  // 799 side blocks: room for T1, not for T2 as well.
  std::vector<Block> fillers;
  while (node.side_count() < 799) {
    Hash parent;
    parent.bytes[0] = static_cast<std::uint8_t>(fillers.size());
    parent.bytes[1] = static_cast<std::uint8_t>(fillers.size() >> 8);
    fillers.push_back(junk(parent, 5, 100 + fillers.size()));
    node.put_side(fillers.back());
  }
  {
    LogCapture logs;
    EXPECT_EQ(sync_outcome(adapter, u.blocks()[3]), "SideStoreFull");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("WARN corvane_node::adapters: side-store local cheio; descartando candidato sem "
                                   "penalizar peer scope=Total limit=800 height=3"),
              std::string::npos)
        << logs.lines()[0];
  }
  EXPECT_EQ(node.tip_hash(), hash_of(c.t(2)));
  EXPECT_EQ(state::state_hash(*node.utxo->read()), before);
  EXPECT_EQ(node.side_count(), 799u);

  // A disconnected block already in the side store takes no room.
  ASSERT_EQ(node.store->write()->remove_side_branch(hash_of(fillers.front())).value(), 1u);
  node.put_side(c.t(2));
  EXPECT_EQ(node.apply(u.blocks()[3]), "AcceptedNew");
  EXPECT_EQ(node.tip_hash(), hash_of(u.blocks()[3]));
  EXPECT_EQ(node.side_count(), 800u);
  node.expect_set_matches_store();
}

TEST(ApplyBlockCanonical, ABlockCheckedAsAForkGetsTheFullCheckOnceItsParentIsTheTip) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 3);
  const auto adapter = adapter_of(node);
  EXPECT_EQ(node.apply(c.rb(2)), "RejectedCompeting");
  EXPECT_EQ(node.apply(c.rb(3)), "RejectedCompeting");
  node.put_side(c.rb(4));

  // R4 is a side block: the block on it gets the check without its
  // transactions, and passes.
  const chain::NodeBlockValidator validator(kChain, node.utxo, node.store, node.ctx.verifier, node.ctx.root_cache,
                                            node.ctx.vporam_params, node.ctx.expected_params_id, false);
  ASSERT_EQ(outcome(validator.validate_block(c.r5_invalid, 5)), "ok");

  // Then R4 becomes the tip before the block is handed over.
  ASSERT_EQ(node.apply(c.rb(4)), "AcceptedNew");
  {
    LogCapture logs;
    EXPECT_EQ(sync_outcome(adapter, c.r5_invalid), "error: RejectedInvalid");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("WARN corvane_node::chain_apply: block refused as invalid block_hash=" +
                                   hash_of(c.r5_invalid).to_hex() + " height=5 reason=MissingUtxo"),
              std::string::npos)
        << logs.lines()[0];
  }
  EXPECT_EQ(outcome(adapter.apply_block(c.r5_invalid)), "\"RejectedInvalid\"");
  EXPECT_EQ(node.tip_hash(), hash_of(c.rb(4)));
  node.expect_set_matches_store();
  EXPECT_EQ(outcome(adapter.apply_block(c.r5)), "ok");
  EXPECT_EQ(node.tip_hash(), hash_of(c.r5));

  // A tip with a side child may also be new: T3 was seen while T2 was not
  // the tip.
  Node other;
  other.extend(c.trunk, 0, 2);
  other.put_side(c.t(3));
  EXPECT_EQ(other.apply(c.t3_invalid), "RejectedInvalid");
  EXPECT_EQ(other.tip_hash(), hash_of(c.t(2)));
}

TEST(ApplyBlockCanonical, ACopiedCoinbaseIsRefusedAsInvalid) {
  // Two blocks whose coinbases leave the height out of lock_time: with the
  // same subsidy and miner, both have one transaction id.
  static const TestChain chain = [] {
    TestChain chain(kChain);
    for (int i = 0; i < 2; ++i) {
      Block b = chain.build();
      b.transactions[0].lock_time = 0;
      testkit::set_merkle_root(b);
      testkit::mine_with_proof(b, testkit::testnet_dataset(), kChain);
      chain.append(std::move(b));
    }
    return chain;
  }();
  Node node;
  node.extend(chain, 0, 1);
  EXPECT_EQ(node.apply(chain.blocks()[2]), "RejectedInvalid");
  EXPECT_EQ(node.tip(), std::optional<std::uint64_t>(1));
}

// Every height from 0 to the tip holds a block of that height whose parent
// is the block below, with its undo record, work and index entry, and
// nothing lies above the tip.
void expect_contiguous(const Node& node) {
  const auto s = node.store->read();
  const auto tip = s->tip().value();
  ASSERT_TRUE(tip);
  Hash parent;
  for (std::uint64_t h = 0; h <= *tip; ++h) {
    const auto block = s->get_block(h).value();
    ASSERT_TRUE(block) << h;
    EXPECT_EQ(block->header.height, h);
    if (h > 0) EXPECT_EQ(block->header.prev_hash, parent) << h;
    parent = hash_of(*block);
    EXPECT_EQ(s->get_block_height_by_hash(parent).value(), std::optional<std::uint64_t>(h));
    EXPECT_TRUE(s->get_undo(h).value()) << h;
    EXPECT_TRUE(s->cumulative_work_at(h).value()) << h;
  }
  EXPECT_FALSE(s->get_block(*tip + 1).value());
  EXPECT_FALSE(s->cumulative_work_at(*tip + 1).value());
}

// Competing branches handed in from several threads at once, each block
// validated first as a submission is: whatever the interleaving, the chain
// stays contiguous and the UTXO set what a replay gives, and once every
// block has been seen the heaviest branch holds the tip.
TEST(ApplyBlockCanonical, CompetingSubmissionsFromSeveralThreadsKeepTheChainWhole) {
  struct Branches {
    TestChain q = chains().trunk.prefix(3);  // Q4 .. Q9: the heaviest
    TestChain p = chains().r.prefix(3);      // P4 .. P7 on R3
  };
  static const Branches b = [] {
    Branches b;
    while (b.q.height() < 9) b.q.extend({.txs = {}, .spacing = 33});
    while (b.p.height() < 7) b.p.extend({.txs = {}, .spacing = 34});
    return b;
  }();
  const Chains& c = chains();
  auto range = [](const TestChain& chain, std::uint64_t from, std::uint64_t to) {
    std::vector<const Block*> blocks;
    for (std::uint64_t h = from; h <= to; ++h) blocks.push_back(&chain.blocks()[h]);
    return blocks;
  };
  std::vector<std::vector<const Block*>> streams = {
      range(c.trunk, 1, 8), range(c.r, 2, 4), range(b.q, 4, 9), range(b.p, 4, 7), {&c.a1, &c.t3_invalid}};
  streams[1].push_back(&c.r5_invalid);
  streams[1].push_back(&c.r5);

  for (int round = 0; round < 3; ++round) {
    Node node;
    ASSERT_EQ(node.apply(c.t(0)), "AcceptedNew");
    const chain::NodeBlockValidator validator(kChain, node.utxo, node.store, node.ctx.verifier,
                                              node.ctx.root_cache, node.ctx.vporam_params,
                                              node.ctx.expected_params_id, false);
    auto submit = [&](const Block& block) {
      if (validator.validate_block(block, block.header.height)) (void)node.apply(block);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      threads.emplace_back([&, i] {
        // Each thread starts its passes at another point of its stream.
        const auto& stream = streams[i];
        for (std::size_t k = 0; k < 3 * stream.size(); ++k) submit(*stream[(k + i + round) % stream.size()]);
      });
    }
    for (auto& t : threads) t.join();
    expect_contiguous(node);
    node.expect_set_matches_store();

    for (const auto& stream : streams) {
      for (const Block* block : stream) submit(*block);
    }
    expect_contiguous(node);
    node.expect_set_matches_store();
    EXPECT_EQ(node.tip_hash(), hash_of(b.q.tip())) << "round " << round;
  }
}

// Accepts every proof; the first call also knocks the live UTXO set out of
// step with the store (as a fault elsewhere might), by spending `outpoint`
// in it alone, so that the reorganisation passes its dry run and then fails
// to revert the set.
class DesyncingVerifier final : public consensus::ProofVerifier {
 public:
  DesyncingVerifier(chain::SharedUtxoSet utxo, crypto::OutPoint outpoint)
      : utxo_(std::move(utxo)), outpoint_(outpoint) {}
  support::Result<void, std::string> verify(const Block&, const Hash&) const override {
    if (!done_.exchange(true)) {
      const Block spender = testkit::synthetic_block(Hash{}, 0, {testkit::synthetic_spend({outpoint_}, {1})});
      EXPECT_TRUE(utxo_->write()->apply_block(spender).ok());
    }
    return {};
  }

 private:
  chain::SharedUtxoSet utxo_;
  crypto::OutPoint outpoint_;
  mutable std::atomic<bool> done_{false};
};

TEST(ApplyBlockCanonical, AFailedRevertOfTheUtxoSetRebuildsItBeforeFailing) {
  const Chains& c = chains();
  Node node;
  node.extend(c.trunk, 0, 3);
  EXPECT_EQ(node.apply(c.rb(2)), "RejectedCompeting");
  EXPECT_EQ(node.apply(c.rb(3)), "RejectedCompeting");

  const crypto::OutPoint t3_coinbase{crypto::tx_id(c.t(3).transactions[0]), 0};
  node.ctx = reorg_ctx(std::make_shared<DesyncingVerifier>(node.utxo, t3_coinbase));
  {
    LogCapture logs("corvane_node::chain_apply");
    const std::string r = node.apply(c.rb(4));
    EXPECT_EQ(r.rfind("Store(\"cache revert: CreatedUtxoMissing", 0), 0u) << r;
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_NE(logs.lines()[0].find("ERROR corvane_node::chain_apply: CRITICAL: UtxoSet cache desync after store "
                                   "revert (CreatedUtxoMissing"),
              std::string::npos)
        << logs.lines()[0];
    EXPECT_NE(logs.lines()[1].find("UtxoSet cache rebuilt from store"), std::string::npos) << logs.lines()[1];
  }
  // Half switched: T3 is off the chain and in the side store, and the set
  // follows the store.
  EXPECT_EQ(node.tip(), std::optional<std::uint64_t>(2));
  EXPECT_TRUE(node.in_side(c.t(3)));
  node.expect_set_matches_store();

  // The branch is chosen again on the next side block and completes.
  node.ctx = reorg_ctx();
  EXPECT_EQ(node.apply(c.rb(4)), "AcceptedNew");
  EXPECT_EQ(node.tip_hash(), hash_of(c.rb(4)));
  node.expect_set_matches_store();
}

}  // namespace
