#pragma once
// Test helpers shared by the swarm tests and the interop tests: an
// io_context on a thread of its own, and a swarm pumped by a task on it.

#include <deque>
#include <future>
#include <thread>

#include "libp2p/swarm.hpp"

namespace corvane::libp2p::testing {

using namespace std::chrono_literals;

// An io_context on one thread: the owner executor of every swarm here.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    return f.get();
  }
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
};

// A swarm whose owner task keeps pumping it (as a program's main loop
// would), keeping the events for the test to look at. Stopped and
// destroyed on the owner executor.
class Pumped {
 public:
  Pumped(Runtime& rt, SwarmConfig config) : rt_(rt), swarm_(std::make_unique<Swarm>(rt.io.get_executor(), config)) {
    asio::co_spawn(rt.io, pump(), asio::detached);
  }
  ~Pumped() {
    rt_.call([this] { return stop_ = true; });
    // The pump leaves next() within its 100 ms; only then may the swarm go.
    while (!rt_.call([this] { return done_; })) std::this_thread::sleep_for(10ms);
    rt_.call([this] {
      swarm_.reset();
      return 0;
    });
    std::this_thread::sleep_for(300ms);  // the connections finish closing
  }
  Swarm& operator*() { return *swarm_; }
  Swarm* operator->() { return swarm_.get(); }
  template <class F>
  auto call(F f) {
    return rt_.call([&] { return f(*swarm_); });
  }

  // The next event of type T within `limit`; earlier events of other
  // types are passed over.
  template <class T>
  std::optional<T> wait(std::chrono::milliseconds limit = 5s) {
    return take<T>(limit, false);
  }
  // As `wait`, but events of other types stay queued for later waits: for a
  // test that waits for one kind while another may come meanwhile.
  template <class T>
  std::optional<T> wait_keeping_others(std::chrono::milliseconds limit = 5s) {
    return take<T>(limit, true);
  }

  // The next gossip report of kind T within `limit`; other gossip reports
  // are passed over.
  template <class T>
  std::optional<T> wait_gossip(std::chrono::milliseconds limit = 5s) {
    const auto until = SwarmClock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SwarmClock::now());
      if (left <= 0ms) return std::nullopt;
      auto g = wait<swarm_event::Gossip>(left);
      if (!g) return std::nullopt;
      if (auto* t = std::get_if<T>(&g->event)) return std::move(*t);
    }
  }

 private:
  template <class T>
  std::optional<T> take(std::chrono::milliseconds limit, bool keep_others) {
    const auto until = SwarmClock::now() + limit;
    while (SwarmClock::now() < until) {
      auto got = rt_.call([this, keep_others]() -> std::optional<T> {
        for (auto it = events_.begin(); it != events_.end();) {
          if (auto* t = std::get_if<T>(&*it)) {
            std::optional<T> out(std::move(*t));
            events_.erase(it);
            return out;
          }
          it = keep_others ? std::next(it) : events_.erase(it);
        }
        return std::nullopt;
      });
      if (got) return got;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  asio::awaitable<void> pump() {
    while (!stop_) {
      auto ev = co_await swarm_->next(SwarmClock::now() + 100ms);
      if (stop_) break;
      if (ev) events_.push_back(std::move(*ev));
    }
    done_ = true;
  }
  Runtime& rt_;
  std::unique_ptr<Swarm> swarm_;
  std::deque<SwarmEvent> events_;
  bool stop_ = false;
  bool done_ = false;
};

}  // namespace corvane::libp2p::testing
