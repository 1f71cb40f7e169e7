#include "node/chain_apply.hpp"

#include <set>
#include <utility>

#include "crypto/hash.hpp"
#include "replay/replay.hpp"
#include "support_io/log.hpp"

namespace corvane::node {

namespace ace = apply_canonical_error;
namespace log = support_io::log;
using support::err;

namespace {

// The first output of `block` whose key would still be unspent when the
// block creates it, going through the block as UtxoSet::apply_block does.
std::optional<state::ApplyDuplicateUtxo> first_unspent_duplicate(const state::UtxoSet& set,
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
      if (unspent) return state::ApplyDuplicateUtxo{key.first, key.second};
      created_here.insert(std::move(key));
    }
  }
  return std::nullopt;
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
    auto rebuilt = [&] {
      const auto s = store.read();
      return replay::rebuild_utxo_set_with_tier_lwma(*s, tier_consensus);
    }();
    if (!rebuilt) {
      return err(ApplyCanonicalError{ace::CacheRebuildFailed{support::debug_string(rebuilt.error())}});
    }
    *utxo.write() = std::move(rebuilt).value();
    CORVANE_LOG_WARN(CHAIN_APPLY_LOG_TARGET, "UtxoSet cache rebuilt from store — node continues operating");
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

}  // namespace corvane::node
