/*
 * Tests `apply_block_inner`, the step that writes a block to the chain store and then brings the
 * in-memory UTXO set in line with it, along with the mapping of side-store errors. Each test
 * builds a `LiveChain` whose store and set are shared through locks, and sends blocks through the
 * `apply` helper. The tests check several behaviours: pruning of old side blocks, refusal of
 * blocks that do not follow the tip before any write, and recovery when the set has fallen out of
 * step with the store. They also cover refusal of a repeated coinbase id, and a concurrent run
 * that must not deadlock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "chain/adapters.hpp"
#include "chain/block_validator.hpp"
#include "consensus/proof_verifier.hpp"
#include "crypto/hash.hpp"
#include "live_chain.hpp"
#include "log_capture.hpp"
#include "replay/replay.hpp"
#include "support_io/clock.hpp"
#include "testkit/test_chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::chain;
using core_types::Block;
using core_types::Hash;
using node_test::LiveChain;
using node_test::outcome;
using testkit::SyntheticChain;
using testkit::TestChain;

// Supplies `synthetic_work(height)` as the block's work value, so every test connects blocks
// through one path with work taken from the height alone.
support::Result<void, ApplyCanonicalError> apply(LiveChain& live, const Block& block) {
  return apply_block_inner(*live.store, *live.utxo, block, testkit::synthetic_work(block.header.height), false);
}

// Capacity refusals such as `SideStoreFull` pass through with their scope and limit intact. Any
// other store error becomes `Store` with the caller's context string in front of the inner error's
// debug form.
TEST(MapSideStoreError, KeepsCapacityRefusalsAndNamesEverythingElse) {
  using storage::SideStoreLimit;
  EXPECT_EQ(support::debug_string(
                map_side_store_error(storage::SideStoreFull{SideStoreLimit::Parent, 8}, "put_side_block candidate")),
            "SideStoreFull { scope: Parent, limit: 8 }");
  EXPECT_EQ(support::debug_string(map_side_store_error(storage::Db{"disk on fire"}, "put_side_block candidate")),
            R"x(Store("put_side_block candidate: Db(\"disk on fire\")"))x");
}

// As traced here, connecting height 100 prunes nothing and connecting height 101 prunes the side
// block at height 0. `old1` at height 1 survives until a later connect.
TEST(ApplyBlockInner, PrunesSideBlocksBelowTheHorizon) {
  LiveChain live;
  SyntheticChain chain(1);
  for (int h = 0; h <= 101; ++h) chain.extend();
  // Coinbase tag 5 gives these blocks hashes that differ from the synthetic chain's own genesis
  // and block 1, so both stay genuine side blocks.
  const Block old0 = testkit::synthetic_block(Hash{}, 0, {testkit::synthetic_coinbase(0, 1, 5)}, 5);
  const Block old1 = testkit::synthetic_block(crypto::block_hash(old0.header), 1, {testkit::synthetic_coinbase(1, 1, 5)}, 5);
  live.put_side(old0);
  live.put_side(old1);
  auto side_count = [&] { return live.store->read()->count_side_blocks().value(); };

  live.connect_all(chain.blocks(), 100);  // up to height 99: nothing pruned
  EXPECT_EQ(side_count(), 2u);
  live.connect(chain.at(100));  // below height 0: nothing
  EXPECT_EQ(side_count(), 2u);
  live.connect(chain.at(101));  // below height 1: the side block at height 0
  EXPECT_EQ(side_count(), 1u);
  EXPECT_TRUE(live.store->read()->side_block_exists(crypto::block_hash(old1.header)).value());
}

// The store writes a block at the height it claims; block connection lets
// through only the child of the tip.
TEST(ApplyBlockInner, RefusesABlockThatDoesNotFollowTheTipBeforeWritingAnything) {
  SyntheticChain chain(1);
  for (int h = 0; h <= 4; ++h) chain.extend();
  auto at = [&](std::uint64_t h) -> const Block& { return chain.at(h); };
  auto hash = [](const Block& b) { return crypto::block_hash(b.header); };
  auto refused = [](const std::string& why) { return "Validation(\"does not extend the tip: " + why + "\")"; };

  // An empty store has no tip, so even height 1 is refused, and the tip stays absent afterwards.
  LiveChain empty;
  EXPECT_EQ(outcome(apply(empty, at(1))), refused("height 1 on an empty chain"));
  EXPECT_EQ(empty.tip(), std::nullopt);

  LiveChain live;
  live.connect_all(chain.blocks(), 4);
  Block wrong_parent = at(4);
  wrong_parent.header.prev_hash = hash(at(2));
  const struct {
    Block block;
    std::string expected;
  } cases[] = {
      {at(2), refused("height 2, tip height 3")},
      {testkit::synthetic_block(hash(at(3)), 10, {testkit::synthetic_coinbase(10, 1, 3)}), refused("height 10, tip height 3")},
      {wrong_parent, refused("prev_hash " + support::debug_string(hash(at(2))) + ", tip " +
                             support::debug_string(hash(at(3))))},
  };
  // The raw store dump and the UTXO state hash are taken before the three refusals and compared
  // after them. This proves each case fails before anything is written.
  const auto before = storage_test::dump(live.dir / "chain.db");
  const auto set_before = state::state_hash(*live.utxo->read());
  // Each case breaks one rule. Height 2 is below the tip's child. Height 10 sits on the right
  // parent at the wrong height. `wrong_parent` has the right height 4 but points at block 2.
  for (const auto& c : cases) EXPECT_EQ(outcome(apply(live, c.block)), c.expected);
  EXPECT_TRUE(storage_test::dump(live.dir / "chain.db") == before) << "the store changed";
  EXPECT_EQ(state::state_hash(*live.utxo->read()), set_before);
  // After the three refusals, the real child of the tip still connects, so a refusal leaves the
  // chain usable.
  live.connect(at(4));
}

// Genesis, block 1, and block 2 spending block 1's coinbase.
TestChain chain_with_spend() {
  // Block 2 spends output 0 of block 1's coinbase, paying its value less 1000 to `alice`.
  TestChain chain;
  const auto& cb = chain.extend().transactions[0];
  const auto alice = testkit::TestKey::from_seed(7);
  chain.extend({.txs = {testkit::signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &chain.miner()}},
                                              {{cb.outputs[0].value - 1000, alice.script}})}});
  return chain;
}

// With the set emptied after heights 0 and 1, block 2's spend finds no UTXO once the store has
// committed it. `apply` logs the desync as an error, rebuilds the set from the store, logs a
// warning, and still returns ok.
TEST(ApplyBlockInner, RebuildsAnOutOfStepUtxoSetFromTheStore) {
  const TestChain chain = chain_with_spend();
  LiveChain live;
  live.connect_all(chain.blocks(), 2);
  *live.utxo->write() = state::UtxoSet{};  // the set no longer holds block 1's outputs

  node_test::LogCapture logs;
  ASSERT_EQ(outcome(apply(live, chain.blocks()[2])), "ok");

  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[0].find("ERROR corvane_node::chain_apply: CRITICAL: UtxoSet cache desync after store "
                                 "commit (MissingUtxo { txid: Hash("),
            std::string::npos)
      << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find("); rebuilding from store"), std::string::npos);
  EXPECT_NE(logs.lines()[1].find("WARN corvane_node::chain_apply: UtxoSet cache rebuilt from store — node "
                                 "continues operating"),
            std::string::npos)
      << logs.lines()[1];

  // The rebuilt set must equal a fresh replay of the store, which now includes block 2. Its spend
  // output 0 must be present.
  const auto replayed = replay::rebuild_utxo_set_with_tier_lwma(*live.store->read(), false);
  ASSERT_TRUE(replayed.ok());
  EXPECT_TRUE(*live.utxo->read() == *replayed);
  EXPECT_TRUE(live.utxo->read()->contains(crypto::tx_id(chain.blocks()[2].transactions[1]), 0));
}

// Replay refuses this synthetic chain, so the rebuild fails with `CacheRebuildFailed`. The store
// has already committed the block, so the tip moves to 2, while the set stays the emptied one.
// Only the desync line is logged.
TEST(ApplyBlockInner, FailedRebuildKeepsTheCommittedBlockAndTheOldSet) {
  LiveChain live;
  SyntheticChain chain(1);  // no proof of work: replay refuses it
  chain.extend();
  chain.extend();
  const Block& spend = chain.extend(1);
  live.connect_all(chain.blocks(), 2);
  *live.utxo->write() = state::UtxoSet{};

  node_test::LogCapture logs;
  const auto r = apply(live, spend);
  EXPECT_EQ(outcome(r).substr(0, 20), "CacheRebuildFailed(\"") << outcome(r);
  EXPECT_EQ(live.tip(), std::optional<std::uint64_t>(2));
  EXPECT_TRUE(live.utxo->read()->empty());
  ASSERT_EQ(logs.lines().size(), 1u);  // the desync, and no "rebuilt"
}

// After `lock_time` is zeroed, the merkle root is recomputed and the block is re-mined, so the
// copy stays valid under consensus.
TEST(ApplyBlockInner, RefusesACopiedCoinbaseBeforeTheStoreCommitsIt) {
  // Two blocks whose coinbases leave the height out of lock_time: with the
  // same subsidy and miner, both have one transaction id.
  TestChain chain;
  auto copied_coinbase_block = [&] {
    Block b = chain.build();
    b.transactions[0].lock_time = 0;
    testkit::set_merkle_root(b);
    testkit::mine_with_proof(b, testkit::testnet_dataset(), chain.chain_id());
    return b;
  };
  chain.append(copied_coinbase_block());
  chain.append(copied_coinbase_block());
  const Block& copy = chain.blocks()[2];
  ASSERT_EQ(crypto::tx_id(copy.transactions[0]), crypto::tx_id(chain.blocks()[1].transactions[0]));

  LiveChain live;
  live.connect_all(chain.blocks(), 2);
  // Consensus has nothing against it.
  const NodeBlockValidator validator(chain.chain_id(), live.utxo, live.store,
                                     std::make_shared<consensus::VporamProofVerifier>(chain.chain_id()),
                                     std::make_shared<DatasetRootCache>(), *vporam::vporam_params(2), 2, false);
  // The validator accepts the copy at height 2, so the duplicate is only caught when the block is
  // applied.
  ASSERT_EQ(outcome(validator.validate_block(copy, 2)), "ok");

  const auto before = state::state_hash(*live.utxo->read());
  // `apply` refuses the copy with `DuplicateUtxo` for output 0 of the repeated coinbase id. The
  // tip stays at 1 and the set's state hash is unchanged.
  EXPECT_EQ(outcome(apply(live, copy)),
            "Validation(\"DuplicateUtxo { txid: " + support::debug_string(crypto::tx_id(copy.transactions[0])) +
                ", idx: 0 }\")");
  EXPECT_EQ(live.tip(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(state::state_hash(*live.utxo->read()), before);
  // The stored chain still replays, so the node still starts.
  EXPECT_TRUE(replay::rebuild_utxo_set_with_tier_lwma(*live.store->read(), false).ok());
}

// Readers of the store and the set, mempool admission (mempool mutex, then
// the adapter's read locks) and an applier following the lock order, all at
// once: must finish, never deadlock.
TEST(ApplyBlockInner, ConcurrentReadersAdmissionAndApplicationDoNotDeadlock) {
  // Forty blocks in all, so the applier ends at height 39.
  SyntheticChain chain(2);
  for (int h = 0; h < 4; ++h) chain.extend();
  while (chain.next_height() < 40) chain.extend(2);

  // The whole run goes on an async task so that it can be timed out. The future returned by
  // `std::async` blocks in its destructor until the task ends, so after a deadlock only
  // `std::abort` lets the test process exit.
  auto run = std::async(std::launch::async, [&] {
    LiveChain live;
    const auto apply_mutex = std::make_shared<std::mutex>();
    const auto mempool = std::make_shared<GuardedMempool>();
    const UtxoSetAdapter view(live.utxo, live.store);
    std::atomic<bool> done{false};

    // Two threads read the set through the adapter and read the store's tip block. A third thread
    // takes the mempool lock and then admits transactions through the same adapter. Meanwhile the
    // applier holds the apply mutex, applies a block, and only then locks the mempool to drop that
    // block's transactions.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::uint64_t i = 0;
        while (!done) {
          // The index wraps over every block, and `r` doubles as the output index, so the two
          // readers look up different outputs.
          const Block& b = chain.at(i++ % chain.blocks().size());
          const auto txid = crypto::tx_id(b.transactions[0]);
          (void)view.get(txid, static_cast<std::uint32_t>(r));
          (void)view.coinbase_height(txid);
          const auto store = live.store->read();
          // The tip block is read only when both the returned tip and the value inside it are
          // present.
          if (auto tip = store->tip(); tip && *tip) (void)store->get_block(**tip);
        }
      });
    }
    readers.emplace_back([&] {
      std::uint64_t i = 0;
      while (!done) {
        // The offset of 1 skips the genesis, and each admission tries the last transaction of a
        // later block.
        const auto& tx = chain.at(1 + i++ % (chain.blocks().size() - 1)).transactions.back();
        auto pool = mempool->lock();
        (void)pool->add_transaction(tx, support_io::unix_now_secs(), view);
      }
    });

    for (const auto& block : chain.blocks()) {
      std::lock_guard application(*apply_mutex);
      const auto r = apply(live, block);
      EXPECT_EQ(outcome(r), "ok");
      auto pool = mempool->lock();
      for (const auto& tx : block.transactions) pool->remove_transaction(crypto::tx_id(tx));
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(live.tip(), std::optional<std::uint64_t>(39));
  });
  if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
  run.get();
}

}  // namespace
