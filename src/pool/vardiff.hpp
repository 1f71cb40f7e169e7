#pragma once
// A connection's share target: where it starts and how one accepted share
// moves it. A share target is a proof-of-work limit like the block target (a
// larger value is easier); it stays within [block target x 10, block target x
// 10000], every product saturating at 2^64 - 1.
//
// Pure functions; safe from any thread.

#include <cstdint>

namespace corvane::pool {

// max(bt, 1) x 100 clamped to the bounds; 0 when bt is 0.
std::uint64_t initial_share_target(std::uint64_t block_target);

struct ShareTargetAdjustment {
  bool changed = false;
  std::uint64_t target = 0;  // the new target when changed, else the current one
  bool operator==(const ShareTargetAdjustment&) const = default;
};

// Shares 6 s or less apart halve the target, more than 60 s apart double it,
// then the bounds apply; from 7 to 60 s the target stays as it is, even
// outside the bounds.
ShareTargetAdjustment compute_next_share_target(std::uint64_t current, std::uint64_t interval_secs,
                                                std::uint64_t block_target);

}  // namespace corvane::pool
