/*
 * Pins the numeric values, wire names and debug names of the submit and sync outcome enums. It
 * also checks that parsing accepts only the exact lower-case wire names.
 */
#include <gtest/gtest.h>

#include "consensus/outcomes.hpp"

namespace {

using corvane::consensus::SubmitBlockOutcome;
using corvane::consensus::SyncApplyOutcome;

TEST(SubmitBlockOutcome, WireNamesRoundTripAndNothingElseParses) {
  const std::pair<SubmitBlockOutcome, const char*> cases[] = {
      {SubmitBlockOutcome::AcceptedNew, "accepted_new"},
      {SubmitBlockOutcome::AlreadyKnown, "already_known"},
      {SubmitBlockOutcome::RejectedCompeting, "rejected_competing"},
      {SubmitBlockOutcome::RejectedInvalid, "rejected_invalid"},
  };
  // The loop index doubles as the expected enum value, so reordering the enumerators breaks this
  // check.
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto [outcome, wire] = cases[i];
    EXPECT_EQ(static_cast<std::uint8_t>(outcome), i);
    EXPECT_EQ(corvane::consensus::outcome_str(outcome), wire);
    EXPECT_EQ(corvane::consensus::parse_submit_block_outcome(wire), outcome);
  }
  // Empty text, wrong case, a trailing space and the enumerator spelling all parse to nullopt.
  for (const char* text : {"", "Accepted_new", "accepted_new ", "AcceptedNew"}) {
    EXPECT_EQ(corvane::consensus::parse_submit_block_outcome(text), std::nullopt) << text;
  }
  EXPECT_EQ(corvane::support::debug_string(SubmitBlockOutcome::RejectedCompeting), "RejectedCompeting");
  EXPECT_EQ(static_cast<int>(SyncApplyOutcome::Orphan), 3);
  EXPECT_EQ(corvane::support::debug_string(SyncApplyOutcome::SideStoreFull), "SideStoreFull");
}

}  // namespace
