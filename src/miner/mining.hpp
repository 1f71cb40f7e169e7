#pragma once
// The nonce search of one worker thread, and the per-nonce step it runs in
// batches.
//
// A worker owns its nonce, its held job and its dropped-share count; it
// shares with the coordinator only the generation counter (atomic), the
// current-job slot (its mutex, held just to copy the handle), its signal
// receiver and the share channel. It never blocks on a send and never holds
// a lock while hashing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core_types/hash.hpp"
#include "miner/channels.hpp"
#include "miner/job.hpp"
#include "miner/stats.hpp"
#include "vporam/proof.hpp"

namespace corvane::miner {

// The counting unit of the nonce search: MinerStats.nonces grows in steps
// of this.
inline constexpr std::size_t NONCE_BATCH = 100;

// Nonces a worker hashes between two looks at its signals and the generation
// counter: whole counting units that also fill every lane of the widest walk
// kernel (16 lanes, and so 8 too), so no lane idles at the end of a round.
inline constexpr std::size_t NONCE_ROUND = 4 * NONCE_BATCH;
static_assert(NONCE_ROUND % 16 == 0);

// The newest published job. Written by submit_job, copied by the workers.
struct JobSlot {
  std::mutex mu;
  std::shared_ptr<const MiningJob> job;
};

struct NonceHash {
  Hash final_mix;  // the walk's final mix: the header's vporam_final_mix
  Hash pow;        // pow_hash of the job's header with this nonce and final mix
};

// The job's header fields that enter the VPoRAM preimage, at nonce 0.
vporam::HeaderPreimageFields preimage_fields(const MiningJob& job);

// The per-nonce step over a run of nonces of one job: header preimage,
// challenge seed, the VPoRAM walk over the job's dataset with `access_count`
// reads (many nonces side by side in the widest kernel this CPU runs, each
// result exactly the single walk's), and the pow hash. out[i] belongs to nonces[i]; the spans have equal
// length. The job must hold a dataset with items.
void hash_nonces(const MiningJob& job, std::uint32_t access_count, std::span<const std::uint64_t> nonces,
                 std::span<NonceHash> out);

// The body of worker `index` of `stride` workers: tries the nonces index,
// index + stride, ... of each job it takes, restarting at index with every
// job, in rounds of NONCE_ROUND. Returns on Shutdown or once every signal
// sender is gone.
void worker_loop(std::size_t index, std::size_t stride, SignalReceiver signals, ShareSender shares,
                 std::shared_ptr<std::atomic<std::uint64_t>> generation,
                 std::shared_ptr<JobSlot> current_job, std::shared_ptr<MinerStats> stats);

}  // namespace corvane::miner
