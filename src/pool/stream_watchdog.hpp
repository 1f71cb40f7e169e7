#pragma once
// Time limits on a connection's stream: a watchdog closes the stream when
// its limit passes before it is disarmed. Used by the accept loop (the TLS
// handshake) and by the sessions (each write).
//
// Threading: the watchdog's timer runs on the executor it is given, which
// must be the strand the stream's operations run on, so the close never
// races an operation on another thread. It holds the stream weakly: a
// connection that ended before the limit is never touched or kept alive.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::pool {

// Shuts the stream's socket down and closes it; errors are of no interest.
template <class Stream>
void close_stream(Stream& stream) {
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

template <class Stream>
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& strand, const std::shared_ptr<Stream>& stream,
           std::chrono::steady_clock::duration limit)
      : timer_(std::make_shared<boost::asio::steady_timer>(strand, limit)), armed_(std::make_shared<bool>(true)) {
    timer_->async_wait([weak = std::weak_ptr<Stream>(stream), armed = armed_](boost::system::error_code ec) {
      if (ec || !*armed) return;
      if (auto s = weak.lock()) close_stream(*s);
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }
  void disarm() {
    *armed_ = false;
    timer_->cancel();
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace corvane::pool
