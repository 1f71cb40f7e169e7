#pragma once
// The error of every fallible chain-database operation. It has no text of its
// own: callers report its debug rendering.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core_types/hash.hpp"
#include "serialization/error.hpp"
#include "support/error_variant.hpp"

namespace corvane::storage {

using core_types::Hash;

enum class SideStoreLimit : std::uint32_t {
  Total,   // the whole side store
  Parent,  // the side children of one parent
};

void debug_fmt(support::DebugOut& out, SideStoreLimit v);

// A read, iteration, write or open failed in the database library; its message.
CORVANE_TUPLE_VARIANT(Db, std::string)
// A stored record failed to decode.
CORVANE_TUPLE_VARIANT(Decode, serialization::SerError)
// apply_block: an input spends an output that is not stored.
CORVANE_STRUCT_VARIANT2(MissingUtxo, Hash, txid, std::uint32_t, idx)
// apply_block: two inputs of the same block spend the same output.
CORVANE_STRUCT_VARIANT2(DoubleSpend, Hash, txid, std::uint32_t, idx)
// revert_last_block found nothing to disconnect.
CORVANE_UNIT_VARIANT(ChainEmpty)
CORVANE_STRUCT_VARIANT2(SideStoreFull, SideStoreLimit, scope, std::uint64_t, limit)

using StoreError = std::variant<Db, Decode, MissingUtxo, DoubleSpend, ChainEmpty, SideStoreFull>;

}  // namespace corvane::storage
