#pragma once
// Rebuilds the in-memory UTXO set from the stored canonical chain, re-checking
// every block's structure, transactions, work, time and difficulty on the way.
// A block it cannot accept stops the replay with its height and reason; no
// block is ever skipped.

#include <string_view>

#include "consensus/validation.hpp"
#include "state/errors.hpp"
#include "state/utxo_set.hpp"
#include "storage/chain_store.hpp"
#include "support/error_variant.hpp"

namespace corvane::replay {

namespace replay_error {
CORVANE_TUPLE_VARIANT(Store, storage::StoreError)
CORVANE_STRUCT_VARIANT1(MissingBlock, std::uint64_t, height)
CORVANE_STRUCT_VARIANT2(Invalid, std::uint64_t, height, consensus::BlockValidationError, error)
CORVANE_STRUCT_VARIANT2(Apply, std::uint64_t, height, state::ApplyError, error)
CORVANE_STRUCT_VARIANT1(DatasetRootMissing, std::uint64_t, epoch)
}  // namespace replay_error

using ReplayError = std::variant<replay_error::Store, replay_error::MissingBlock, replay_error::Invalid,
                                 replay_error::Apply, replay_error::DatasetRootMissing>;

// Tier LWMA is on exactly for "corvane-v1" and "corvane-c6-lab".
support::Result<state::UtxoSet, ReplayError> rebuild_utxo_set_for_chain(const storage::ChainStore& store,
                                                                         std::string_view chain_id);

support::Result<state::UtxoSet, ReplayError> rebuild_utxo_set_with_tier_lwma(
    const storage::ChainStore& store, bool tier_lwma);

// The view transaction checks read during replay: the set being rebuilt. It
// keeps no record of coinbases, so maturity never fires here.
class UtxoSetView final : public consensus::UtxoView {
 public:
  explicit UtxoSetView(const state::UtxoSet& set) : set_(set) {}
  std::optional<core_types::TransactionOutput> get(const core_types::Hash& txid,
                                                   std::uint32_t idx) const override {
    return set_.get(txid, idx);
  }

 private:
  const state::UtxoSet& set_;
};

}  // namespace corvane::replay
