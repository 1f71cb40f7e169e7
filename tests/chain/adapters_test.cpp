/*
 * Tests the chain adapters against a live chain built from synthetic blocks. The UTXO view answers
 * coinbase heights and outputs from the live set and the canonical chain. The store and tip views
 * read canonical blocks only, passing over a stored side block. The apply gate, once closed, turns
 * blocks away while an application admitted earlier keeps it busy. Each test builds its own
 * LiveChain, so no state carries between tests.
 */
#include <gtest/gtest.h>

#include "chain/adapters.hpp"
#include "crypto/hash.hpp"
#include "live_chain.hpp"

namespace {

using namespace corvane;
using corvane::chain::UtxoSetAdapter;
using core_types::Block;
using core_types::Hash;

TEST(UtxoSetAdapter, AnswersFromTheLiveSetAndTheCanonicalChain) {
  node_test::LiveChain live;
  testkit::SyntheticChain chain(2);
  for (int h = 0; h < 7; ++h) chain.extend();
  // Seven extends give heights 0..6, so this block lands at height 7.
  const auto& tip = chain.extend(1);  // height 7: a coinbase and one spend
  live.connect_all(chain.blocks(), chain.blocks().size());
  const UtxoSetAdapter view(live.utxo, live.store);

  const auto coinbase = crypto::tx_id(tip.transactions[0]);
  const auto spend = crypto::tx_id(tip.transactions[1]);
  // Built but never put in a block, so the view has no height for it.
  const auto pooled_only = crypto::tx_id(testkit::synthetic_spend({{spend, 0}}, {5}));
  EXPECT_EQ(view.coinbase_height(coinbase), std::optional<std::uint64_t>(7));
  // Only coinbases have a height: a confirmed spend gives nullopt just as an unknown id does.
  EXPECT_EQ(view.coinbase_height(spend), std::nullopt);
  EXPECT_EQ(view.coinbase_height(pooled_only), std::nullopt);
  EXPECT_EQ(view.coinbase_height(crypto::tx_id(chain.at(3).transactions[0])), std::optional<std::uint64_t>(3));

  const auto& spent = tip.transactions[1].inputs[0];
  // The output the spend consumed is gone from the live set, while the spend's own output and the
  // coinbase's second output remain; index 2 gives nothing.
  EXPECT_EQ(view.get(spent.prev_tx_id, spent.prev_output_idx), std::nullopt);
  EXPECT_EQ(view.get(spend, 0), tip.transactions[1].outputs[0]);
  EXPECT_EQ(view.get(coinbase, 1), tip.transactions[0].outputs[1]);
  EXPECT_EQ(view.get(coinbase, 2), std::nullopt);
}

// Compares header ranges by hash, so the check needs no header equality.
std::vector<Hash> header_hashes(const std::vector<core_types::BlockHeader>& headers) {
  std::vector<Hash> out;
  for (const auto& h : headers) out.push_back(crypto::block_hash(h));
  return out;
}

TEST(ChainAdapters, ReadTheCanonicalChainOnly) {
  node_test::LiveChain live;
  const chain::ChainStoreAdapter view(live.store, live.utxo, std::make_shared<std::mutex>(),
                                      std::make_shared<chain::GuardedMempool>(),
                                      std::make_shared<chain::ReorgValidationCtx>());
  const chain::ChainTipAdapter tips(live.store);
  testkit::SyntheticChain chain(1);
  for (int h = 0; h < 10; ++h) chain.extend();
  auto hash = [&](std::uint64_t h) { return crypto::block_hash(chain.at(h).header); };
  // Never stored, so its hash stands for one the store does not know.
  const Hash unknown = crypto::block_hash(testkit::synthetic_block(Hash{}, 3, {}, 99).header);

  // Empty chain.
  EXPECT_EQ(view.current_height(), 0u);
  EXPECT_EQ(tips.tip(), std::make_pair(std::uint64_t{0}, Hash{}));
  EXPECT_EQ(view.get_block(hash(0)), std::nullopt);
  EXPECT_TRUE(view.get_headers_range(0, 5).empty());

  // Connects the first ten blocks, heights 0..9, leaving the tip at 9.
  live.connect_all(chain.blocks(), 10);
  // Forks after height 4; it is stored beside the chain but is not canonical, so lookups by its
  // hash find nothing.
  const Block side = testkit::synthetic_block(hash(4), 5, {testkit::synthetic_coinbase(5, 1, 7)}, 7);
  live.put_side(side);

  EXPECT_EQ(view.current_height(), 9u);
  EXPECT_EQ(tips.tip(), std::make_pair(std::uint64_t{9}, hash(9)));
  EXPECT_EQ(view.get_block(hash(0)), chain.at(0));
  EXPECT_EQ(view.get_block(hash(9)), chain.at(9));
  EXPECT_EQ(view.get_block(crypto::block_hash(side.header)), std::nullopt);
  EXPECT_EQ(view.get_block(unknown), std::nullopt);

  // Asking for 5 headers from 8 is clipped at tip 9, giving two; a start past the tip or a count
  // of 0 gives none; a count of UINT64_MAX gives all ten.
  EXPECT_EQ(header_hashes(view.get_headers_range(8, 5)), (std::vector<Hash>{hash(8), hash(9)}));
  EXPECT_TRUE(view.get_headers_range(10, 1).empty());
  EXPECT_TRUE(view.get_headers_range(3, 0).empty());
  EXPECT_EQ(view.get_headers_range(0, UINT64_MAX).size(), 10u);

  const std::vector<Hash> locator{unknown, crypto::block_hash(side.header), hash(5), hash(9)};
  // The first locator entry on the canonical chain wins: the unknown and side hashes are skipped,
  // and 5 comes before 9.
  EXPECT_EQ(view.resolve_locator(locator), std::optional<std::uint64_t>(5));
  EXPECT_EQ(view.resolve_locator({}), std::nullopt);
  EXPECT_EQ(view.resolve_locator(std::vector<Hash>{unknown}), std::nullopt);
}

// Once shutdown closes the gate no application begins: the block is turned
// away before the chain is touched, and not as the sender's fault; one that
// passed the gate before keeps it busy until it ends.
TEST(ChainAdapters, ApplyNothingOnceTheGateIsClosed) {
  node_test::LiveChain live;
  const auto gate = std::make_shared<chain::ApplyGate>();
  const chain::ChainStoreAdapter view(live.store, live.utxo, std::make_shared<std::mutex>(),
                                      std::make_shared<chain::GuardedMempool>(),
                                      std::make_shared<chain::ReorgValidationCtx>(), gate);
  testkit::SyntheticChain chain(1);
  for (int h = 0; h < 4; ++h) chain.extend();
  // Connects heights 0..1, so block 2 extends the tip.
  live.connect_all(chain.blocks(), 2);
  EXPECT_EQ(view.apply_block_sync(chain.at(2)).value(), consensus::SyncApplyOutcome::Applied);
  EXPECT_FALSE(view.stopping());

  // The handle from enter marks an application under way until it is reset.
  auto under_way = gate->enter();
  ASSERT_TRUE(under_way);
  gate->close();
  EXPECT_FALSE(gate->enter());
  EXPECT_TRUE(view.stopping());
  EXPECT_EQ(view.apply_block_sync(chain.at(3)).value(), consensus::SyncApplyOutcome::Stopping);
  EXPECT_EQ(node_test::outcome(view.apply_block(chain.at(3))), R"("node shutting down")");
  EXPECT_EQ(live.tip(), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(gate->idle());
  under_way.reset();
  EXPECT_TRUE(gate->idle());
}

}  // namespace
