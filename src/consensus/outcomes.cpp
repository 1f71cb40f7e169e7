/*
 * Maps submit-block outcomes to wire names and back, and writes debug names for both outcome
 * enums. Both names of each SubmitBlockOutcome live in one table, so outcome_str and
 * parse_submit_block_outcome read the same pairs.
 */
#include "consensus/outcomes.hpp"

#include <array>

namespace corvane::consensus {

namespace {

struct SubmitNames {
  SubmitBlockOutcome outcome;
  std::string_view wire;
  std::string_view debug;
};
constexpr std::array<SubmitNames, 4> kSubmitNames{{
    {SubmitBlockOutcome::AcceptedNew, "accepted_new", "AcceptedNew"},
    {SubmitBlockOutcome::AlreadyKnown, "already_known", "AlreadyKnown"},
    {SubmitBlockOutcome::RejectedCompeting, "rejected_competing", "RejectedCompeting"},
    {SubmitBlockOutcome::RejectedInvalid, "rejected_invalid", "RejectedInvalid"},
}};

const SubmitNames& names_of(SubmitBlockOutcome outcome) {
  // Lookup is by the enum's numeric value, so the table must list outcomes in the enum's order,
  // and the modulo keeps any index inside the table.
  return kSubmitNames[static_cast<std::size_t>(outcome) % kSubmitNames.size()];
}

}  // namespace

std::string_view outcome_str(SubmitBlockOutcome outcome) { return names_of(outcome).wire; }

std::optional<SubmitBlockOutcome> parse_submit_block_outcome(std::string_view text) {
  for (const auto& n : kSubmitNames) {
    // Matching is exact and case-sensitive, and unknown text yields nullopt.
    if (n.wire == text) return n.outcome;
  }
  return std::nullopt;
}

void debug_fmt(support::DebugOut& out, SubmitBlockOutcome outcome) { out.raw(names_of(outcome).debug); }

void debug_fmt(support::DebugOut& out, SyncApplyOutcome outcome) {
  static constexpr std::array<std::string_view, 5> kNames{"Applied", "Competing", "SideStoreFull", "Orphan",
                                                          "Stopping"};
  // Names are likewise indexed by value and must follow SyncApplyOutcome's order.
  out.raw(kNames[static_cast<std::size_t>(outcome) % kNames.size()]);
}

}  // namespace corvane::consensus
