#pragma once
// What it takes to disconnect a block again: the outputs it spent, with their
// full contents, and the keys of the outputs it created. The same record is
// produced by the in-memory set and by the chain database, and stored per
// height in the latter.

#include <cstdint>
#include <vector>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"

namespace corvane::state {

using core_types::Hash;
using core_types::TransactionOutput;

struct SpentOutput {
  Hash txid;
  std::uint32_t idx = 0;
  TransactionOutput output;

  CORVANE_FIELDS(txid, idx, output)
  bool operator==(const SpentOutput&) const = default;
};

struct CreatedOutput {
  Hash txid;
  std::uint32_t idx = 0;

  CORVANE_FIELDS(txid, idx)
  bool operator==(const CreatedOutput&) const = default;
};

struct BlockUndo {
  std::vector<SpentOutput> spent;      // in the order the inputs were processed
  std::vector<CreatedOutput> created;  // in creation order

  CORVANE_FIELDS(spent, created)
  bool operator==(const BlockUndo&) const = default;
};

void debug_fmt(support::DebugOut& out, const SpentOutput& v);
void debug_fmt(support::DebugOut& out, const CreatedOutput& v);
void debug_fmt(support::DebugOut& out, const BlockUndo& v);

}  // namespace corvane::state
