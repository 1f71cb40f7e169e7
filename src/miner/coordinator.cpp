/*
 * Coordinates mining threads. `MiningCoordinator` builds one capacity-1 signal channel per worker,
 * the share channel, a shared generation counter and a job slot. `run_mining_workers_with_handle`
 * starts a supervisor thread, which runs one worker per signal receiver and records the first
 * failure in a string shared with `SupervisorHandle`. `into_submitter` consumes the coordinator
 * and resets its share sender, which `run_mining_workers_with_handle` dereferences, so workers
 * must be started first. `JobSubmitter` then publishes jobs into the slot and signals the workers.
 */
#include "miner/coordinator.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace corvane::miner {

namespace {

std::string describe(const std::exception_ptr& failure) {
  try {
    // Rethrows the stored exception to recover its message.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The supervisor: starts every worker thread behind a gate, so that a thread
// that cannot be started lets the others return before they mine, then
// waits for all of them.
void supervise(std::vector<SignalReceiver> receivers, std::size_t stride, const ShareSender& shares,
               const std::shared_ptr<std::atomic<std::uint64_t>>& generation,
               const std::shared_ptr<JobSlot>& slot, const std::shared_ptr<MinerStats>& stats,
               std::optional<std::string>& panic) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  bool abandon = false;
  // Each worker writes only its own slot, and the slots are read only after every thread is
  // joined.
  std::vector<std::exception_ptr> failures(receivers.size());
  std::vector<std::thread> pool;
  pool.reserve(receivers.size());

  try {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      // Each worker holds its own copy of the share sender, so the share channel stays open until
      // the last of them is gone.
      pool.emplace_back([&, i, rx = std::move(receivers[i]), tx = shares, generation, slot, stats]() mutable {
        {
          std::unique_lock lk(gate_mu);
          gate_cv.wait(lk, [&] { return open; });
          // `abandon` is written before `open` is set under `gate_mu`, so a worker that sees the
          // gate open also sees `abandon`.
          if (abandon) return;
        }
        try {
          worker_loop(i, stride, std::move(rx), std::move(tx), generation, slot, stats);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
  } catch (const std::system_error& e) {
    // Threads already started will find `abandon` set and return without mining.
    abandon = true;
    panic = std::string("worker thread pool cannot be built: ") + e.what();
  }
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (std::thread& t : pool) t.join();
  for (const auto& f : failures) {
    // Only the first failure is kept, and a failure to build the pool outranks all worker
    // failures.
    if (f && !panic) panic = "worker failed: " + describe(f);
  }
}

}  // namespace

void JobSubmitter::submit_job(MiningJob job) {
  std::shared_ptr<const MiningJob> previous;
  {
    std::lock_guard lk(current_job_->mu);
    // `fetch_add` returns the old value, so the first job gets generation 1. The counter and the
    // slot change together under the slot's lock.
    const std::uint64_t g = generation_->fetch_add(1) + 1;
    job.generation = g;
    // The replaced job is held in `previous` and released only after the lock is dropped.
    previous = std::exchange(current_job_->job, std::make_shared<const MiningJob>(std::move(job)));
  }
  // One queued signal is enough. A Full or Closed result is discarded.
  for (SignalSender& s : worker_senders_) (void)s.try_send(WorkerSignal::NewJob);
}

void JobSubmitter::shutdown() {
  // Waits for room in each one-slot channel, so it can block until a worker takes a pending
  // NewJob.
  for (SignalSender& s : worker_senders_) (void)s.send(WorkerSignal::Shutdown);
}

SupervisorHandle::~SupervisorHandle() {
  // Detaching a thread that was never joined keeps the `std::thread` destructor from terminating
  // the process.
  if (thread_.joinable()) thread_.detach();
}

support::Result<void, std::string> SupervisorHandle::join() {
  if (thread_.joinable()) thread_.join();
  // `panic_` is null on a default-constructed handle, hence the first test.
  if (panic_ && *panic_) return support::err(**panic_);
  return {};
}

MiningCoordinator MiningCoordinator::new_with_stats(std::size_t worker_count, std::shared_ptr<MinerStats> stats) {
  MiningCoordinator c;
  auto [tx, rx] = make_channel<ShareFound>(SHARE_CHANNEL_CAPACITY);
  c.share_sender_.emplace(std::move(tx));
  c.share_receiver_.emplace(std::move(rx));
  c.worker_senders_.reserve(worker_count);
  c.worker_receivers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    // One slot per worker holds at most one pending signal.
    auto [stx, srx] = make_channel<WorkerSignal>(1);
    c.worker_senders_.push_back(std::move(stx));
    c.worker_receivers_.emplace_back(std::move(srx));
  }
  c.generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.current_job_ = std::make_shared<JobSlot>();
  c.stats_ = std::move(stats);
  c.worker_count_ = worker_count;
  return c;
}

std::optional<ShareReceiver> MiningCoordinator::take_share_receiver() {
  return std::exchange(share_receiver_, std::nullopt);
}

support::Result<SupervisorHandle, std::string> MiningCoordinator::run_mining_workers_with_handle() {
  std::vector<SignalReceiver> taken;
  for (auto& r : worker_receivers_) {
    // Receivers are taken only once. A second call finds none and supervises zero workers.
    if (r) taken.push_back(std::move(*std::exchange(r, std::nullopt)));
  }
  SupervisorHandle handle;
  handle.panic_ = std::make_shared<std::optional<std::string>>();
  try {
    // `stride` is the worker count, and `panic` is shared with the returned handle, which reads it
    // after joining.
    handle.thread_ = std::thread([taken = std::move(taken), stride = worker_count_, shares = *share_sender_,
                                  generation = generation_, slot = current_job_, stats = stats_,
                                  panic = handle.panic_]() mutable {
      try {
        supervise(std::move(taken), stride, shares, generation, slot, stats, *panic);
      } catch (const std::exception& e) {
        if (!*panic) *panic = std::string("worker supervisor failed: ") + e.what();
      }
    });
  } catch (const std::system_error&) {
    return support::err(std::string("failed to spawn thread"));
  }
  return handle;
}

JobSubmitter MiningCoordinator::into_submitter() && {
  JobSubmitter s;
  s.worker_senders_ = std::move(worker_senders_);
  s.generation_ = std::move(generation_);
  s.current_job_ = std::move(current_job_);
  worker_receivers_.clear();
  // Drops the coordinator's share sender, so the share channel closes once the workers' copies are
  // gone.
  share_sender_.reset();
  share_receiver_.reset();
  stats_.reset();
  return s;
}

}  // namespace corvane::miner
