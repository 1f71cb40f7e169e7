#pragma once
// The views through which code outside block application (networking, the
// HTTP API, validation, mempool admission) reads the live chain. Each call
// takes the lock it needs for its own duration and holds none afterwards, so
// an adapter may be used while the caller holds the mempool mutex.

#include <optional>

#include "consensus/validation.hpp"
#include "node/handles.hpp"

namespace corvane::node {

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

}  // namespace corvane::node
