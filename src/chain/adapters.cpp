/*
 * Exposes the chain store, the UTXO set and block application to other components, taking a fresh
 * read view of the shared store or set on each call. Every block submission goes through
 * apply_canonical, which first enters the optional gate and then calls apply_block_canonical with
 * the apply lock, store, set, mempool and reorg context. apply_block turns its result into success
 * or an error string. apply_block_sync first checks that the parent is known, then maps the same
 * result onto sync outcomes.
 */
#include "chain/adapters.hpp"

#include "crypto/hash.hpp"
#include "support_io/log.hpp"

namespace corvane::chain {

std::optional<core_types::Height> canonical_coinbase_height(const storage::ChainStore& store,
                                                            const core_types::Hash& txid) {
  // Both a failed lookup and an unknown txid give nullopt.
  auto height = store.get_tx_height(txid);
  if (!height || !*height) return std::nullopt;
  auto block = store.get_block(**height);
  if (!block || !*block || (*block)->transactions.empty()) return std::nullopt;
  // Only the first transaction of the block at that height counts, so a non-coinbase txid yields
  // nullopt.
  if (crypto::tx_id((*block)->transactions.front()) != txid) return std::nullopt;
  return **height;
}

std::optional<core_types::TransactionOutput> UtxoSetAdapter::get(const core_types::Hash& txid,
                                                                 std::uint32_t idx) const {
  return utxo_set_->read()->get(txid, idx);
}

std::optional<std::uint64_t> UtxoSetAdapter::coinbase_height(const core_types::Hash& txid) const {
  return canonical_coinbase_height(*store_->read(), txid);
}

namespace {

// The canonical height of a store read; 0 for an empty or unreadable chain.
core_types::Height tip_height(const storage::ChainStore& store) {
  // A read error and an empty store both give 0, so they cannot be told apart from a chain whose
  // tip is at height 0.
  const auto tip = store.tip();
  return tip && *tip ? **tip : 0;
}

}  // namespace

std::optional<core_types::Block> ChainStoreAdapter::get_block(const core_types::Hash& block_hash) const {
  const auto store = store_->read();
  const auto height = store->get_block_height_by_hash(block_hash);
  if (!height || !*height) return std::nullopt;
  auto block = store->get_block(**height);
  // The hash is recomputed so that a block stored at that height under another hash is not
  // returned.
  if (!block || !*block || crypto::block_hash((*block)->header) != block_hash) return std::nullopt;
  return std::move(*block);
}

std::vector<core_types::BlockHeader> ChainStoreAdapter::get_headers_range(core_types::Height start,
                                                                          std::uint64_t count) const {
  return store_->read()->get_headers_range(start, count);
}

support::Result<void, std::string> ChainStoreAdapter::apply_block(const core_types::Block& block) const {
  const auto applied = apply_canonical(block);
  // No result means the gate refused entry.
  if (!applied) return support::err(std::string("node shutting down"));
  const auto& r = *applied;
  if (!r) return support::err(support::debug_string(r.error()));
  // A refusal is no success, whatever else the outcome says.
  if (*r == consensus::SubmitBlockOutcome::RejectedInvalid) return support::err(std::string("RejectedInvalid"));
  return {};
}

core_types::Height ChainStoreAdapter::current_height() const { return tip_height(*store_->read()); }

std::optional<core_types::Height> ChainStoreAdapter::resolve_locator(
    std::span<const core_types::Hash> locator) const {
  const auto store = store_->read();
  for (const auto& hash : locator) {
    // The first hash of the locator that the store knows wins, so the locator's order decides the
    // height returned.
    if (const auto height = store->get_block_height_by_hash(hash); height && *height) return **height;
  }
  return std::nullopt;
}

support::Result<consensus::SyncApplyOutcome, std::string> ChainStoreAdapter::apply_block_sync(
    const core_types::Block& block) const {
  using consensus::SubmitBlockOutcome;
  using consensus::SyncApplyOutcome;
  const auto& header = block.header;
  // The store view is local to this lambda and goes out of scope before apply_canonical runs. At
  // height 0 the parent counts as present only with a zero prev_hash. Otherwise it must be the
  // canonical block one height below, with a matching hash, or a stored side block.
  const bool parent_present = [&] {
    if (header.height == 0) return header.prev_hash.is_zero();
    const auto store = store_->read();
    const auto parent = store->get_block(header.height - 1);
    if (parent && *parent && crypto::block_hash((*parent)->header) == header.prev_hash) return true;
    const auto side = store->side_block_exists(header.prev_hash);
    return side && *side;
  }();
  // An orphan is reported without attempting to apply it.
  if (!parent_present) return SyncApplyOutcome::Orphan;

  auto attempt = apply_canonical(block);
  if (!attempt) return SyncApplyOutcome::Stopping;
  auto& applied = *attempt;
  if (applied) {
    switch (*applied) {
      case SubmitBlockOutcome::AcceptedNew:
      // A block already known counts as applied.
      case SubmitBlockOutcome::AlreadyKnown: return SyncApplyOutcome::Applied;
      case SubmitBlockOutcome::RejectedCompeting: return SyncApplyOutcome::Competing;
      case SubmitBlockOutcome::RejectedInvalid: break;
    }
    return support::err(std::string("RejectedInvalid"));
  }
  // A full side store is logged and returned as its own outcome rather than an error; every other
  // error becomes its debug string.
  if (const auto* full = std::get_if<apply_canonical_error::SideStoreFull>(&applied.error())) {
    CORVANE_LOG_WARN(ADAPTERS_LOG_TARGET, "side-store local cheio; descartando candidato sem penalizar peer",
                     support_io::log::kv_debug("scope", full->scope), support_io::log::kv("limit", full->limit),
                     support_io::log::kv("height", header.height));
    return SyncApplyOutcome::SideStoreFull;
  }
  return support::err(support::debug_string(applied.error()));
}

// Without a gate, this always reports false.
bool ChainStoreAdapter::stopping() const { return gate_ && gate_->closed(); }

std::optional<support::Result<consensus::SubmitBlockOutcome, ApplyCanonicalError>> ChainStoreAdapter::apply_canonical(
    const core_types::Block& block) const {
  // The pass stays alive until apply_block_canonical returns. Without a gate, the pass is empty
  // and the call goes ahead.
  const std::optional<ApplyGate::Pass> pass = gate_ ? gate_->enter() : std::nullopt;
  if (gate_ && !pass) return std::nullopt;
  return apply_block_canonical(*apply_lock_, store_, utxo_set_, mempool_, block, *reorg_ctx_);
}

std::pair<core_types::Height, core_types::Hash> ChainTipAdapter::tip() const {
  const auto store = store_->read();
  const core_types::Height height = tip_height(*store);
  // If the tip block cannot be read, the height is still returned, paired with a zero hash.
  const auto block = store->get_block(height);
  if (!block || !*block) return {height, core_types::Hash::zero()};
  return {height, crypto::block_hash((*block)->header)};
}

}  // namespace corvane::chain
