#pragma once
// Consensus parameters selected by the chain id, the start-up guards that keep
// the laboratory chain and the main network on their own VPoRAM parameter
// sets, and the proof-of-work test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_types/hash.hpp"
#include "support/result.hpp"

namespace corvane::consensus {

inline constexpr std::string_view CHAIN_MAINNET = "corvane-mainnet";
inline constexpr std::string_view CHAIN_TESTNET = "corvane-testnet";
inline constexpr std::string_view CHAIN_V1 = "corvane-v1";
inline constexpr std::string_view CHAIN_C6_LAB = "corvane-c6-lab";

inline constexpr std::uint32_t C6_LAB_PARAMS_ID = 3;

// Chain ids compare as exact byte strings; an unknown id is treated like the
// main network.
std::string_view chain_profile_label(std::string_view chain_id);
bool tier_consensus_enabled(std::string_view chain_id);
// Whether datasets are bound to the block's tier: the operator's option, or
// always on the chains whose tier rules are consensus, which refuse any
// other dataset. Node, miner and pool all decide it here.
bool effective_tier_dataset_size(std::string_view chain_id, bool option);
std::uint64_t block_time_target_for_chain(std::string_view chain_id);
std::uint64_t genesis_difficulty_for_chain(std::string_view chain_id);
std::uint32_t sync_majority_threshold_for_chain(std::string_view chain_id);

// Success, or the guard's error text.
support::Result<void, std::string> assert_c6_lab_isolation(std::string_view chain_id,
                                                           std::uint32_t params_id);
support::Result<void, std::string> assert_mainnet_params_safe(std::string_view chain_id,
                                                              std::uint32_t params_id);

// The proof-of-work rule: the first 8 bytes of the proof-of-work hash, read
// big-endian, are at most the target.
bool hash_meets_target(const core_types::Hash& pow, std::uint64_t target);

// The proof-of-work value of a hash: its first 8 bytes, big-endian.
std::uint64_t pow_value(const core_types::Hash& pow);

}  // namespace corvane::consensus
