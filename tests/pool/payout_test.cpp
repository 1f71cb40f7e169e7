/*
 * Tests the pool's block payout, weighted split, payout history and PPLNS window. The `window_of`
 * helper builds a window from per-name share counts, and `sum_of` totals a payout map. The payout
 * tests check hand-figured subsidy, dev fund and pool fee values at several heights. They also
 * check that pool fee plus distributable equals what the pool received and that miner payouts sum
 * to the distributable amount. The split test uses 192-bit arithmetic, independent of the code
 * under test, to confirm that every payee except the remainder's taker gets exactly its floor
 * share.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "pool/payout.hpp"
#include "pool/pplns.hpp"

namespace {

using namespace corvane::pool;
namespace support = corvane::support;

// Every share has the same target and timestamp, so each name's weight is proportional to its
// count.
PplnsTracker window_of(const std::vector<std::pair<std::string, int>>& shares_per_name, std::uint64_t target = 1000) {
  PplnsTracker t;
  for (const auto& [name, count] : shares_per_name) {
    for (int i = 0; i < count; ++i) t.record_share({name, target, 1});
  }
  return t;
}

Amount sum_of(const std::map<std::string, Amount>& m) {
  Amount s = 0;
  for (const auto& [n, a] : m) s += a;
  return s;
}

TEST(BlockPayout, WorkedExamples) {
  // alice 3 shares, bob 2 at equal targets: 6,000 and 4,000 basis points.
  const auto window = window_of({{"alice", 3}, {"bob", 2}});
  ASSERT_EQ(window.compute_payout_shares(), (BasisPoints{{"alice", 6000}, {"bob", 4000}}));
  struct Case {
    Height height;
    Amount fees;
    std::uint64_t fee_bps;
    Amount subsidy, dev_fund, pool_fee;  // figured by hand
  };
  // Worked first row: 5e9 subsidy less 250e6 dev fund leaves 4,750,000,000; adding 1,000 in fees
  // gives 4,750,001,000; 1 % of that is 47,500,010. The rows at 525,600 and 4,730,400 expect one
  // and nine halvings. The ninth-halving row shows that dev fund and pool fee round down: 5 % of
  // 9,765,625 is 488,281.25.
  const std::vector<Case> cases = {
      {100, 1'000, 100, 5'000'000'000, 250'000'000, 47'500'010},
      {100, 1'000, 0, 5'000'000'000, 250'000'000, 0},
      {525'600, 0, 150, 2'500'000'000, 125'000'000, 35'625'000},
      {4'730'400, 7, 100, 9'765'625, 488'281, 92'773},  // ninth halving
      {33'638'400, 5'000, 10'000, 0, 0, 5'000},
      {33'638'399, 0, 150, 0, 0, 0},  // 5e9 >> 63
  };
  for (const auto& c : cases) {
    const auto b = compute_block_payout(c.height, c.fees, c.fee_bps, window, 42);
    const auto label = std::to_string(c.height) + "/" + std::to_string(c.fee_bps);
    EXPECT_EQ(b.block_subsidy, c.subsidy) << label;
    EXPECT_EQ(b.dev_fund, c.dev_fund) << label;
    EXPECT_EQ(b.miner_subsidy, c.subsidy - c.dev_fund) << label;
    EXPECT_EQ(b.total_pool_received, c.subsidy - c.dev_fund + c.fees) << label;
    EXPECT_EQ(b.pool_fee, c.pool_fee) << label;
    // Conservation: the fee and the distributable part together account for everything the pool
    // received.
    EXPECT_EQ(b.pool_fee + b.pplns_distributable, b.total_pool_received) << label;
    EXPECT_EQ(sum_of(b.miner_payouts), b.pplns_distributable) << label;
    EXPECT_EQ(b.height, c.height);
    // The last argument is stored unchanged as `computed_at`.
    EXPECT_EQ(b.computed_at, 42u);
    EXPECT_EQ(b.total_fees, c.fees);
  }
  const auto ex = compute_block_payout(100, 1'000, 100, window, 0);
  // 4,750,001,000 minus 47,500,010 gives 4,702,500,990. Alice's 60 % is 2,821,500,594 and Bob's 40
  // % is 1,881,000,396, so no remainder is left.
  EXPECT_EQ(ex.pplns_distributable, 4'702'500'990u);
  EXPECT_EQ(ex.miner_payouts, (std::map<std::string, Amount>{{"alice", 2'821'500'594}, {"bob", 1'881'000'396}}));
}

TEST(BlockPayout, EdgeRatesAndRemainders) {
  const auto one = window_of({{"solo", 1}});
  const auto all_fee = compute_block_payout(100, 0, 10'000, one, 0);
  EXPECT_EQ(all_fee.pool_fee, all_fee.total_pool_received);
  // A payee with nothing to receive is still listed, with zero.
  EXPECT_EQ(all_fee.miner_payouts, (std::map<std::string, Amount>{{"solo", 0}}));
  // Rates above 10,000 basis points leave the fee unclamped, while the distributable amount stops
  // at zero; UINT64_MAX gives the same zero.
  const auto over = compute_block_payout(100, 0, 20'000, one, 0);
  EXPECT_EQ(over.pool_fee, 2 * over.total_pool_received);
  EXPECT_EQ(over.pplns_distributable, 0u);
  EXPECT_EQ(compute_block_payout(100, 0, UINT64_MAX, one, 0).pplns_distributable, 0u);

  const auto solo = compute_block_payout(100, 0, 100, one, 0);
  EXPECT_EQ(solo.miner_payouts.at("solo"), solo.pplns_distributable);

  // With no payees the distributable amount is still computed (4,750,000,000 less 1 %), but nobody
  // is paid.
  const auto empty = compute_block_payout(100, 0, 100, PplnsTracker(), 0);
  EXPECT_TRUE(empty.miner_payouts.empty());
  EXPECT_EQ(empty.pplns_distributable, 4'702'500'000u);

  // Only fees past the subsidy's end: distributable 100 (and 10) over three
  // equal names; the whole remainder goes to one of them.
  const auto three = window_of({{"a", 1}, {"b", 1}, {"c", 1}});
  for (const Amount fees : {100u, 10u}) {
    // At this height the subsidy is zero and the rate is zero, so the distributable amount equals
    // the fees: 100 splits as 33/33/34 and 10 as 3/3/4.
    const auto b = compute_block_payout(33'638'400, fees, 0, three, 0);
    std::vector<Amount> amounts;
    for (const auto& [n, a] : b.miner_payouts) amounts.push_back(a);
    std::sort(amounts.begin(), amounts.end());
    const Amount each = fees / 3;
    EXPECT_EQ(amounts, (std::vector<Amount>{each, each, each + 1})) << fees;
  }

  // Fees that would pass 2^64 saturate what the pool received.
  EXPECT_EQ(compute_block_payout(0, UINT64_MAX, 0, one, 0).total_pool_received, UINT64_MAX);
}

// a * b + c in 192 bits, as (top 128 bits, bottom 64 bits): checks a
// quotient without the arithmetic under test.
struct Wide {
  support::u128 top;
  std::uint64_t bottom;
  // Comparing top first, then bottom, orders two values exactly as their 192-bit numbers.
  auto operator<=>(const Wide&) const = default;
};
// Splits b into 64-bit halves: a*low and a*high are each exact in 128 bits, and the high product
// is shifted by one word. The carry out of the bottom word goes into top.
Wide mul_add(std::uint64_t a, support::u128 b, support::u128 c = 0) {
  const support::u128 p0 = static_cast<support::u128>(a) * static_cast<std::uint64_t>(b);
  const support::u128 p1 = static_cast<support::u128>(a) * static_cast<std::uint64_t>(b >> 64);
  Wide w{p1 + (p0 >> 64), static_cast<std::uint64_t>(p0)};
  const std::uint64_t low = w.bottom + static_cast<std::uint64_t>(c);
  w.top += (c >> 64) + (low < w.bottom ? 1 : 0);
  w.bottom = low;
  return w;
}
// q == floor(amount * weight / total)
bool is_floor_share(std::uint64_t q, std::uint64_t amount, support::u128 weight, support::u128 total) {
  const Wide exact = mul_add(amount, weight);
  // q is the floor exactly when q*total <= amount*weight < (q+1)*total.
  return mul_add(q, total) <= exact && exact < mul_add(q, total, total);
}

TEST(BlockPayout, SplitFromTheWeightsIsExact) {
  std::mt19937_64 rng(47);
  const std::vector<std::uint64_t> amounts = {0, 1, 9'999, 4'702'500'990, UINT64_MAX};
  for (int round = 0; round < 30; ++round) {
    PplnsTracker window;
    // Names are drawn from twice as many candidates as loop passes, so some repeat and merge, and
    // the payee count varies.
    const std::size_t names = 1 + rng() % 5'000;
    for (std::size_t i = 0; i < names; ++i) {
      for (std::uint64_t k = 0, shares = 1 + rng() % 3; k < shares; ++k) {
        // Every third round uses equal targets. Otherwise a quarter of targets fall in 0..7, which
        // includes zero, and the rest are full 64-bit values.
        const std::uint64_t target = round % 3 == 0 ? 1'000 : (rng() % 4 == 0 ? rng() % 8 : rng());
        window.record_share({"w" + std::to_string(rng() % (names * 2)), target, 0});
      }
    }
    const PayeeWeights weights = window.payee_weights();
    const std::uint64_t amount = round < 5 ? amounts[round] : rng();
    const auto split = split_by_weight(amount, weights);
    ASSERT_EQ(split.size(), weights.by_name.size());
    EXPECT_EQ(sum_of(split), amount) << round;
    // The remainder's taker: the largest weight, the first name among equals.
    auto taker = weights.by_name.begin();
    for (auto it = weights.by_name.begin(); it != weights.by_name.end(); ++it) {
      // A strict comparison keeps the earliest name, in map order, among equal weights.
      if (it->second > taker->second) taker = it;
    }
    for (const auto& [name, weight] : weights.by_name) {
      const std::uint64_t got = split.at(name);
      if (name != taker->first) {
        EXPECT_TRUE(is_floor_share(got, amount, weight, weights.total)) << round << " " << name;
        continue;
      }
      // Its floor share lies less than one unit per payee below what it got;
      // the search stops there, so a wrong amount fails at once.
      const std::uint64_t payees = weights.by_name.size();
      const auto floor_at = [&, w = weight](std::uint64_t extra) {
        return extra <= got && is_floor_share(got - extra, amount, w, weights.total);
      };
      std::uint64_t extra = 0;
      while (extra < payees && !floor_at(extra)) ++extra;
      EXPECT_LT(extra, payees) << round << ": the remainder is fewer units than payees";
    }
    const auto bp = window.compute_payout_shares();
    // Basis points must sum to exactly 10,000 whatever the weights.
    EXPECT_EQ(sum_of(bp), BASIS_POINTS_TOTAL) << round;
  }
}

TEST(BlockPayout, ANameThatSortsLastGetsItsShareOnly) {
  // One miner with 1 % of the window's weight under the name that sorts
  // last, beside many workers sharing the rest. It is also the largest
  // single payee, so the rounding remainder (fewer units than payees) is
  // all it can get beyond its share.
  for (const std::uint64_t others : {100, 1'000, 5'000}) {
    PplnsTracker window;
    for (std::uint64_t i = 0; i < others; ++i) window.record_share({"a" + std::to_string(i), 10'000, 0});
    // For 100 others the target is 9,900 against their 10,000, so zzz weighs a little more than
    // any single one of them.
    window.record_share({"zzz", 990'000 / others, 0});  // a 99th of all of theirs
    const auto b = compute_block_payout(100, 0, 100, window, 0);
    const Amount share = b.pplns_distributable / 100;
    EXPECT_GE(b.miner_payouts.at("zzz") + 1, share) << others;
    // zzz may receive at most `others` units above its 1 % floor, that is, fewer units than there
    // are payees.
    EXPECT_LE(b.miner_payouts.at("zzz") - share, static_cast<Amount>(others)) << others;
    EXPECT_EQ(sum_of(b.miner_payouts), b.pplns_distributable) << others;
  }
}

TEST(BlockPayout, ANameAtZeroBasisPointsStaysWithZero) {
  PplnsTracker t;
  t.record_share({"z_heavy", 1, 0});
  // A lower target weighs more, so z_heavy takes everything while a_light rounds to zero but keeps
  // its entry.
  t.record_share({"a_light", UINT64_MAX, 0});  // weight 1 against 2^64 - 1
  const auto b = compute_block_payout(100, 0, 100, t, 0);
  ASSERT_EQ(b.miner_payouts.size(), 2u);
  EXPECT_EQ(b.miner_payouts.at("a_light"), 0u);
  EXPECT_EQ(b.miner_payouts.at("z_heavy"), b.pplns_distributable);
}

TEST(PayoutHistory, KeepsTheLastHundred) {
  PayoutHistory h;
  for (Height i = 1; i <= 101; ++i) {
    PayoutBreakdown b;
    b.height = i;
    // The 101st push drops the oldest entry, height 1.
    h.push(b);
  }
  ASSERT_EQ(h.entries().size(), 100u);
  EXPECT_EQ(h.entries().front().height, 2u);
  EXPECT_EQ(h.entries().back().height, 101u);
}

TEST(PplnsWindow, SlidesAndWeighs) {
  PplnsTracker t;
  // One share more than the window holds drops the first, so the front timestamp is 2.
  for (std::uint64_t i = 1; i <= PPLNS_WINDOW_SIZE + 1; ++i) t.record_share({"w", 1, i});
  ASSERT_EQ(t.size(), PPLNS_WINDOW_SIZE);
  EXPECT_EQ(t.window().front().timestamp, 2u);
  EXPECT_EQ(t.window().back().timestamp, PPLNS_WINDOW_SIZE + 1);
  EXPECT_EQ(t.compute_payout_shares(), (BasisPoints{{"w", 10'000}}));

  EXPECT_TRUE(PplnsTracker().compute_payout_shares().empty());
  EXPECT_EQ(window_of({{"x.1", 1}, {"x.2", 1}}).compute_payout_shares(), (BasisPoints{{"x.1", 5000}, {"x.2", 5000}}));
  // Letter case makes another payee; among equal weights the first name
  // takes the remainder.
  EXPECT_EQ(window_of({{"a", 1}, {"A", 1}, {"b", 1}}).compute_payout_shares(),
            (BasisPoints{{"A", 3334}, {"a", 3333}, {"b", 3333}}));

  PplnsTracker targets;
  targets.record_share({"zero", 0, 0});
  targets.record_share({"one", 1, 0});
  // A target of zero is weighed the same as a target of one.
  EXPECT_EQ(targets.compute_payout_shares(), (BasisPoints{{"one", 5000}, {"zero", 5000}}));
  PplnsTracker half;
  half.record_share({"a", 2, 0});
  half.record_share({"b", 1, 0});
  // Weight falls as the target rises: target 2 gets half the weight of target 1, giving a 1:2
  // split.
  EXPECT_EQ(half.compute_payout_shares(), (BasisPoints{{"a", 3333}, {"b", 6667}}));
}

}  // namespace
