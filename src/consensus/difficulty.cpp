/*
 * Computes the target the next block must meet from recent timestamps, and the floor it may not
 * fall below. The inner function weights each of the last 90 solve times by its position,
 * optionally shrinking each by its block's tier. It then scales the parent's target by the
 * weighted mean over the block time. The result is clamped to between a quarter and four times the
 * parent's target, raised to the floor and capped at MAX_TARGET. The two public wrappers differ
 * only in whether tiers are passed.
 */
#include "consensus/difficulty.hpp"

#include <algorithm>

#include "support/checked.hpp"

namespace corvane::consensus {

namespace {

using support::u128;

constexpr std::uint64_t FLOOR_START_HEIGHT = 181;
constexpr std::uint64_t FLOOR_INITIAL_DIVISOR = 25;
constexpr std::uint64_t FLOOR_STEP_BLOCKS = 90;
constexpr std::uint64_t SOLVE_TIME_CAP_FACTOR = 6;
constexpr std::uint64_t STEP_FACTOR = 4;
constexpr std::uint64_t TIER_SCALE_BASE = 1000;
constexpr std::uint64_t TIER_SCALE_PER_TIER = 550;

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return std::min(std::max(v, lo), hi);
}

std::uint64_t saturate_u64(u128 v) {
  return v > support::U64_MAX ? support::U64_MAX : static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t difficulty_floor(std::uint64_t genesis_target, std::uint64_t next_height) {
  const std::uint64_t g = genesis_target;
  if (g == 0) return 0;
  // Before height 181 the floor stays at genesis / 25.
  if (next_height < FLOOR_START_HEIGHT) return g / FLOOR_INITIAL_DIVISOR;

  // k counts completed 90-block steps past height 181 and r the blocks into the current one, so
  // height 371 gives k = 2 and r = 10.
  const std::uint64_t k = (next_height - FLOOR_START_HEIGHT) / FLOOR_STEP_BLOCKS;
  const std::uint64_t r = (next_height - FLOOR_START_HEIGHT) % FLOOR_STEP_BLOCKS;
  // D = 25 × 4^k exceeds every 64-bit genesis target from k = 30 on.
  if (k >= 30) return 0;
  const u128 d = static_cast<u128>(FLOOR_INITIAL_DIVISOR) << (2 * k);
  // Once D exceeds the genesis target the floor is 0.
  if (g < d) return 0;
  const u128 a = g / d;
  const u128 b = a / STEP_FACTOR;  // = ⌊G / 4D⌋, without forming 4D
  // Within a step the floor falls linearly from G/D at r = 0 toward G/4D. For G = 1,000,000 at k =
  // 0: a = 40,000 and b = 10,000, so r = 45 gives 10,000 + 30,000 × 45 / 90 = 25,000.
  const u128 f = b + (a - b) * (FLOOR_STEP_BLOCKS - r) / FLOOR_STEP_BLOCKS;
  return static_cast<std::uint64_t>(std::min<u128>(f, MAX_TARGET));
}

std::uint64_t next_difficulty_target_inner(std::span<const std::uint64_t> timestamps,
                                           std::optional<std::span<const std::uint8_t>> tiers,
                                           std::uint64_t previous_target, std::uint64_t next_height,
                                           std::uint64_t block_time, std::uint64_t genesis_target) {
  const std::uint64_t capped_prev = std::min(previous_target, MAX_TARGET);
  // Until the full window exists, the parent's target passes through, capped but with no floor.
  if (next_height < LWMA_START_HEIGHT || timestamps.size() < DIFFICULTY_HISTORY_LEN) return capped_prev;

  const std::uint64_t prev = std::max<std::uint64_t>(capped_prev, 1);
  const std::uint64_t bt = std::max<std::uint64_t>(block_time, 1);
  const std::size_t offset = timestamps.size() - DIFFICULTY_HISTORY_LEN;
  const auto w = timestamps.subspan(offset);
  // A tier list whose length differs from the timestamps' is ignored rather than read out of
  // alignment.
  const bool use_tiers = tiers && tiers->size() == timestamps.size();
  const std::uint64_t max_solve = support::saturating_mul(SOLVE_TIME_CAP_FACTOR, bt);

  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < DIFFICULTY_HISTORY_LEN; ++i) {
    // A timestamp earlier than its predecessor gives a solve time of 0, which the clamp below
    // raises to 1.
    std::uint64_t raw = w[i] >= w[i - 1] ? w[i] - w[i - 1] : 0;
    if (use_tiers) {
      // The tier used is that of the block ending this solve time, at the same index as w[i].
      const std::uint8_t tier = (*tiers)[offset + i];
      if (tier <= LWMA_MAX_SCALED_TIER) {
        const u128 scaled = static_cast<u128>(raw) * TIER_SCALE_BASE /
                            (TIER_SCALE_BASE + TIER_SCALE_PER_TIER * tier);
        raw = std::max<std::uint64_t>(static_cast<std::uint64_t>(scaled), 1);
      }
    }
    // Each solve time is capped at six block times, so one long gap moves the average at most that
    // much.
    const std::uint64_t st = clamp_u64(raw, 1, max_solve);
    // The newest solve time (i = 90) weighs 90 times the oldest (i = 1).
    sum = support::saturating_add(sum, support::saturating_mul(static_cast<std::uint64_t>(i), st));
  }

  // This is prev × (sum / 4095) / bt. If every solve time equals bt, then sum = bt × 4095 and q =
  // prev.
  const u128 q = static_cast<u128>(sum) * prev / (static_cast<u128>(bt) * LWMA_WEIGHT_SUM);
  const std::uint64_t lo = std::max<std::uint64_t>(prev / STEP_FACTOR, 1);
  const std::uint64_t hi = std::min(prev * STEP_FACTOR, MAX_TARGET);  // prev ≤ 2^60, no wrap
  // q may exceed 64 bits, so it is saturated before the clamp.
  const std::uint64_t c = clamp_u64(saturate_u64(q), lo, hi);

  const std::uint64_t f = difficulty_floor(genesis_target, next_height);
  // The floor overrides the factor-4 clamp, and MAX_TARGET overrides both.
  return std::min(std::max(c, f), MAX_TARGET);
}

std::uint64_t next_difficulty_target(std::span<const std::uint64_t> timestamps,
                                     std::uint64_t previous_target, std::uint64_t next_height,
                                     std::uint64_t block_time, std::uint64_t genesis_target) {
  return next_difficulty_target_inner(timestamps, std::nullopt, previous_target, next_height,
                                      block_time, genesis_target);
}

std::uint64_t next_difficulty_target_adjusted(std::span<const std::uint64_t> timestamps,
                                              std::optional<std::span<const std::uint8_t>> tiers,
                                              std::uint64_t previous_target, std::uint64_t next_height,
                                              std::uint64_t block_time, std::uint64_t genesis_target) {
  return next_difficulty_target_inner(timestamps, tiers, previous_target, next_height, block_time,
                                      genesis_target);
}

}  // namespace corvane::consensus
