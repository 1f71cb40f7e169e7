/*
 * Debug renderings of the undo record: spent and created outputs print as unnamed tuples of their
 * fields, and the record prints as a named struct of both lists.
 */
#include "state/block_undo.hpp"

namespace corvane::state {

void debug_fmt(support::DebugOut& out, const SpentOutput& v) {
  support::debug_tuple(out, "", v.txid, v.idx, v.output);
}
void debug_fmt(support::DebugOut& out, const CreatedOutput& v) {
  support::debug_tuple(out, "", v.txid, v.idx);
}
void debug_fmt(support::DebugOut& out, const BlockUndo& v) {
  support::debug_struct(out, "BlockUndo", "spent", v.spent, "created", v.created);
}

}  // namespace corvane::state
