#pragma once
// The node's asynchronous runtime and the small tools its tasks share.
//
// One multi-threaded io_context carries every socket and timer; a separate
// thread pool takes the blocking work (block validation, dataset roots,
// disk), so a dataset generation that takes a minute never stalls a
// listener. I/O threads only move bytes and hand work over. Dataset
// generations that outside requests ask for (mining templates) run on a
// third pool of one thread, so that they neither run two at a time nor take
// the threads every other request needs.
//
// ShutdownFlag is the one channel from the signal watcher to the rest: a
// single boolean that many receivers can wait on. TaskHandle is a spawned
// task that can be aborted from any thread. Both are thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::node::app {

class Runtime {
 public:
  // 0 threads: one per hardware thread for I/O; the blocking pool likewise.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& generation() { return generation_; }

  // The SIGINT handler, installed on first use and kept until the runtime is
  // destroyed; afterwards SIGINT is ignored, so an interrupt during the last
  // steps of a shutdown never kills the process. Null when it cannot be
  // installed. The program installs it before start-up, so that an
  // interrupt that arrives early is kept for the watcher rather than taking
  // the default action. Called from one thread at a time.
  boost::asio::signal_set* interrupt_signal();

  // Starts the I/O threads; they run until stop().
  void start();
  // Stops the io_context and the pools and joins their threads, waiting at
  // most `grace` for work still running on them (a dataset generation does
  // not stop half-way). False when some is still running then: the threads
  // are left to it and the caller must end the process without unwinding,
  // for nothing may be destroyed under them. Pending tasks are dropped with
  // their frames. Idempotent; a later call answers as the first did.
  bool stop(std::chrono::milliseconds grace = std::chrono::hours(24));

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool generation_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::signal_set> interrupt_;
  bool interrupt_tried_ = false;
  unsigned io_threads_;
  bool stopped_ = false;
  bool joined_ = true;
};

// Runs `fn` on the blocking pool and resumes the calling coroutine on its
// own executor with fn's result. `fn` must not throw.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool& pool, F fn) {
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        pool.get_executor(), [&]() -> boost::asio::awaitable<void> { fn(); co_return; },
        boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(
        pool.get_executor(),
        [&]() -> boost::asio::awaitable<void> {
          out.emplace(fn());
          co_return;
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

// A boolean cell, initially false, with any number of receivers that can
// wait for its next change.
class ShutdownFlag : public std::enable_shared_from_this<ShutdownFlag> {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  class Receiver {
   public:
    // The current value.
    bool get() const { return flag_->get(); }
    // Completes after the next set() (or at once when one happened since
    // this receiver last waited). Honours cancellation of the task.
    boost::asio::awaitable<void> changed();

   private:
    friend class ShutdownFlag;
    Receiver(std::shared_ptr<ShutdownFlag> flag, std::shared_ptr<Channel> channel)
        : flag_(std::move(flag)), channel_(std::move(channel)) {}
    std::shared_ptr<ShutdownFlag> flag_;
    std::shared_ptr<Channel> channel_;
  };

  static std::shared_ptr<ShutdownFlag> create() { return std::shared_ptr<ShutdownFlag>(new ShutdownFlag()); }

  bool get() const { return value_.load(); }
  void set(bool value);
  Receiver subscribe(boost::asio::io_context& io);

 private:
  ShutdownFlag() = default;
  std::atomic<bool> value_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Channel>> receivers_;
};

// A task spawned on its own strand of the io_context. abort() cancels the
// operation it waits on (terminal cancellation), which ends the task at
// that waiting point; a task that is not waiting sees it at its next wait.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task);

  void abort();
  bool finished() const { return state_ && state_->finished.load(); }

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::io_context::executor_type> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::node::app
