#pragma once
// Refusals of the UTXO set's two changing operations. Both render only in
// their debug form, which is what callers report.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core_types/hash.hpp"
#include "support/debug.hpp"

namespace corvane::state {

using core_types::Hash;

// An input spends an output that is neither in the set nor was spent
// earlier in the same block.
struct ApplyMissingUtxo {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const ApplyMissingUtxo&) const = default;
};
// An input spends an output that an earlier input of the same block spent.
struct ApplyDoubleSpend {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const ApplyDoubleSpend&) const = default;
};
// A transaction creates an output whose key is already in the set.
struct ApplyDuplicateUtxo {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const ApplyDuplicateUtxo&) const = default;
};
using ApplyError = std::variant<ApplyMissingUtxo, ApplyDoubleSpend, ApplyDuplicateUtxo>;

// An output the block created is not in the set.
struct RevertCreatedUtxoMissing {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const RevertCreatedUtxoMissing&) const = default;
};
// An output the block spent is already back in the set.
struct RevertSpentUtxoAlreadyPresent {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const RevertSpentUtxoAlreadyPresent&) const = default;
};
// The block's number of outputs differs from the undo record's created list.
struct RevertUndoCreatedCountMismatch {
  std::size_t expected = 0;
  std::size_t got = 0;
  bool operator==(const RevertUndoCreatedCountMismatch&) const = default;
};
using RevertError = std::variant<RevertCreatedUtxoMissing, RevertSpentUtxoAlreadyPresent,
                                 RevertUndoCreatedCountMismatch>;

void debug_fmt(support::DebugOut& out, const ApplyMissingUtxo& e);
void debug_fmt(support::DebugOut& out, const ApplyDoubleSpend& e);
void debug_fmt(support::DebugOut& out, const ApplyDuplicateUtxo& e);
void debug_fmt(support::DebugOut& out, const RevertCreatedUtxoMissing& e);
void debug_fmt(support::DebugOut& out, const RevertSpentUtxoAlreadyPresent& e);
void debug_fmt(support::DebugOut& out, const RevertUndoCreatedCountMismatch& e);

}  // namespace corvane::state
