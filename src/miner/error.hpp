#pragma once
// The miner's error: what its dataset and its two network clients report.
// Each variant has one display text; start-up prints it after "Error: ".

#include <cstdint>
#include <string>
#include <variant>

#include "support/error_variant.hpp"
#include "vporam/errors.hpp"

namespace corvane::miner {

namespace miner_error {
// Generating the dataset failed: too few items, or not enough memory for it
// (refused before anything was reserved).
CORVANE_TUPLE_VARIANT(Dataset, vporam::DatasetError)
// A job or start-up named a parameter-set id outside 1..=3.
CORVANE_TUPLE_VARIANT(UnknownParams, std::uint32_t)
// A tier above 9.
CORVANE_TUPLE_VARIANT(InvalidTier, std::uint8_t)
// The Stratum client ended with this reason.
CORVANE_TUPLE_VARIANT(Pool, std::string)
// The solo client ended with this reason.
CORVANE_TUPLE_VARIANT(Solo, std::string)
}  // namespace miner_error

using MinerError = std::variant<miner_error::Dataset, miner_error::UnknownParams,
                                miner_error::InvalidTier, miner_error::Pool, miner_error::Solo>;

std::string display(const MinerError& e);

}  // namespace corvane::miner
