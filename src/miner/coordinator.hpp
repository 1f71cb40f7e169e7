#pragma once
// The mining coordinator: the worker threads, the channels between them and
// the client, the generation counter and the current-job slot.
//
// Order of use: new_with_stats, take_share_receiver (handed to the client),
// run_mining_workers_with_handle, into_submitter; then the client publishes
// jobs through the JobSubmitter from any thread, and at the end start-up
// calls shutdown and joins the supervisor.
//
// Threads: one supervisor thread owning N worker threads (one nonce stream
// each). The only lock is the current-job slot's mutex, held to swap or copy
// a job handle. The generation counter is atomic; job contents are immutable
// once published.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "miner/channels.hpp"
#include "miner/job.hpp"
#include "miner/mining.hpp"
#include "miner/stats.hpp"
#include "support/result.hpp"

namespace corvane::miner {

// The handle the clients use. Thread-safe: submit_job may be called from any
// thread, also concurrently (the counter is advanced under the slot's mutex,
// so the slot never holds an older job than the counter names).
class JobSubmitter {
 public:
  // Numbers the job (the previous generation + 1), makes it the current job
  // and tells every worker, without waiting: a worker whose slot already
  // holds a NewJob reads the newest job anyway.
  void submit_job(MiningJob job);
  // The generation of the newest published job (0 before the first).
  std::uint64_t generation() const { return generation_->load(); }
  // Tells every worker to stop, in index order, waiting while a worker's
  // slot is full (it empties it at its next batch boundary); workers that
  // have ended are skipped.
  void shutdown();

 private:
  friend class MiningCoordinator;
  std::vector<SignalSender> worker_senders_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<JobSlot> current_job_;
};

// The supervisor thread's join handle. Dropping it without joining leaves
// the thread running on its own.
class SupervisorHandle {
 public:
  SupervisorHandle(SupervisorHandle&&) noexcept = default;
  SupervisorHandle& operator=(SupervisorHandle&&) noexcept = default;
  ~SupervisorHandle();

  // Waits until every worker has returned. The error is the panic text when
  // the supervisor could not start its threads or a worker failed.
  support::Result<void, std::string> join();

 private:
  friend class MiningCoordinator;
  SupervisorHandle() = default;
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> panic_;  // written by the supervisor before it ends
};

class MiningCoordinator {
 public:
  // The share channel (SHARE_CHANNEL_CAPACITY), `worker_count` one-slot
  // signal channels, the counter at 0 and an empty slot.
  static MiningCoordinator new_with_stats(std::size_t worker_count, std::shared_ptr<MinerStats> stats);

  // The share channel's receiving side, once.
  std::optional<ShareReceiver> take_share_receiver();

  // Starts the supervisor thread and, under it, one worker per signal
  // receiver still held (index = its position, stride = worker_count).
  // Fails with "failed to spawn thread" when the supervisor cannot start.
  support::Result<SupervisorHandle, std::string> run_mining_workers_with_handle();

  // Keeps the signal senders, the counter and the slot; drops everything
  // else, so that the share channel closes once every worker has ended.
  JobSubmitter into_submitter() &&;

  std::size_t worker_count() const { return worker_count_; }

 private:
  MiningCoordinator() = default;

  std::vector<SignalSender> worker_senders_;
  std::vector<std::optional<SignalReceiver>> worker_receivers_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<JobSlot> current_job_;
  std::optional<ShareSender> share_sender_;
  std::shared_ptr<MinerStats> stats_;
  std::size_t worker_count_ = 0;
  std::optional<ShareReceiver> share_receiver_;
};

}  // namespace corvane::miner
