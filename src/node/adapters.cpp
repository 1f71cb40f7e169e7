/*
 * Read-only chain lookups for validation: outputs come from the shared UTXO set and coinbase
 * heights from the shared chain store, each read under a guard held only for the call.
 */
#include "node/adapters.hpp"

#include "crypto/hash.hpp"

namespace corvane::node {

std::optional<core_types::Height> canonical_coinbase_height(const storage::ChainStore& store,
                                                            const core_types::Hash& txid) {
  auto height = store.get_tx_height(txid);
  if (!height || !*height) return std::nullopt;
  auto block = store.get_block(**height);
  if (!block || !*block || (*block)->transactions.empty()) return std::nullopt;
  // Only the block's first transaction counts, so a txid confirmed elsewhere in the block yields
  // none.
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

}  // namespace corvane::node
