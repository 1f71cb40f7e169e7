#pragma once
// One read of the access walk, shared by the prover (over the whole dataset)
// and the verifier (over the proof's leaves): the state picks a position, and
// the item read there is mixed into the next state.

#include <cstdint>
#include <span>

#include "core_types/hash.hpp"
#include "vporam/items.hpp"

namespace corvane::vporam {

using core_types::Hash;

// Position of read `step` in a dataset of `total` items: the high half of
// total × (first 8 bytes of the keyed index hash of state ‖ step), so below
// `total` without a division.
std::uint64_t walk_position(const Hash& state, std::uint64_t step, std::uint64_t total);

// The state after read `step` found `item` at `pos`.
Hash walk_mix(const Hash& state, std::uint64_t step, std::uint64_t pos,
              std::span<const std::uint8_t, ITEM_SIZE> item);

}  // namespace corvane::vporam
