/*
 * Tests the block subsidy schedule, the dev-fund coinbase rules and the shape of the genesis and
 * mined coinbases. Each dev-fund case takes the genesis coinbase template, replaces only its
 * outputs, and runs validate_coinbase_dev_fund_payment on it. The debug rendering of the error is
 * compared as text, so the expected strings pin both which rule fires and how it is formatted.
 */
#include <gtest/gtest.h>

#include "consensus/coinbase.hpp"
#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"

namespace {

using namespace corvane;
using namespace corvane::consensus;
using core_types::Bytes;
using core_types::Transaction;
using core_types::TransactionOutput;

TEST(Subsidy, Eras) {
  // Eras last 525,600 blocks. The subsidy of 5,000,000,000 halves at the first boundary and
  // reaches 1 after 32 eras (16,819,200). It is 0 from 33 eras on, and the all-ones height must
  // not wrap back into an early era.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 5'000'000'000},         {525'599, 5'000'000'000}, {525'600, 2'500'000'000},
      {16'819'200, 1},            {33 * 525'600, 0},        {33'638'399, 0},
      {33'638'400, 0},            {~std::uint64_t{0}, 0},
  };
  for (auto [h, s] : cases) EXPECT_EQ(block_subsidy(h), s) << h;
  EXPECT_EQ(dev_fund_amount(1), 250'000'000u);
}

Transaction coinbase_with(std::vector<TransactionOutput> outs) {
  Transaction tx = build_genesis_coinbase_tx({});
  tx.outputs = std::move(outs);
  return tx;
}

// The fund output script is the DEV_FUND_SCRIPT bytes, and the miner script is 33 bytes of value
// 3, which only needs to differ from it.
const Bytes fund(DEV_FUND_SCRIPT.begin(), DEV_FUND_SCRIPT.end());
const Bytes miner(33, 3);

std::string check(std::uint64_t height, std::uint64_t fees, const Transaction& cb) {
  auto r = validate_coinbase_dev_fund_payment(height, fees, cb);
  return r.ok() ? "ok" : support::debug_string(r.error());
}

TEST(DevFund, Rules) {
  // At height 1 the split is 4,750,000,000 to the miner first and 250,000,000 to the fund second.
  // The same outputs in reverse order fail on the script, not on the amounts.
  EXPECT_EQ(check(1, 0, coinbase_with({{4'750'000'000, miner}, {250'000'000, fund}})), "ok");
  EXPECT_EQ(check(1, 0, coinbase_with({{250'000'000, fund}, {4'750'000'000, miner}})), "WrongScript");
  EXPECT_EQ(check(1, 0, coinbase_with({{5'000'000'000, miner}})), "MissingOutputs(1)");
  EXPECT_EQ(check(1, 0, coinbase_with({{4'750'000'000, miner}, {250'000'001, fund}})),
            "WrongDevFundAmount { expected: 250000000, got: 250000001 }");
  // Fees join the required total: 5,000,000,000 + 1000 = 5,000,001,000, so the miner output must
  // carry the whole fee.
  EXPECT_EQ(check(1, 1000, coinbase_with({{4'750'000'999, miner}, {250'000'000, fund}})),
            "SumMismatch { expected: 5000001000, got: 5000000999 }");
  EXPECT_EQ(check(1, 1000, coinbase_with({{4'750'001'000, miner}, {250'000'000, fund}})), "ok");
  // Overflowing output sum and overflowing required sum.
  EXPECT_EQ(check(1, 0, coinbase_with({{~std::uint64_t{0}, miner}, {250'000'000, fund}})),
            "SumMismatch { expected: 5000000000, got: 18446744073709551615 }");
  // Subsidy plus the all-ones fee saturates at the 64-bit maximum instead of wrapping, just as the
  // output sum did in the case before. A wrapped value therefore never matches.
  EXPECT_EQ(check(1, ~std::uint64_t{0}, coinbase_with({{1, miner}, {250'000'000, fund}})),
            "SumMismatch { expected: 18446744073709551615, got: 250000001 }");
  // Subsidy below 20: the fund output is still required, with value 0.
  const std::uint64_t late = 30 * 525'600;  // subsidy 4
  // Thirty halvings of 5,000,000,000 leave 5,000,000,000 >> 30 = 4.
  EXPECT_EQ(block_subsidy(late), 4u);
  // The fund share of a subsidy of 4 rounds down to 0, but its output must still be present, as
  // the next line shows.
  EXPECT_EQ(check(late, 0, coinbase_with({{4, miner}, {0, fund}})), "ok");
  EXPECT_EQ(check(late, 0, coinbase_with({{4, miner}})), "MissingOutputs(1)");
  // Genesis is exempt.
  EXPECT_EQ(check(0, 0, coinbase_with({})), "ok");
}

TEST(DevFund, ScriptIsACompressedKeyPrefix) {
  EXPECT_EQ(DEV_FUND_SCRIPT.size(), 33u);
  EXPECT_TRUE(DEV_FUND_SCRIPT[0] == 0x02 || DEV_FUND_SCRIPT[0] == 0x03);
}

TEST(GenesisCoinbase, Shape) {
  const auto tx = build_genesis_coinbase_tx({});
  // 88 bytes is the encoded size of this one-input, one-output template with empty scripts, so any
  // change to the template or the encoding shows up here.
  EXPECT_EQ(serialization::encode(tx).size(), 88u);
  ASSERT_EQ(tx.inputs.size(), 1u);
  EXPECT_TRUE(tx.inputs[0].script_sig.empty());
  // The all-ones previous output index marks the input as a coinbase input.
  EXPECT_EQ(tx.inputs[0].prev_output_idx, 0xFFFFFFFFu);
  ASSERT_EQ(tx.outputs.size(), 1u);
  EXPECT_EQ(tx.outputs[0].value, 0u);
  EXPECT_TRUE(tx.outputs[0].script_pubkey.empty());
}

}  // namespace

namespace {

TEST(MinedCoinbase, SplitAndDistinctIds) {
  const Bytes miner(33, 3);
  struct Row {
    std::uint64_t height, fees, miner_value, fund;
  };
  // At height 0 the split is as at height 1, plus the 7 in fees. At 525,600 the halved subsidy
  // gives 125,000,000 to the fund. At 4,730,400 (era 9), 5,000,000,000 >> 9 = 9,765,625, of which
  // 488,281 goes to the fund and 9,277,344 + 5 to the miner. Past the last era only the fees
  // remain.
  const Row rows[] = {{0, 7, 4'750'000'007, 250'000'000},
                      {525'600, 0, 2'375'000'000, 125'000'000},
                      {4'730'400, 5, 9'277'349, 488'281},
                      {33'638'400, 9, 9, 0}};
  for (const auto& r : rows) {
    const auto tx = build_coinbase_tx(r.height, r.fees, miner, {1, 2});
    ASSERT_EQ(tx.outputs.size(), 2u);
    EXPECT_EQ(tx.outputs[0].value, r.miner_value) << r.height;
    EXPECT_EQ(tx.outputs[1].value, r.fund) << r.height;
    EXPECT_EQ(tx.lock_time, r.height);
    EXPECT_EQ(tx.inputs[0].script_sig, (Bytes{1, 2}));
    // Height 0 is exempt from the dev-fund check, so only the later rows are run through it.
    if (r.height > 0) {
      EXPECT_TRUE(validate_coinbase_dev_fund_payment(r.height, r.fees, tx).ok()) << r.height;
    }
  }
  // Lock time carries the height, so two otherwise identical coinbases at heights 1 and 2 get
  // distinct ids.
  EXPECT_NE(crypto::tx_id(build_coinbase_tx(1, 0, miner, {})), crypto::tx_id(build_coinbase_tx(2, 0, miner, {})));
}

}  // namespace
