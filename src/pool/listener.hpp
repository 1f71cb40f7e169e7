#pragma once
// The Stratum listener and its accept loop: binds `stratum_bind`, accepts
// miners for ever and hands each connection to a session task of its own,
// at most 4096 at a time. The 4097th concurrent connection is closed right
// after it is accepted. A TLS connection first completes its handshake,
// within TLS_HANDSHAKE_LIMIT, before the session sees it.
//
// Descriptor exhaustion is weather, not a fault: the soft open-file limit is
// raised to the hard one at start, and an accept that fails for lack of
// descriptors, buffers or memory, or for a connection the peer already
// aborted, is logged, paused for 100 ms and retried. Any other accept
// failure ends the server.
//
// Runs on the start-up task; each session is a detached task on a strand of
// its own on the same io_context (its handshake limit and its I/O never run
// at once) holding one permit, which returns when the task ends (RAII).
// Nothing here touches the pool's shared state: the session entry points
// capture whatever they need.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "pool/error.hpp"
#include "pool/tls.hpp"
#include "support/result.hpp"

namespace corvane::pool {

inline constexpr std::size_t MAX_STRATUM_SESSIONS = 4096;
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// A counting semaphore without waiting: a full server refuses, never queues.
class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<ConnectionPermits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }

   private:
    void release() {
      if (owner_) owner_->available_.fetch_add(1, std::memory_order_acq_rel);
      owner_.reset();
    }
    std::shared_ptr<ConnectionPermits> owner_;
  };

  explicit ConnectionPermits(std::size_t count) : available_(count) {}
  std::optional<Permit> try_acquire();
  std::size_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> available_;
};

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// Where an accepted connection goes: the session task's body, per transport.
struct SessionEntry {
  std::function<boost::asio::awaitable<void>(TcpSocket, boost::asio::ip::tcp::endpoint)> plain;
  std::function<boost::asio::awaitable<void>(TlsStream, boost::asio::ip::tcp::endpoint)> tls;
};

struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
// Raises the soft RLIMIT_NOFILE to the hard limit; the limits before and after.
OpenFileLimit raise_open_file_limit();

// Resolves and binds a "host:port" listen address (the first address that
// binds wins); the Stratum listener and the statistics API share it. A
// failure's text names the address and `setting`, the configuration key it
// came from ("listening on 127.0.0.1:3333 (stratum_bind): Address already
// in use").
boost::asio::awaitable<support::Result<boost::asio::ip::tcp::acceptor, PoolError>> bind_tcp_listener(
    std::string bind, std::string_view setting);

struct AcceptLimits {
  std::size_t max_sessions = MAX_STRATUM_SESSIONS;
  std::chrono::steady_clock::duration handshake_limit = TLS_HANDSHAKE_LIMIT;
};

// Logs "Stratum server listening" and accepts until a fatal accept error.
boost::asio::awaitable<PoolError> run_accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::string bind_text,
                                                  TlsContext tls, SessionEntry entry, AcceptLimits limits = {});

// Whether an accept failure is passing (descriptors, buffers, memory, an
// aborted peer) rather than a broken listener.
bool is_transient_accept_error(const boost::system::error_code& ec);

}  // namespace corvane::pool
