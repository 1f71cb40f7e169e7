#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "consensus/difficulty.hpp"

namespace {

using namespace corvane::consensus;

constexpr std::uint64_t G = 192'153'584'101'141'161ULL;  // 0x2AAAAAAAAAAAAA9
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint64_t> steady(std::size_t count, std::uint64_t spacing, std::uint64_t start = 1'000'000) {
  std::vector<std::uint64_t> ts(count);
  for (std::size_t i = 0; i < count; ++i) ts[i] = start + i * spacing;
  return ts;
}

TEST(Lwma, NoAdjustmentBeforeTheWindowIsFull) {
  const auto ts91 = steady(91, 30);
  const auto ts90 = steady(90, 30);
  EXPECT_EQ(next_difficulty_target(ts91, 1'000, 90, 30, G), 1'000u);  // no floor either
  EXPECT_EQ(next_difficulty_target(ts90, 1'000, 500, 30, G), 1'000u);
  EXPECT_EQ(next_difficulty_target(ts90, U64_MAX, 500, 30, G), MAX_TARGET);
  EXPECT_EQ(next_difficulty_target({}, 0, 0, 30, G), 0u);
  EXPECT_EQ(DIFFICULTY_HISTORY_LEN, 91u);
}

TEST(Lwma, WorkedExamples) {
  const auto ts = steady(91, 30);
  const std::vector<std::uint64_t> equal(91, 5'000);
  const std::vector<std::uint8_t> tier2(91, 2);
  const std::vector<std::uint8_t> tier10(91, 10);
  const std::vector<std::uint8_t> tier2_short(90, 2);

  // On schedule the average keeps the target, but the floor G/25 wins.
  EXPECT_EQ(next_difficulty_target(ts, 1'000'000'000'000, 100, 30, G), 7'686'143'364'045'646u);
  // Every solve time counts as 1: q = prev / 30, clamped to prev / 4.
  EXPECT_EQ(next_difficulty_target(equal, 100'000'000'000'000'000, 100, 30, G), 25'000'000'000'000'000u);
  // Height 91 is the first retarget: blocks solved in half the block time
  // halve the target there, while height 90 still carries the parent's. The
  // value was worked out with a separate script from the rule itself:
  // sum = 15 × 4,095, q = 15 × 4,095 × 10^17 / (30 × 4,095) = 5 × 10^16,
  // inside the step clamp and above the floor G/25.
  const auto half = steady(91, 15);
  EXPECT_EQ(next_difficulty_target(half, 100'000'000'000'000'000, 91, 30, G), 50'000'000'000'000'000u);
  EXPECT_EQ(next_difficulty_target(half, 100'000'000'000'000'000, 90, 30, G), 100'000'000'000'000'000u);
  // Tier 2 scales each 30-second solve time to 14.
  EXPECT_EQ(next_difficulty_target_adjusted(ts, tier2, 100'000'000'000'000'000, 100, 30, G),
            46'666'666'666'666'666u);
  // Tiers of the wrong count, absent tiers and tiers above 9 leave the plain rule.
  for (auto tiers : {std::optional<std::span<const std::uint8_t>>(tier2_short),
                     std::optional<std::span<const std::uint8_t>>(),
                     std::optional<std::span<const std::uint8_t>>(tier10)}) {
    EXPECT_EQ(next_difficulty_target_adjusted(ts, tiers, 100'000'000'000'000'000, 100, 30, G),
              100'000'000'000'000'000u);
  }
}

TEST(Lwma, SolveTimeBoundsAndWindowPosition) {
  const std::uint64_t prev = 100'000'000'000'000'000;
  // Last solve time 1000 s counts as 6 × 30 = 180: sum = 30·4095 + 90·150.
  auto slow = steady(91, 30);
  slow[90] = slow[89] + 1'000;
  EXPECT_EQ(next_difficulty_target(slow, prev, 100, 30, G), 110'989'010'989'010'989u);
  // A timestamp below its predecessor counts as 1 second: sum = 30·4095 − 90·29.
  auto back = steady(91, 30);
  back[90] = back[89] - 5;
  EXPECT_EQ(next_difficulty_target(back, prev, 100, 30, G), 97'875'457'875'457'875u);

  // Only the last 91 timestamps (and the tiers at the same positions) count.
  std::vector<std::uint64_t> longer{7, 999'999'999, 3};
  longer.insert(longer.end(), slow.begin(), slow.end());
  EXPECT_EQ(next_difficulty_target(longer, prev, 100, 30, G), 110'989'010'989'010'989u);
  std::vector<std::uint8_t> tiers(longer.size(), 2);
  tiers[0] = tiers[1] = tiers[2] = 0;
  auto ts = steady(91, 30);
  std::vector<std::uint64_t> longer_steady{1, 2, 3};
  longer_steady.insert(longer_steady.end(), ts.begin(), ts.end());
  EXPECT_EQ(next_difficulty_target_adjusted(longer_steady, tiers, prev, 100, 30, G), 46'666'666'666'666'666u);
}

TEST(Lwma, MixedTiersScaleEachSolveTimeByItsOwnBlock) {
  // Gaps 45, 12, 200 (over the cap), 30, a step back and 30, repeating; tiers
  // 0 to 10 in a scattered order, so that scaling solve time i by the tier of
  // any other block than block i changes the weighted sum (88,983 here;
  // 92,818 with the tier of block i − 1). Worked out by hand:
  // 88,983 × 10^17 / (30 × 4,095) = 72,432,234,432,234,432, inside the step
  // clamp and above the floor at height 200.
  std::vector<std::uint64_t> ts{1'000'000};
  std::vector<std::uint8_t> tiers{0};
  const std::int64_t gaps[] = {30, 45, 12, 200, 30, -5};
  for (std::size_t i = 1; i < 91; ++i) {
    ts.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.back()) + gaps[i % 6]));
    tiers.push_back(static_cast<std::uint8_t>(i * 7 % 11));
  }
  EXPECT_EQ(next_difficulty_target_adjusted(ts, tiers, 100'000'000'000'000'000, 200, 30, G),
            72'432'234'432'234'432u);
}

TEST(Lwma, FloorSchedule) {
  const std::pair<std::uint64_t, std::uint64_t> rows[] = {
      {0, 7'686'143'364'045'646},   {180, 7'686'143'364'045'646}, {181, 7'686'143'364'045'646},
      {270, 1'985'587'035'711'791}, {271, 1'921'535'841'011'411}, {361, 480'383'960'252'852},
  };
  for (auto [h, f] : rows) EXPECT_EQ(difficulty_floor(G, h), f) << h;
  EXPECT_EQ(difficulty_floor(0, 100), 0u);

  // 25 × 4^k exceeds G from some height on; far heights must not overflow.
  std::uint64_t last = difficulty_floor(G, 181);
  for (std::uint64_t h = 181; h < 6'000; ++h) {
    const std::uint64_t f = difficulty_floor(G, h);
    EXPECT_LE(f, last) << h;
    last = f;
  }
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(difficulty_floor(G, U64_MAX), 0u);

  // k = 29 is the last step whose divisor fits 64 bits; 4D there does not.
  const std::uint64_t k29 = 181 + 90 * 29;
  EXPECT_EQ(difficulty_floor(U64_MAX, k29), 2u);
  EXPECT_EQ(difficulty_floor(U64_MAX, k29 + 45), 1u);  // a = 2, b = 0, halfway
  EXPECT_EQ(difficulty_floor(U64_MAX, k29 + 90), 0u);
  EXPECT_EQ(difficulty_floor(U64_MAX, 0), U64_MAX / 25);

  // The result never drops below the floor, and stays capped, far past genesis.
  const auto ts = steady(91, 30);
  for (std::uint64_t h : {std::uint64_t{3'000}, std::uint64_t{10'000}, std::uint64_t{1} << 40, U64_MAX}) {
    EXPECT_EQ(next_difficulty_target(ts, 1'000, h, 30, G), 1'000u) << h;
  }
}

TEST(Lwma, DegenerateInputsStaySafe) {
  const auto ts = steady(91, 30);
  // A previous target of 0 is read as 1: the step clamp is [1, 4].
  EXPECT_EQ(next_difficulty_target(ts, 0, 100, 30, 0), 1u);
  // A block time of 0 is read as 1.
  const auto fast = steady(91, 1);
  EXPECT_EQ(next_difficulty_target(fast, 1'000'000, 100, 0, 0), next_difficulty_target(fast, 1'000'000, 100, 1, 0));
  // Enormous block times and gaps saturate instead of wrapping.
  const auto huge = steady(91, U64_MAX / 100, 0);
  const std::uint64_t prev = 1ULL << 50;
  const std::uint64_t r = next_difficulty_target(huge, prev, 100, U64_MAX, 0);
  EXPECT_GE(r, prev / 4);
  EXPECT_LE(r, prev * 4);
  EXPECT_EQ(next_difficulty_target(huge, MAX_TARGET, 100, 1, 0), MAX_TARGET);
}

}  // namespace
