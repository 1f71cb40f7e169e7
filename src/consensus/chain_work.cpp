/*
 * Turns a header's difficulty target into the work it proves, where a lower target means more
 * work, and with tier activation scales that work by the tier weight within 128 bits.
 */
#include "consensus/chain_work.hpp"

namespace corvane::consensus {

u128 base_work(std::uint64_t difficulty_target) {
  return support::U128_MAX / (static_cast<u128>(difficulty_target) + 1);
}

u128 header_effective_work_with_activation(const core_types::BlockHeader& header, bool activation) {
  const u128 base = base_work(header.difficulty_target);
  if (!activation) return base;
  if (header.vporam_tier > 9) return 0;
  const u128 weight = 1000 + 550 * static_cast<u128>(header.vporam_tier);
  // Splitting base into 1000 × q + r lets base × weight / 1000 be formed as q × weight + r ×
  // weight / 1000, where r × weight stays below 1000 × 5950.
  const u128 q = base / 1000;
  const u128 r = base - 1000 * q;
  const auto high = support::checked_mul(q, weight);
  if (!high) return support::U128_MAX;
  return support::saturating_add(*high, r * weight / 1000);
}

}  // namespace corvane::consensus
