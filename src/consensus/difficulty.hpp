#pragma once
// The target a block must carry: a linearly weighted moving average of the
// last 90 solve times (newest weighs most), optionally scaled per block by
// its VPoRAM tier, limited to a factor of 4 per block, capped at MAX_TARGET
// and held above a floor that starts at genesis/25 and tightens by a factor
// of 4 every 90 blocks.

#include <cstdint>
#include <optional>
#include <span>

namespace corvane::consensus {

inline constexpr std::uint64_t MAX_TARGET = (1ULL << 60) - 1;

// Solve times averaged, and the timestamps needed to form them.
inline constexpr std::uint64_t LWMA_WINDOW = 90;
inline constexpr std::uint64_t DIFFICULTY_HISTORY_LEN = LWMA_WINDOW + 1;  // 91

// Heights below this keep the parent's target (and get no floor).
inline constexpr std::uint64_t LWMA_START_HEIGHT = DIFFICULTY_HISTORY_LEN;

// Sum of the weights 1..90.
inline constexpr std::uint64_t LWMA_WEIGHT_SUM = LWMA_WINDOW * (LWMA_WINDOW + 1) / 2;  // 4,095

// Tiers above this leave a solve time unscaled.
inline constexpr std::uint8_t LWMA_MAX_SCALED_TIER = 9;

// The lowest target allowed at a height.
std::uint64_t difficulty_floor(std::uint64_t genesis_target, std::uint64_t next_height);

// timestamps: of the blocks before the new one, oldest first, ending with its
// parent (only the last 91 are read). tiers: the vporam_tier of the same
// blocks, used only when there are exactly as many as timestamps.
//
// A block time or previous target of 0 cannot come from the chain parameters;
// both are read as 1 here, so the clamps are never empty and nothing divides
// by zero.
std::uint64_t next_difficulty_target_inner(std::span<const std::uint64_t> timestamps,
                                           std::optional<std::span<const std::uint8_t>> tiers,
                                           std::uint64_t previous_target, std::uint64_t next_height,
                                           std::uint64_t block_time, std::uint64_t genesis_target);

std::uint64_t next_difficulty_target(std::span<const std::uint64_t> timestamps,
                                     std::uint64_t previous_target, std::uint64_t next_height,
                                     std::uint64_t block_time, std::uint64_t genesis_target);

std::uint64_t next_difficulty_target_adjusted(std::span<const std::uint64_t> timestamps,
                                              std::optional<std::span<const std::uint8_t>> tiers,
                                              std::uint64_t previous_target, std::uint64_t next_height,
                                              std::uint64_t block_time, std::uint64_t genesis_target);

}  // namespace corvane::consensus
