/*
 * Looks up the fixed parameter sets by id, rebinds a set's dataset size to a tier, and derives a
 * set's item count.
 */
#include "vporam/params.hpp"

namespace corvane::vporam {

namespace {
constexpr std::uint64_t GIB_2 = 2'147'483'648;
constexpr std::uint64_t MIB = 1'048'576;
}  // namespace

std::optional<VporamParams> vporam_params(std::uint32_t params_id) {
  switch (params_id) {
    case 1:
      return VporamParams{GIB_2, 525'600, 512, 96, 3, 4};
    case 2:
      return VporamParams{32 * MIB, 2'016, 512, 16, 2, 1};
    case 3:
      return VporamParams{GIB_2, 4, 512, 96, 3, 4};
    default:
      return std::nullopt;
  }
}

std::optional<VporamParams> with_tier_dataset_size(const VporamParams& params, std::uint8_t tier) {
  if (tier > MAX_TIER) return std::nullopt;
  VporamParams p = params;
  // Tier 0 gives 256 MiB and each tier doubles it, so tier 9 gives 131072 MiB (128 GiB), well
  // inside 64 bits.
  p.dataset_size_bytes = (std::uint64_t{256} << tier) * MIB;
  return p;
}

std::uint64_t dataset_item_count(const VporamParams& params) {
  if (params.leaf_size_bytes == 0) return 0;
  return params.dataset_size_bytes / params.leaf_size_bytes;
}

}  // namespace corvane::vporam
