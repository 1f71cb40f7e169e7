#pragma once
// The one record every task of the pool server shares (connections, the
// template poller, the snapshot saver, the statistics server, the accept
// loop), held through one reference-counted handle. It is built once at the
// end of start-up and never changes; what changes sits behind its own lock.
//
// Lock contract: every lock here is a blocking lock, held only for short
// work that never waits (no node request, no network write, no co_await),
// and no task holds two of them at once. The plain helpers below each take
// one lock, do their work and release it before returning, so a coroutine
// calling them cannot carry a lock across a suspension point. The ledger's
// writer lock is the one allowed to cover a file operation (its save), and
// callers run that on the blocking pool.
//
// The template sequence is a watch value: a counter and one one-slot channel
// per subscribed connection. Every raise (a published template, an
// invalidation of the jobs) adds 1 and fills every empty slot, so a
// connection wakes once however many raises it missed and then reads the
// counter itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core_types/records.hpp"
#include "crypto/keys.hpp"
#include "pool/block_journal.hpp"
#include "pool/dataset_cache.hpp"
#include "pool/jobs.hpp"
#include "pool/ledger.hpp"
#include "pool/node_client.hpp"
#include "pool/payout.hpp"
#include "pool/pplns.hpp"
#include "pool/session_registry.hpp"
#include "pool/share_validator.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

class TemplateSeq {
 public:
  using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // One connection's side of the watch. The value current when it was made
  // counts as seen; `slot()` holds one wake-up after any later raise.
  class Receiver {
   public:
    Slot& slot() { return *slot_; }

   private:
    friend class TemplateSeq;
    explicit Receiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };

  TemplateSeq() = default;
  TemplateSeq(const TemplateSeq&) = delete;
  TemplateSeq& operator=(const TemplateSeq&) = delete;

  std::uint64_t current() const;
  // Adds 1 (wrapping) and wakes every receiver; wake-ups are posted to the
  // receivers' executors, never run inside this call.
  void raise();
  Receiver subscribe(const boost::asio::any_io_executor& executor);
  std::size_t receiver_count() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;
  std::vector<std::weak_ptr<Slot>> receivers_;  // expired ones are dropped on the next raise or subscribe
};

// Extranonce1 values of the live connections. Values come from a counter
// that starts at a random point and skips values in use, so no two live
// connections share one (they would get identical jobs and refuse each
// other's shares as duplicates). Safe from any thread: one mutex, held for a
// set look-up.
class ExtranonceAllocator {
 public:
  ExtranonceAllocator();
  explicit ExtranonceAllocator(std::uint32_t start) : next_(start) {}

  // Holds its value until destroyed.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), value_(o.value_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    std::uint32_t value() const { return value_; }

   private:
    friend class ExtranonceAllocator;
    Lease(ExtranonceAllocator* owner, std::uint32_t value) : owner_(owner), value_(value) {}
    ExtranonceAllocator* owner_;
    std::uint32_t value_;
  };

  // Nothing only when all 2^32 values are in use, which the session cap
  // rules out.
  std::optional<Lease> acquire();
  std::size_t in_use() const;

 private:
  void release(std::uint32_t value);
  mutable std::mutex mutex_;
  std::uint32_t next_;
  std::unordered_set<std::uint32_t> live_;
};

// The shared state's starting values, filled by start-up.
struct SharedStateInit {
  core_types::Bytes payout_script;
  std::string pool_name;
  std::string chain_id;
  std::string genesis_hash;  // 64 lower-case hex digits
  std::filesystem::path ledger_path;
  std::shared_ptr<JobCache> job_cache;
  std::shared_ptr<ShareValidator> validator;
  std::shared_ptr<PoolDatasetCache> dataset_cache;
  std::shared_ptr<const NodeHttpClient> node;
  PplnsTracker pplns;
  std::optional<NodeTemplate> startup_template;  // none only in tests of a pool without work
  crypto::SecretKey pool_key;
  PayoutLedger ledger;
  std::shared_ptr<const PendingBlockDir> pending_blocks;
  std::uint64_t fee_rate_bps = 0;
  // The pool for long work: share validation, dataset builds, journal and
  // ledger files.
  boost::asio::any_io_executor blocking;
};

struct SharedState {
  explicit SharedState(SharedStateInit init);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const core_types::Bytes payout_script;
  const std::string pool_name;
  const std::string chain_id;
  const std::string network_profile;
  const std::string stratum_profile;
  const std::string genesis_hash;
  const std::filesystem::path ledger_path;
  const std::shared_ptr<JobCache> job_cache;
  const std::shared_ptr<ShareValidator> validator;
  const std::shared_ptr<PoolDatasetCache> dataset_cache;
  const std::shared_ptr<const NodeHttpClient> node;
  support_io::Locked<PplnsTracker> pplns;
  support_io::Locked<PayoutHistory> payout_history;
  support_io::Locked<SessionRegistry> registry;
  support_io::Locked<std::uint64_t> current_height;
  // The current template with the Merkle path every job of it shares.
  support_io::Locked<std::shared_ptr<const TemplateWork>> current_template;
  TemplateSeq template_seq;
  const crypto::SecretKey pool_key;
  support_io::Locked<PayoutLedger> ledger;
  // The parent of the pool's block being posted, or last taken as new. A
  // block found meanwhile on the same parent could only compete with the
  // pool's own; it is cleared when that block is not taken.
  support_io::Locked<std::optional<Hash>> claimed_parent;
  const std::shared_ptr<const PendingBlockDir> pending_blocks;
  const std::uint64_t fee_rate_bps;
  const boost::asio::any_io_executor blocking;
  ExtranonceAllocator extranonces;

  // Lock scopes: each takes one lock and releases it before returning.
  std::shared_ptr<const TemplateWork> template_snapshot() const { return *current_template.read(); }
  std::uint64_t height_snapshot() const { return *current_height.read(); }
  void set_current_height(std::uint64_t height) { *current_height.write() = height; }
  void set_current_template(std::shared_ptr<const TemplateWork> work) { *current_template.write() = std::move(work); }
};

}  // namespace corvane::pool
