#pragma once
// Block subsidy, the development-fund rule and the genesis coinbase.

#include <array>
#include <cstdint>
#include <span>

#include "core_types/records.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::consensus {

inline constexpr std::uint64_t INITIAL_SUBSIDY = 5'000'000'000ULL;
inline constexpr std::uint64_t HALVING_INTERVAL = 525'600;
inline constexpr std::uint64_t SUBSIDY_END_HEIGHT = 64 * HALVING_INTERVAL;  // 33,638,400
inline constexpr std::uint64_t DEV_FUND_DIVISOR = 20;

// The development fund's compressed secp256k1 public key. A consensus
// constant: the same in every program.
inline constexpr std::array<std::uint8_t, 33> DEV_FUND_SCRIPT = {
    0x02, 0xb4, 0x59, 0x64, 0xe6, 0x72, 0xc1, 0x14, 0x96, 0x4f, 0x2e, 0xc4, 0xaf, 0x00, 0xfa, 0xc4, 0x61,
    0x4f, 0x09, 0x7c, 0x72, 0xb3, 0x6f, 0xbd, 0x39, 0x19, 0xcc, 0x0a, 0x5c, 0xb3, 0x70, 0x9e, 0x4e};

constexpr std::uint64_t block_subsidy(std::uint64_t height) {
  if (height >= SUBSIDY_END_HEIGHT) return 0;
  return INITIAL_SUBSIDY >> (height / HALVING_INTERVAL);
}

constexpr std::uint64_t dev_fund_amount(std::uint64_t height) {
  return block_subsidy(height) / DEV_FUND_DIVISOR;
}

// Why a coinbase fails the development-fund rule.
namespace dev_fund {
CORVANE_TUPLE_VARIANT(MissingOutputs, std::uint64_t)
CORVANE_UNIT_VARIANT(WrongScript)
CORVANE_STRUCT_VARIANT2(WrongDevFundAmount, std::uint64_t, expected, std::uint64_t, got)
CORVANE_STRUCT_VARIANT2(SumMismatch, std::uint64_t, expected, std::uint64_t, got)
}  // namespace dev_fund
using DevFundError = std::variant<dev_fund::MissingOutputs, dev_fund::WrongScript,
                                  dev_fund::WrongDevFundAmount, dev_fund::SumMismatch>;

support::Result<void, DevFundError> validate_coinbase_dev_fund_payment(
    std::uint64_t height, std::uint64_t fee_total, const core_types::Transaction& coinbase);

// The coinbase of a mined block: one marker input carrying `coinbase_script`,
// output 0 paying subsidy − dev-fund share + fees to `miner_script`, output 1
// the dev-fund share. lock_time is the height, which keeps coinbases of
// different heights distinct even with the same scripts (a transaction id
// leaves the input script out).
core_types::Transaction build_coinbase_tx(std::uint64_t height, std::uint64_t fees,
                                          core_types::Bytes miner_script,
                                          core_types::Bytes coinbase_script);

// The genesis coinbase: one marker input carrying `message`, one empty output of value 0.
core_types::Transaction build_genesis_coinbase_tx(std::span<const std::uint8_t> message);

}  // namespace corvane::consensus
