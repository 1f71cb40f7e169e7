#include "storage/store_error.hpp"

namespace corvane::storage {

using support::DebugOut;

void debug_fmt(DebugOut& out, SideStoreLimit v) {
  support::debug_unit(out, v == SideStoreLimit::Total ? "Total" : "Parent");
}
void debug_fmt(DebugOut& out, const Db& e) { support::debug_tuple(out, "Db", e.message); }
void debug_fmt(DebugOut& out, const Decode& e) { support::debug_tuple(out, "Decode", e.error); }
void debug_fmt(DebugOut& out, const MissingUtxo& e) {
  support::debug_struct(out, "MissingUtxo", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const DoubleSpend& e) {
  support::debug_struct(out, "DoubleSpend", "txid", e.txid, "idx", e.idx);
}
void debug_fmt(DebugOut& out, const ChainEmpty&) { support::debug_unit(out, "ChainEmpty"); }
void debug_fmt(DebugOut& out, const SideStoreFull& e) {
  support::debug_struct(out, "SideStoreFull", "scope", e.scope, "limit", e.limit);
}

}  // namespace corvane::storage
