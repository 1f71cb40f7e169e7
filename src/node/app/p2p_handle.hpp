#pragma once
// The P2P node as the node's shared state holds it: behind a first-come,
// first-served mutex that the main loop takes asynchronously for each pass
// of network work, and HTTP handlers take asynchronously too (waiting holds
// no thread), so a handler that waits gets the node between two passes and
// never starves.
//
// The node itself (`node`) is touched only by the holder of `mutex`; its
// swarm belongs to `strand`, so work that reaches the swarm (the event
// pump) runs there while the mutex is held. Plain reads of the node's
// records (peer sets, peer table, sync state) need only the mutex.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "p2p/node.hpp"

namespace corvane::node::app {

class FairMutex {
 public:
  // Held until destroyed or released; movable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FairMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    FairMutex* m_ = nullptr;
  };

  // Waits in line without blocking the thread. A task cancelled while it
  // waits leaves the line; should the mutex reach it at that moment, it is
  // passed on.
  boost::asio::awaitable<Guard> async_lock();
  // Blocks the calling thread until its turn; for the blocking pool only,
  // never on a thread of the io_context.
  Guard lock();

 private:
  struct Waiter;
  void unlock();

  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> line_;
};

class P2pNodeHandle {
 public:
  P2pNodeHandle(boost::asio::strand<boost::asio::io_context::executor_type> owner,
                std::unique_ptr<p2p::P2pNode> started)
      : strand(std::move(owner)), node(std::move(started)) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  FairMutex mutex;
  // Under `mutex`. Null once the node has been stopped at shutdown.
  std::unique_ptr<p2p::P2pNode> node;
};

}  // namespace corvane::node::app
