#pragma once
// Reorganisation: replacing the canonical blocks above a fork point with the
// side branch fork choice picked.
//
// Everything that can be checked without changing anything comes first: the
// blocks and undo records to disconnect are loaded, the side store is checked
// for room for them, and the whole branch is validated against a scratch copy
// of the UTXO set (the dry run). Only then is the chain switched, one step at
// a time: each canonical block moves to the side store and is reverted in the
// store and the set, then the branch blocks are connected. Last, the mempool
// takes back what the disconnected blocks confirmed and the branch does not,
// and drops what the branch confirms.
//
// A failure during the switch leaves the chain partly switched; nothing is
// rolled back. The disconnected blocks are side blocks by then, so a later
// fork choice can select them again.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "chain/chain_apply.hpp"
#include "chain/fork_choice.hpp"
#include "chain/handles.hpp"
#include "consensus/validation.hpp"
#include "support/error_variant.hpp"

namespace corvane::chain {

// The UTXO view of the dry run: the scratch set, reverted to the fork point
// and advanced by the branch blocks checked so far, and for coinbases the
// branch's own before those the store (still holding the old chain) knows.
class ScratchUtxoView final : public consensus::UtxoView {
 public:
  ScratchUtxoView(const state::UtxoSet& utxo, const storage::ChainStore& store,
                  const std::map<core_types::Hash, core_types::Height>& branch_coinbases)
      : utxo_(utxo), store_(store), branch_coinbases_(branch_coinbases) {}

  std::optional<core_types::TransactionOutput> get(const core_types::Hash& txid,
                                                   std::uint32_t idx) const override;
  std::optional<std::uint64_t> coinbase_height(const core_types::Hash& txid) const override;

 private:
  const state::UtxoSet& utxo_;
  const storage::ChainStore& store_;
  const std::map<core_types::Hash, core_types::Height>& branch_coinbases_;
};

namespace reorg_outcome {
// The canonical chain now ends at the branch's leaf.
CORVANE_UNIT_VARIANT(Switched)
// Nothing changed: the stored copy of this branch block fails a check that
// only its signature scripts decide. Transaction ids leave those scripts
// out, so anyone can relay a copy of an honest block with broken ones under
// the same block hash; the copy is at fault, not the block, not its branch
// and not whoever sent another block that led here. The caller drops that
// copy alone, so that an honest copy fetched again reconnects the branch.
CORVANE_STRUCT_VARIANT2(CopyRefused, core_types::Hash, block_hash, std::string, reason)
}  // namespace reorg_outcome

using ReorgOutcome = std::variant<reorg_outcome::Switched, reorg_outcome::CopyRefused>;

// Carries out `plan`. InvalidCandidateBranch names the first branch block
// found invalid other than by its signatures: by its header, its structure
// or its proof (all checked before any copy of it was stored), its spends,
// or a height that does not follow its parent's; the caller drops it and
// its side descendants. A failure to obtain what the check needs (a dataset
// root refused for lack of memory, a read) is Store, and like every other
// failure leaves the side store as it was.
//
// The caller holds the block-application mutex and no other lock.
support::Result<ReorgOutcome, ApplyCanonicalError> execute_reorg(const SharedStore& store, const SharedUtxoSet& utxo,
                                                                 const SharedMempool& mempool, ReorgPlan plan,
                                                                 const ReorgValidationCtx& ctx);

}  // namespace corvane::chain
