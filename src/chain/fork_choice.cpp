#include "chain/fork_choice.hpp"

#include <map>
#include <set>
#include <utility>

#include "consensus/chain_work.hpp"
#include "crypto/hash.hpp"
#include "support/debug.hpp"

namespace corvane::chain {

using core_types::BlockHeader;
using core_types::Hash;
using core_types::Height;
using storage::StoreError;
using support::err;
using support::u128;

namespace {

// Whether `hash` is the canonical block at `height`: the block index names
// that height and the block stored there has that hash. Memoised, since
// many leaves share their fork point.
class CanonicalTest {
 public:
  explicit CanonicalTest(const storage::ChainStore& store) : store_(store) {}

  support::Result<bool, StoreError> operator()(const Hash& hash, Height height) {
    const auto key = std::make_pair(hash, height);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    auto indexed = store_.get_block_height_by_hash(hash);
    if (!indexed) return err(std::move(indexed).error());
    bool canonical = false;
    if (*indexed == height) {
      auto block = store_.get_block(height);
      if (!block) return err(std::move(block).error());
      canonical = *block && crypto::block_hash((*block)->header) == hash;
    }
    memo_.emplace(key, canonical);
    return canonical;
  }

 private:
  const storage::ChainStore& store_;
  std::map<std::pair<Hash, Height>, bool> memo_;
};

struct Candidate {
  std::vector<std::size_t> branch;  // positions in the side-block list, leaf first
  u128 work = 0;
  Height fork_height = 0;
};

}  // namespace

support::Result<std::optional<ReorgPlan>, std::string> evaluate_fork_choice(const storage::ChainStore& store,
                                                                           bool tier_consensus) {
  auto fail = [](const StoreError& e) { return err(support::debug_string(e)); };
  const auto tip_work = store.tip_work();
  if (!tip_work) return fail(tip_work.error());
  const auto tip = store.tip();
  if (!tip) return fail(tip.error());
  // Headers only: whole blocks are read for the winner alone.
  auto side_read = store.all_side_headers();
  if (!side_read) return fail(side_read.error());
  const std::vector<BlockHeader>& side = *side_read;  // ascending block hash: the order ties are broken in
  if (side.empty()) return std::optional<ReorgPlan>{};

  std::vector<Hash> hashes;
  hashes.reserve(side.size());
  std::map<Hash, std::size_t> position;
  std::set<Hash> parents;
  for (std::size_t i = 0; i < side.size(); ++i) {
    hashes.push_back(crypto::block_hash(side[i]));
    position.emplace(hashes.back(), i);
    parents.insert(side[i].prev_hash);
  }

  CanonicalTest is_canonical(store);
  std::optional<Candidate> best;
  for (std::size_t leaf = 0; leaf < side.size(); ++leaf) {
    if (parents.contains(hashes[leaf])) continue;

    Candidate candidate;
    bool traced = false;
    std::size_t current = leaf;
    while (candidate.branch.size() < MAX_SIDE_BRANCH_BLOCKS) {
      candidate.branch.push_back(current);
      const auto& header = side[current];
      if (header.height == 0) break;  // never meets the canonical chain
      auto canonical = is_canonical(header.prev_hash, header.height - 1);
      if (!canonical) return fail(canonical.error());
      if (*canonical) {
        candidate.fork_height = header.height - 1;
        traced = true;
        break;
      }
      const auto parent = position.find(header.prev_hash);
      if (parent == position.end()) break;  // a gap
      // A block whose height does not follow its parent's would be
      // connected at the height it claims, over or above the chain.
      if (side[parent->second].height != header.height - 1) break;
      current = parent->second;
    }
    if (!traced) continue;

    const auto base = store.cumulative_work_at(candidate.fork_height);
    if (!base) return fail(base.error());
    candidate.work = base->value_or(0);
    for (auto it = candidate.branch.rbegin(); it != candidate.branch.rend(); ++it) {
      candidate.work = support::saturating_add(
          candidate.work, consensus::header_effective_work_with_activation(side[*it], tier_consensus));
    }
    if (!best || candidate.work > best->work) best = std::move(candidate);
  }

  if (!best || best->work <= tip_work->value_or(0)) return std::optional<ReorgPlan>{};

  ReorgPlan plan;
  SideChain& chain = plan.side_chain;
  chain.fork_hash = side[best->branch.back()].prev_hash;
  chain.work = best->work;
  chain.fork_height = best->fork_height;
  chain.blocks.reserve(best->branch.size());
  for (auto it = best->branch.rbegin(); it != best->branch.rend(); ++it) {
    auto block = store.get_side_block(hashes[*it]);
    if (!block) return fail(block.error());
    // The caller's read lock keeps every side block just listed in place.
    if (!*block) return err("side block " + support::debug_string(hashes[*it]) + " vanished under the read lock");
    chain.blocks.push_back(std::move(**block));
  }
  const Height tip_height = tip->value_or(0);
  for (Height h = best->fork_height; h < tip_height;) plan.disconnect_heights.push_back(++h);
  return std::optional<ReorgPlan>{std::move(plan)};
}

}  // namespace corvane::chain
