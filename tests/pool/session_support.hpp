/*
 * Everything here hangs off dataset(): make_template copies its root into each template,
 * make_state preloads it into the pool's dataset cache and hands it to the share validator, and
 * mine walks its items. make_state gives one JobCache to both the shared state and the validator,
 * so the jobs a session publishes are the ones submitted shares are checked against. mine needs a
 * job made from such a template, since it reads the height, fee total, extranonce1 and
 * transactions from it and rebuilds the header the pool will rebuild.
 */
#pragma once
// What the session tests and benchmarks share: a pool's shared state over a
// parameter-set-2 dataset (built once per process), templates of that
// dataset, and a share mined the way a miner does it (own coinbase, the
// chain's Merkle root, the walk).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "node_link_support.hpp"
#include "pool/shared_state.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace session_test {

using namespace corvane;
using namespace corvane::pool;
using E2 = std::array<std::uint8_t, EXTRANONCE2_LEN>;

inline const std::string CHAIN = "corvane-testnet";
inline const std::string GENESIS(64, 'e');
inline const core_types::Bytes PAYOUT(33, 0x02);
constexpr std::uint64_t MAX = ~std::uint64_t{0};
// One hash in sixteen meets the block target; the share target of a session
// is set per test.
constexpr std::uint64_t BLOCK_TARGET = std::uint64_t{1} << 60;

// A function-local static, so the dataset is built on the first call only and then shared by every
// template, state and mined share in the process. The build result is unwrapped with value(), so
// there is no fallback when the build fails.
inline const SharedDataset& dataset() {
  static const SharedDataset d = std::make_shared<const vporam::Dataset>(
      vporam::build_dataset(Hash::zero(), *vporam::vporam_params(2), std::nullopt).value());
  return d;
}

// tip_byte fills every byte of prev_hash, so a different byte gives the pool a different parent
// and a new tip. A params_id other than 2 does not match the {0, 2} entry that make_state
// preloads.
inline NodeTemplate make_template(std::uint64_t height, std::uint8_t tip_byte, std::uint32_t params_id = 2) {
  NodeTemplate t;
  t.height = height;
  t.version = 1;
  t.prev_hash.bytes.fill(tip_byte);
  t.difficulty_target = BLOCK_TARGET;
  t.vporam_tier = 2;
  t.timestamp = 1'700'000'000;
  t.vporam_params_id = params_id;
  t.vporam_epoch = 0;
  // The root is the dataset's own, so the pool's computed root agrees with the template and
  // publication goes ahead.
  t.vporam_dataset_root = dataset()->root().value();
  t.fee_total = 5;
  t.transactions = {pool_test::sample_tx(11)};
  return t;
}

inline std::shared_ptr<SharedState> make_state(const std::filesystem::path& ledger_path, const std::string& node_url,
                                               boost::asio::any_io_executor blocking, std::uint64_t share_target,
                                               std::string chain = CHAIN, bool with_template = true) {
  using namespace std::chrono_literals;
  // The same JobCache goes to the shared state and to the validator, so a job the session caches
  // is the one that submitted shares are looked up in.
  auto jobs = std::make_shared<JobCache>();
  auto cache = std::make_shared<PoolDatasetCache>(false);
  // Preloaded under key {0, 2} with the dataset's root, which matches make_template's epoch 0 and
  // params set 2, so publishing the test templates finds the dataset already cached.
  cache->with_inner([](CacheInner& inner) { inner.insert_with_evict({0, 2}, dataset()->root().value(), dataset()); });
  SharedStateInit init{
      .payout_script = PAYOUT,
      .pool_name = "alpha",
      .chain_id = std::move(chain),
      .genesis_hash = GENESIS,
      .ledger_path = ledger_path,
      .job_cache = jobs,
      .validator = std::make_shared<ShareValidator>(jobs, share_target, BLOCK_TARGET, dataset(), CHAIN),
      .dataset_cache = cache,
      .node = std::make_shared<NodeHttpClient>(NodeHttpClient::with_timeout(node_url, 3s).value()),
      .pplns = PplnsTracker(),
      .startup_template = with_template ? std::optional(make_template(100, 0xaa)) : std::nullopt,
      .pool_key = crypto::SecretKey::from_bytes(std::vector<std::uint8_t>(32, 1)).value(),
      .ledger = PayoutLedger(),
      .pending_blocks = std::make_shared<PendingBlockDir>(PendingBlockDir::from_ledger_path(ledger_path).value()),
      .fee_rate_bps = 100,
      .blocking = std::move(blocking),
  };
  return std::make_shared<SharedState>(std::move(init));
}

// A share as the miner computes it from the job it was sent.
struct Mined {
  std::string job_id;
  E2 e2;
  std::uint64_t nonce;
  Hash mix;
  Hash pow;
};
// Rebuilds the coinbase from the job, then writes the e2 bytes into its script_sig starting at
// byte 8. Its txid goes first, followed by the job's transactions, for the Merkle root.
inline Mined mine(const JobTemplate& job, E2 e2, std::uint64_t nonce) {
  core_types::Transaction coinbase =
      build_coinbase_base(job.tmpl().height, job.extranonce1, job.tmpl().fee_total, PAYOUT).coinbase;
  std::copy(e2.begin(), e2.end(), coinbase.inputs[0].script_sig.begin() + 8);
  std::vector<Hash> txids{crypto::tx_id(coinbase)};
  for (const auto& tx : job.transactions()) txids.push_back(crypto::tx_id(tx));
  core_types::BlockHeader h;
  h.version = job.tmpl().version;
  h.prev_hash = job.tmpl().prev_hash;
  h.merkle_root = crypto::merkle_root(txids);
  // 1'700'000'100 is 0x6553f164, the fixed time field that submit_line sends, so the pool rebuilds
  // this same header.
  h.timestamp = 1'700'000'100;
  h.height = job.tmpl().height;
  h.nonce = nonce;
  h.difficulty_target = job.tmpl().difficulty_target;
  h.vporam_tier = job.tmpl().vporam_tier;
  h.vporam_params_id = job.tmpl().vporam_params_id;
  h.vporam_epoch = job.tmpl().vporam_epoch;
  h.vporam_dataset_root = job.tmpl().vporam_dataset_root;
  // The seed binds the chain id string to the header preimage, and it is computed before
  // vporam_final_mix is filled in. The walk's final mix then goes into the header, pow_hash covers
  // the completed header, and both are returned for submit_line.
  const Hash seed = vporam::compute_challenge_seed(
      std::span(reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()), vporam::compute_header_preimage(h));
  h.vporam_final_mix = vporam::vporam_hash(seed, dataset()->items(), 16).final_mix;
  return Mined{job.job_id, e2, nonce, h.vporam_final_mix, crypto::pow_hash(h)};
}

}  // namespace session_test
