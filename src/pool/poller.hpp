#pragma once
// The pool's two periodic tasks. The template poller follows the node's
// template every 5 seconds, publishes a new tip to the sessions (after
// preparing its dataset), and is the only driver of the accounting: each
// pass that fetched a template matures credits and change outputs, saves the
// ledger, runs the payout confirmation cycle and, every N passes, the online
// conservation check. The snapshot saver writes the PPLNS window to its file
// once per period.
//
// Both run as one task each on the program's io_context, one pass at a time,
// at a fixed rate: a pass that overran (a dataset build, a slow node) is
// followed by the missed ticks at once, one per period. Dataset builds run on
// the blocking pool. Locks are taken one at a time, for short non-waiting
// steps, never across a node request.
//
// The poller reaches the server's shared values through PollerContext, so
// that it depends on nothing but what it touches.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pool/dataset_cache.hpp"
#include "pool/jobs.hpp"
#include "pool/node_client.hpp"
#include "pool/p4.hpp"
#include "pool/pplns.hpp"
#include "pool/timeline.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

inline constexpr std::chrono::milliseconds TEMPLATE_POLL_PERIOD{5'000};

// The template the sessions work on, with the Merkle path its jobs share:
// the shared state's own, which a refresh after a found block replaces too,
// so the poller never takes a tip already published for a new one.
using CurrentTemplate = support_io::Locked<std::shared_ptr<const TemplateWork>>;

struct PollerContext {
  const NodeHttpClient* node = nullptr;
  JobCache* job_cache = nullptr;
  PoolDatasetCache* dataset_cache = nullptr;
  CurrentTemplate* current_template = nullptr;
  support_io::Locked<std::uint64_t>* current_height = nullptr;
  LockedLedger* ledger = nullptr;
  std::filesystem::path ledger_path;
  // The share validator's two updates on a published tip, in this order.
  std::function<void(const SharedDataset&)> update_dataset;
  std::function<void(std::uint64_t block_target)> update_block_target;
  // Tells the validator the new tip (its previous block hash), when set.
  std::function<void(const Hash& prev_hash)> retain_tip;
  // Raises the template sequence by one (wrapping) and wakes every session;
  // called once the new template is installed.
  std::function<void()> advance_sequence;
  bool tier_mode = false;
  std::uint64_t online_check_interval_cycles = 0;  // 0: never
  boost::asio::any_io_executor blocking;           // where datasets are built
};

enum class PassOutcome {
  TemplateFailed,  // no template: no accounting
  Refused,         // a new tip that cannot be published: no accounting
  SameTip,         // accounting ran
  Published,       // new tip published, accounting ran
};

struct PollerState {
  std::uint64_t cycle = 0;  // passes that reached the accounting steps
};

// One pass of the poller.
boost::asio::awaitable<PassOutcome> poll_once(const PollerContext& ctx, PollerState& state);

// Ticks every period from its creation on `timeline`: the first tick
// completes at once; a tick whose time has passed completes at once
// (catch-up, never skipped).
class FixedRateTicker {
 public:
  explicit FixedRateTicker(std::chrono::steady_clock::duration period, Timeline timeline = Timeline::real());
  boost::asio::awaitable<void> tick();

 private:
  Timeline timeline_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// The poller task: never ends. `period` is 5 s, and `timeline` the real
// one, outside tests.
boost::asio::awaitable<void> run_template_poller(PollerContext ctx,
                                                 std::chrono::steady_clock::duration period = TEMPLATE_POLL_PERIOD,
                                                 Timeline timeline = Timeline::real());

// The saver period: the configured seconds, never less than 5.
std::chrono::seconds snapshot_saver_period(std::uint64_t configured_secs);

// The saver task: never ends.
boost::asio::awaitable<void> run_snapshot_saver(std::filesystem::path path, support_io::Locked<PplnsTracker>& pplns,
                                                std::chrono::steady_clock::duration period);

}  // namespace corvane::pool
