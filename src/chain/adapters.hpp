#pragma once
// The views through which code outside block application (networking, the
// HTTP API, validation, mempool admission) reaches the live chain. Each call
// takes the lock it needs for its own duration and holds none afterwards, so
// an adapter may be used while the caller holds the mempool mutex.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/apply_gate.hpp"
#include "chain/chain_apply.hpp"
#include "chain/handles.hpp"
#include "consensus/outcomes.hpp"
#include "consensus/validation.hpp"

namespace corvane::chain {

inline constexpr std::string_view ADAPTERS_LOG_TARGET = "corvane_node::adapters";

// The chain as the peer-to-peer engine sees it. Read failures never surface:
// they read as absence. May be called from any thread.
class StoreView {
 public:
  virtual ~StoreView() = default;
  // The canonical block with this block hash; never a side block.
  virtual std::optional<core_types::Block> get_block(const core_types::Hash& block_hash) const = 0;
  // Headers of consecutive canonical heights from `start`, at most `count`,
  // ending before the first height that cannot be read.
  virtual std::vector<core_types::BlockHeader> get_headers_range(core_types::Height start,
                                                                 std::uint64_t count) const = 0;
  // Canonical application with the outcome dropped, except that a block
  // refused as invalid is the error "RejectedInvalid"; an error as its debug
  // rendering; "node shutting down" once the application gate is closed.
  virtual support::Result<void, std::string> apply_block(const core_types::Block& block) const = 0;
  // The tip height; 0 for an empty or unreadable chain.
  virtual core_types::Height current_height() const = 0;
  // The canonical height of the first hash, in the order given, that the
  // block index knows.
  virtual std::optional<core_types::Height> resolve_locator(std::span<const core_types::Hash> locator) const = 0;
  // Hands in a block fetched from a peer, validated by the caller.
  virtual support::Result<consensus::SyncApplyOutcome, std::string> apply_block_sync(
      const core_types::Block& block) const = 0;
  // Whether the node is shutting down: from then on every block handed in
  // is refused (Stopping, "node shutting down"), so a caller asks this
  // before validating one, which may take seconds of dataset generation.
  // Once true, stays true.
  virtual bool stopping() const = 0;
};

class ChainTipProvider {
 public:
  virtual ~ChainTipProvider() = default;
  // (tip height, hash of the canonical block there): height 0 for an empty
  // or unreadable chain, 32 zero bytes when that block cannot be read.
  virtual std::pair<core_types::Height, core_types::Hash> tip() const = 0;
};

class ChainStoreAdapter final : public StoreView {
 public:
  // Without a gate every application is let in.
  ChainStoreAdapter(SharedStore store, SharedUtxoSet utxo_set, SharedApplyMutex apply_lock,
                    SharedMempool mempool, std::shared_ptr<const ReorgValidationCtx> reorg_ctx,
                    SharedApplyGate gate = nullptr)
      : store_(std::move(store)),
        utxo_set_(std::move(utxo_set)),
        apply_lock_(std::move(apply_lock)),
        mempool_(std::move(mempool)),
        reorg_ctx_(std::move(reorg_ctx)),
        gate_(std::move(gate)) {}

  // Through the block index, checked against the block's own hash.
  std::optional<core_types::Block> get_block(const core_types::Hash& block_hash) const override;
  std::vector<core_types::BlockHeader> get_headers_range(core_types::Height start,
                                                         std::uint64_t count) const override;
  support::Result<void, std::string> apply_block(const core_types::Block& block) const override;
  core_types::Height current_height() const override;
  std::optional<core_types::Height> resolve_locator(std::span<const core_types::Hash> locator) const override;
  // Orphan, without touching the chain, when the parent is neither the
  // canonical block below nor a side block; otherwise canonical
  // application: AcceptedNew and AlreadyKnown are Applied, RejectedCompeting
  // is Competing, a full side store is SideStoreFull (logged; the peer is
  // not to blame), RejectedInvalid the error "RejectedInvalid", any other
  // error its debug rendering. Stopping, without touching the chain, once
  // the application gate is closed.
  support::Result<consensus::SyncApplyOutcome, std::string> apply_block_sync(
      const core_types::Block& block) const override;
  // Whether the application gate is closed; never without a gate.
  bool stopping() const override;

 private:
  // None when the gate is closed.
  std::optional<support::Result<consensus::SubmitBlockOutcome, ApplyCanonicalError>> apply_canonical(
      const core_types::Block& block) const;

  SharedStore store_;
  SharedUtxoSet utxo_set_;
  SharedApplyMutex apply_lock_;
  SharedMempool mempool_;
  std::shared_ptr<const ReorgValidationCtx> reorg_ctx_;
  SharedApplyGate gate_;
};

class ChainTipAdapter final : public ChainTipProvider {
 public:
  explicit ChainTipAdapter(SharedStore store) : store_(std::move(store)) {}
  std::pair<core_types::Height, core_types::Hash> tip() const override;

 private:
  SharedStore store_;
};

// The height of the canonical block that confirms `txid` when `txid` is that
// block's first transaction; none otherwise, read failures included.
// Reads under the caller's store lock.
std::optional<core_types::Height> canonical_coinbase_height(const storage::ChainStore& store,
                                                            const core_types::Hash& txid);

// UtxoView over the live UTXO set and chain database.
class UtxoSetAdapter final : public consensus::UtxoView {
 public:
  UtxoSetAdapter(SharedUtxoSet utxo_set, SharedStore store)
      : utxo_set_(std::move(utxo_set)), store_(std::move(store)) {}

  std::optional<core_types::TransactionOutput> get(const core_types::Hash& txid,
                                                   std::uint32_t idx) const override;
  std::optional<std::uint64_t> coinbase_height(const core_types::Hash& txid) const override;

 private:
  SharedUtxoSet utxo_set_;
  SharedStore store_;
};

}  // namespace corvane::chain
