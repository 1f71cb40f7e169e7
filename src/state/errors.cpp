/*
 * Debug renderings of the apply and revert refusals. Each one prints as a struct named after its
 * variant without the Apply or Revert prefix. It shows the offending key, or, for the count
 * mismatch, the expected and actual numbers of created outputs.
 */
#include "state/errors.hpp"

namespace corvane::state {

using support::debug_struct;
using support::DebugOut;

void debug_fmt(DebugOut& out, const ApplyMissingUtxo& e) {
  debug_struct(out, "MissingUtxo", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const ApplyDoubleSpend& e) {
  debug_struct(out, "DoubleSpend", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const ApplyDuplicateUtxo& e) {
  debug_struct(out, "DuplicateUtxo", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const RevertCreatedUtxoMissing& e) {
  debug_struct(out, "CreatedUtxoMissing", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const RevertSpentUtxoAlreadyPresent& e) {
  debug_struct(out, "SpentUtxoAlreadyPresent", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const RevertUndoCreatedCountMismatch& e) {
  debug_struct(out, "UndoCreatedCountMismatch", "expected", e.expected, "got", e.got);
}

}  // namespace corvane::state
