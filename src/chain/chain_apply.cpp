#include "chain/chain_apply.hpp"

#include <set>
#include <utility>

#include <cstdio>
#include <cstdlib>

#include "chain/block_validator.hpp"
#include "chain/fork_choice.hpp"
#include "chain/reorg.hpp"
#include "consensus/chain_work.hpp"
#include "crypto/hash.hpp"
#include "replay/replay.hpp"
#include "support_io/log.hpp"

namespace corvane::chain {

namespace ace = apply_canonical_error;
namespace log = support_io::log;
using consensus::SubmitBlockOutcome;
using core_types::Block;
using core_types::Hash;
using core_types::Height;
using support::err;
using support::u128;

namespace {

// The first output of `block` whose key would still be unspent when the
// block creates it, going through the block as UtxoSet::apply_block does.
std::optional<state::apply_error::DuplicateUtxo> first_unspent_duplicate(const state::UtxoSet& set,
                                                                 const core_types::Block& block) {
  using Key = std::pair<core_types::Hash, std::uint32_t>;
  std::set<Key> spent_here;
  std::set<Key> created_here;
  for (const auto& tx : block.transactions) {
    for (const auto& in : tx.inputs) {
      if (in.is_coinbase_marker()) continue;
      Key key{in.prev_tx_id, in.prev_output_idx};
      if (created_here.erase(key) == 0) spent_here.insert(std::move(key));
    }
    const core_types::Hash txid = crypto::tx_id(tx);
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
      Key key{txid, static_cast<std::uint32_t>(i)};
      const bool unspent = created_here.contains(key) ||
                           (set.contains(key.first, key.second) && !spent_here.contains(key));
      if (unspent) return state::apply_error::DuplicateUtxo{key.first, key.second};
      created_here.insert(std::move(key));
    }
  }
  return std::nullopt;
}

// Whether `block` may be connected on the stored chain: at height 0 on an
// empty chain, otherwise at the tip's height plus one with the tip as its
// parent. The store writes a block at the height it claims, so a block that
// does not follow the tip would overwrite a canonical block without its
// revert, or leave heights missing below it.
support::Result<void, ApplyCanonicalError> check_extends_tip(const storage::ChainStore& store,
                                                             const core_types::Block& block) {
  auto refuse = [&](const std::string& why) {
    return err(ApplyCanonicalError{ace::Validation{"does not extend the tip: " + why}});
  };
  const core_types::BlockHeader& header = block.header;
  const auto tip = store.tip();
  if (!tip) return err(ApplyCanonicalError{ace::Store{support::debug_string(tip.error())}});
  if (!*tip) {
    if (header.height == 0) return {};
    return refuse("height " + std::to_string(header.height) + " on an empty chain");
  }
  const core_types::Height tip_height = **tip;
  if (header.height == 0 || header.height - 1 != tip_height) {
    return refuse("height " + std::to_string(header.height) + ", tip height " + std::to_string(tip_height));
  }
  const auto tip_block = store.get_block(tip_height);
  if (!tip_block) return err(ApplyCanonicalError{ace::Store{support::debug_string(tip_block.error())}});
  if (!*tip_block) {
    return err(ApplyCanonicalError{ace::Store{"tip block missing at h=" + std::to_string(tip_height)}});
  }
  const core_types::Hash tip_hash = crypto::block_hash((*tip_block)->header);
  if (header.prev_hash != tip_hash) {
    return refuse("prev_hash " + support::debug_string(header.prev_hash) + ", tip " + support::debug_string(tip_hash));
  }
  return {};
}

}  // namespace

ApplyCanonicalError map_side_store_error(const storage::StoreError& error, std::string_view context) {
  if (const auto* full = std::get_if<storage::SideStoreFull>(&error)) {
    return ace::SideStoreFull{full->scope, full->limit};
  }
  return ace::Store{std::string(context) + ": " + support::debug_string(error)};
}

support::Result<void, ApplyCanonicalError> apply_block_inner(LockedStore& store, LockedUtxoSet& utxo,
                                                             const core_types::Block& block,
                                                             support::u128 cumulative_work,
                                                             bool tier_consensus) {
  // The block-application mutex keeps the tip where it is until the commit.
  CORVANE_TRY(check_extends_tip(*store.read(), block));

  // Nothing checks that transaction ids are new, so a copy of an earlier
  // coinbase passes consensus. The store would overwrite the output, but the
  // UTXO set and every replay refuse the block: after the commit the node
  // could never rebuild its set again, not even at the next start. The
  // block-application mutex keeps the set as it is until the apply below.
  {
    const auto set = utxo.read();
    if (auto dup = first_unspent_duplicate(*set, block)) {
      return err(ApplyCanonicalError{ace::Validation{support::debug_string(*dup)}});
    }
  }

  {
    auto s = store.write();
    if (auto r = s->apply_block(block, cumulative_work); !r) {
      return err(ApplyCanonicalError{ace::Store{support::debug_string(r.error())}});
    }
  }

  std::optional<state::ApplyError> apply_error;
  {
    auto set = utxo.write();
    if (auto r = set->apply_block(block); !r) apply_error = std::move(r).error();
  }

  if (apply_error) {
    CORVANE_LOG_ERROR(CHAIN_APPLY_LOG_TARGET, "CRITICAL: UtxoSet cache desync after store commit (" +
                                                  support::debug_string(*apply_error) +
                                                  "); rebuilding from store");
    CORVANE_TRY(rebuild_utxo_set_from_store(store, utxo, tier_consensus));
  }

  const std::uint64_t height = block.header.height;
  if (height >= SIDE_BLOCK_HORIZON) {
    auto s = store.write();
    if (auto r = s->prune_side_blocks_below(height - SIDE_BLOCK_HORIZON); !r) {
      CORVANE_LOG_WARN(CHAIN_APPLY_LOG_TARGET,
                       "side-store GC failed (non-fatal): " + support::debug_string(r.error()));
    }
  }
  return {};
}

support::Result<void, ApplyCanonicalError> rebuild_utxo_set_from_store(LockedStore& store, LockedUtxoSet& utxo,
                                                                       bool tier_consensus) {
  auto rebuilt = [&] {
    const auto s = store.read();
    return replay::rebuild_utxo_set_with_tier_lwma(*s, tier_consensus);
  }();
  if (!rebuilt) {
    return err(ApplyCanonicalError{ace::CacheRebuildFailed{support::debug_string(rebuilt.error())}});
  }
  *utxo.write() = std::move(rebuilt).value();
  CORVANE_LOG_WARN(CHAIN_APPLY_LOG_TARGET, "UtxoSet cache rebuilt from store — node continues operating");
  return {};
}

namespace {

enum class Placement { AlreadyKnown, Extends, ParentKnown, ParentUnknown };

struct Classified {
  Placement placement = Placement::ParentUnknown;
  u128 parent_work = 0;  // Extends: the canonical work up to the parent
  // Extends: the parent may not have been the tip when the caller checked
  // the block, so the caller's check may have been the one without UTXO
  // lookups.
  bool parent_may_be_new_tip = false;
};

// A block reaches the tip other than by extension only through a
// reorganisation, which leaves a trace in the side store: the block itself
// (connected from a side branch) or a side child of it (disconnected from
// above it). Unreadable counts as a trace.
bool may_be_new_tip(const storage::ChainStore& store, const Hash& tip_hash) {
  const auto in_side = store.side_block_exists(tip_hash);
  if (!in_side || *in_side) return true;
  const auto children = store.side_children_of(tip_hash);
  return !children || !children->empty();
}

support::Result<Classified, ApplyCanonicalError> classify(const storage::ChainStore& store, const Block& block,
                                                          const Hash& hash) {
  auto store_error = [](const storage::StoreError& e) {
    return err(ApplyCanonicalError{ace::Store{support::debug_string(e)}});
  };
  const Height h = block.header.height;
  const Hash& prev = block.header.prev_hash;
  Classified c;

  const auto tip = store.tip();
  if (!tip) return store_error(tip.error());
  const auto at_height = store.get_block(h);
  if (!at_height) return store_error(at_height.error());
  if (*at_height && crypto::block_hash((*at_height)->header) == hash) {
    c.placement = Placement::AlreadyKnown;
    return c;
  }

  if (*tip) {
    if (h > 0 && h - 1 == **tip) {
      const auto tip_block = store.get_block(**tip);
      if (!tip_block) return store_error(tip_block.error());
      if (!*tip_block) {
        std::fputs("tip block must exist in store\n", stderr);
        std::abort();
      }
      const Hash tip_hash = crypto::block_hash((*tip_block)->header);
      if (prev == tip_hash) {
        const auto work = store.cumulative_work_at(h - 1);
        if (!work) return store_error(work.error());
        c.placement = Placement::Extends;
        c.parent_work = work->value_or(0);
        c.parent_may_be_new_tip = may_be_new_tip(store, tip_hash);
        return c;
      }
    }
  } else if (h == 0) {
    c.placement = Placement::Extends;
    return c;
  }

  bool parent_known = false;
  if (h == 0) {
    parent_known = prev.is_zero();
  } else if (const auto parent = store.get_block(h - 1);
             parent && *parent && crypto::block_hash((*parent)->header) == prev) {
    parent_known = true;
  }
  if (!parent_known) {
    const auto side = store.side_block_exists(prev);
    parent_known = side && *side;
  }
  c.placement = parent_known ? Placement::ParentKnown : Placement::ParentUnknown;
  return c;
}

void log_refused(const Block& block, const Hash& hash, std::string_view reason) {
  CORVANE_LOG_WARN(CHAIN_APPLY_LOG_TARGET, "block refused as invalid", log::kv("block_hash", hash.to_hex()),
                   log::kv("height", block.header.height), log::kv("reason", reason));
}

// The canonical tip as the reorganisation log line shows it; best effort.
struct TipSnapshot {
  std::optional<Height> height;
  std::optional<std::string> hash_hex;
  std::optional<u128> work;
};

TipSnapshot snapshot_tip(const LockedStore& store) {
  const auto s = store.read();
  TipSnapshot t;
  if (const auto tip = s->tip(); tip && *tip) {
    t.height = **tip;
    if (const auto block = s->get_block(**tip); block && *block) {
      t.hash_hex = crypto::block_hash((*block)->header).to_hex();
    }
  }
  if (const auto work = s->tip_work(); work) t.work = *work;
  return t;
}

// What a plan did, for the log line; the plan itself is consumed.
struct ReorgShape {
  Height fork_height = 0;
  std::size_t reverted = 0;
  std::size_t applied = 0;
};

void log_reorg(const ReorgShape& shape, const TipSnapshot& before, const TipSnapshot& after) {
  if (!log::enabled(log::Level::Info, CHAIN_APPLY_LOG_TARGET)) return;
  std::vector<log::Field> fields;
  fields.push_back(log::kv("fork_height", shape.fork_height));
  fields.push_back(log::kv("reverted", shape.reverted));
  fields.push_back(log::kv("applied", shape.applied));
  auto add_tip = [&](const TipSnapshot& t, std::string_view height, std::string_view hash, std::string_view work) {
    fields.push_back(log::kv_debug(height, t.height));
    if (t.hash_hex) fields.push_back(log::kv(hash, *t.hash_hex));
    fields.push_back(log::kv_debug(work, t.work));
  };
  add_tip(before, "prev_tip_height", "prev_tip", "prev_cumulative_work");
  add_tip(after, "new_tip_height", "new_tip", "new_cumulative_work");
  log::event(log::Level::Info, CHAIN_APPLY_LOG_TARGET, "reorg executed: canonical chain switched", fields);
}

}  // namespace

support::Result<SubmitBlockOutcome, ApplyCanonicalError> apply_block_canonical(
    std::mutex& apply_lock, const SharedStore& store, const SharedUtxoSet& utxo, const SharedMempool& mempool,
    const Block& block, const ReorgValidationCtx& ctx) {
  const std::lock_guard application(apply_lock);
  const Hash hash = crypto::block_hash(block.header);

  auto classified = classify(*store->read(), block, hash);
  if (!classified) return err(std::move(classified).error());

  switch (classified->placement) {
    case Placement::AlreadyKnown:
      return SubmitBlockOutcome::AlreadyKnown;

    case Placement::Extends: {
      if (classified->parent_may_be_new_tip) {
        // The caller may have checked this block as a fork, without its
        // transactions; the mutex keeps the tip where it is for the check.
        auto checked = check_block_on_canonical_chain(store, utxo, block, block.header.height, ctx);
        if (!checked) {
          if (const auto* invalid = std::get_if<canonical_check_error::Invalid>(&checked.error())) {
            log_refused(block, hash, invalid->value);
            return SubmitBlockOutcome::RejectedInvalid;
          }
          return err(ApplyCanonicalError{
              ace::Store{std::get<canonical_check_error::Unavailable>(checked.error()).value}});
        }
      }
      const u128 work = support::saturating_add(
          classified->parent_work, consensus::header_effective_work_with_activation(block.header, ctx.tier_consensus));
      if (auto r = apply_block_inner(*store, *utxo, block, work, ctx.tier_consensus); !r) {
        if (const auto* refused = std::get_if<ace::Validation>(&r.error())) {
          log_refused(block, hash, refused->value);
          return SubmitBlockOutcome::RejectedInvalid;
        }
        return err(std::move(r).error());
      }
      auto pool = mempool->lock();
      for (const auto& tx : block.transactions) pool->remove_transaction(crypto::tx_id(tx));
      return SubmitBlockOutcome::AcceptedNew;
    }

    case Placement::ParentUnknown:
      return SubmitBlockOutcome::RejectedCompeting;

    case Placement::ParentKnown:
      break;
  }

  if (auto r = store->write()->put_side_block(block); !r) {
    return err(map_side_store_error(r.error(), "put_side_block candidate"));
  }
  auto plan = evaluate_fork_choice(*store->read(), ctx.tier_consensus);
  if (!plan) return err(ApplyCanonicalError{ace::Store{std::move(plan).error()}});
  if (!*plan) return SubmitBlockOutcome::RejectedCompeting;

  const TipSnapshot before = snapshot_tip(*store);
  const ReorgShape shape{(*plan)->side_chain.fork_height, (*plan)->disconnect_heights.size(),
                         (*plan)->side_chain.blocks.size()};
  auto reorged = execute_reorg(store, utxo, mempool, std::move(**plan), ctx);
  if (!reorged) {
    if (const auto* bad = std::get_if<ace::InvalidCandidateBranch>(&reorged.error())) {
      if (auto removed = store->write()->remove_side_branch(bad->block_hash); !removed) {
        CORVANE_LOG_ERROR(CHAIN_APPLY_LOG_TARGET, "failed to remove invalid side branch",
                          log::kv_debug("block_hash", bad->block_hash),
                          log::kv_debug("remove_error", removed.error()));
      }
    }
    return err(std::move(reorged).error());
  }
  if (const auto* refused = std::get_if<reorg_outcome::CopyRefused>(&*reorged)) {
    // Only that copy goes: its descendants stay for an honest copy to
    // reconnect.
    if (auto removed = store->write()->remove_side_block(refused->block_hash); !removed) {
      CORVANE_LOG_ERROR(CHAIN_APPLY_LOG_TARGET, "failed to remove refused side block copy",
                        log::kv_debug("block_hash", refused->block_hash),
                        log::kv_debug("remove_error", removed.error()));
    }
    // The block handed in is the broken copy: its sender sent an invalid
    // block, and a free one, since a copy costs no work.
    if (refused->block_hash == hash) {
      log_refused(block, hash, refused->reason);
      return SubmitBlockOutcome::RejectedInvalid;
    }
    // The block handed in stays stored, and its sender hears what the
    // sender of a side block that did not win hears.
    CORVANE_LOG_WARN(CHAIN_APPLY_LOG_TARGET, "side block copy refused; copy dropped, branch kept",
                     log::kv_debug("block_hash", refused->block_hash), log::kv("reason", refused->reason));
    return SubmitBlockOutcome::RejectedCompeting;
  }
  log_reorg(shape, before, snapshot_tip(*store));
  return SubmitBlockOutcome::AcceptedNew;
}

}  // namespace corvane::chain
