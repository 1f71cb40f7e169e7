#pragma once
// Bounded channels between the worker threads and the rest of the miner.
//
// A channel is a queue of at most `capacity` values with any number of
// senders and one receiver. Senders put values from any thread, without
// waiting (try_send) or waiting for room (send). The receiver takes them
// without waiting, blocking, or as an asynchronous operation completed on
// the handler's own executor or, when it names none, on the executor given
// to the receive (as an I/O object's handlers run on its executor). Once every sender is gone the receiver still
// gets the values already queued, then "closed"; once the receiver is gone
// every send fails.
//
// Used twice: one slot per worker for coordinator signals, and the 1024-entry
// share channel from all workers to the client. The only lock is the
// channel's own mutex, held to move one value; no handler runs under it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "miner/job.hpp"

namespace corvane::miner {

// Slots of the share channel: room for bursts from every worker while the
// client is busy; beyond that shares are dropped, never waited for.
inline constexpr std::size_t SHARE_CHANNEL_CAPACITY = 1024;

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  using Signature = void(boost::system::error_code, T);
  struct Waiter {
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::any_io_executor work;  // keeps the executor's context running while pending
    boost::asio::cancellation_slot slot;
  };

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable readable;  // a value arrived, or the last sender left
  std::condition_variable writable;  // room was made, or the receiver left
  std::deque<T> values;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Waiter> waiter;  // a pending asynchronous receive

  // Completes a taken waiter on its own executor, never on the caller's
  // thread: a worker must not run client code.
  static void complete(Waiter w, boost::system::error_code ec, T value) {
    boost::asio::any_io_executor ex = w.work;
    boost::asio::post(ex, [w = std::move(w), ec, value = std::move(value)]() mutable {
      if (w.slot.is_connected()) w.slot.clear();
      std::move(w.handler)(ec, std::move(value));
    });
  }

  std::optional<Waiter> take_waiter() {
    std::optional<Waiter> w = std::move(waiter);
    waiter.reset();
    return w;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& other) noexcept : st_(std::move(other.st_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value unless the channel is full or the receiver is gone.
  SendStatus try_send(T value) {
    std::unique_lock lk(st_->mu);
    if (!st_->receiver_alive) return SendStatus::Closed;
    if (auto w = st_->take_waiter()) {
      lk.unlock();
      State::complete(std::move(*w), {}, std::move(value));
      return SendStatus::Sent;
    }
    if (st_->values.size() >= st_->capacity) return SendStatus::Full;
    st_->values.push_back(std::move(value));
    lk.unlock();
    st_->readable.notify_one();
    return SendStatus::Sent;
  }

  // Waits while the channel is full; false when the receiver is gone.
  bool send(T value) {
    std::unique_lock lk(st_->mu);
    st_->writable.wait(lk, [&] { return !st_->receiver_alive || st_->values.size() < st_->capacity; });
    if (!st_->receiver_alive) return false;
    if (auto w = st_->take_waiter()) {
      lk.unlock();
      State::complete(std::move(*w), {}, std::move(value));
      return true;
    }
    st_->values.push_back(std::move(value));
    lk.unlock();
    st_->readable.notify_one();
    return true;
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::unique_lock lk(st_->mu);
    if (--st_->senders == 0) {
      std::optional<typename State::Waiter> w;
      if (st_->values.empty()) w = st_->take_waiter();
      lk.unlock();
      st_->readable.notify_all();
      if (w) State::complete(std::move(*w), boost::asio::error::eof, T{});
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    st_ = std::move(other.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // A queued value, Empty, or Closed once every sender is gone and nothing
  // is left.
  RecvStatus try_recv(T& out) {
    std::unique_lock lk(st_->mu);
    return pop_locked(lk, out);
  }

  // Waits for a value; nothing once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lk(st_->mu);
    st_->readable.wait(lk, [&] { return !st_->values.empty() || st_->senders == 0; });
    T out;
    if (pop_locked(lk, out) == RecvStatus::Received) return out;
    return std::nullopt;
  }

  // recv with a deadline: Empty when it passes first.
  RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lk(st_->mu);
    st_->readable.wait_for(lk, timeout, [&] { return !st_->values.empty() || st_->senders == 0; });
    return pop_locked(lk, out);
  }

  // Completes with a value, with boost::asio::error::eof once the channel is
  // closed and drained, or with operation_aborted when the operation is
  // cancelled through its cancellation slot. One receive at a time. `ex` runs
  // the completion of a handler without an executor of its own, such as an
  // operation of a parallel group: left to the system executor it would run
  // on a foreign thread, racing the task that waits on the group.
  template <class Token>
  auto async_receive(const boost::asio::any_io_executor& ex, Token&& token) {
    return boost::asio::async_initiate<Token, typename State::Signature>(
        [st = st_, ex](auto handler) { start_receive(st, ex, std::move(handler)); }, token);
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  RecvStatus pop_locked(std::unique_lock<std::mutex>& lk, T& out) {
    if (!st_->values.empty()) {
      out = std::move(st_->values.front());
      st_->values.pop_front();
      lk.unlock();
      st_->writable.notify_one();
      return RecvStatus::Received;
    }
    return st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  template <class Handler>
  static void start_receive(const std::shared_ptr<State>& st, const boost::asio::any_io_executor& fallback,
                            Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, fallback);
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename State::Waiter w{std::move(handler), std::move(work), slot};
    std::unique_lock lk(st->mu);
    if (!st->values.empty()) {
      T value = std::move(st->values.front());
      st->values.pop_front();
      lk.unlock();
      st->writable.notify_one();
      State::complete(std::move(w), {}, std::move(value));
      return;
    }
    if (st->senders == 0 || st->waiter) {
      const auto ec = st->senders == 0 ? boost::system::error_code(boost::asio::error::eof)
                                       : boost::system::error_code(boost::asio::error::in_progress);
      lk.unlock();
      State::complete(std::move(w), ec, T{});
      return;
    }
    // Assigned under the lock: a sender may take the waiter as soon as the
    // lock is released, and its completion clears the slot.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(st)](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock l(s->mu);
        auto taken = s->take_waiter();
        l.unlock();
        if (taken) State::complete(std::move(*taken), boost::asio::error::operation_aborted, T{});
      });
    }
    st->waiter = std::move(w);
  }

  void release() {
    if (!st_) return;
    std::unique_lock lk(st_->mu);
    st_->receiver_alive = false;
    st_->values.clear();
    auto w = st_->take_waiter();
    lk.unlock();
    st_->writable.notify_all();
    st_.reset();
    // A pending receive can only belong to a task that is being destroyed.
    (void)w;
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

using ShareSender = Sender<ShareFound>;
using ShareReceiver = Receiver<ShareFound>;
using SignalSender = Sender<WorkerSignal>;
using SignalReceiver = Receiver<WorkerSignal>;

}  // namespace corvane::miner
