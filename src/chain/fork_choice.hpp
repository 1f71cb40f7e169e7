#pragma once
// Fork choice: the side branch with the most cumulative work, turned into a
// reorganisation plan only when it has strictly more work than the
// canonical tip. Runs inside canonical block application each time a block
// has been stored as a side block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_types/records.hpp"
#include "storage/chain_store.hpp"
#include "support/checked.hpp"
#include "support/result.hpp"

namespace corvane::chain {

// The most blocks a branch may have above its fork point.
inline constexpr std::size_t MAX_SIDE_BRANCH_BLOCKS = 100;

// One candidate branch: side blocks from a canonical block up to a leaf.
struct SideChain {
  core_types::Hash fork_hash;         // the canonical block it grows from
  support::u128 work = 0;             // cumulative chain work at the leaf
  std::uint64_t fork_height = 0;      // height of that canonical block
  std::vector<core_types::Block> blocks;  // ascending: fork_height + 1 first, the leaf last
};

struct ReorgPlan {
  SideChain side_chain;
  // fork_height + 1 up to the tip, ascending; empty when the branch grows
  // from the tip itself.
  std::vector<core_types::Height> disconnect_heights;
};

// Weighs every side-store leaf that traces back to the canonical chain within
// MAX_SIDE_BRANCH_BLOCKS blocks. Equal work goes to the leaf with the
// smallest block hash; a plan needs strictly more work than the tip. Leaves
// that cannot be traced (too long, a gap, a block whose height is not its
// parent's plus one, no canonical ancestor) are skipped, not errors. The
// failure text is the debug rendering of a store error.
//
// Reads only, under the caller's store read lock.
support::Result<std::optional<ReorgPlan>, std::string> evaluate_fork_choice(const storage::ChainStore& store,
                                                                           bool tier_consensus);

}  // namespace corvane::chain
