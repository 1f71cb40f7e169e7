#pragma once
// The records passed between the mining coordinator, its workers and the
// clients: the job a client publishes, the share a worker reports, and the
// signal the coordinator sends a worker.
//
// A MiningJob is immutable once published: the coordinator wraps it in a
// shared handle and every worker reads it without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "vporam/dataset.hpp"

namespace corvane::miner {

using core_types::Hash;

enum class WorkerSignal : std::uint8_t {
  NewJob,    // the current-job slot holds a newer job; take it
  Shutdown,  // leave the worker loop
};

struct MiningJob {
  core_types::Bytes challenge_context;  // the chain id's bytes, mixed into the challenge seed
  // The block's transactions, coinbase first (solo), or none (pool). Workers
  // never read them; the client completes the block from them.
  std::vector<core_types::Transaction> transactions;
  // The dataset the job's root commits to; shared, never copied.
  std::shared_ptr<const vporam::Dataset> dataset;
  std::uint64_t generation = 0;  // set by submit_job; any value given here is replaced

  // Header fields.
  Hash prev_hash;
  Hash merkle_root;
  std::uint64_t timestamp = 0;
  std::uint64_t height = 0;
  std::uint64_t difficulty_target = 0;
  std::uint64_t vporam_epoch = 0;
  Hash vporam_dataset_root;

  std::uint64_t share_target = 0;  // a nonce whose pow hash meets it is reported
  // Pool jobs: the connection's share target, read by the workers at every
  // round instead of `share_target`, so that a new target from the pool
  // applies to the running job from the next round on (the pool judges every
  // share by the target it sent last). Null for solo jobs.
  std::shared_ptr<const std::atomic<std::uint64_t>> live_share_target;
  std::uint64_t block_target = 0;  // a reported nonce meeting this too is a block
  std::uint32_t version = 0;
  std::uint32_t vporam_params_id = 0;  // also selects the access count
  std::uint8_t vporam_tier = 0;

  // The header this job gives for `nonce`, with the final mix of its walk
  // and a zero proof hash (what the pow hash covers).
  core_types::BlockHeader header(std::uint64_t nonce, const Hash& final_mix) const;
};

struct ShareFound {
  std::uint64_t generation = 0;  // the generation of the job the nonce belongs to
  std::uint64_t nonce = 0;
  Hash vporam_final_mix;
  std::uint64_t timestamp = 0;  // the job's
  bool is_block = false;        // the pow hash also meets the job's block target

  bool operator==(const ShareFound&) const = default;
};

}  // namespace corvane::miner
