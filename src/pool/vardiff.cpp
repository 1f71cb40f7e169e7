/*
 * Computes a connection's share target from the block target. The start value is 100 times the
 * block target, and each accepted share halves or doubles it. Both are held within saturating
 * bounds of 10 and 10000 times the block target.
 */
#include "pool/vardiff.hpp"

#include <algorithm>

#include "support/checked.hpp"

namespace corvane::pool {

namespace {

struct Bounds {
  std::uint64_t lower;
  std::uint64_t upper;
};

// Example: a block target of 2^62 saturates both products to 2^64 - 1, so lower equals upper and
// every clamped target becomes 2^64 - 1.
Bounds bounds(std::uint64_t block_target) {
  return {support::saturating_mul<std::uint64_t>(block_target, 10),
          support::saturating_mul<std::uint64_t>(block_target, 10'000)};
}

}  // namespace

std::uint64_t initial_share_target(std::uint64_t block_target) {
  const Bounds b = bounds(block_target);
  const std::uint64_t start = support::saturating_mul<std::uint64_t>(std::max<std::uint64_t>(block_target, 1), 100);
  return std::clamp(start, b.lower, b.upper);
}

ShareTargetAdjustment compute_next_share_target(std::uint64_t current, std::uint64_t interval_secs,
                                                std::uint64_t block_target) {
  std::uint64_t candidate;
  // Example: current 5000, block target 100, interval 3 s gives candidate 2500 within [1000,
  // 1000000], so the result is changed with 2500.
  if (interval_secs <= 6) {
    candidate = current / 2;
  } else if (interval_secs > 60) {
    candidate = support::saturating_mul<std::uint64_t>(current, 2);
  } else {
    return {false, current};
  }
  const Bounds b = bounds(block_target);
  candidate = std::clamp(candidate, b.lower, b.upper);
  // A halve at the lower bound or a double at the upper bound clamps back to the current value and
  // is reported as unchanged.
  if (candidate == current) return {false, current};
  return {true, candidate};
}

}  // namespace corvane::pool
