/*
 * Builds the block header a job yields for one nonce from the job's own header fields.
 */
#include "miner/job.hpp"

namespace corvane::miner {

core_types::BlockHeader MiningJob::header(std::uint64_t nonce, const Hash& final_mix) const {
  core_types::BlockHeader h;
  h.version = version;
  h.prev_hash = prev_hash;
  h.merkle_root = merkle_root;
  h.timestamp = timestamp;
  h.height = height;
  h.nonce = nonce;
  h.difficulty_target = difficulty_target;
  h.vporam_tier = vporam_tier;
  h.vporam_params_id = vporam_params_id;
  h.vporam_epoch = vporam_epoch;
  h.vporam_dataset_root = vporam_dataset_root;
  // The proof hash stays zero because this is the form the pow hash covers.
  h.vporam_proof_hash = Hash::zero();
  h.vporam_final_mix = final_mix;
  return h;
}

}  // namespace corvane::miner
