/*
 * Renders a SideStoreLimit as the bare name Total or Parent in debug output.
 */
#include "storage/store_error.hpp"

namespace corvane::storage {

using support::DebugOut;

void debug_fmt(DebugOut& out, SideStoreLimit v) {
  support::debug_unit(out, v == SideStoreLimit::Total ? "Total" : "Parent");
}

}  // namespace corvane::storage
