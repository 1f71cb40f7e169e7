#pragma once
#include <cstdint>

namespace corvane::consensus {

inline constexpr std::uint8_t MIN_TIER = 2;
inline constexpr std::uint8_t MAX_TIER = 9;

// True when min_tier <= tier < 10; the height does not change the answer.
constexpr bool tier_enabled(std::uint8_t tier, std::uint8_t min_tier, std::uint64_t /*height*/) {
  return tier < 10 && tier >= min_tier;
}

constexpr std::uint8_t max_tier_at_height(std::uint64_t /*height*/) { return MAX_TIER; }

}  // namespace corvane::consensus
