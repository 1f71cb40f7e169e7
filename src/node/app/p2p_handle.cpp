/*
 * Implements FairMutex as a first-in, first-out lock. A plain std::mutex guards the held flag and
 * the line of waiters. A free lock is taken at once; otherwise the caller queues a waiter, which
 * is a one-slot channel for coroutines and a promise for blocking threads. unlock hands the lock
 * straight to the first waiter that accepts it, so the lock is never free in between and a
 * newcomer cannot overtake the line.
 */
#include "node/app/p2p_handle.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::node::app {

namespace asio = boost::asio;

// One place in the line. `grant` hands the mutex over and answers false when
// the waiter has left, so the mutex goes to the next one.
struct FairMutex::Waiter {
  virtual ~Waiter() = default;
  virtual bool grant() = 0;  // called under mu_
};

asio::awaitable<FairMutex::Guard> FairMutex::async_lock() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Async final : Waiter {
    explicit Async(asio::any_io_executor ex) : channel(ex, 1) {}
    bool grant() override {
      if (left) return false;
      granted = true;
      channel.try_send(boost::system::error_code{});
      return true;
    }
    Channel channel;
    bool left = false;     // under mu_
    bool granted = false;  // under mu_
  };

  auto waiter = std::make_shared<Async>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(mu_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    line_.push_back(waiter);
  }
  auto [ec] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    bool granted = false;
    {
      std::lock_guard l(mu_);
      // Setting left under mu_ settles the race with grant: either grant sees left and passes the
      // lock on, or the grant already happened and this waiter must unlock to pass it on itself.
      waiter->left = true;
      granted = waiter->granted;
    }
    if (granted) unlock();
    throw boost::system::system_error(ec);
  }
  co_return Guard(this);
}

FairMutex::Guard FairMutex::lock() {
  struct Blocking final : Waiter {
    bool grant() override {
      done.set_value();
      return true;
    }
    std::promise<void> done;
  };
  auto waiter = std::make_shared<Blocking>();
  auto granted = waiter->done.get_future();
  {
    std::lock_guard l(mu_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
    line_.push_back(waiter);
  }
  granted.wait();
  return Guard(this);
}

void FairMutex::unlock() {
  std::lock_guard l(mu_);
  while (!line_.empty()) {
    auto next = std::move(line_.front());
    line_.pop_front();
    // A false answer skips a waiter that has left. held_ stays true throughout a handoff and is
    // cleared only when the line is empty.
    if (next->grant()) return;  // still held, now by `next`
  }
  held_ = false;
}

}  // namespace corvane::node::app
