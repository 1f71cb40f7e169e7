/*
 * Checks that UtxoSetAdapter, built over a LiveChain's UTXO set and block store, reports a
 * coinbase transaction's height and the outputs still unspent, once a synthetic chain of heights 0
 * to 7 is connected.
 */
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "live_chain.hpp"
#include "node/adapters.hpp"

namespace {

using namespace corvane;
using corvane::node::UtxoSetAdapter;

TEST(UtxoSetAdapter, AnswersFromTheLiveSetAndTheCanonicalChain) {
  node_test::LiveChain live;
  testkit::SyntheticChain chain(2);
  for (int h = 0; h < 7; ++h) chain.extend();
  const auto& tip = chain.extend(1);  // height 7: a coinbase and one spend
  live.connect_all(chain.blocks(), chain.blocks().size());
  const UtxoSetAdapter view(live.utxo, live.store);

  const auto coinbase = crypto::tx_id(tip.transactions[0]);
  const auto spend = crypto::tx_id(tip.transactions[1]);
  // Never put in a block, so it has no coinbase height even though it spends a real output.
  const auto pooled_only = crypto::tx_id(testkit::synthetic_spend({{spend, 0}}, {5}));
  EXPECT_EQ(view.coinbase_height(coinbase), std::optional<std::uint64_t>(7));
  EXPECT_EQ(view.coinbase_height(spend), std::nullopt);
  EXPECT_EQ(view.coinbase_height(pooled_only), std::nullopt);
  EXPECT_EQ(view.coinbase_height(crypto::tx_id(chain.at(3).transactions[0])), std::optional<std::uint64_t>(3));

  const auto& spent = tip.transactions[1].inputs[0];
  // The output spent by the height-7 transaction is no longer in the live set.
  EXPECT_EQ(view.get(spent.prev_tx_id, spent.prev_output_idx), std::nullopt);
  EXPECT_EQ(view.get(spend, 0), tip.transactions[1].outputs[0]);
  EXPECT_EQ(view.get(coinbase, 1), tip.transactions[0].outputs[1]);
  EXPECT_EQ(view.get(coinbase, 2), std::nullopt);
}

}  // namespace
