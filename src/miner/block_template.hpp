#pragma once
// The node's mining template as the solo client reads it: 23 keys, as one
// JSON object or as an array of the 23 values in key order. Pure; no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace corvane::miner {

inline constexpr std::size_t TEMPLATE_KEY_COUNT = 23;

struct BlockTemplate {
  std::string chain_id;         // absent: empty
  std::string network_profile;  // absent: empty
  std::string genesis_hash;     // absent: empty
  std::string stratum_profile;  // absent: empty
  std::uint64_t height = 0;
  std::uint32_t version = 0;
  std::string prev_hash;
  std::uint64_t difficulty_target = 0;
  std::uint8_t vporam_tier = 2;  // absent: 2
  std::uint64_t timestamp = 0;
  std::uint32_t vporam_params_id = 0;
  std::uint64_t vporam_epoch = 0;
  std::string vporam_epoch_seed;
  std::string vporam_dataset_root;
  std::uint64_t fee_total = 0;
  std::vector<std::string> merkle_branches;
  std::vector<std::string> transactions;
  // Present and well-formed, never used: the miner computes its coinbase
  // amounts itself.
  std::uint64_t block_subsidy = 0;
  std::uint64_t miner_subsidy = 0;
  std::uint64_t dev_fund_amount = 0;
  std::string dev_fund_script;
  std::uint64_t total_fees = 0;
  std::uint64_t miner_total = 0;

  bool operator==(const BlockTemplate&) const = default;
};

// Reads a template body (strict JSON: no repeated key, bounded depth). Keys
// outside the 23 are skipped; a required key missing, or any value of the
// wrong kind or out of its type's range (negative, fractional, too large),
// refuses the whole template. The error describes the first problem.
support::Result<BlockTemplate, std::string> parse_block_template(std::string_view body);

}  // namespace corvane::miner
