#include "pool/share_validator.hpp"

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "pool/hex_text.hpp"
#include "serialization/encoding.hpp"
#include "vporam/params.hpp"
#include "vporam/prover.hpp"

namespace corvane::pool {

using support::err;

std::string ShareError::message() const {
  struct {
    std::string operator()(const JobNotFound&) const { return "job not found"; }
    std::string operator()(const StaleShare&) const { return "stale share — job invalidated by template advance"; }
    std::string operator()(const DuplicateShare&) const { return "duplicate share"; }
    std::string operator()(const LowDifficulty&) const { return "difficulty too low"; }
    std::string operator()(const VporamMismatch&) const { return "vporam_final_mix mismatch"; }
    std::string operator()(const BadEncoding& e) const { return "bad encoding: " + e.text; }
  } v;
  return std::visit(v, kind_);
}

std::string_view ShareError::name() const {
  static constexpr std::string_view NAMES[] = {"JobNotFound",  "StaleShare",     "DuplicateShare",
                                               "LowDifficulty", "VporamMismatch", "BadEncoding"};
  return NAMES[kind_.index()];
}

ShareValidator::ShareValidator(std::shared_ptr<JobCache> jobs, std::uint64_t /*initial_share_target*/,
                               std::uint64_t block_target, SharedDataset dataset, std::string chain_id)
    : jobs_(std::move(jobs)), block_target_(block_target), dataset_(std::move(dataset)), chain_id_(std::move(chain_id)) {}

SharedDataset ShareValidator::dataset() const {
  std::shared_lock lock(dataset_mutex_);
  return dataset_;
}

void ShareValidator::update_dataset(SharedDataset dataset) {
  std::unique_lock lock(dataset_mutex_);
  dataset_ = std::move(dataset);
}

namespace {

support::Result<core_types::Transaction, std::string> rebuild_coinbase(
    const JobTemplate& job, const std::array<std::uint8_t, EXTRANONCE2_LEN>& extranonce2) {
  auto part1 = decode_hex_reporting(job.coinbase_part1);
  if (!part1) return err("coinbase_part1: " + part1.error());
  auto part2 = decode_hex_reporting(job.coinbase_part2);
  if (!part2) return err("coinbase_part2: " + part2.error());
  const auto bytes = reconstruct_coinbase(*part1, extranonce2, *part2);
  auto tx = serialization::decode<core_types::Transaction>(bytes);
  if (!tx) return err("coinbase decode: " + tx.error().display());
  return std::move(tx).value();
}

}  // namespace

support::Result<core_types::Block, std::string> ShareValidator::build_full_block(
    const core_types::BlockHeader& header, const JobTemplate& job,
    const std::array<std::uint8_t, EXTRANONCE2_LEN>& extranonce2, const vporam::VporamProof& proof) {
  auto coinbase = rebuild_coinbase(job, extranonce2);
  if (!coinbase) return err(coinbase.error());
  core_types::Block block;
  block.header = header;
  block.transactions.reserve(job.transactions().size() + 1);
  block.transactions.push_back(std::move(coinbase).value());
  block.transactions.insert(block.transactions.end(), job.transactions().begin(), job.transactions().end());
  block.vporam_proof.bytes = vporam::canonical_serialize(proof);
  return block;
}

support::Result<ShareOutcome, ShareError> ShareValidator::validate(const ShareSubmission& share,
                                                                   std::uint64_t share_target) {
  const auto found = jobs_->get(share.job_id);
  if (!found.job) {
    if (found.cleared) return err(ShareError(ShareError::StaleShare{}));
    return err(ShareError(ShareError::JobNotFound{}));
  }
  const JobTemplate& job = *found.job;
  {
    std::lock_guard lock(seen_mutex_);
    if (!seen_.emplace(share.job_id, share.extranonce2, share.nonce).second) {
      return err(ShareError(ShareError::DuplicateShare{}));
    }
  }
  auto coinbase = rebuild_coinbase(job, share.extranonce2);
  if (!coinbase) return err(ShareError(ShareError::BadEncoding{coinbase.error()}));

  const NodeTemplate& t = job.tmpl();
  core_types::BlockHeader header;
  header.version = t.version;
  header.prev_hash = t.prev_hash;
  header.merkle_root = crypto::reconstruct_merkle_root(crypto::tx_id(*coinbase), job.merkle_branches());
  header.timestamp = share.time;
  header.height = t.height;
  header.nonce = share.nonce;
  header.difficulty_target = t.difficulty_target;
  header.vporam_tier = t.vporam_tier;
  header.vporam_params_id = t.vporam_params_id;
  header.vporam_epoch = t.vporam_epoch;
  header.vporam_dataset_root = t.vporam_dataset_root;
  header.vporam_proof_hash = Hash::zero();
  header.vporam_final_mix = share.vporam_final_mix;

  const Hash pow = crypto::pow_hash(header);
  if (!consensus::hash_meets_target(pow, share_target)) return err(ShareError(ShareError::LowDifficulty{}));

  const Hash preimage = vporam::compute_header_preimage(header);
  const Hash seed = vporam::compute_challenge_seed(
      std::span(reinterpret_cast<const std::uint8_t*>(chain_id_.data()), chain_id_.size()), preimage);
  const auto params = vporam::vporam_params(t.vporam_params_id);
  if (!params) return err(ShareError(ShareError::BadEncoding{"unknown vporam_params_id"}));

  const SharedDataset data = dataset();
  const Hash mix = vporam::vporam_hash(seed, data->items(), params->access_count).final_mix;
  if (mix != share.vporam_final_mix) return err(ShareError(ShareError::VporamMismatch{}));

  if (!consensus::hash_meets_target(pow, block_target())) return ShareOutcome{};

  auto built = vporam::build_proof(seed, *data, params->access_count);
  if (!built) return err(ShareError(ShareError::BadEncoding{"build_proof: " + built.error().display()}));
  header.vporam_proof_hash = vporam::proof_hash(built->proof);
  header.vporam_final_mix = built->final_mix;
  auto block = build_full_block(header, job, share.extranonce2, built->proof);
  if (!block) return err(ShareError(ShareError::BadEncoding{block.error()}));
  return ShareOutcome{std::move(block).value()};
}

}  // namespace corvane::pool
