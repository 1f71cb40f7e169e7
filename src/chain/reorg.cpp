#include "chain/reorg.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "chain/adapters.hpp"
#include "chain/candidate_context.hpp"
#include "consensus/chain_work.hpp"
#include "crypto/hash.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"

namespace corvane::chain {

namespace ace = apply_canonical_error;
using core_types::Block;
using core_types::Hash;
using core_types::Height;
using support::debug_string;
using support::err;
using support::u128;

std::optional<core_types::TransactionOutput> ScratchUtxoView::get(const Hash& txid, std::uint32_t idx) const {
  return utxo_.get(txid, idx);
}

std::optional<std::uint64_t> ScratchUtxoView::coinbase_height(const Hash& txid) const {
  if (const auto it = branch_coinbases_.find(txid); it != branch_coinbases_.end()) return it->second;
  return canonical_coinbase_height(store_, txid);
}

namespace {

using Step = support::Result<void, ApplyCanonicalError>;

support::Err<ApplyCanonicalError> store_error(std::string text) {
  return err(ApplyCanonicalError{ace::Store{std::move(text)}});
}

support::Err<ApplyCanonicalError> invalid_branch_block(const Hash& block_hash, std::string reason) {
  return err(ApplyCanonicalError{ace::InvalidCandidateBranch{block_hash, std::move(reason)}});
}

struct Disconnected {
  Block block;
  state::BlockUndo undo;
};

// Phase 1: the canonical blocks above the fork point, with their undo records.
support::Result<std::vector<Disconnected>, ApplyCanonicalError> load_disconnected(
    const storage::ChainStore& store, const std::vector<Height>& heights) {
  std::vector<Disconnected> loaded;
  loaded.reserve(heights.size());
  for (const Height h : heights) {
    auto block = store.get_block(h);
    if (!block) return store_error(debug_string(block.error()));
    if (!*block) return store_error("missing block at h=" + std::to_string(h));
    auto undo = store.get_undo(h);
    if (!undo) return store_error(debug_string(undo.error()));
    if (!*undo) return store_error("missing undo at h=" + std::to_string(h));
    loaded.push_back({std::move(**block), std::move(**undo)});
  }
  return loaded;
}

// Phase 2: the limits put_side_block enforces, in its order, so that the
// switch cannot run out of side-store room half-way.
Step preflight_side_store(const storage::ChainStore& store, const std::vector<Disconnected>& loaded) {
  const auto side = store.all_side_headers();
  if (!side) return err(map_side_store_error(side.error(), "side-store reorg preflight"));
  std::set<Hash> present;
  std::map<Hash, std::size_t> children;
  for (const auto& header : *side) {
    present.insert(crypto::block_hash(header));
    ++children[header.prev_hash];
  }
  std::size_t total = side->size();
  for (const auto& d : loaded) {
    if (!present.insert(crypto::block_hash(d.block.header)).second) continue;
    if (total >= storage::SIDE_STORE_MAX_TOTAL) {
      return err(ApplyCanonicalError{
          ace::SideStoreFull{storage::SideStoreLimit::Total, storage::SIDE_STORE_MAX_TOTAL}});
    }
    std::size_t& siblings = children[d.block.header.prev_hash];
    if (siblings >= storage::SIDE_STORE_MAX_PER_PARENT) {
      return err(ApplyCanonicalError{
          ace::SideStoreFull{storage::SideStoreLimit::Parent, storage::SIDE_STORE_MAX_PER_PARENT}});
    }
    ++total;
    ++siblings;
  }
  return {};
}

// The first input that spends an output of an earlier transaction of the
// same block. Consensus and the UTXO set allow it, but the chain database
// looks inputs up only among the outputs stored before the block.
std::optional<crypto::OutPoint> spend_of_same_block_output(const Block& block) {
  std::set<std::pair<Hash, std::uint32_t>> created;
  for (const auto& tx : block.transactions) {
    for (const auto& in : tx.inputs) {
      if (in.is_coinbase_marker()) continue;
      if (created.contains({in.prev_tx_id, in.prev_output_idx})) {
        return crypto::OutPoint{in.prev_tx_id, in.prev_output_idx};
      }
    }
    const Hash txid = crypto::tx_id(tx);
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) created.insert({txid, static_cast<std::uint32_t>(i)});
  }
  return std::nullopt;
}

// Whether a failure turns on what a relayed copy of the block can change
// without changing its hash: the signature scripts, which transaction ids
// (and with them the Merkle root) leave out.
bool decided_by_signature_scripts(const consensus::BlockValidationError& e) {
  return std::holds_alternative<consensus::block_error::InvalidSignature>(e) ||
         std::holds_alternative<consensus::block_error::InvalidScriptFormat>(e);
}

// None when the whole branch passed, or the branch block whose stored copy
// was refused.
using DryRun = support::Result<std::optional<reorg_outcome::CopyRefused>, ApplyCanonicalError>;

// Phase 3: the whole branch against a scratch copy of the UTXO set; nothing
// shared changes.
DryRun dry_run(const SharedStore& store, const SharedUtxoSet& utxo, const std::vector<Disconnected>& loaded,
               const std::vector<Block>& branch, const ReorgValidationCtx& ctx) {
  state::UtxoSet scratch = *utxo->read();
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    if (auto r = scratch.revert_block(it->block, it->undo); !r) {
      return store_error("dry-run revert: " + debug_string(r.error()));
    }
  }

  // Held to the end, so that the chain the branch is judged against stays put.
  const auto s = store->read();
  const std::uint64_t now = support_io::unix_now_secs();
  CandidateContextCursor cursor(*s, ctx.vporam_params, ctx.tier_dataset_size);
  std::map<Hash, Height> branch_coinbases;
  const ScratchUtxoView view(scratch, *s, branch_coinbases);
  // Consecutive blocks of one epoch share their parameters and dataset root.
  std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>, Hash> params_hashes;
  std::map<std::pair<Hash, Hash>, Hash> roots;

  for (const Block& block : branch) {
    const Hash hash = crypto::block_hash(block.header);
    auto context = cursor.next(block);
    if (!context) {
      if (const auto* bad = std::get_if<candidate_context_error::ParentHeightMismatch>(&context.error())) {
        return invalid_branch_block(hash, debug_string(*bad));
      }
      return store_error("reorg dry-run: contexto candidato indisponivel para o bloco lateral " +
                         debug_string(hash) + " (erro operacional, sem prune): " + debug_string(context.error()));
    }

    auto params = dataset_params_for_tier(ctx.vporam_params, ctx.tier_dataset_size, block.header.vporam_tier);
    if (!params) {
      return invalid_branch_block(
          hash, debug_string(ApplyCanonicalError{ace::Validation{debug_string(params.error())}}));
    }
    const auto params_key = std::make_tuple(params->dataset_size_bytes, params->leaf_size_bytes, params->pass_count);
    auto params_hash = params_hashes.find(params_key);
    if (params_hash == params_hashes.end()) {
      params_hash = params_hashes.emplace(params_key, compute_dataset_params_hash(*params)).first;
    }
    const auto root_key = std::make_pair(context->dataset_seed, params_hash->second);
    auto root = roots.find(root_key);
    if (root == roots.end()) {
      auto computed = ctx.root_cache->get_or_compute_by_seed(context->dataset_seed, *params, params_hash->second);
      // A root the cache cannot give (memory refused, generation failed)
      // says nothing about the branch.
      if (!computed) return store_error("dataset_root: " + debug_string(computed.error()));
      root = roots.emplace(root_key, *computed).first;
    }

    consensus::BlockContext check;
    check.height = block.header.height;
    check.ancestor_timestamps = context->timestamps;
    if (ctx.tier_consensus) check.ancestor_tiers = std::span<const std::uint8_t>(context->tiers);
    check.parent_target = context->previous_target;
    check.now = now;
    check.expected_dataset_root = root->second;
    check.block_time = ctx.block_time_target;
    check.expected_params_id = ctx.expected_params_id;
    check.genesis_target = ctx.genesis_difficulty;
    if (auto r = consensus::validate_block_with_vporam_with_tiers(block, view, *ctx.verifier, check); !r) {
      if (decided_by_signature_scripts(r.error())) {
        return std::optional<reorg_outcome::CopyRefused>{reorg_outcome::CopyRefused{hash, debug_string(r.error())}};
      }
      return invalid_branch_block(hash, debug_string(r.error()));
    }

    // Refused here rather than by the store at connect time, which would
    // leave the chain half switched and the branch chosen again and again.
    if (const auto spend = spend_of_same_block_output(block)) {
      const storage::StoreError refusal = storage::MissingUtxo{spend->prev_tx_id, spend->prev_output_idx};
      return invalid_branch_block(hash, debug_string("dry-run store apply: " + debug_string(refusal)));
    }
    if (auto r = scratch.apply_block(block); !r) {
      return invalid_branch_block(hash, debug_string("dry-run apply: " + debug_string(r.error())));
    }
    if (!block.transactions.empty()) {
      branch_coinbases[crypto::tx_id(block.transactions.front())] = block.header.height;
    }
  }
  return std::optional<reorg_outcome::CopyRefused>{};
}

// Phase 4: from the tip down, each block to the side store, then out of the
// store, then out of the UTXO set.
Step disconnect(const SharedStore& store, const SharedUtxoSet& utxo, const std::vector<Disconnected>& loaded,
                bool tier_consensus) {
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
    if (auto r = store->write()->put_side_block(it->block); !r) {
      return err(map_side_store_error(r.error(), "put_side_block before revert"));
    }
    if (auto r = store->write()->revert_last_block(); !r) return store_error(debug_string(r.error()));

    std::optional<state::RevertError> revert_error;
    if (auto r = utxo->write()->revert_block(it->block, it->undo); !r) revert_error = std::move(r).error();
    if (revert_error) {
      // The store has already dropped the block: bring the set back in step
      // with it before reporting, as block connection does.
      CORVANE_LOG_ERROR(CHAIN_APPLY_LOG_TARGET, "CRITICAL: UtxoSet cache desync after store revert (" +
                                                    debug_string(*revert_error) + "); rebuilding from store");
      CORVANE_TRY(rebuild_utxo_set_from_store(*store, *utxo, tier_consensus));
      return store_error("cache revert: " + debug_string(*revert_error));
    }
  }
  return {};
}

// Phase 5: the branch, block by block, on top of the fork point.
Step connect(const SharedStore& store, const SharedUtxoSet& utxo, const SideChain& branch, bool tier_consensus) {
  u128 work = 0;
  {
    const auto s = store->read();
    auto at_fork = s->cumulative_work_at(branch.fork_height);
    if (!at_fork) return store_error(debug_string(at_fork.error()));
    work = at_fork->value_or(0);
  }
  for (const Block& block : branch.blocks) {
    work = support::saturating_add(work, consensus::header_effective_work_with_activation(block.header, tier_consensus));
    auto r = apply_block_inner(*store, *utxo, block, work, tier_consensus);
    if (r) continue;
    // A rule the block breaks against the chain it joins: an invalid branch
    // block, not an operational failure.
    if (std::holds_alternative<ace::Validation>(r.error())) {
      return invalid_branch_block(crypto::block_hash(block.header), debug_string(r.error()));
    }
    return err(std::move(r).error());
  }
  return {};
}

// Phase 6: what the old blocks confirmed and the branch does not goes back to
// the pool, if the pool takes it on the new chain; what the branch confirms
// leaves it.
void return_to_mempool(const SharedStore& store, const SharedUtxoSet& utxo, const SharedMempool& mempool,
                       const std::vector<Disconnected>& loaded, const std::vector<Block>& branch) {
  std::set<Hash> confirmed;
  for (const auto& block : branch) {
    for (const auto& tx : block.transactions) confirmed.insert(crypto::tx_id(tx));
  }
  const std::uint64_t now = support_io::unix_now_secs();
  const UtxoSetAdapter view(utxo, store);

  auto pool = mempool->lock();
  for (const auto& d : loaded) {
    for (const auto& tx : d.block.transactions) {
      const bool coinbase = std::ranges::any_of(tx.inputs, [](const auto& in) { return in.is_coinbase_marker(); });
      if (coinbase || confirmed.contains(crypto::tx_id(tx))) continue;
      (void)pool->add_transaction(tx, now, view);
    }
  }
  for (const auto& txid : confirmed) pool->remove_transaction(txid);
}

}  // namespace

support::Result<ReorgOutcome, ApplyCanonicalError> execute_reorg(const SharedStore& store, const SharedUtxoSet& utxo,
                                                                 const SharedMempool& mempool, ReorgPlan plan,
                                                                 const ReorgValidationCtx& ctx) {
  std::vector<Disconnected> loaded;
  {
    const auto s = store->read();
    auto read = load_disconnected(*s, plan.disconnect_heights);
    if (!read) return err(std::move(read).error());
    loaded = std::move(read).value();
  }
  CORVANE_TRY(preflight_side_store(*store->read(), loaded));
  auto checked = dry_run(store, utxo, loaded, plan.side_chain.blocks, ctx);
  if (!checked) return err(std::move(checked).error());
  if (*checked) return ReorgOutcome{std::move(**checked)};
  CORVANE_TRY(disconnect(store, utxo, loaded, ctx.tier_consensus));
  CORVANE_TRY(connect(store, utxo, plan.side_chain, ctx.tier_consensus));
  return_to_mempool(store, utxo, mempool, loaded, plan.side_chain.blocks);
  return ReorgOutcome{reorg_outcome::Switched{}};
}

}  // namespace corvane::chain
