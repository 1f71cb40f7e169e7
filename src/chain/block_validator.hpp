#pragma once
// The check every block that arrives from outside (peers, HTTP submissions)
// passes before it is handed to block application.
//
// Where the block would attach decides the depth of the check: a child of
// the canonical tip gets the full consensus check, transactions and UTXO
// lookups included; a block attaching anywhere else gets every check that
// does not need the UTXO set at its parent (its transactions are checked if
// and when a reorganisation connects its branch); a block whose parent the
// node does not hold is MissingAncestor. Placement is read under one lock,
// and a read that fails there is an answer of its own, never the fork path:
// a child of the tip taken for a fork would be connected on the strength of
// a check that never looked at its transactions.
//
// Holds no lock across its work: each group of reads takes the store's read
// lock for itself, so the chain may move in between; block application
// re-decides placement under its own locks.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chain/block_validation_hook.hpp"
#include "chain/chain_apply.hpp"
#include "chain/dataset_cache.hpp"
#include "chain/handles.hpp"
#include "consensus/validation.hpp"
#include "vporam/params.hpp"

namespace corvane::chain {

namespace canonical_check_error {
// A datum the check needs could not be read or computed: no verdict.
CORVANE_TUPLE_VARIANT(Unavailable, std::string)
// The block breaks a rule.
CORVANE_TUPLE_VARIANT(Invalid, std::string)
}  // namespace canonical_check_error

using CanonicalCheckError =
    std::variant<canonical_check_error::Unavailable, canonical_check_error::Invalid>;

// The full check of `block` at `height` as the child of the canonical block
// at height - 1: difficulty window, parent target and epoch seed from the
// canonical chain, spent outputs from the live UTXO set. `rules` supplies the
// chain's parameters (its fields other than the store and set).
//
// Takes the store's read lock per group of reads, never across the dataset
// root lookup; the caller holds no lock, or only the block-application mutex.
support::Result<void, CanonicalCheckError> check_block_on_canonical_chain(const SharedStore& store,
                                                                          const SharedUtxoSet& utxo_set,
                                                                          const core_types::Block& block,
                                                                          core_types::Height height,
                                                                          const ReorgValidationCtx& rules);

// Hands a job to a thread its owner stops and joins with the rest of its
// work (the node's generation pool); false when the job was not taken.
using BackgroundRunner = std::function<bool(std::function<void()> job)>;

class NodeBlockValidator final : public BlockValidationHook {
 public:
  // `params` is the record of the node's parameter set `expected_params_id`;
  // the genesis difficulty and block time follow from the chain id. Without
  // `background` nothing is made ahead.
  NodeBlockValidator(std::string chain_id, SharedUtxoSet utxo_set, SharedStore store,
                     std::shared_ptr<const consensus::ProofVerifier> verifier,
                     std::shared_ptr<DatasetRootCache> dataset_cache, vporam::VporamParams params,
                     std::uint32_t expected_params_id, bool tier_dataset_size, BackgroundRunner background = {});

  // Whether the tiers of the difficulty window go to the difficulty rule:
  // exactly for "corvane-c6-lab" and "corvane-v1".
  static bool tier_lwma_enabled(std::string_view chain_id);

  // Each call ends with the DEBUG line "block validated" (target
  // corvane_node::block_validator) with `height`, `ok` and `elapsed_us`: how
  // much of a catch-up goes to validation.
  support::Result<void, BlockValidationError> validate_block(const core_types::Block& block,
                                                             core_types::Height height) const override;
  // The header that starts the next epoch to be entered (its parent's hash
  // is that epoch's seed) has the epoch's dataset root computed into the
  // shared cache on the background runner, so its block does not wait
  // seconds for it. Only that epoch: the first whose first height is at or
  // above the lowest height not yet applied, and, when that height lies
  // inside an epoch, only once its own dataset is cached. Generations run
  // one at a time, so a dataset made further ahead would keep the block
  // being applied waiting for it.
  void prepare_for_headers(std::span<const core_types::BlockHeader> headers) const override;

 private:
  enum class Placement { Canonical, Fork, MissingAncestor };
  using Check = support::Result<void, BlockValidationError>;

  Check validate_block_untimed(const core_types::Block& block, core_types::Height height) const;
  // The placement, or the answer to give when it cannot be read.
  support::Result<Placement, BlockValidationError> place(const core_types::BlockHeader& header) const;
  Check validate_block_canonical(const core_types::Block& block, core_types::Height height) const;
  Check validate_block_fork(const core_types::Block& block) const;
  // Whether the dataset the block at `height` on the canonical chain needs
  // is in the cache; `headers` may hold that block's header.
  bool dataset_cached_for(core_types::Height height, std::span<const core_types::BlockHeader> headers) const;

  std::string chain_id_;
  SharedUtxoSet utxo_set_;
  SharedStore store_;
  ReorgValidationCtx rules_;
  BackgroundRunner background_;
  std::shared_ptr<std::atomic<bool>> prefetching_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::chain
