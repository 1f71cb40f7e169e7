#pragma once
// The consensus check of one block. Pure functions: the chain is read only
// through UtxoView and ProofVerifier, every other piece of context comes in
// as an argument, and the first failing check in a fixed order is the answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "consensus/coinbase.hpp"
#include "core_types/records.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::consensus {

using core_types::Block;
using core_types::BlockHeader;
using core_types::Hash;
using core_types::Transaction;
using core_types::TransactionOutput;

inline constexpr std::size_t MAX_BLOCK_SIZE = 2'097'152;
inline constexpr std::size_t MAX_BLOCK_TRANSACTIONS = 10'000;
inline constexpr std::uint64_t COINBASE_MATURITY = 100;
inline constexpr std::uint64_t MAX_FUTURE_DRIFT_SECS = 7'200;
inline constexpr std::size_t MEDIAN_TIME_SPAN = 11;
// A spent script of this length beginning 0x51 0x01 is a script version this
// chain does not support yet, rather than a malformed one.
inline constexpr std::size_t RESERVED_SCRIPT_LEN = 1314;

// Spendable outputs, as the caller's chain sees them.
class UtxoView {
 public:
  virtual ~UtxoView() = default;
  virtual std::optional<TransactionOutput> get(const Hash& txid, std::uint32_t idx) const = 0;
  // Height of the block that confirmed `txid` when it is a coinbase. A view
  // that keeps no record of coinbases answers none, and the maturity rule
  // then never fires.
  virtual std::optional<std::uint64_t> coinbase_height(const Hash& /*txid*/) const {
    return std::nullopt;
  }
};

// The VPoRAM proof check; the error text says what is wrong with the proof.
class ProofVerifier {
 public:
  virtual ~ProofVerifier() = default;
  virtual support::Result<void, std::string> verify(const Block& block,
                                                    const Hash& expected_dataset_root) const = 0;
};

namespace block_error {
CORVANE_STRUCT_VARIANT2(InvalidVporamParamsId, std::uint32_t, expected, std::uint32_t, got)
CORVANE_STRUCT_VARIANT3(InvalidVporamTier, std::uint8_t, min, std::uint8_t, max, std::uint8_t, got)
CORVANE_STRUCT_VARIANT2(BlockTooLarge, std::uint64_t, size, std::uint64_t, max)
CORVANE_STRUCT_VARIANT2(TooManyTransactions, std::uint64_t, count, std::uint64_t, max)
CORVANE_UNIT_VARIANT(NoCoinbase)
CORVANE_UNIT_VARIANT(MultipleCoinbase)
CORVANE_UNIT_VARIANT(CoinbaseNotFirst)
CORVANE_STRUCT_VARIANT2(MerkleRootMismatch, Hash, expected, Hash, computed)
CORVANE_TUPLE_VARIANT(ProofInvalid, std::string)
CORVANE_UNIT_VARIANT(CoinbaseMalformed)
CORVANE_STRUCT_VARIANT1(TxNoInputs, std::uint64_t, tx_index)
CORVANE_STRUCT_VARIANT1(TxNoOutputs, std::uint64_t, tx_index)
CORVANE_STRUCT_VARIANT1(ZeroValueOutput, std::uint64_t, tx_index)
CORVANE_STRUCT_VARIANT2(DoubleSpendInBlock, Hash, txid, std::uint32_t, idx)
CORVANE_STRUCT_VARIANT2(SpendsFutureOutput, std::uint64_t, tx_index, std::uint64_t, input_index)
CORVANE_STRUCT_VARIANT2(MissingUtxo, Hash, txid, std::uint32_t, idx)
CORVANE_STRUCT_VARIANT1(ValueOverflow, std::uint64_t, tx_index)
CORVANE_STRUCT_VARIANT1(ValueExceedsInputs, std::uint64_t, tx_index)
CORVANE_UNIT_VARIANT(CoinbaseOverflow)
CORVANE_STRUCT_VARIANT1(InvalidDevFundPayment, DevFundError, reason)
CORVANE_STRUCT_VARIANT2(InvalidScriptFormat, std::uint64_t, tx_index, std::uint64_t, input_index)
CORVANE_STRUCT_VARIANT2(InvalidSignature, std::uint64_t, tx_index, std::uint64_t, input_index)
CORVANE_STRUCT_VARIANT2(UnsupportedScriptVersion, std::uint64_t, tx_index, std::uint64_t, input_index)
CORVANE_STRUCT_VARIANT3(CoinbaseImmature, Hash, txid, std::uint64_t, confirmations, std::uint64_t, required)
CORVANE_STRUCT_VARIANT2(DifficultyMismatch, std::uint64_t, expected, std::uint64_t, got)
CORVANE_STRUCT_VARIANT3(InsufficientDifficultyHistory, std::uint64_t, height, std::uint64_t, got, std::uint64_t, required)
CORVANE_UNIT_VARIANT(InsufficientProofOfWork)
CORVANE_UNIT_VARIANT(TimestampTooFarInFuture)
CORVANE_UNIT_VARIANT(TimestampTooOld)
}  // namespace block_error

// The 29 ways a block can fail, in their fixed declaration order. Rendered as
// text through its debug form (support::debug_string).
using BlockValidationError = std::variant<
    block_error::InvalidVporamParamsId, block_error::InvalidVporamTier, block_error::BlockTooLarge,
    block_error::TooManyTransactions, block_error::NoCoinbase, block_error::MultipleCoinbase,
    block_error::CoinbaseNotFirst, block_error::MerkleRootMismatch, block_error::ProofInvalid,
    block_error::CoinbaseMalformed, block_error::TxNoInputs, block_error::TxNoOutputs,
    block_error::ZeroValueOutput, block_error::DoubleSpendInBlock, block_error::SpendsFutureOutput,
    block_error::MissingUtxo, block_error::ValueOverflow, block_error::ValueExceedsInputs,
    block_error::CoinbaseOverflow, block_error::InvalidDevFundPayment,
    block_error::InvalidScriptFormat, block_error::InvalidSignature,
    block_error::UnsupportedScriptVersion, block_error::CoinbaseImmature,
    block_error::DifficultyMismatch, block_error::InsufficientDifficultyHistory,
    block_error::InsufficientProofOfWork, block_error::TimestampTooFarInFuture,
    block_error::TimestampTooOld>;

template <class T>
using ValidationResult = support::Result<T, BlockValidationError>;

// Tiers of the ancestors, aligned with their timestamps; absent when the
// tier-aware difficulty rule is not in force.
using AncestorTiers = std::optional<std::span<const std::uint8_t>>;

// Everything the full check needs besides the block and its two interfaces.
struct BlockContext {
  std::uint64_t height = 0;                    // height the block is validated at
  std::span<const std::uint64_t> ancestor_timestamps;  // oldest first, ending with the parent
  AncestorTiers ancestor_tiers;
  std::uint64_t parent_target = 0;
  std::uint64_t now = 0;                       // Unix seconds; u64 max turns the future limit off
  Hash expected_dataset_root;
  std::uint64_t block_time = 0;
  std::uint32_t expected_params_id = 0;
  std::uint64_t genesis_target = 0;
};

// The full check; the block hash on success.
ValidationResult<Hash> validate_block_with_vporam_with_tiers(const Block& block, const UtxoView& utxos,
                                                             const ProofVerifier& verifier,
                                                             const BlockContext& ctx);

// Structure only: size, transaction count, coinbase placement, Merkle root.
ValidationResult<Hash> validate_block_structure(const Block& block);

// Difficulty, median time, future limit and work of one header.
ValidationResult<void> validate_header_pow_and_time_with_tiers(
    const Hash& pow, const BlockHeader& header, std::span<const std::uint64_t> ancestor_timestamps,
    std::uint64_t parent_target, std::uint64_t now, std::uint64_t block_time,
    std::uint64_t genesis_target, AncestorTiers ancestor_tiers);

ValidationResult<void> validate_block_pow_and_time_with_tiers(
    const Block& block, std::span<const std::uint64_t> ancestor_timestamps,
    std::uint64_t parent_target, std::uint64_t now, std::uint64_t block_time,
    std::uint64_t genesis_target, AncestorTiers ancestor_tiers);

ValidationResult<void> validate_block_transactions(const Block& block, std::uint64_t height,
                                                   const UtxoView& utxos);

ValidationResult<void> validate_vporam_tier(const Block& block);

}  // namespace corvane::consensus
