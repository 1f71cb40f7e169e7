/*
 * Turns a node template into one connection's job and back. prepare_template_work computes the
 * Merkle branches once per template. build_job_template then builds a pool-paying coinbase
 * carrying the connection's extranonce1, splits its encoding around the 4-byte extranonce2 slot
 * and stores both parts as hex beside the shared work. build_notify_params lays a job out as the
 * mining.notify array, and the profiled form appends four chain fields. reconstruct_coinbase puts
 * a submitted extranonce2 back between the parts. JobCache keeps issued jobs by id under a
 * reader/writer lock and evicts in insertion order at its cap.
 */
#include "pool/jobs.hpp"

#include <mutex>

#include "consensus/coinbase.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "serialization/encoding.hpp"
#include "stratum/notify_layout.hpp"
#include "support/hex.hpp"

namespace corvane::pool {

namespace notify = stratum::notify;

namespace {

// Appends v least-significant byte first; 0x01020304 becomes 04 03 02 01.
void put_le32(core_types::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

CoinbaseBase build_coinbase_base(std::uint64_t height, std::uint32_t extranonce1, std::uint64_t fee_total,
                                 std::span<const std::uint8_t> payout_script) {
  // Twelve bytes: the height cast to 32 bits (height 2^32 + 5 writes 5), extranonce1, then a zero
  // word that takes up the extranonce2 slot so the encoding has room the miner overwrites.
  core_types::Bytes script;
  script.reserve(12);
  put_le32(script, static_cast<std::uint32_t>(height));
  put_le32(script, extranonce1);
  put_le32(script, 0);
  CoinbaseBase out;
  out.coinbase = consensus::build_coinbase_tx(height, fee_total,
                                              core_types::Bytes(payout_script.begin(), payout_script.end()),
                                              std::move(script));
  // Without this every session would hash the same headers from the same
  // nonces: duplicated work, the same block found twice, and a share
  // creditable once per connection that carries it.
  out.coinbase.lock_time = std::uint64_t{extranonce1} << 32 | (height & 0xffff'ffffu);
  // The cut uses fixed offsets: part1 is bytes [0, 64), the next 4 bytes are dropped as the slot,
  // and part2 is the rest. This relies on the zero word from the third put_le32 landing at exactly
  // byte 64 of the serialized coinbase.
  const core_types::Bytes encoded = serialization::encode(out.coinbase);
  out.part1.assign(encoded.begin(), encoded.begin() + COINBASE_PART1_LEN);
  out.part2.assign(encoded.begin() + COINBASE_PART1_LEN + EXTRANONCE2_LEN, encoded.end());
  return out;
}

core_types::Bytes reconstruct_coinbase(std::span<const std::uint8_t> part1,
                                       std::span<const std::uint8_t, EXTRANONCE2_LEN> extranonce2,
                                       std::span<const std::uint8_t> part2) {
  // Result is part1, extranonce2, part2 back to back; with a zero extranonce2 it equals the
  // encoding cut up in build_coinbase_base.
  core_types::Bytes out;
  out.reserve(part1.size() + EXTRANONCE2_LEN + part2.size());
  out.insert(out.end(), part1.begin(), part1.end());
  out.insert(out.end(), extranonce2.begin(), extranonce2.end());
  out.insert(out.end(), part2.begin(), part2.end());
  return out;
}

std::shared_ptr<const TemplateWork> prepare_template_work(NodeTemplate tmpl) {
  std::vector<Hash> txids;
  txids.reserve(tmpl.transactions.size() + 1);
  txids.push_back(Hash::zero());  // the coinbase's slot; its value does not matter
  for (const auto& tx : tmpl.transactions) txids.push_back(crypto::tx_id(tx));
  auto work = std::make_shared<TemplateWork>();
  // Only the siblings along leaf 0's path are kept. The coinbase differs per job, but these
  // branches do not, so one computation serves every job of this template.
  work->merkle_branches = crypto::merkle_branches(txids);
  work->tmpl = std::move(tmpl);
  return work;
}

JobTemplate build_job_template(std::string job_id, std::shared_ptr<const TemplateWork> work, std::uint32_t extranonce1,
                               std::span<const std::uint8_t> payout_script) {
  // Each call builds its own coinbase, since extranonce1 differs per connection. The template work
  // is shared by pointer, not copied.
  const CoinbaseBase base = build_coinbase_base(work->tmpl.height, extranonce1, work->tmpl.fee_total, payout_script);
  JobTemplate job;
  job.job_id = std::move(job_id);
  job.coinbase_part1 = support::to_hex(base.part1);
  job.coinbase_part2 = support::to_hex(base.part2);
  job.extranonce1 = extranonce1;
  job.work = std::move(work);
  return job;
}

JobTemplate build_job_template(std::string job_id, const NodeTemplate& tmpl, std::uint32_t extranonce1,
                               std::span<const std::uint8_t> payout_script) {
  // Copies tmpl into a fresh TemplateWork, so the Merkle branches are computed again on every
  // call.
  return build_job_template(std::move(job_id), prepare_template_work(tmpl), extranonce1, payout_script);
}

stratum::Json build_notify_params(const JobTemplate& job, bool clean_jobs) {
  const NodeTemplate& t = job.tmpl();
  stratum::Json branches = stratum::Json::array();
  for (const Hash& b : job.merkle_branches()) branches.push_back(b.to_hex());
  stratum::Json params = stratum::Json::array();
  // Sizing the array to BASE_COUNT first lets each field be assigned by its index constant from
  // notify_layout, in any order.
  params.get_ref<stratum::Json::array_t&>().resize(notify::BASE_COUNT);
  params[notify::JOB_ID] = job.job_id;
  params[notify::PREV_HASH] = t.prev_hash.to_hex();
  params[notify::COINBASE_PART1] = job.coinbase_part1;
  params[notify::COINBASE_PART2] = job.coinbase_part2;
  params[notify::MERKLE_BRANCHES] = std::move(branches);
  params[notify::VERSION] = notify::hex_field(t.version, notify::VERSION_DIGITS);
  params[notify::DIFFICULTY_TARGET] = notify::hex_field(t.difficulty_target, notify::DIFFICULTY_TARGET_DIGITS);
  // Only the timestamp's low 32 bits are sent.
  params[notify::TIMESTAMP] = notify::hex_field(t.timestamp & 0xffff'ffffu, notify::TIMESTAMP_DIGITS);
  params[notify::CLEAN_JOBS] = clean_jobs;
  params[notify::PARAMS_ID] = notify::hex_field(t.vporam_params_id, notify::PARAMS_ID_DIGITS);
  params[notify::EPOCH] = notify::hex_field(t.vporam_epoch, notify::EPOCH_DIGITS);
  params[notify::EPOCH_SEED] = t.vporam_epoch_seed.to_hex();
  params[notify::DATASET_ROOT] = t.vporam_dataset_root.to_hex();
  params[notify::TIER] = notify::hex_field(t.vporam_tier, notify::TIER_DIGITS);
  return params;
}

stratum::Json build_profiled_notify_params(const JobTemplate& job, bool clean_jobs, const std::string& chain_id,
                                           const std::string& network_profile, const std::string& genesis_hash_hex,
                                           const std::string& stratum_profile) {
  stratum::Json params = build_notify_params(job, clean_jobs);
  // Grows the same array: base entries keep their indices and the four profile fields fill the new
  // ones.
  params.get_ref<stratum::Json::array_t&>().resize(notify::PROFILED_COUNT);
  params[notify::CHAIN_ID] = chain_id;
  params[notify::NETWORK_PROFILE] = network_profile;
  params[notify::GENESIS_HASH] = genesis_hash_hex;
  params[notify::STRATUM_PROFILE] = stratum_profile;
  return params;
}

std::shared_ptr<const JobTemplate> JobCache::insert(JobTemplate job) {
  // The allocation happens before the lock is taken, so the critical section holds only map and
  // deque work.
  auto shared = std::make_shared<const JobTemplate>(std::move(job));
  std::unique_lock lock(mutex_);
  // At most one entry is evicted per insert: the oldest id in order_. With cap 3 holding A, B and
  // C, inserting D erases A and then appends D.
  if (jobs_.size() >= cap_ && !order_.empty()) {
    jobs_.erase(order_.front());
    order_.pop_front();
  }
  // operator[] replaces a job already stored under the same id. The returned pointer keeps the job
  // alive for the caller even after it is evicted.
  jobs_[shared->job_id] = shared;
  order_.push_back(shared->job_id);
  return shared;
}

JobCache::Lookup JobCache::get(const std::string& job_id) const {
  std::shared_lock lock(mutex_);
  const auto it = jobs_.find(job_id);
  // The shared_ptr copy outlives the lock, so a job evicted right afterwards stays usable. cleared
  // lets a caller tell a miss after some clear from a cache that was never cleared.
  return Lookup{it == jobs_.end() ? nullptr : it->second, cleared_};
}

std::size_t JobCache::len() const {
  std::shared_lock lock(mutex_);
  return jobs_.size();
}

void JobCache::clear() {
  std::unique_lock lock(mutex_);
  jobs_.clear();
  order_.clear();
  // Once set, cleared_ stays true; nothing here resets it.
  cleared_ = true;
}

}  // namespace corvane::pool
