#pragma once
// The chain facts a block is validated against (difficulty window, parent
// target, epoch seed), gathered along the block's own ancestry. A block off
// the canonical tip, or a block of a branch being connected, must be judged
// by its own branch: its ancestors may be in-memory candidates (earlier
// blocks of the branch being checked), side blocks, or canonical blocks
// below the fork point, looked up in that order.
//
// Reads the chain database under the caller's read lock.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core_types/records.hpp"
#include "storage/chain_store.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"
#include "vporam/params.hpp"

namespace corvane::chain {

using core_types::Block;
using core_types::Hash;

// Parent plus up to 90 ancestors: the difficulty window.
inline constexpr std::size_t CANDIDATE_WINDOW = 91;

namespace candidate_context_error {
// A database read failed.
CORVANE_TUPLE_VARIANT(Store, storage::StoreError)
// No block with this hash is known anywhere.
CORVANE_STRUCT_VARIANT1(MissingAncestor, Hash, hash)
// The epoch-seed walk passed below this height, or reached the genesis,
// without meeting it.
CORVANE_STRUCT_VARIANT1(MissingAncestorHeight, std::uint64_t, height)
// The block's height is not its parent's plus one: a verdict on the block,
// which would otherwise be connected at the height it claims.
CORVANE_STRUCT_VARIANT2(ParentHeightMismatch, std::uint64_t, height, std::uint64_t, parent_height)
}  // namespace candidate_context_error

using CandidateContextError =
    std::variant<candidate_context_error::Store, candidate_context_error::MissingAncestor,
                 candidate_context_error::MissingAncestorHeight, candidate_context_error::ParentHeightMismatch>;

struct CandidateContext {
  std::vector<std::uint64_t> timestamps;  // oldest first, the parent's last
  std::vector<std::uint8_t> tiers;        // same blocks, same order
  std::uint64_t previous_target = 0;      // the parent's; the block's own at height 0
  std::uint64_t epoch = 0;
  Hash epoch_seed;
  Hash dataset_seed;
};

class CandidateBlockSource {
 public:
  explicit CandidateBlockSource(const storage::ChainStore& store) : store_(&store) {}

  // Known from now on under its block hash, replacing an earlier copy.
  void insert_candidate_block(const Block& block);

  support::Result<Block, CandidateContextError> required_block_by_hash(const Hash& hash) const;

  // When `header` is the canonical block at its own height, the hash of its
  // ancestor at `height` (below it): canonical blocks link down to the
  // genesis, so that is the canonical block there, read directly. None
  // otherwise, read failures included; a walk then goes on block by block
  // and meets any failure itself.
  std::optional<Hash> canonical_ancestor_hash(const core_types::BlockHeader& header, std::uint64_t height) const;

 private:
  const storage::ChainStore* store_;
  std::map<Hash, Block> candidates_;
};

// Gathers, and checks nothing but that the block's height follows its
// parent's. `params.epoch_length_blocks` must not be 0.
support::Result<CandidateContext, CandidateContextError> collect_candidate_context(
    const CandidateBlockSource& source, const Block& block, const vporam::VporamParams& params,
    bool tier_bound);

// Walks a branch in ascending order: each block whose context was collected
// becomes a candidate, so the next block of the branch finds its parent.
class CandidateContextCursor {
 public:
  CandidateContextCursor(const storage::ChainStore& store, const vporam::VporamParams& params,
                         bool tier_bound)
      : source_(store), params_(params), tier_bound_(tier_bound) {}

  // On failure the block is not learned.
  support::Result<CandidateContext, CandidateContextError> next(const Block& block);

  const CandidateBlockSource& source() const { return source_; }

 private:
  CandidateBlockSource source_;
  vporam::VporamParams params_;
  bool tier_bound_;
};

}  // namespace corvane::chain
