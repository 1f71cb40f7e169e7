#pragma once
// Refusals of the UTXO set's two changing operations. Both render only in
// their debug form, which is what callers report.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core_types/hash.hpp"
#include "support/error_variant.hpp"

namespace corvane::state {

using core_types::Hash;

// Why a block cannot be applied to the set; the set is then unchanged.
namespace apply_error {
// An input spends an output that is neither in the set nor was created
// earlier in the same block.
CORVANE_STRUCT_VARIANT2(MissingUtxo, Hash, txid, std::uint32_t, idx)
// An input spends an output that an earlier input of the same block spent.
CORVANE_STRUCT_VARIANT2(DoubleSpend, Hash, txid, std::uint32_t, idx)
// A transaction creates an output whose key is already in the set.
CORVANE_STRUCT_VARIANT2(DuplicateUtxo, Hash, txid, std::uint32_t, idx)
}  // namespace apply_error
using ApplyError = std::variant<apply_error::MissingUtxo, apply_error::DoubleSpend,
                                apply_error::DuplicateUtxo>;

// Why a block cannot be reverted with its undo record; the set is then unchanged.
namespace revert_error {
// An output the block created is not in the set.
CORVANE_STRUCT_VARIANT2(CreatedUtxoMissing, Hash, txid, std::uint32_t, idx)
// An output the block spent is already back in the set.
CORVANE_STRUCT_VARIANT2(SpentUtxoAlreadyPresent, Hash, txid, std::uint32_t, idx)
// The block's number of outputs differs from the undo record's created list.
CORVANE_STRUCT_VARIANT2(UndoCreatedCountMismatch, std::uint64_t, expected, std::uint64_t, got)
}  // namespace revert_error
using RevertError = std::variant<revert_error::CreatedUtxoMissing, revert_error::SpentUtxoAlreadyPresent,
                                 revert_error::UndoCreatedCountMismatch>;

}  // namespace corvane::state
