#pragma once
// Checks of a batch of consecutive headers before their bodies are fetched:
// continuity, links, and each header's work and time under the difficulty
// rule, with the difficulty window growing header by header.

#include <optional>

#include "consensus/validation.hpp"

namespace corvane::consensus {

inline constexpr std::size_t MAX_HEADERS_PER_BATCH = 2'000;
// Previous target assumed for a batch that starts above genesis without its parent.
inline constexpr std::uint64_t UNKNOWN_PARENT_TARGET = 0xFFFFFFFFFFFFULL;

namespace headers_error {
CORVANE_UNIT_VARIANT(EmptyBatch)
CORVANE_STRUCT_VARIANT2(TooManyHeaders, std::uint64_t, got, std::uint64_t, max)
CORVANE_STRUCT_VARIANT2(NonConsecutive, std::uint64_t, expected_height, std::uint64_t, got)
CORVANE_STRUCT_VARIANT2(InvalidHeader, std::uint64_t, index, BlockValidationError, error)
CORVANE_STRUCT_VARIANT3(DivergesFromCheckpoint, std::uint64_t, height, Hash, expected, Hash, got)
}  // namespace headers_error

using HeadersError =
    std::variant<headers_error::EmptyBatch, headers_error::TooManyHeaders,
                 headers_error::NonConsecutive, headers_error::InvalidHeader,
                 headers_error::DivergesFromCheckpoint>;

// A broken link between two headers is reported as InvalidHeader carrying a
// MerkleRootMismatch { expected: the predecessor's hash, computed: prev_hash }.
support::Result<void, HeadersError> validate_headers_batch_with_tiers(
    std::span<const BlockHeader> headers, std::uint64_t start_height,
    const std::optional<BlockHeader>& parent, std::span<const std::uint64_t> timestamps,
    std::uint64_t now, std::uint64_t block_time, std::uint64_t genesis_target, AncestorTiers tiers);

}  // namespace corvane::consensus
