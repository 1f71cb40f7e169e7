#pragma once
// What became of a block handed to a node: the verdict of canonical
// application (also the `outcome` of the block-submission reply that miners
// and the pool read), and the verdict of handing a peer's block to the chain.

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/debug.hpp"

namespace corvane::consensus {

enum class SubmitBlockOutcome : std::uint8_t {
  AcceptedNew = 0,        // now canonical: extended the tip, or won a reorganisation
  AlreadyKnown = 1,       // the same block is already canonical at its height
  RejectedCompeting = 2,  // kept off the canonical chain (side block, or parent unknown)
  RejectedInvalid = 3,    // refused as invalid
};

// "accepted_new", "already_known", "rejected_competing", "rejected_invalid".
std::string_view outcome_str(SubmitBlockOutcome outcome);
// The inverse of outcome_str; none for any other text.
std::optional<SubmitBlockOutcome> parse_submit_block_outcome(std::string_view text);

enum class SyncApplyOutcome : std::uint8_t {
  Applied = 0,        // canonical now: extended the tip, won a reorganisation, or already was
  Competing = 1,      // stored as a side block; the canonical chain did not change
  SideStoreFull = 2,  // dropped for want of side-store room; not the sender's fault
  Orphan = 3,         // the parent is unknown; nothing was stored
  Stopping = 4,       // the node is shutting down and applies nothing more; nothing was stored
};

// Debug forms: the variant names.
void debug_fmt(support::DebugOut& out, SubmitBlockOutcome outcome);
void debug_fmt(support::DebugOut& out, SyncApplyOutcome outcome);

}  // namespace corvane::consensus
