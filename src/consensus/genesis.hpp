#pragma once
// Block 0 of every chain: never mined or sent, built locally from the chain
// id, byte for byte the same in every program.

#include <string_view>

#include "core_types/records.hpp"

namespace corvane::consensus {

inline constexpr std::string_view GENESIS_MESSAGE =
    "Corvane Genesis | 2026-06-12 | A system built not on promises, but on irrevocable proofs.";
inline constexpr std::uint64_t GENESIS_TIMESTAMP = 1'781'222'400;  // 2026-06-12 00:00:00 UTC

// An unknown chain id gets the main network's block.
core_types::Block canonical_genesis_block(std::string_view chain_id);

}  // namespace corvane::consensus
