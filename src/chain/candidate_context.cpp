/*
 * Gathers the chain facts a block is checked against by walking the block's own ancestry.
 * CandidateBlockSource resolves each ancestor hash from in-memory candidates first, then side
 * blocks, then the canonical height index. collect_candidate_context uses it to fill the
 * difficulty window, then keeps walking down to the last block of the previous epoch, whose hash
 * seeds the epoch. CandidateContextCursor takes a branch in ascending order and learns each block
 * after its context is collected, so the next block finds its parent.
 */
#include "chain/candidate_context.hpp"

#include <algorithm>

#include "chain/dataset_cache.hpp"
#include "crypto/hash.hpp"

namespace corvane::chain {

namespace cce = candidate_context_error;
using core_types::BlockHeader;
using support::err;

// Keyed by the header hash, so a later block with the same header replaces the earlier copy.
void CandidateBlockSource::insert_candidate_block(const Block& block) {
  candidates_.insert_or_assign(crypto::block_hash(block.header), block);
}

support::Result<Block, CandidateContextError> CandidateBlockSource::required_block_by_hash(
    const Hash& hash) const {
  // Candidates come first, so a branch being checked sees its own blocks before any stored copy.
  if (auto it = candidates_.find(hash); it != candidates_.end()) return it->second;

  auto side = store_->get_side_block(hash);
  if (!side) return err(CandidateContextError{cce::Store{std::move(side).error()}});
  // The outer check is the read and the inner one is presence; a side block that is absent falls
  // through to the canonical index.
  if (*side) return std::move(**side);

  auto height = store_->get_block_height_by_hash(hash);
  if (!height) return err(CandidateContextError{cce::Store{std::move(height).error()}});
  // Absent from the height index as well, so the hash is unknown everywhere.
  if (!*height) return err(CandidateContextError{cce::MissingAncestor{hash}});
  auto canonical = store_->get_block(**height);
  if (!canonical) return err(CandidateContextError{cce::Store{std::move(canonical).error()}});
  // An index entry whose block has another hash is stale: not this block.
  if (*canonical && crypto::block_hash((*canonical)->header) == hash) return std::move(**canonical);
  return err(CandidateContextError{cce::MissingAncestor{hash}});
}

std::optional<Hash> CandidateBlockSource::canonical_ancestor_hash(const BlockHeader& header,
                                                                 std::uint64_t height) const {
  const Hash hash = crypto::block_hash(header);
  const auto indexed = store_->get_block_height_by_hash(hash);
  // The index must place the hash at the height the header claims; a read failure also gives none.
  if (!indexed || *indexed != header.height) return std::nullopt;
  const auto here = store_->get_block(header.height);
  // The block stored at that height must have the same hash, which proves the header is canonical
  // and not just indexed.
  if (!here || !*here || crypto::block_hash((*here)->header) != hash) return std::nullopt;
  const auto there = store_->get_block(height);
  if (!there || !*there) return std::nullopt;
  return crypto::block_hash((*there)->header);
}

support::Result<CandidateContext, CandidateContextError> collect_candidate_context(
    const CandidateBlockSource& source, const Block& block, const vporam::VporamParams& params,
    bool tier_bound) {
  const BlockHeader& header = block.header;
  const std::uint64_t height = header.height;
  auto parent_of = [&](const BlockHeader& child) -> support::Result<BlockHeader, CandidateContextError> {
    auto parent = source.required_block_by_hash(child.prev_hash);
    if (!parent) return err(std::move(parent).error());
    return std::move(parent->header);
  };

  CandidateContext ctx;
  // At height 0 there is no parent, so the block's own target stays and the window stays empty.
  ctx.previous_target = header.difficulty_target;
  // The parent first, then its ancestors, newest to oldest: the window.
  std::vector<BlockHeader> window;
  if (height > 0) {
    auto parent = parent_of(header);
    if (!parent) return err(std::move(parent).error());
    if (parent->height != height - 1) {
      return err(CandidateContextError{cce::ParentHeightMismatch{height, parent->height}});
    }
    window.push_back(std::move(parent).value());
    // Stops at CANDIDATE_WINDOW headers or at the genesis; at height 10 the window holds heights 9
    // down to 0, which is eleven headers.
    while (window.size() < CANDIDATE_WINDOW && window.back().height != 0) {
      auto next = parent_of(window.back());
      if (!next) return err(std::move(next).error());
      window.push_back(std::move(next).value());
    }
    ctx.previous_target = window.front().difficulty_target;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
      ctx.timestamps.push_back(it->timestamp);
      ctx.tiers.push_back(it->vporam_tier);
    }
  }

  const std::uint64_t length = params.epoch_length_blocks;
  // With a length of 1000 and a height of 2500, the epoch is 2 and the seed block is at height
  // 1999; below height 1000 there is no walk and epoch_seed keeps its default.
  ctx.epoch = height / length;
  if (height >= length) {
    // Below `height`, so no overflow; the parent exists since height > 0.
    const std::uint64_t target = ctx.epoch * length - 1;
    std::size_t i = 0;
    BlockHeader current = window.front();
    // Begins at the parent, window[0], with i tracking the position in the window.
    while (current.height != target) {
      if (current.height < target || current.height == 0) {
        return err(CandidateContextError{cce::MissingAncestorHeight{target}});
      }
      // Past the window only the current header is kept, and once the walk
      // stands on the canonical chain the seed block is read directly: an
      // epoch may be hundreds of thousands of blocks long, and a block from
      // any peer may start this walk before its proof of work is checked.
      if (++i < window.size()) {
        current = window[i];
      } else if (auto seed = source.canonical_ancestor_hash(current, target)) {
        ctx.epoch_seed = *seed;
        break;
      } else {
        auto next = parent_of(current);
        if (!next) return err(std::move(next).error());
        current = std::move(next).value();
      }
    }
    // Only a walk that lands on the target sets the seed here; after the break, current is still
    // above the target.
    if (current.height == target) ctx.epoch_seed = crypto::block_hash(current);
  }
  ctx.dataset_seed = dataset_seed_for_tier(ctx.epoch_seed, tier_bound, header.vporam_tier);
  return ctx;
}

support::Result<CandidateContext, CandidateContextError> CandidateContextCursor::next(const Block& block) {
  auto ctx = collect_candidate_context(source_, block, params_, tier_bound_);
  // Learned only on success, so a block that failed cannot serve as the parent of the next one.
  if (ctx) source_.insert_candidate_block(block);
  return ctx;
}

}  // namespace corvane::chain
