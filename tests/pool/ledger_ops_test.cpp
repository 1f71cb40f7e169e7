/*
 * Tests the ledger operations on PayoutLedger: recording block credits, maturing credits against
 * the node's block hashes, maturing pool outputs by confirmation count, and verify_conservation.
 * verify_conservation sums the ledger into assets and liabilities. Credits and outputs move
 * through statuses. The maturing operations act only on Immature credits and PendingConfirmations
 * outputs, while conservation counts open statuses and leaves closed ones out.
 */
#include <gtest/gtest.h>

#include "pool/ledger_ops.hpp"

namespace {

using namespace corvane::pool;
using namespace corvane::pool::credit_status;

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// A credit that passes the per-credit test: 60 + 30 + fee 10 = 100.
BlockCredit credit(std::uint8_t id, Height height, BlockCreditStatus status = Immature{0}, Amount total = 100) {
  // Immature credits get registered_at_tip equal to the block height.
  if (auto* i = std::get_if<Immature>(&status)) i->registered_at_tip = height;
  return BlockCredit{filled(id), height, filled(static_cast<std::uint8_t>(id + 1)), {{"a", 60}, {"b", 30}}, 10, total,
                     status};
}

TEST(LedgerOps, RecordBlockRefusesAKnownHash) {
  PayoutLedger l;
  ASSERT_TRUE(record_block(l, credit(1, 10)).ok());
  // The same hash at another height is still a duplicate.
  const auto again = record_block(l, credit(1, 11));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "block Hash(" + filled(1).to_hex() + ") already in ledger");
  EXPECT_EQ(l.credits.size(), 1u);
  // A hash is refused whatever status its existing credit holds, Discarded and Paid included.
  for (const BlockCreditStatus& s : {BlockCreditStatus(Discarded{"x"}), BlockCreditStatus(Paid{filled(9), 1})}) {
    l.credits[0].status = s;
    EXPECT_FALSE(record_block(l, credit(1, 10)).ok());
    EXPECT_EQ(l.credits.size(), 1u);
  }
  EXPECT_EQ(LedgerError(LedgerError::UtxoAlreadyInPool{filled(2), 3}).message(),
            "UTXO Hash(" + filled(2).to_hex() + "):3 already in pool_utxos");
}

TEST(LedgerOps, MaturityFollowsTheNodesHashes) {
  PayoutLedger l;
  // Two credits share height 100 with different hashes; only hash 1 matches the node's.
  l.credits = {credit(1, 100), credit(2, 100), credit(3, 200), credit(4, 300), credit(5, 400, Pending{})};
  EXPECT_EQ(immature_heights(l), (std::vector<Height>{100, 100, 200, 300}));
  const std::map<Height, Hash> hashes = {{100, filled(1)}, {300, filled(4)}, {400, filled(99)}};

  mature_credits(l, 199, hashes);  // depth 99 at height 100; height 300 is above the tip
  EXPECT_TRUE(std::holds_alternative<Immature>(l.credits[0].status));
  // Credit 2's hash differs from the node's at 100, so it is discarded before reaching maturity
  // depth.
  EXPECT_EQ(l.credits[1].status, BlockCreditStatus(Discarded{"reorg: hash at height 100 changed"}));
  EXPECT_TRUE(std::holds_alternative<Immature>(l.credits[2].status));  // no hash for 200
  EXPECT_TRUE(std::holds_alternative<Immature>(l.credits[3].status));
  EXPECT_TRUE(std::holds_alternative<Pending>(l.credits[4].status));  // only Immature credits move

  mature_credits(l, 200, hashes);  // depth 100
  EXPECT_TRUE(std::holds_alternative<Pending>(l.credits[0].status));
  mature_credits(l, 10'000, {});
  // With no hash known for height 200 the credit stays Immature however deep the tip.
  EXPECT_TRUE(std::holds_alternative<Immature>(l.credits[2].status));
  mature_credits(l, 301, {{300, filled(7)}});  // one block deep, another hash
  EXPECT_EQ(l.credits[3].status, BlockCreditStatus(Discarded{"reorg: hash at height 300 changed"}));
  // Heights come in credit order with duplicates kept, as the earlier 100, 100 shows.
  EXPECT_EQ(immature_heights(l), (std::vector<Height>{200}));
  l.credits.erase(l.credits.begin() + 2);
  EXPECT_TRUE(immature_heights(l).empty());
}

TEST(LedgerOps, PoolOutputsMatureByTheirRequiredCount) {
  PayoutLedger l;
  // PendingConfirmations holds the confirming height, then the required count: {50, 0} needs none,
  // {50, 100} needs tip 150.
  l.pool_utxos = {
      {filled(1), 0, 5, utxo_kind::Change{filled(9)}, utxo_status::PendingConfirmations{50, 0}},
      {filled(2), 0, 5, utxo_kind::Change{filled(9)}, utxo_status::PendingConfirmations{50, 100}},
      {filled(3), 0, 5, utxo_kind::Change{filled(9)}, utxo_status::InFlight{filled(8)}},
  };
  mature_pool_utxos(l, 40);  // tip below the confirming height: depth 0
  EXPECT_EQ(l.pool_utxos[0].status, PoolUtxoStatus(utxo_status::Available{}));
  // 149 − 50 = 99 confirmations, one short of 100.
  mature_pool_utxos(l, 149);
  EXPECT_TRUE(std::holds_alternative<utxo_status::PendingConfirmations>(l.pool_utxos[1].status));
  mature_pool_utxos(l, 150);
  EXPECT_EQ(l.pool_utxos[1].status, PoolUtxoStatus(utxo_status::Available{}));
  // InFlight outputs are left alone.
  EXPECT_TRUE(std::holds_alternative<utxo_status::InFlight>(l.pool_utxos[2].status));
}

TEST(LedgerOps, Conservation) {
  // Each credit's outputs add to 90 and, with fee 10, to its total of 100.
  const auto outs = PayoutOutputs{{"a", 60}, {"b", 30}};
  struct Case {
    const char* name;
    PayoutLedger ledger;
    bool balanced;
    bool consistent;
    Amount assets, liabilities;
  };
  PayoutLedger open;
  open.credits = {credit(1, 1), credit(2, 2, Pending{})};
  PayoutLedger paying = open;
  paying.credits.push_back(credit(3, 3, Submitted{filled(7), 5, outs}));
  paying.credits.push_back(credit(4, 4, Confirmed{filled(8), 6, filled(9), outs}));  // counts nowhere
  paying.pool_fee_retained = 10;
  PayoutLedger utxos = open;
  utxos.pool_utxos = {{filled(1), 0, 40, utxo_kind::Change{filled(9)}, utxo_status::Available{}},
                      {filled(2), 0, 2, utxo_kind::Change{filled(9)}, utxo_status::PendingConfirmations{1, 1}},
                      {filled(3), 0, 8, utxo_kind::Change{filled(9)}, utxo_status::InFlight{filled(9)}},
                      {filled(4), 0, 99, utxo_kind::Change{filled(9)}, utxo_status::Spent{filled(9)}}};
  // Assets 200 + 40 + 2 + 8 = 250 leave out the spent output; liabilities are 200 + 50 carry =
  // 250.
  utxos.wallet_carry = {{"a", 50}};
  PayoutLedger inconsistent = open;
  // The pending credit's total no longer equals payouts plus fee; both sides read 201, yet the
  // inconsistent credit makes the ledger unbalanced.
  inconsistent.credits[1].total_pool_received = 101;
  PayoutLedger closed_inconsistent = open;
  // Paid and Discarded credits are neither checked nor counted, so their wrong totals of 7 change
  // nothing.
  closed_inconsistent.credits.push_back(credit(5, 5, Paid{filled(1), 9}, 7));
  closed_inconsistent.credits.push_back(credit(6, 6, Discarded{"r"}, 7));
  PayoutLedger overflow;
  auto huge = credit(1, 1, Pending{}, UINT64_MAX);
  huge.miner_payouts = {{"a", UINT64_MAX}, {"b", 1}};
  huge.pool_fee = UINT64_MAX - 1;  // wraps to exactly the total: still refused
  overflow.credits = {huge};
  PayoutLedger saturated;
  // Each side saturates at UINT64_MAX rather than wrapping, and the saturated sides compare equal.
  saturated.wallet_carry = {{"a", UINT64_MAX}, {"b", UINT64_MAX}};
  saturated.pool_utxos = {{filled(1), 0, UINT64_MAX, utxo_kind::Change{filled(9)}, utxo_status::Available{}}};

  const std::vector<Case> cases = {
      {"empty", PayoutLedger{}, true, true, 0, 0},
      {"immature and pending only", open, true, true, 200, 200},
      {"submitted payout", paying, true, true, 300, 300},
      {"outputs against carry", utxos, true, true, 250, 250},
      {"inconsistent pending credit", inconsistent, false, false, 201, 201},
      {"inconsistent but closed", closed_inconsistent, true, true, 200, 200},
      {"per-credit sum overflows", overflow, false, false, UINT64_MAX, UINT64_MAX},
      {"saturating sides", saturated, true, true, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    const auto r = verify_conservation(c.ledger);
    EXPECT_EQ(r.balanced, c.balanced) << c.name;
    EXPECT_EQ(r.credits_consistent, c.consistent) << c.name;
    EXPECT_EQ(r.assets, c.assets) << c.name;
    EXPECT_EQ(r.liabilities, c.liabilities) << c.name;
  }
  // Assets 100 + 100 + 100 from the immature, pending and submitted credits meet liabilities 100 +
  // 100 + 90 outputs + 10 retained fee.
  const auto r = verify_conservation(paying);
  EXPECT_EQ(r.immature_total, 100u);
  EXPECT_EQ(r.pending_total, 100u);
  EXPECT_EQ(r.in_flight_credit_total, 100u);
  EXPECT_EQ(r.payout_outputs_total, 90u);
  EXPECT_EQ(r.pool_fee_retained, 10u);
  const auto u = verify_conservation(utxos);
  EXPECT_EQ(u.utxo_available_total, 40u);
  EXPECT_EQ(u.utxo_pending_confirmations_total, 2u);
  EXPECT_EQ(u.utxo_in_flight_total, 8u);
  EXPECT_EQ(u.wallet_carry_total, 50u);
}

}  // namespace
