#pragma once
#include "core_types/records.hpp"
#include "support/checked.hpp"

namespace corvane::consensus {

using support::u128;

// ⌊(2^128 − 1) / (T + 1)⌋, T + 1 formed in 128 bits.
u128 base_work(std::uint64_t difficulty_target);

// Work of one header; with tier activation it is weighted by
// (1000 + 550 × tier) / 1000, saturating at 2^128 − 1, and a tier above 9
// carries none.
u128 header_effective_work_with_activation(const core_types::BlockHeader& header, bool activation);

}  // namespace corvane::consensus
