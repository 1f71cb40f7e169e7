/*
 * Checks a submitted share against a cached job, with the cheap checks first, and assembles the
 * full block when the share also meets the block target. `validate` looks up the job, records the
 * share's (time, nonce) key under the job id, rebuilds the coinbase and Merkle root, and hashes a
 * candidate header against the share target. It then runs the VPoRAM walk on a dataset reference
 * taken once and, for a block, builds the proof from that same reference. The dataset and the
 * seen-key table each have their own lock, held only briefly, so many validations run at once.
 */
#include "pool/share_validator.hpp"


#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "vporam/params.hpp"
#include "vporam/prover.hpp"

namespace corvane::pool {

using support::err;

namespace {

// The job's coinbase with the miner's extranonce2 in its slot. The parts are
// the pool's own, so a failure means a corrupted job.
support::Result<core_types::Transaction, std::string> rebuild_coinbase(
    const JobTemplate& job, std::span<const std::uint8_t, EXTRANONCE2_LEN> extranonce2) {
  // Both coinbase halves are hex text in the job. A decode failure is reported with the part's
  // name, so the corrupted half can be identified.
  auto part1 = support::from_hex_described(job.coinbase_part1);
  if (!part1) return err("coinbase_part1: " + part1.error());
  auto part2 = support::from_hex_described(job.coinbase_part2);
  if (!part2) return err("coinbase_part2: " + part2.error());
  // The extranonce2 goes between the two halves, and the result must decode as a whole transaction
  // before its id can be taken.
  const core_types::Bytes bytes = reconstruct_coinbase(*part1, extranonce2, *part2);
  auto coinbase = serialization::decode<core_types::Transaction>(bytes);
  if (!coinbase) return err("coinbase decode: " + coinbase.error().display());
  return std::move(*coinbase);
}

ShareError bad_encoding(std::string text) { return share_error::BadEncoding{std::move(text)}; }

}  // namespace

std::string display(const ShareError& e) {
  struct {
    std::string operator()(const share_error::JobNotFound&) const { return "job not found"; }
    std::string operator()(const share_error::StaleShare&) const {
      return "stale share — job invalidated by template advance";
    }
    std::string operator()(const share_error::DuplicateShare&) const { return "duplicate share"; }
    std::string operator()(const share_error::LowDifficulty&) const { return "difficulty too low"; }
    std::string operator()(const share_error::VporamMismatch&) const { return "vporam_final_mix mismatch"; }
    std::string operator()(const share_error::BadEncoding& b) const { return "bad encoding: " + b.value; }
  } visitor;
  // std::visit picks the overload by the error's alternative; BadEncoding is the only one that
  // carries text.
  return std::visit(visitor, e);
}

ShareValidator::ShareValidator(std::shared_ptr<JobCache> job_cache, std::uint64_t initial_share_target,
                               std::uint64_t block_target, SharedDataset dataset, std::string chain_id)
    : job_cache_(std::move(job_cache)),
      initial_share_target_(initial_share_target),
      block_target_(block_target),
      chain_id_(std::move(chain_id)),
      dataset_(std::move(dataset)) {}

SharedDataset ShareValidator::dataset() const {
  std::shared_lock lock(dataset_mutex_);
  return dataset_;
}

void ShareValidator::update_dataset(SharedDataset dataset) {
  SharedDataset old;
  {
    std::unique_lock lock(dataset_mutex_);
    // The swap happens under the writer lock, so a concurrent `dataset()` gets either the old or
    // the new reference. Validations that already hold the old one keep it alive until they
    // finish.
    old = std::exchange(dataset_, std::move(dataset));
  }
  // `old` is released here, outside the lock: freeing gigabytes takes a while.
}

std::size_t ShareValidator::SeenKeyHash::operator()(const SeenKey& k) const {
  // The time is multiplied by a fixed 64-bit constant before the xor, so keys with equal nonces
  // and neighbouring times do not hash to the same value.
  return std::hash<std::uint64_t>{}(k.nonce ^ (std::uint64_t{k.time} * 0x9E3779B97F4A7C15ull));
}

bool ShareValidator::remember(const JobTemplate& job, const ShareSubmission& share) {
  std::lock_guard lock(seen_mutex_);
  // operator[] creates an empty group on the first share seen under an id.
  SeenGroup& group = seen_[share.job_id];
  // An id re-issued on another tip keeps its entries and follows the newest
  // job, so that pruning keeps whatever a cached job can still match.
  group.tip = job.tmpl().prev_hash;
  // insert's bool is false when this (time, nonce) was already stored under the job id; `validate`
  // turns that into DuplicateShare.
  const bool inserted = group.keys.insert(SeenKey{share.time, share.nonce}).second;
  if (inserted) ++seen_count_;
  return inserted;
}

void ShareValidator::retain_tip(const Hash& tip) {
  std::lock_guard lock(seen_mutex_);
  std::erase_if(seen_, [&](const auto& entry) {
    if (entry.second.tip == tip) return false;
    // Subtracting each dropped group's size keeps seen_count_ equal to the total number of keys
    // held across all groups.
    seen_count_ -= entry.second.keys.size();
    return true;
  });
}

std::size_t ShareValidator::seen_count() const {
  std::lock_guard lock(seen_mutex_);
  return seen_count_;
}

support::Result<ShareOutcome, ShareError> ShareValidator::validate(const ShareSubmission& share,
                                                                   std::uint64_t share_target) {
  // 1. Job.
  const JobCache::Lookup lookup = job_cache_->get(share.job_id);
  if (!lookup.job) {
    // A job missing after the cache was cleared is reported as stale rather than unknown.
    if (lookup.cleared) return err(ShareError{share_error::StaleShare{}});
    return err(ShareError{share_error::JobNotFound{}});
  }
  const JobTemplate& job = *lookup.job;
  const NodeTemplate& tmpl = job.tmpl();

  // 2. Duplicate: the key stays whatever the later verdict.
  if (!remember(job, share)) return err(ShareError{share_error::DuplicateShare{}});

  // 3. Coinbase; 4. Merkle root.
  auto coinbase = rebuild_coinbase(job, share.extranonce2);
  if (!coinbase) return err(bad_encoding(std::move(coinbase).error()));
  // Only the coinbase's id is hashed here; the job's branches supply the rest of the path to the
  // root.
  const Hash merkle_root = crypto::reconstruct_merkle_root(crypto::tx_id(*coinbase), job.merkle_branches());

  // 5. Candidate header, proof hash zero until a proof exists.
  core_types::BlockHeader header;
  header.version = tmpl.version;
  header.prev_hash = tmpl.prev_hash;
  header.merkle_root = merkle_root;
  header.timestamp = share.time;
  header.height = tmpl.height;
  header.nonce = share.nonce;
  header.difficulty_target = tmpl.difficulty_target;
  header.vporam_tier = tmpl.vporam_tier;
  header.vporam_params_id = tmpl.vporam_params_id;
  header.vporam_epoch = tmpl.vporam_epoch;
  header.vporam_dataset_root = tmpl.vporam_dataset_root;
  // Stays zero unless step 11 builds a proof, so the share checks need no proof.
  header.vporam_proof_hash = Hash::zero();
  header.vporam_final_mix = share.vporam_final_mix;

  // 6. Share target, before any VPoRAM work.
  const Hash pow = crypto::pow_hash(header);
  if (!consensus::hash_meets_target(pow, share_target)) return err(ShareError{share_error::LowDifficulty{}});

  // 7. Challenge seed.
  const Hash seed = vporam::compute_challenge_seed(
      std::span(reinterpret_cast<const std::uint8_t*>(chain_id_.data()), chain_id_.size()),
      vporam::compute_header_preimage(header));

  // 8. Parameter set.
  const std::optional<vporam::VporamParams> params = vporam::vporam_params(tmpl.vporam_params_id);
  if (!params) return err(bad_encoding("unknown vporam_params_id"));

  // 9. The walk, on the dataset taken now and kept for the proof below.
  const SharedDataset dataset = this->dataset();
  // A null dataset counts as a mismatch rather than an encoding error.
  if (!dataset) return err(ShareError{share_error::VporamMismatch{}});
  const Hash mix = vporam::vporam_hash(seed, dataset->items(), params->access_count).final_mix;
  if (mix != share.vporam_final_mix) return err(ShareError{share_error::VporamMismatch{}});

  // 10. Block target, read once.
  if (!consensus::hash_meets_target(pow, block_target())) return ShareOutcome{};

  // 11. The block, proof from the same dataset and seed.
  auto built = vporam::build_proof(seed, *dataset, params->access_count);
  if (!built) return err(bad_encoding("build_proof: " + built.error().display()));
  // The header takes the proof's hash and the proof's own final mix before the block is assembled.
  header.vporam_proof_hash = vporam::proof_hash(built->proof);
  header.vporam_final_mix = built->final_mix;
  auto block = build_full_block(header, job, share.extranonce2, built->proof);
  if (!block) return err(bad_encoding(std::move(block).error()));
  return ShareOutcome{std::move(*block)};
}

support::Result<core_types::Block, std::string> ShareValidator::build_full_block(
    const core_types::BlockHeader& header, const JobTemplate& job,
    std::span<const std::uint8_t, EXTRANONCE2_LEN> extranonce2, const vporam::VporamProof& proof) {
  auto coinbase = rebuild_coinbase(job, extranonce2);
  if (!coinbase) return err(std::move(coinbase).error());
  core_types::Block block;
  block.header = header;
  // One slot more than the job's transactions, for the coinbase, which is placed first.
  block.transactions.reserve(job.transactions().size() + 1);
  block.transactions.push_back(std::move(*coinbase));
  block.transactions.insert(block.transactions.end(), job.transactions().begin(), job.transactions().end());
  block.vporam_proof.bytes = proof.to_bytes();
  return block;
}

}  // namespace corvane::pool
