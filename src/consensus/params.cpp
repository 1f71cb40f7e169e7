/*
 * Answers chain-specific parameters by comparing the chain id exactly against the four known ids,
 * with any other id taking the main-network branch. The two start-up guards only return an error
 * text, so the caller decides how to refuse a boot.
 */
#include "consensus/params.hpp"

namespace corvane::consensus {

std::string_view chain_profile_label(std::string_view chain_id) {
  if (chain_id == CHAIN_V1) return "corvane-v1";
  if (chain_id == CHAIN_C6_LAB) return "LAB PROFILE — NOT V1 / NOT PUBLIC TESTNET / NOT MAINNET";
  if (chain_id == CHAIN_TESTNET) return "corvane-testnet";
  return "corvane-mainnet/legacy";
}

bool tier_consensus_enabled(std::string_view chain_id) {
  return chain_id == CHAIN_V1 || chain_id == CHAIN_C6_LAB;
}

bool effective_tier_dataset_size(std::string_view chain_id, bool option) {
  return option || tier_consensus_enabled(chain_id);
}

namespace {
// The v1, lab and testnet chains share the 30-second block target and their own genesis
// difficulty; every other id gets 120 seconds.
bool is_fast_chain(std::string_view chain_id) {
  return chain_id == CHAIN_V1 || chain_id == CHAIN_C6_LAB || chain_id == CHAIN_TESTNET;
}
}  // namespace

std::uint64_t block_time_target_for_chain(std::string_view chain_id) {
  return is_fast_chain(chain_id) ? 30 : 120;
}

std::uint64_t genesis_difficulty_for_chain(std::string_view chain_id) {
  return is_fast_chain(chain_id) ? 0x2AAAAAAAAAAAAA9ULL : 0xFFFFFFFFFFFFULL;
}

std::uint32_t sync_majority_threshold_for_chain(std::string_view chain_id) {
  // Only v1 and testnet accept a single agreeing peer; mainnet, the lab chain and unknown ids need
  // 3.
  return (chain_id == CHAIN_V1 || chain_id == CHAIN_TESTNET) ? 1 : 3;
}

support::Result<void, std::string> assert_c6_lab_isolation(std::string_view chain_id,
                                                           std::uint32_t params_id) {
  const bool lab = chain_id == CHAIN_C6_LAB;
  const bool lab_params = params_id == C6_LAB_PARAMS_ID;
  // Passes when both hold or neither does. The lab chain with params_id 1 fails, and so does
  // testnet with params_id 3.
  if (lab == lab_params) return {};
  return support::err("c6-lab isolation violada: chain_id=" + std::string(chain_id) +
                      " params_id=" + std::to_string(params_id) +
                      " (a chain laboratorial ⟺ params_id=" + std::to_string(C6_LAB_PARAMS_ID) +
                      "; nunca cruzada com produção)");
}

support::Result<void, std::string> assert_mainnet_params_safe(std::string_view chain_id,
                                                              std::uint32_t params_id) {
  // Only the exact main-network id is checked here, so an unknown id passes with any params_id.
  if (chain_id == CHAIN_MAINNET && params_id != 1) {
    return support::err("REFUSING mainnet boot with params_id=" + std::to_string(params_id) +
                        " (mainnet requires params_id=1)");
  }
  return {};
}

std::uint64_t pow_value(const core_types::Hash& pow) {
  std::uint64_t v = 0;
  // Example: leading bytes 00 00 00 00 00 00 01 02 give 0x0102 = 258. The other 24 bytes never
  // count.
  for (int i = 0; i < 8; ++i) v = (v << 8) | pow.bytes[static_cast<std::size_t>(i)];
  return v;
}

bool hash_meets_target(const core_types::Hash& pow, std::uint64_t target) {
  return pow_value(pow) <= target;
}

}  // namespace corvane::consensus
