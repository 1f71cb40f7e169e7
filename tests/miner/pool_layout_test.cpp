/*
 * Carries one job across both sides. The pool builds a job and its notify line from a node
 * template, and the miner parses that line into a mining job. The miner hashes rounds of nonces
 * until it finds one share that is not a block and one that is. The pool then rebuilds the
 * coinbase, merkle root and header from each submit line. The rebuilt header must meet the share
 * target and must meet the block target exactly when the miner flagged a block. For the block, a
 * vporam proof built on the rebuilt header must verify against the dataset root.
 */
#include <gtest/gtest.h>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "miner/dataset.hpp"
#include "miner/mining.hpp"
#include "miner/pool_client.hpp"
#include "miner/pool_messages.hpp"
#include "pool/jobs.hpp"
#include "serialization/encoding.hpp"
#include "stratum/messages.hpp"
#include "support/hex.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"

// One notify layout for both sides: a job the pool builds becomes, in the
// miner, the header the pool will check, and a share the miner's worker code
// finds comes back in a form that rebuilds that header on the pool's side.

namespace {

using namespace corvane;
using namespace corvane::miner;

const std::string CHAIN = "corvane-testnet";
constexpr std::uint64_t SHARE_TARGET = ~std::uint64_t{0} >> 3;
constexpr std::uint64_t BLOCK_TARGET = ~std::uint64_t{0} >> 7;

// Each tag gives a different input index and output value, so the two template transactions have
// different ids.
core_types::Transaction some_tx(std::uint8_t tag) {
  core_types::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({core_types::Hash::from_hex(std::string(64, 'e')).value(), tag, {tag}});
  tx.outputs.push_back({1000u + tag, {0x51}});
  return tx;
}

TEST(PoolLayout, APoolJobMinedByTheWorkersIsAShareAndABlockThePoolRebuilds) {
  // The epoch seed and root of this generated dataset are copied into the node template and must
  // reach the miner unchanged.
  const auto ds = generate_for_tier_with_dataset_size(core_types::Hash::zero(), 2, 2, false);
  ASSERT_TRUE(ds.ok());

  pool::NodeTemplate t;
  t.height = 7;
  t.version = 1;
  t.prev_hash = core_types::Hash::from_hex(std::string(64, '1')).value();
  t.difficulty_target = BLOCK_TARGET;
  t.vporam_tier = 2;
  t.timestamp = 1781222500;
  t.vporam_params_id = 2;
  t.vporam_epoch = 0;
  t.vporam_epoch_seed = ds->epoch_seed;
  t.vporam_dataset_root = ds->root;
  t.transactions = {some_tx(1), some_tx(2)};
  const core_types::Bytes payout(25, 0x76);
  const pool::JobTemplate pool_job = pool::build_job_template("job-1", t, 0x0a0b0c0d, payout);
  const std::string line = stratum::notify_json(pool::build_profiled_notify_params(
      pool_job, true, CHAIN, stratum::expected_network_profile(CHAIN), std::string(64, '9'),
      stratum::expected_stratum_profile(CHAIN)));

  // The miner's side, from the line as it arrives.
  const auto value = parse_pool_line(line);
  ASSERT_TRUE(value.ok());
  const auto notify = parse_notify_params((*value)["params"]);
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->vporam_epoch_seed, ds->epoch_seed);
  EXPECT_EQ(notify->vporam_dataset_root, ds->root);
  EXPECT_EQ(notify->chain_id, CHAIN);
  const auto part1 = support::from_hex(pool_job.coinbase_part1).value();
  std::array<std::uint8_t, 4> en1{};
  // Bytes 60 to 63 of coinbase_part1 are taken as extranonce1 and passed to build_mining_job on
  // their own.
  std::copy(part1.begin() + 60, part1.begin() + 64, en1.begin());
  // The job reads its share target through this shared atomic, not from the notify.
  auto target = std::make_shared<std::atomic<std::uint64_t>>(SHARE_TARGET);
  const auto job = build_mining_job(*notify, en1, CHAIN, target, ds->dataset);
  ASSERT_TRUE(job);

  // The pool's block: its coinbase (extranonce2 zero) and the template's transactions.
  const auto coinbase = serialization::decode<core_types::Transaction>(pool::reconstruct_coinbase(
      part1, std::array<std::uint8_t, 4>{}, support::from_hex(pool_job.coinbase_part2).value()));
  ASSERT_TRUE(coinbase.ok());
  std::vector<core_types::Hash> ids = {crypto::tx_id(*coinbase)};
  for (const auto& tx : t.transactions) ids.push_back(crypto::tx_id(tx));
  EXPECT_EQ(job->merkle_root, crypto::merkle_root(ids));
  EXPECT_EQ(job->prev_hash, t.prev_hash);
  EXPECT_EQ(job->height, t.height);
  EXPECT_EQ(job->timestamp, t.timestamp);
  EXPECT_EQ(job->difficulty_target, t.difficulty_target);
  // block_target follows the template's difficulty, while share_target comes from the atomic.
  EXPECT_EQ(job->block_target, t.difficulty_target);
  EXPECT_EQ(job->vporam_dataset_root, ds->root);
  EXPECT_EQ(job->vporam_params_id, 2u);
  EXPECT_EQ(job->vporam_tier, 2);
  EXPECT_EQ(job->version, 1u);
  EXPECT_EQ(job->share_target, SHARE_TARGET);

  // The workers' per-nonce step, on parameter set 2.
  const auto params = vporam::vporam_params(2);
  ASSERT_TRUE(params);
  std::vector<std::uint64_t> nonces(NONCE_ROUND);
  std::vector<NonceHash> hashes(NONCE_ROUND);
  std::optional<ShareFound> share;
  std::optional<ShareFound> block;
  // Rounds of NONCE_ROUND consecutive nonces, at most 64 rounds, stopping early once both a share
  // and a block are found.
  for (std::uint64_t base = 0; (!share || !block) && base < 64 * NONCE_ROUND; base += NONCE_ROUND) {
    for (std::size_t i = 0; i < NONCE_ROUND; ++i) nonces[i] = base + i;
    hash_nonces(*job, params->access_count, nonces, hashes);
    for (std::size_t i = 0; i < NONCE_ROUND; ++i) {
      const ShareFound found{1, nonces[i], hashes[i].final_mix, job->timestamp,
                             consensus::hash_meets_target(hashes[i].pow, BLOCK_TARGET)};
      // A share is kept only if it is not also a block, so the two loop cases below test different
      // paths.
      if (!share && consensus::hash_meets_target(hashes[i].pow, SHARE_TARGET) && !found.is_block) share = found;
      if (!block && found.is_block) block = found;
    }
  }
  ASSERT_TRUE(share && block);

  // The submit as the pool reads it, and the header it rebuilds from it.
  for (const ShareFound& s : {*share, *block}) {
    const auto request = stratum::parse_request(submit_line(100, "w.r", pool_job.job_id, s));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->method, "mining.submit");
    const auto submit = stratum::parse_submit_params(request->params);
    ASSERT_TRUE(submit);
    EXPECT_EQ(submit->job_id, "job-1");
    std::array<std::uint8_t, 4> en2{};
    // The extranonce2 text must decode to exactly four bytes before the coinbase can be rebuilt.
    ASSERT_TRUE(support::from_hex_exact(submit->extranonce2, en2));
    const auto rebuilt = serialization::decode<core_types::Transaction>(
        pool::reconstruct_coinbase(part1, en2, support::from_hex(pool_job.coinbase_part2).value()));
    ASSERT_TRUE(rebuilt.ok());
    core_types::BlockHeader h;
    h.version = t.version;
    h.prev_hash = t.prev_hash;
    // The root is rebuilt from the new coinbase id and the job's branches alone, as the pool does,
    // without the other transaction ids.
    h.merkle_root = crypto::reconstruct_merkle_root(crypto::tx_id(*rebuilt), pool_job.merkle_branches());
    // Time and nonce come back as hex text and are parsed in base 16.
    h.timestamp = std::stoull(submit->time, nullptr, 16);
    h.height = t.height;
    h.nonce = std::stoull(submit->nonce, nullptr, 16);
    h.difficulty_target = t.difficulty_target;
    h.vporam_tier = t.vporam_tier;
    h.vporam_params_id = t.vporam_params_id;
    h.vporam_epoch = t.vporam_epoch;
    h.vporam_dataset_root = t.vporam_dataset_root;
    h.vporam_final_mix = core_types::Hash::from_hex(submit->vporam_final_mix).value();
    EXPECT_TRUE(consensus::hash_meets_target(crypto::pow_hash(h), SHARE_TARGET));
    // Equality, not just truth: a share that is not a block must also fail the block target on the
    // pool's side.
    EXPECT_EQ(consensus::hash_meets_target(crypto::pow_hash(h), BLOCK_TARGET), s.is_block);
    if (!s.is_block) continue;

    // The block the pool completes verifies against the dataset's root.
    const core_types::Hash seed = vporam::compute_challenge_seed(job->challenge_context, vporam::compute_header_preimage(h));
    const auto proof = vporam::build_proof(seed, *ds->dataset, params->access_count);
    ASSERT_TRUE(proof.ok());
    EXPECT_EQ(proof->final_mix, h.vporam_final_mix);
    h.vporam_proof_hash = vporam::proof_hash(proof->proof);
    core_types::Block b;
    b.header = h;
    b.transactions = {*rebuilt};
    for (const auto& tx : t.transactions) b.transactions.push_back(tx);
    b.vporam_proof.bytes = proof->proof.to_bytes();
    // Verification takes the chain id as raw bytes together with the dataset root.
    EXPECT_TRUE(vporam::verify_block_proof(
                    b, std::span(reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()), ds->root)
                    .ok());
    // The root rebuilt from branches equals the root over the full id list, the coinbase id
    // followed by the template transactions.
    EXPECT_EQ(b.header.merkle_root, crypto::merkle_root(ids));
  }
}

}  // namespace
