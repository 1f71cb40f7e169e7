/*
 * Checks a received block against consensus before it is applied, after first deciding where it
 * attaches to the chain. validate_block compares a height-0 block with the canonical genesis; for
 * any other height, place() decides whether the block extends the canonical tip, attaches to an
 * earlier canonical block or a stored side block, or has no known parent. A canonical candidate
 * reads its difficulty window from the store, derives the epoch and tier dataset seed, and passes
 * everything to one consensus call. A fork candidate takes its window from
 * collect_candidate_context and runs the consensus checks one by one. Both paths get the dataset
 * root from the shared cache while holding no store lock.
 */
#include "node/block_validator.hpp"

#include <algorithm>

#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "node/adapters.hpp"
#include "node/candidate_context.hpp"
#include "support_io/clock.hpp"

namespace corvane::node {

namespace bve = block_validation_error;
using core_types::Block;
using core_types::BlockHeader;
using core_types::Hash;
using core_types::Height;
using support::err;

namespace {

// Wraps a text as the Invalid alternative of BlockValidationError, the form every consensus
// rejection in this file takes.
support::Err<BlockValidationError> invalid(std::string text) {
  return err(BlockValidationError{bve::Invalid{std::move(text)}});
}

// Turns a consensus error into the same Invalid form through its debug string, so callers get text
// rather than the consensus error type.
support::Err<BlockValidationError> invalid(const consensus::BlockValidationError& e) {
  return invalid(support::debug_string(e));
}

}  // namespace

// Genesis difficulty and block-time target are derived from the chain id once, here, and reused
// for every block this validator checks.
NodeBlockValidator::NodeBlockValidator(std::string chain_id, SharedUtxoSet utxo_set, SharedStore store,
                                       std::shared_ptr<const consensus::ProofVerifier> verifier,
                                       std::shared_ptr<DatasetRootCache> dataset_cache,
                                       vporam::VporamParams params, std::uint32_t expected_params_id,
                                       bool tier_dataset_size)
    : chain_id_(std::move(chain_id)),
      utxo_set_(std::move(utxo_set)),
      store_(std::move(store)),
      verifier_(std::move(verifier)),
      dataset_cache_(std::move(dataset_cache)),
      params_(params),
      genesis_difficulty_(consensus::genesis_difficulty_for_chain(chain_id_)),
      block_time_target_(consensus::block_time_target_for_chain(chain_id_)),
      expected_params_id_(expected_params_id),
      tier_dataset_size_(tier_dataset_size) {}

// Tier-aware LWMA follows the chain's tier-consensus switch; window_tiers uses it to decide
// whether ancestor tiers reach the difficulty rule.
bool NodeBlockValidator::tier_lwma_enabled(std::string_view chain_id) {
  return consensus::tier_consensus_enabled(chain_id);
}

support::Result<void, BlockValidationError> NodeBlockValidator::validate_block(const Block& block,
                                                                               Height height) const {
  // A height-0 block is accepted only when it equals this chain's canonical genesis exactly; no
  // placement, proof or difficulty check runs for it.
  if (height == 0) {
    if (block == consensus::canonical_genesis_block(chain_id_)) return {};
    return invalid("GenesisMismatch: received block 0 does not match canonical genesis");
  }
  // Canonical gets the full consensus check with a window read from the store, Fork gets the
  // candidate-context checks, and MissingAncestor leaves the switch to be reported below.
  switch (place(block.header)) {
    case Placement::Canonical: return validate_block_canonical(block, height);
    case Placement::Fork: return validate_block_fork(block);
    case Placement::MissingAncestor: break;
  }
  return err(BlockValidationError{bve::MissingAncestor{}});
}

// Fast case first: if the tip is at height H, a header at H+1 whose prev_hash equals block H's
// hash is Canonical. For example, with tip 100, a header at 101 pointing at block 100 qualifies.
NodeBlockValidator::Placement NodeBlockValidator::place(const BlockHeader& header) const {
  const Height height = header.height;
  const Hash& prev = header.prev_hash;
  {
    const auto store = store_->read();
    const auto tip = store->tip();
    // When the tip read fails or the chain is empty, a height-0 block with a zero prev hash counts
    // as Canonical.
    if (tip && *tip) {
      if (height > 0 && height - 1 == **tip) {
        const auto parent = store->get_block(**tip);
        if (parent && *parent && crypto::block_hash((*parent)->header) == prev) return Placement::Canonical;
      }
    } else if (height == 0) {
      return prev.is_zero() ? Placement::Canonical : Placement::MissingAncestor;
    }
  }
  // A zero-prev block at height 0 on a chain that has a tip can only be a Fork. Returning here
  // also keeps height - 1 below from wrapping.
  if (height == 0) return prev.is_zero() ? Placement::Fork : Placement::MissingAncestor;

  // Second, separate read lock. The parent is sought first on the canonical chain at height - 1,
  // which covers a fork below the tip, and then among side blocks by hash. A store error on either
  // lookup counts as not found.
  const auto store = store_->read();
  const auto parent = store->get_block(height - 1);
  if (parent && *parent && crypto::block_hash((*parent)->header) == prev) return Placement::Fork;
  const auto side = store->side_block_exists(prev);
  if (side && *side) return Placement::Fork;
  return Placement::MissingAncestor;
}

// Picks dataset parameters for the header's vporam tier from the base params; a tier that
// dataset_params_for_tier rejects fails the block as Invalid.
support::Result<vporam::VporamParams, BlockValidationError> NodeBlockValidator::dataset_params(
    const BlockHeader& header) const {
  auto params = dataset_params_for_tier(params_, tier_dataset_size_, header.vporam_tier);
  if (!params) return invalid("tier dataset params: " + support::debug_string(params.error()));
  return *params;
}

support::Result<Hash, BlockValidationError> NodeBlockValidator::dataset_root(
    const Hash& dataset_seed, const vporam::VporamParams& params) const {
  // The cache checks the memory a generation needs and runs one at a time;
  // a refusal fails this block only.
  auto root = dataset_cache_->get_or_compute_by_seed(dataset_seed, params, compute_dataset_params_hash(params));
  if (!root) return invalid("dataset_root: " + support::debug_string(root.error()));
  return *root;
}

// With tier LWMA off, no tiers are returned and difficulty uses timestamps alone; otherwise the
// result is a span over the caller's vector, which must outlive it.
consensus::AncestorTiers NodeBlockValidator::window_tiers(const std::vector<std::uint8_t>& tiers) const {
  if (!tier_lwma_enabled(chain_id_)) return std::nullopt;
  return std::span<const std::uint8_t>(tiers);
}

NodeBlockValidator::Check NodeBlockValidator::validate_block_canonical(const Block& block, Height height) const {
  // The difficulty window: canonical heights height - n .. height - 1, the
  // parent last. One pass under one lock, so timestamps, tiers and the
  // parent's target all come from the same chain.
  const std::uint64_t n = std::min<std::uint64_t>(height, 91);
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> tiers;
  // Left holding the difficulty target of the last header read, which is the parent at height - 1.
  std::uint64_t previous_target = 0;
  {
    const auto store = store_->read();
    for (Height h = height - n; h < height; ++h) {
      auto read = store->get_block(h);
      // A storage error or a gap in the canonical window rejects the block as Invalid, not as
      // MissingAncestor.
      if (!read) return invalid("storage error at h=" + std::to_string(h) + ": " + support::debug_string(read.error()));
      if (!*read) return invalid("block missing at h=" + std::to_string(h));
      const BlockHeader& header = (*read)->header;
      timestamps.push_back(header.timestamp);
      tiers.push_back(header.vporam_tier);
      previous_target = header.difficulty_target;
    }
  }

  auto params = dataset_params(block.header);
  if (!params) return err(std::move(params).error());
  // Integer division: with an epoch length of 2048, height 5000 falls in epoch 2.
  const std::uint64_t epoch = height / params->epoch_length_blocks;

  Hash epoch_seed;
  {
    const auto store = store_->read();
    // The epoch seed needs the store, so it is derived under its own short read lock, separate
    // from the window read above.
    auto seed = derive_epoch_seed(epoch, *params, *store);
    if (!seed) return invalid("epoch_seed: " + support::debug_string(seed.error()));
    epoch_seed = *seed;
  }
  // Looked up without the store lock: a generation may take minutes, and a
  // reader held that long would keep block application out, and with it,
  // behind the waiting writer, every other reader.
  const Hash dataset_seed = dataset_seed_for_tier(epoch_seed, tier_dataset_size_, block.header.vporam_tier);
  auto root = dataset_root(dataset_seed, *params);
  if (!root) return err(std::move(root).error());

  consensus::BlockContext ctx;
  ctx.height = height;
  ctx.ancestor_timestamps = timestamps;
  ctx.ancestor_tiers = window_tiers(tiers);
  ctx.parent_target = previous_target;
  // Wall-clock seconds, compared by consensus against the block's timestamp.
  ctx.now = support_io::unix_now_secs();
  ctx.expected_dataset_root = *root;
  ctx.block_time = block_time_target_;
  ctx.expected_params_id = expected_params_id_;
  ctx.genesis_target = genesis_difficulty_;
  // Consensus looks up transaction inputs through this adapter over the UTXO set and the store;
  // only the canonical path checks transactions against it.
  const UtxoSetAdapter utxos(utxo_set_, store_);
  if (auto r = consensus::validate_block_with_vporam_with_tiers(block, utxos, *verifier_, ctx); !r) {
    return invalid(r.error());
  }
  return {};
}

// For a block not on the tip, timestamps, tiers, parent target and dataset seed come from the
// candidate's own ancestry, and any failure there is reported as MissingAncestor. The checks then
// run in a fixed order: params id, tier, structure, PoW and time, and finally the proof against
// the dataset root.
NodeBlockValidator::Check NodeBlockValidator::validate_block_fork(const Block& block) const {
  auto params = dataset_params(block.header);
  if (!params) return err(std::move(params).error());

  // The lambda is invoked at once, so its read guard is released before the possibly long
  // dataset-root lookup.
  auto context = [&] {
    const auto store = store_->read();
    return collect_candidate_context(CandidateBlockSource(*store), block, *params, tier_dataset_size_);
  }();
  if (!context) return err(BlockValidationError{bve::MissingAncestor{}});

  auto root = dataset_root(context->dataset_seed, *params);
  if (!root) return err(std::move(root).error());
  const std::uint64_t now = support_io::unix_now_secs();

  const BlockHeader& header = block.header;
  if (header.vporam_params_id != expected_params_id_) {
    return invalid(consensus::BlockValidationError{
        consensus::block_error::InvalidVporamParamsId{expected_params_id_, header.vporam_params_id}});
  }
  if (auto r = consensus::validate_vporam_tier(block); !r) return invalid(r.error());
  if (auto r = consensus::validate_block_structure(block); !r) return invalid(r.error());
  if (auto r = consensus::validate_block_pow_and_time_with_tiers(block, context->timestamps, context->previous_target,
                                                                 now, block_time_target_, genesis_difficulty_,
                                                                 window_tiers(context->tiers));
      !r) {
    return invalid(r.error());
  }
  // Proof verification runs last, after the cheaper checks; the verifier's error is wrapped as
  // ProofInvalid.
  if (auto r = verifier_->verify(block, *root); !r) {
    return invalid(consensus::BlockValidationError{consensus::block_error::ProofInvalid{std::move(r).error()}});
  }
  return {};
}

}  // namespace corvane::node
