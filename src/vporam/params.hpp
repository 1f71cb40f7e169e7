#pragma once
// The fixed VPoRAM parameter sets, selected by a header's vporam_params_id.

#include <cstdint>
#include <optional>

namespace corvane::vporam {

struct VporamParams {
  std::uint64_t dataset_size_bytes = 0;
  std::uint64_t epoch_length_blocks = 0;
  std::uint32_t leaf_size_bytes = 0;  // divides the size into items; every set uses 512
  std::uint32_t access_count = 0;     // reads per walk, and the most leaves a proof may carry
  std::uint32_t pass_count = 0;       // mixing passes of dataset generation
  // Carried with the record and passed on; no dataset, hash or proof reads it.
  std::uint32_t reserved = 0;

  bool operator==(const VporamParams&) const = default;
};

// Parameter sets 1, 2 and 3; nothing for any other id.
std::optional<VporamParams> vporam_params(std::uint32_t params_id);

inline constexpr std::uint8_t MAX_TIER = 9;

// The record a tier-bound dataset uses: dataset_size_bytes becomes
// (256 << tier) MiB, everything else stays. Nothing for a tier above 9.
std::optional<VporamParams> with_tier_dataset_size(const VporamParams& params, std::uint8_t tier);

// Items of a dataset built from params: dataset_size_bytes / leaf_size_bytes
// (0 when the leaf size is 0).
std::uint64_t dataset_item_count(const VporamParams& params);

}  // namespace corvane::vporam
