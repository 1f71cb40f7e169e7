#pragma once
// Block application: connecting one block on top of the canonical tip, the
// error of block application and the read-only context it hands on to fork
// choice and reorganisation.
//
// Every application runs under the block-application mutex, taken by
// the entry point; below it the store and UTXO-set locks are taken one step
// at a time and never together, and the mempool mutex only after the store
// and UTXO work (see chain/handles.hpp).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "chain/dataset_cache.hpp"
#include "chain/handles.hpp"
#include "consensus/outcomes.hpp"
#include "consensus/validation.hpp"
#include "support/checked.hpp"
#include "support/error_variant.hpp"
#include "vporam/params.hpp"

namespace corvane::chain {

inline constexpr std::string_view CHAIN_APPLY_LOG_TARGET = "corvane_node::chain_apply";

// Side blocks this many heights below a newly connected block are dropped.
inline constexpr std::uint64_t SIDE_BLOCK_HORIZON = 100;

namespace apply_canonical_error {
// A chain-database operation, or a fork-choice or reorganisation step, failed.
CORVANE_TUPLE_VARIANT(Store, std::string)
// The UTXO set fell out of step with the store and could not be rebuilt.
CORVANE_TUPLE_VARIANT(CacheRebuildFailed, std::string)
// The side store refused the block; a temporary condition, not a verdict.
CORVANE_STRUCT_VARIANT2(SideStoreFull, storage::SideStoreLimit, scope, std::uint64_t, limit)
// The block breaks a rule against the chain state it would be connected to.
CORVANE_TUPLE_VARIANT(Validation, std::string)
// A block of the side branch chosen for a reorganisation is invalid.
CORVANE_STRUCT_VARIANT2(InvalidCandidateBranch, core_types::Hash, block_hash, std::string, reason)
}  // namespace apply_canonical_error

// No display text: callers report its debug rendering (support::debug_string).
using ApplyCanonicalError =
    std::variant<apply_canonical_error::Store, apply_canonical_error::CacheRebuildFailed,
                 apply_canonical_error::SideStoreFull, apply_canonical_error::Validation,
                 apply_canonical_error::InvalidCandidateBranch>;

// What fork choice and reorganisation need to judge a side branch.
struct ReorgValidationCtx {
  vporam::VporamParams vporam_params;
  std::shared_ptr<const consensus::ProofVerifier> verifier;
  std::uint64_t block_time_target = 0;
  std::uint64_t genesis_difficulty = 0;
  std::shared_ptr<DatasetRootCache> root_cache;
  std::uint32_t expected_params_id = 0;
  bool tier_dataset_size = false;  // dataset size bound to the block's tier
  bool tier_consensus = false;     // tier-weighted work and tier-aware difficulty
};

// A side-store refusal keeps its scope and limit; any other store error
// becomes Store("<context>: <debug rendering>").
ApplyCanonicalError map_side_store_error(const storage::StoreError& error, std::string_view context);

// Connects `block`, whose parent is the current tip, with the canonical
// chain's `cumulative_work` up to and including it: one batch to the store,
// then the UTXO set (rebuilt by replay from the store should the in-memory
// update fail after the commit), then side blocks below the horizon are
// pruned. Refused before anything is written (Validation): a block that
// does not follow the tip (its height the tip's plus one, its parent the
// tip; the genesis height on an empty chain), since the store would write it
// at whatever height it claims; and a block that would create an output that
// is still unspent, which the store would take but no UTXO set, rebuilt or
// not, ever could.
//
// The caller holds the block-application mutex and no other lock.
support::Result<void, ApplyCanonicalError> apply_block_inner(LockedStore& store, LockedUtxoSet& utxo,
                                                             const core_types::Block& block,
                                                             support::u128 cumulative_work,
                                                             bool tier_consensus);

// Replaces the UTXO set with a replay of the stored chain, once a failed
// in-memory update has left it out of step with the store; logs the WARN
// line of success. CacheRebuildFailed leaves the set as it was.
support::Result<void, ApplyCanonicalError> rebuild_utxo_set_from_store(LockedStore& store, LockedUtxoSet& utxo,
                                                                       bool tier_consensus);

// The one entry through which every block joins the chain. Already
// canonical: AlreadyKnown. Extends the tip: connected, its transactions
// leave the mempool, AcceptedNew. Its parent is known elsewhere: stored as a
// side block, then fork choice, and a reorganisation when a branch has become
// heavier (AcceptedNew) or RejectedCompeting when none has, or when the
// reorganisation refused only the stored copy of another branch block for
// its signatures (that copy is dropped, the rest of the branch kept).
// Parent unknown: RejectedCompeting, nothing stored. A block refused as
// invalid here (one that would copy an unspent output, one that fails the
// full check it is given when it extends a tip its caller may not have
// checked it against, or one whose own signatures the reorganisation it
// triggered refused) is RejectedInvalid.
//
// Callers validate first (the node block validator): a block that extends
// the tip the validator saw is connected on the strength of that check.
// Calls are serialised by `apply_lock`, held throughout.
support::Result<consensus::SubmitBlockOutcome, ApplyCanonicalError> apply_block_canonical(
    std::mutex& apply_lock, const SharedStore& store, const SharedUtxoSet& utxo, const SharedMempool& mempool,
    const core_types::Block& block, const ReorgValidationCtx& ctx);

}  // namespace corvane::chain
