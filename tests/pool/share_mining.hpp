#pragma once
// A share mined the way a miner mines it, for the pool's tests: the miner's
// own coinbase (the extranonce2 written into its script), the chain's Merkle
// root over every txid, the walk over the dataset. None of it goes through
// the validator's rebuilding, so the validator is judged against an outside
// computation.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "pool/jobs.hpp"
#include "pool/share_validator.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace pool_test {

struct MinedShare {
  corvane::pool::ShareSubmission share;
  corvane::core_types::Hash pow;
};

inline MinedShare mine_share(const corvane::pool::JobTemplate& job, const corvane::core_types::Bytes& payout_script,
                             const corvane::vporam::Dataset& dataset, const std::string& chain_id,
                             std::array<std::uint8_t, corvane::pool::EXTRANONCE2_LEN> e2, std::uint32_t time,
                             std::uint64_t nonce, bool tamper_mix = false) {
  using namespace corvane;
  const pool::NodeTemplate& t = job.tmpl();
  core_types::Transaction coinbase =
      pool::build_coinbase_base(t.height, job.extranonce1, t.fee_total, payout_script).coinbase;
  std::copy(e2.begin(), e2.end(), coinbase.inputs[0].script_sig.begin() + 8);
  std::vector<core_types::Hash> txids{crypto::tx_id(coinbase)};
  for (const auto& tx : job.transactions()) txids.push_back(crypto::tx_id(tx));
  core_types::BlockHeader h;
  h.version = t.version;
  h.prev_hash = t.prev_hash;
  h.merkle_root = crypto::merkle_root(txids);
  h.timestamp = time;
  h.height = t.height;
  h.nonce = nonce;
  h.difficulty_target = t.difficulty_target;
  h.vporam_tier = t.vporam_tier;
  h.vporam_params_id = t.vporam_params_id;
  h.vporam_epoch = t.vporam_epoch;
  h.vporam_dataset_root = t.vporam_dataset_root;
  const core_types::Hash seed = vporam::compute_challenge_seed(
      std::span(reinterpret_cast<const std::uint8_t*>(chain_id.data()), chain_id.size()),
      vporam::compute_header_preimage(h));
  const auto params = vporam::vporam_params(t.vporam_params_id);
  h.vporam_final_mix = vporam::vporam_hash(seed, dataset.items(), params ? params->access_count : 1).final_mix;
  if (tamper_mix) h.vporam_final_mix.bytes[31] ^= 1;
  return MinedShare{pool::ShareSubmission{"wallet.rig", job.job_id, e2, time, nonce, h.vporam_final_mix},
                    crypto::pow_hash(h)};
}

}  // namespace pool_test
