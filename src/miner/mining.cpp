/*
 * Runs one worker's nonce search and the batched hashing behind it. worker_loop polls its signals
 * between rounds and copies the newest job out of the shared JobSlot on NewJob. It drops its job
 * as soon as the shared generation counter moves past it. Each round hands NONCE_ROUND nonces from
 * the worker's stream to hash_nonces, which feeds them to hash_chunk one round at a time. Every
 * nonce that meets the share target is offered to the share channel without waiting.
 */
#include "miner/mining.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "support_io/log.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace corvane::miner {

namespace log = support_io::log;

namespace {

// Dropped shares are counted between warnings and reported at most once per this interval per
// worker, so a full queue cannot flood the log.
constexpr auto DROPPED_SHARE_WARNING_INTERVAL = std::chrono::seconds(30);

// Every hash of a round runs in the kernel's lanes, kernel_lanes nonces side
// by side: the header preimages and challenge seeds, the walks, the pow hashes.
void hash_chunk(const MiningJob& job, std::uint32_t access_count, std::span<const std::uint64_t> nonces,
                std::span<NonceHash> out) {
  // The three scratch arrays below hold one round, and only their first n entries are used; the
  // check keeps a round within the kernel's batch limit.
  static_assert(NONCE_ROUND <= vporam::MAX_NONCE_BATCH);
  std::array<Hash, NONCE_ROUND> seeds;
  std::array<Hash, NONCE_ROUND> mixes;
  std::array<Hash, NONCE_ROUND> pows;
  const std::size_t n = nonces.size();
  // The fields are taken once, at nonce 0, and the real nonces are passed beside them to the seed
  // and pow steps.
  const vporam::HeaderPreimageFields fields = preimage_fields(job);
  vporam::compute_challenge_seeds(job.challenge_context, fields, nonces, std::span(seeds).first(n));
  vporam::vporam_final_mixes(std::span(seeds).first(n), job.dataset->items(), access_count,
                             std::span(mixes).first(n));
  vporam::compute_pow_hashes(fields, nonces, std::span(mixes).first(n), std::span(pows).first(n));
  for (std::size_t i = 0; i < n; ++i) {
    out[i].final_mix = mixes[i];
    out[i].pow = pows[i];
  }
}

}  // namespace

vporam::HeaderPreimageFields preimage_fields(const MiningJob& job) {
  return {
      .version = job.version,
      .prev_hash = job.prev_hash,
      .merkle_root = job.merkle_root,
      .timestamp = job.timestamp,
      .height = job.height,
      .nonce = 0,
      .difficulty_target = job.difficulty_target,
      .vporam_tier = job.vporam_tier,
      .vporam_params_id = job.vporam_params_id,
      .vporam_epoch = job.vporam_epoch,
      .vporam_dataset_root = job.vporam_dataset_root,
  };
}

void hash_nonces(const MiningJob& job, std::uint32_t access_count, std::span<const std::uint64_t> nonces,
                 std::span<NonceHash> out) {
  for (std::size_t at = 0; at < nonces.size(); at += NONCE_ROUND) {
    // The last chunk may be short; 450 nonces give chunks of 400 and 50.
    const std::size_t n = std::min(NONCE_ROUND, nonces.size() - at);
    hash_chunk(job, access_count, nonces.subspan(at, n), out.subspan(at, n));
  }
}

void worker_loop(std::size_t index, std::size_t stride, SignalReceiver signals, ShareSender shares,
                 std::shared_ptr<std::atomic<std::uint64_t>> generation,
                 std::shared_ptr<JobSlot> current_job, std::shared_ptr<MinerStats> stats) {
  std::shared_ptr<const MiningJob> job;
  std::uint64_t job_generation = 0;
  std::uint64_t nonce = 0;
  std::uint64_t dropped = 0;
  auto last_warning = std::chrono::steady_clock::now();
  std::array<std::uint64_t, NONCE_ROUND> batch;
  std::array<NonceHash, NONCE_ROUND> hashes;

  // An empty slot leaves the held job and nonce as they are.
  auto take_job = [&] {
    std::lock_guard lk(current_job->mu);
    if (!current_job->job) return;
    job = current_job->job;
    job_generation = job->generation;
    // Every new job restarts the stream at the worker's index, so worker 2 of 4 tries 2, 6, 10 and
    // so on.
    nonce = index;
  };

  for (;;) {
    WorkerSignal signal{};
    // The check does not block, so a busy worker looks at its signals only between rounds; Closed
    // means every sender is gone.
    const RecvStatus status = signals.try_recv(signal);
    if (status == RecvStatus::Closed) return;
    if (status == RecvStatus::Received) {
      if (signal == WorkerSignal::Shutdown) return;
      take_job();
      continue;
    }
    if (!job) {
      // Idle. submit_job fills the slot before it signals, so a worker that
      // dropped its job here always wakes for the newest one.
      const auto next = signals.recv();
      if (!next || *next == WorkerSignal::Shutdown) return;
      take_job();
      continue;
    }
    // If the counter has moved on, this round would be wasted, so the job is dropped. A later pass
    // then picks up the signal sent for the newer job.
    if (generation->load() != job_generation) {
      job.reset();
      continue;
    }

    // With stride 4 and nonce 2, the round holds 2, 6, …, 1598 and leaves nonce at 1602.
    for (std::uint64_t& n : batch) {
      n = nonce;
      nonce += stride;  // wraps at 2^64 by design: the stream simply continues
    }
    const auto params = vporam::vporam_params(job->vporam_params_id);
    // Clients never publish a job without a known parameter set or a
    // dataset; should one arrive, its nonces are passed over unhashed.
    if (params && job->dataset && job->dataset->item_count() > 0) {
      hash_nonces(*job, params->access_count, batch, hashes);
      // A pool job's live target is read once per round, so a new target from the pool applies
      // from the next round on.
      const std::uint64_t share_target =
          job->live_share_target ? job->live_share_target->load(std::memory_order_relaxed) : job->share_target;
      for (std::size_t i = 0; i < NONCE_ROUND; ++i) {
        if (!consensus::hash_meets_target(hashes[i].pow, share_target)) continue;
        const bool is_block = consensus::hash_meets_target(hashes[i].pow, job->block_target);
        CORVANE_LOG_DEBUG("miner::mining", "share found", log::kv("nonce", batch[i]),
                          log::kv("is_block", is_block), log::kv("generation", job_generation));
        const ShareFound share{.generation = job_generation,
                               .nonce = batch[i],
                               .vporam_final_mix = hashes[i].final_mix,
                               .timestamp = job->timestamp,
                               .is_block = is_block};
        // try_send never waits. A share that is not sent is only counted, and the count stops at
        // the 64-bit maximum instead of wrapping.
        if (shares.try_send(share) != SendStatus::Sent && dropped < std::numeric_limits<std::uint64_t>::max()) {
          ++dropped;
        }
      }
    }

    const auto now = std::chrono::steady_clock::now();
    // The warning fires only once the interval has passed since the last one, and then the count
    // starts again from zero.
    if (dropped > 0 &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last_warning) >= DROPPED_SHARE_WARNING_INTERVAL) {
      CORVANE_LOG_WARN("miner::mining", "dropping local shares because share queue is full",
                       log::kv("worker_idx", index), log::kv("generation", job_generation),
                       log::kv("dropped_shares", dropped));
      dropped = 0;
      last_warning = now;
    }
    // The count grows by a whole round even when the job's nonces were passed over unhashed.
    stats->nonces().fetch_add(NONCE_ROUND);
  }
}

}  // namespace corvane::miner
