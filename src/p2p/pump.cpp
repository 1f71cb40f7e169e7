// The event pump of the P2P node and its peer-file operations.

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/node.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace asio = boost::asio;
namespace log = support_io::log;
using libp2p::SwarmClock;

namespace {

// The four things one pump pass looks at; SourceCount is the modulus for the rotating start, so a
// new source has to come before it.
enum Source : int { SwarmReport = 0, SaveTimer = 1, MaintenanceTimer = 2, SyncTimer = 3, SourceCount = 4 };

// The next due time of a timer that just fired: one period on, or one period
// from now when the pump fell behind (missed ticks are not made up).
SwarmClock::time_point advance(SwarmClock::time_point due, std::chrono::seconds period, SwarmClock::time_point now) {
  // Example with period 30: due 100 and now 125 give 130; if now is 200, 130 is already past, so
  // the result is 230.
  due += period;
  return due <= now ? now + period : due;
}

}  // namespace

// With no executor installed, the action is consumed and yields no event, so next_event goes on to
// the next queued action.
std::optional<P2pEvent> P2pNode::execute_sync_action(SyncAction action) {
  if (!execute_sync_action_fn) return std::nullopt;
  return execute_sync_action_fn(*this, std::move(action));
}

// Sets all three periodic timers one full period from now; start_node calls this as its last step.
void P2pNode::start_timers() {
  const auto now = steady_now();
  next_save = now + save_interval;
  next_maintenance = now + maintenance_interval;
  next_sync = now + sync_interval;
}

void P2pNode::sync_tick_after(SwarmClock::duration delay) {
  const auto due = steady_now() + delay;
  // Keeps the later of the two due times. With a tick pending at now+5s, asking for one at now+2s
  // leaves it at now+5s, so a second request never brings the tick earlier.
  next_extra_sync = next_extra_sync ? std::max(*next_extra_sync, due) : due;
}

support::Result<void, std::string> P2pNode::save_peers() const {
  // Without a p2p directory nothing is written and the save still counts as success.
  if (!p2p_dir) return {};
  return save_peer_table(peer_table, *p2p_dir / PEERS_FILE_NAME);
}

void P2pNode::do_save() const {
  // A failed save is only logged. The timer was advanced before this call, so the next attempt
  // waits a full period.
  if (auto saved = save_peers(); !saved) {
    log::event(log::Level::Warn, P2P_LOG_TARGET, "periodic peers.dat save failed: " + saved.error(), {});
  }
}

// Returns true only when the timer ran its work. SwarmReport and unknown values return false.
bool P2pNode::run_timer_if_due(int which, SwarmClock::time_point now) {
  switch (which) {
    case SaveTimer:
      if (now < next_save) return false;
      next_save = advance(next_save, save_interval, now);
      do_save();
      return true;
    case MaintenanceTimer:
      if (now < next_maintenance) return false;
      next_maintenance = advance(next_maintenance, maintenance_interval, now);
      do_check_unbans();
      maintain_outbound_connections();
      return true;
    case SyncTimer: {
      // Either the periodic due time or the one-shot extra one fires the tick. If both are due,
      // both are consumed by this single tick.
      const bool periodic = now >= next_sync;
      const bool extra = next_extra_sync && now >= *next_extra_sync;
      if (!periodic && !extra) return false;
      if (periodic) next_sync = advance(next_sync, sync_interval, now);
      if (extra) next_extra_sync.reset();
      // A node without any connection looks for one every tick, not every minute.
      if (outbound_peers.empty() && inbound_peers.empty()) maintain_outbound_connections();
      // Actions are only queued here; next_event runs them at the top of its next pass.
      for (auto& action : sync_tick(effective_now_secs())) pending_sync_actions.push_back(std::move(action));
      return true;
    }
    default:
      return false;
  }
}

// Order of preference: queued events, then queued sync actions until one yields an event, then one
// look at every source. The default outcome is returned only once a pass found nothing and the
// deadline has passed.
asio::awaitable<PumpOutcome> P2pNode::next_event(SwarmClock::time_point deadline) {
  for (;;) {
    if (!pending_events.empty()) {
      P2pEvent ev = std::move(pending_events.front());
      pending_events.pop_front();
      co_return PumpOutcome{PumpOutcome::Kind::Event, std::move(ev)};
    }
    while (!pending_sync_actions.empty()) {
      SyncAction action = std::move(pending_sync_actions.front());
      pending_sync_actions.pop_front();
      if (auto ev = execute_sync_action(std::move(action))) {
        co_return PumpOutcome{PumpOutcome::Kind::Event, std::move(ev)};
      }
    }

    // One look at every source without waiting, from a random start.
    const auto now = steady_now();
    // Varies which source is looked at first on each pass.
    const int start = static_cast<int>(pump_rng_() % SourceCount);
    bool progressed = false;
    for (int i = 0; i < SourceCount; ++i) {
      const int which = (start + i) % SourceCount;
      if (which != SwarmReport) {
        progressed = run_timer_if_due(which, now) || progressed;
        continue;
      }
      if (!source) continue;
      // A deadline already in the past makes this a look without waiting.
      SwarmNext next = co_await source->next(SwarmClock::time_point::min());
      if (next.ended) co_return PumpOutcome{PumpOutcome::Kind::StreamEnded, std::nullopt};
      if (!next.input) continue;
      progressed = true;
      if (auto ev = handle_swarm_event(std::move(*next.input))) {
        co_return PumpOutcome{PumpOutcome::Kind::Event, std::move(ev)};
      }
      // Whatever the report queued is handed out before anything else.
      break;
    }
    // Any progress loops back so queued events and actions go out before the pump waits.
    if (progressed) continue;

    // Checked only after a pass found nothing, so ready work still goes out after the deadline.
    if (now >= deadline) co_return PumpOutcome{};
    // Nothing ready: wait for the swarm until the first timer or the deadline.
    const auto wake =
        std::min({deadline, next_save, next_maintenance, next_sync, next_extra_sync.value_or(SwarmClock::time_point::max())});
    // With no swarm the pump just sleeps until wake. as_tuple keeps a failed or cancelled wait
    // from throwing, and the loop then looks again.
    if (!source) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wake);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    SwarmNext next = co_await source->next(wake);
    if (next.ended) co_return PumpOutcome{PumpOutcome::Kind::StreamEnded, std::nullopt};
    if (next.input) {
      if (auto ev = handle_swarm_event(std::move(*next.input))) {
        co_return PumpOutcome{PumpOutcome::Kind::Event, std::move(ev)};
      }
    }
  }
}

}  // namespace corvane::p2p
