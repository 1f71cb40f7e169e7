/*
 * Decides where an incoming block would attach and checks it as deeply as that place allows.
 * validate_block times validate_block_untimed, which settles height 0 against the canonical
 * genesis and otherwise asks place for Canonical, Fork or MissingAncestor. A canonical child runs
 * check_block_on_canonical_chain: window and epoch seed from the canonical chain, full consensus
 * validation against the live UTXO set. A fork block gets a context from its own ancestry and
 * every check that needs no UTXO set. prepare_for_headers fills the shared dataset root cache
 * ahead on the background runner, one job at a time through prefetching_.
 */
#include "chain/block_validator.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "chain/adapters.hpp"
#include "chain/candidate_context.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "support/checked.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"

namespace corvane::chain {

namespace bve = block_validation_error;
using core_types::Block;
using core_types::BlockHeader;
using core_types::Hash;
using core_types::Height;
using support::err;

namespace cce = canonical_check_error;

namespace {

constexpr std::string_view VALIDATOR_LOG_TARGET = "corvane_node::block_validator";

// The hook's verdict for a broken rule; consensus errors arrive here only as their debug
// rendering, through the overload below.
support::Err<BlockValidationError> invalid(std::string text) {
  return err(BlockValidationError{bve::Invalid{std::move(text)}});
}

support::Err<BlockValidationError> invalid(const consensus::BlockValidationError& e) {
  return invalid(support::debug_string(e));
}

// No verdict: the canonical check could not read or compute a datum it needs.
support::Err<CanonicalCheckError> unavailable(std::string text) {
  return err(CanonicalCheckError{cce::Unavailable{std::move(text)}});
}

support::Err<CanonicalCheckError> check_invalid(std::string text) {
  return err(CanonicalCheckError{cce::Invalid{std::move(text)}});
}

// The record the block's dataset is built with; a tier the tier-bound mode
// cannot size is a broken rule.
support::Result<vporam::VporamParams, std::string> dataset_params(const ReorgValidationCtx& rules,
                                                                   const BlockHeader& header) {
  // With tier_dataset_size off the tier does not change the sizing; a failure here is the block's
  // own, so callers turn it into Invalid.
  auto params = dataset_params_for_tier(rules.vporam_params, rules.tier_dataset_size, header.vporam_tier);
  if (!params) return err("tier dataset params: " + support::debug_string(params.error()));
  return *params;
}

support::Result<Hash, std::string> dataset_root(const ReorgValidationCtx& rules, const Hash& dataset_seed,
                                                const vporam::VporamParams& params) {
  // The cache checks the memory a generation needs and runs one at a time;
  // a refusal fails this block only.
  auto root = rules.root_cache->get_or_compute_by_seed(dataset_seed, params, compute_dataset_params_hash(params));
  if (!root) return err("dataset_root: " + support::debug_string(root.error()));
  return *root;
}

// None switches the tiers off for the difficulty rule; the span points into `tiers`, which must
// outlive the context or call that uses it.
consensus::AncestorTiers window_tiers(const ReorgValidationCtx& rules, const std::vector<std::uint8_t>& tiers) {
  if (!rules.tier_consensus) return std::nullopt;
  return std::span<const std::uint8_t>(tiers);
}

}  // namespace

support::Result<void, CanonicalCheckError> check_block_on_canonical_chain(const SharedStore& store,
                                                                          const SharedUtxoSet& utxo_set,
                                                                          const Block& block, Height height,
                                                                          const ReorgValidationCtx& rules) {
  // The difficulty window: canonical heights height - n .. height - 1, the
  // parent last. One pass under one lock, so timestamps, tiers and the
  // parent's target all come from the same chain.
  const std::uint64_t n = std::min<std::uint64_t>(height, 91);
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> tiers;
  std::uint64_t previous_target = 0;
  {
    const auto s = store->read();
    for (Height h = height - n; h < height; ++h) {
      auto read = s->get_block(h);
      if (!read) {
        return unavailable("storage error at h=" + std::to_string(h) + ": " + support::debug_string(read.error()));
      }
      // A gap in the canonical chain gives no verdict, the same as a read error.
      if (!*read) return unavailable("block missing at h=" + std::to_string(h));
      const BlockHeader& header = (*read)->header;
      timestamps.push_back(header.timestamp);
      tiers.push_back(header.vporam_tier);
      // Overwritten on every pass, so after the loop it holds the target of the parent at height -
      // 1.
      previous_target = header.difficulty_target;
    }
  }

  auto params = dataset_params(rules, block.header);
  if (!params) return check_invalid(std::move(params).error());
  // Worked: height 2500 with 1024-block epochs is epoch 2.
  const std::uint64_t epoch = height / params->epoch_length_blocks;

  Hash epoch_seed;
  {
    // A second read lock, separate from the window's, so the chain may have moved between the two
    // reads.
    const auto s = store->read();
    auto seed = derive_epoch_seed(epoch, *params, *s);
    if (!seed) return unavailable("epoch_seed: " + support::debug_string(seed.error()));
    epoch_seed = *seed;
  }
  // Looked up without the store lock: a generation may take minutes, and a
  // reader held that long would keep block application out, and with it,
  // behind the waiting writer, every other reader.
  const Hash dataset_seed = dataset_seed_for_tier(epoch_seed, rules.tier_dataset_size, block.header.vporam_tier);
  auto root = dataset_root(rules, dataset_seed, *params);
  // A refused or failed generation leaves the block unchecked rather than broken.
  if (!root) return unavailable(std::move(root).error());

  consensus::BlockContext ctx;
  ctx.height = height;
  ctx.ancestor_timestamps = timestamps;
  ctx.ancestor_tiers = window_tiers(rules, tiers);
  ctx.parent_target = previous_target;
  // Wall-clock seconds, read only after the root lookup has returned.
  ctx.now = support_io::unix_now_secs();
  ctx.expected_dataset_root = *root;
  ctx.block_time = rules.block_time_target;
  ctx.expected_params_id = rules.expected_params_id;
  ctx.genesis_target = rules.genesis_difficulty;
  // Outputs come from the live set, coinbase heights from the canonical chain, so this is right
  // only for a child of the current tip.
  const UtxoSetAdapter utxos(utxo_set, store);
  if (auto r = consensus::validate_block_with_vporam_with_tiers(block, utxos, *rules.verifier, ctx); !r) {
    return check_invalid(support::debug_string(r.error()));
  }
  return {};
}

void NodeBlockValidator::prepare_for_headers(std::span<const BlockHeader> headers) const {
  // Without a runner nothing is prepared ahead.
  if (!background_) return;
  const std::optional<Height> next = [&]() -> std::optional<Height> {
    const auto tip = store_->read()->tip();
    if (!tip) return std::nullopt;
    // The lowest height not yet applied: tip + 1 (saturating), or 0 for an empty chain; a tip that
    // cannot be read ends the call.
    return *tip ? support::saturating_add(**tip, Height{1}) : Height{0};
  }();
  if (!next) return;
  for (const BlockHeader& header : headers) {
    auto params = dataset_params(rules_, header);
    // A header whose tier cannot be sized is skipped here and failed later by its block's own
    // check.
    if (!params) continue;
    const std::uint64_t length = params->epoch_length_blocks;
    // Only headers that open an epoch are of interest; length 0 would also make the divisions
    // below impossible.
    if (length == 0 || header.height == 0 || header.height % length != 0) continue;
    const Height next_epoch_start =
        *next % length == 0 ? *next : support::saturating_mul(*next / length + 1, length);
    if (header.height != next_epoch_start) continue;
    // Inside an epoch, the block being applied comes first.
    if (header.height != *next && !dataset_cached_for(*next, headers)) return;
    // The parent's hash is the epoch's seed, so the seed is known from the header alone, before
    // the epoch's first block is stored.
    const Hash dataset_seed = dataset_seed_for_tier(header.prev_hash, rules_.tier_dataset_size, header.vporam_tier);
    const Hash params_hash = compute_dataset_params_hash(*params);
    if (rules_.root_cache->contains(dataset_seed, params_hash)) return;
    // One at a time; the cache keeps what the job made, and a failure here
    // is met again, and reported, by the block's own check.
    if (prefetching_->exchange(true)) return;
    // The job holds its own shared pointers to the flag and the cache, so it can outlive this
    // validator; its result is dropped because only the cached root matters.
    auto job = [busy = prefetching_, cache = rules_.root_cache, dataset_seed, p = *params, params_hash] {
      (void)cache->get_or_compute_by_seed(dataset_seed, p, params_hash);
      busy->store(false);
    };
    // Not taken, the block's own check makes the dataset as before.
    if (!background_(std::move(job))) prefetching_->store(false);
    // At most one job per call.
    return;
  }
}

bool NodeBlockValidator::dataset_cached_for(Height height, std::span<const BlockHeader> headers) const {
  const auto at = std::find_if(headers.begin(), headers.end(), [&](const BlockHeader& h) { return h.height == height; });
  // Without its header a block's dataset is known only where it does not
  // depend on the block's tier.
  if (at == headers.end() && rules_.tier_dataset_size) return false;
  // Tier 0 stands only where tier_dataset_size is off, so the tier does not affect the seed or the
  // sizing.
  const std::uint8_t tier = at == headers.end() ? 0 : at->vporam_tier;
  const auto params = dataset_params_for_tier(rules_.vporam_params, rules_.tier_dataset_size, tier);
  if (!params || params->epoch_length_blocks == 0) return false;
  // The read lock lasts only for this expression.
  const auto epoch_seed = derive_epoch_seed(height / params->epoch_length_blocks, *params, *store_->read());
  if (!epoch_seed) return false;
  return rules_.root_cache->contains(dataset_seed_for_tier(*epoch_seed, rules_.tier_dataset_size, tier),
                                     compute_dataset_params_hash(*params));
}

NodeBlockValidator::NodeBlockValidator(std::string chain_id, SharedUtxoSet utxo_set, SharedStore store,
                                       std::shared_ptr<const consensus::ProofVerifier> verifier,
                                       std::shared_ptr<DatasetRootCache> dataset_cache,
                                       vporam::VporamParams params, std::uint32_t expected_params_id,
                                       bool tier_dataset_size, BackgroundRunner background)
    : chain_id_(std::move(chain_id)),
      utxo_set_(std::move(utxo_set)),
      store_(std::move(store)),
      background_(std::move(background)) {
  rules_.vporam_params = params;
  rules_.verifier = std::move(verifier);
  rules_.block_time_target = consensus::block_time_target_for_chain(chain_id_);
  rules_.genesis_difficulty = consensus::genesis_difficulty_for_chain(chain_id_);
  rules_.root_cache = std::move(dataset_cache);
  rules_.expected_params_id = expected_params_id;
  rules_.tier_dataset_size = tier_dataset_size;
  // The fields of rules_ set here are those the check paths read; the store and UTXO set travel
  // separately as store_ and utxo_set_.
  rules_.tier_consensus = tier_lwma_enabled(chain_id_);
}

bool NodeBlockValidator::tier_lwma_enabled(std::string_view chain_id) {
  return consensus::tier_consensus_enabled(chain_id);
}

support::Result<void, BlockValidationError> NodeBlockValidator::validate_block(const Block& block,
                                                                               Height height) const {
  const auto started = std::chrono::steady_clock::now();
  // The log line is written for both outcomes; its `ok` field tells them apart.
  auto result = validate_block_untimed(block, height);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  CORVANE_LOG_DEBUG(VALIDATOR_LOG_TARGET, "block validated", support_io::log::kv("height", height),
                    support_io::log::kv("ok", result.ok()), support_io::log::kv("elapsed_us", elapsed.count()));
  return result;
}

NodeBlockValidator::Check NodeBlockValidator::validate_block_untimed(const Block& block, Height height) const {
  if (height == 0) {
    // Height 0 never reaches placement: only the chain's exact genesis block passes.
    if (block == consensus::canonical_genesis_block(chain_id_)) return {};
    return invalid("GenesisMismatch: received block 0 does not match canonical genesis");
  }
  // A storage failure during placement comes back as its own answer, never as the fork path.
  const auto placement = place(block.header);
  if (!placement) return err(placement.error());
  switch (*placement) {
    case Placement::Canonical: return validate_block_canonical(block, height);
    case Placement::Fork: return validate_block_fork(block);
    case Placement::MissingAncestor: break;
  }
  return err(BlockValidationError{bve::MissingAncestor{}});
}

support::Result<NodeBlockValidator::Placement, BlockValidationError> NodeBlockValidator::place(
    const BlockHeader& header) const {
  // Placement uses the header's own height, not the `height` argument that the canonical check
  // uses.
  const Height height = header.height;
  const Hash& prev = header.prev_hash;
  // One lock for the whole decision: a parent seen as no tip here can become
  // the tip later only through a reorganisation, which block application
  // recognises by the trace it leaves in the side store.
  const auto store = store_->read();
  const auto tip = store->tip();
  if (!tip) return invalid("storage error at tip: " + support::debug_string(tip.error()));
  // Worked: with tip 100, a header at height 101 whose prev_hash is the hash of block 100 is
  // Canonical; at height 101 with any other parent it falls through to the fork tests below.
  if (*tip) {
    const Height tip_height = **tip;
    if (height > 0 && height - 1 == tip_height) {
      const auto parent = store->get_block(tip_height);
      // A tip block that cannot be read is an Invalid answer, so a possible child of the tip is
      // never checked as a fork.
      if (!parent) {
        return invalid("storage error at h=" + std::to_string(tip_height) + ": " +
                       support::debug_string(parent.error()));
      }
      if (!*parent) return invalid("block missing at h=" + std::to_string(tip_height));
      if (crypto::block_hash((*parent)->header) == prev) return Placement::Canonical;
    }
  } else if (height == 0) {
    // On an empty chain, only a block that names no parent can be placed.
    return prev.is_zero() ? Placement::Canonical : Placement::MissingAncestor;
  }
  // A second block 0 on a non-empty chain is a competing genesis.
  if (height == 0) return prev.is_zero() ? Placement::Fork : Placement::MissingAncestor;

  const auto parent = store->get_block(height - 1);
  // Past the tip comparison, a read error only means the parent is not found here.
  if (!parent) return Placement::MissingAncestor;
  // A block whose parent is a canonical block below the tip starts a side branch.
  if (*parent && crypto::block_hash((*parent)->header) == prev) return Placement::Fork;
  const auto side = store->side_block_exists(prev);
  // A side-store read error counts as absent.
  if (side && *side) return Placement::Fork;
  return Placement::MissingAncestor;
}

NodeBlockValidator::Check NodeBlockValidator::validate_block_canonical(const Block& block, Height height) const {
  auto r = check_block_on_canonical_chain(store_, utxo_set_, block, height, rules_);
  if (r) return {};
  // Here a missing datum is the block's failure too: the caller cannot
  // place a block it cannot check.
  return std::visit([](auto& e) { return invalid(std::move(e.value)); }, r.error());
}

NodeBlockValidator::Check NodeBlockValidator::validate_block_fork(const Block& block) const {
  auto params = dataset_params(rules_, block.header);
  if (!params) return invalid(std::move(params).error());

  auto context = [&] {
    const auto store = store_->read();
    // The whole ancestry walk runs under one read lock, so timestamps, tiers, target and seed all
    // come from the same chain state.
    return collect_candidate_context(CandidateBlockSource(*store), block, *params, rules_.tier_dataset_size);
  }();
  if (!context) {
    // Every other failure leaves the ancestry to be fetched; this one is the
    // block's own.
    if (const auto* bad = std::get_if<candidate_context_error::ParentHeightMismatch>(&context.error())) {
      return invalid(support::debug_string(*bad));
    }
    // Any other failure to collect the context means the node lacks part of the branch.
    return err(BlockValidationError{bve::MissingAncestor{}});
  }

  auto root = dataset_root(rules_, context->dataset_seed, *params);
  // Unlike the canonical path, a failed root lookup here rejects the block.
  if (!root) return invalid(std::move(root).error());
  const std::uint64_t now = support_io::unix_now_secs();

  const BlockHeader& header = block.header;
  if (header.vporam_params_id != rules_.expected_params_id) {
    // The error carries the expected id first, then the header's.
    return invalid(consensus::BlockValidationError{
        consensus::block_error::InvalidVporamParamsId{rules_.expected_params_id, header.vporam_params_id}});
  }
  if (auto r = consensus::validate_vporam_tier(block); !r) return invalid(r.error());
  // Everything from here down needs only the header, the block and the candidate context;
  // transactions are not checked against any UTXO set on this path.
  if (auto r = consensus::validate_block_structure(block); !r) return invalid(r.error());
  if (auto r = consensus::validate_block_pow_and_time_with_tiers(
          block, context->timestamps, context->previous_target, now, rules_.block_time_target,
          rules_.genesis_difficulty, window_tiers(rules_, context->tiers));
      !r) {
    return invalid(r.error());
  }
  // The last and costliest check, run against the root of this branch's epoch.
  if (auto r = rules_.verifier->verify(block, *root); !r) {
    return invalid(consensus::BlockValidationError{consensus::block_error::ProofInvalid{std::move(r).error()}});
  }
  return {};
}

}  // namespace corvane::chain
