#pragma once
// The error of every fallible chain-database operation. It has no text of its
// own: callers report its debug rendering.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core_types/hash.hpp"
#include "serialization/error.hpp"
#include "support/debug.hpp"

namespace corvane::storage {

using core_types::Hash;

enum class SideStoreLimit : std::uint32_t {
  Total,   // the whole side store
  Parent,  // the side children of one parent
};

// A read, iteration, write or open failed in the database library; its message.
struct Db {
  std::string message;
  bool operator==(const Db&) const = default;
};
// A stored record failed to decode.
struct Decode {
  serialization::SerError error;
  bool operator==(const Decode&) const = default;
};
// apply_block: an input spends an output that is not stored.
struct MissingUtxo {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const MissingUtxo&) const = default;
};
// apply_block: two inputs of the same block spend the same output.
struct DoubleSpend {
  Hash txid;
  std::uint32_t idx = 0;
  bool operator==(const DoubleSpend&) const = default;
};
// revert_last_block found nothing to disconnect.
struct ChainEmpty {
  bool operator==(const ChainEmpty&) const = default;
};
struct SideStoreFull {
  SideStoreLimit scope = SideStoreLimit::Total;
  std::size_t limit = 0;
  bool operator==(const SideStoreFull&) const = default;
};

using StoreError = std::variant<Db, Decode, MissingUtxo, DoubleSpend, ChainEmpty, SideStoreFull>;

void debug_fmt(support::DebugOut& out, SideStoreLimit v);
void debug_fmt(support::DebugOut& out, const Db& e);
void debug_fmt(support::DebugOut& out, const Decode& e);
void debug_fmt(support::DebugOut& out, const MissingUtxo& e);
void debug_fmt(support::DebugOut& out, const DoubleSpend& e);
void debug_fmt(support::DebugOut& out, const ChainEmpty& e);
void debug_fmt(support::DebugOut& out, const SideStoreFull& e);

}  // namespace corvane::storage
