#pragma once
// A plain dataset generator and root, written straight from the rules over
// the stock BLAKE3 C hasher: one hasher per hash, fed from the item buffer,
// nothing kept between steps. The benchmarks measure the module's generator
// against it and the tests check that both give the same bytes.

#include <cstdint>
#include <vector>

#include "core_types/hash.hpp"

namespace plain_reference {

// The n items of `passes` passes from `seed`, back to back (n ≥ 2).
std::vector<std::uint8_t> generate(const corvane::core_types::Hash& seed, std::uint64_t n,
                                   std::uint32_t passes);

// The dataset root of whole 512-byte items (at least one): leaves padded to a
// power of two, every level held.
corvane::core_types::Hash root(const std::vector<std::uint8_t>& items);

}  // namespace plain_reference
