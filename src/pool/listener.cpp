/*
 * Accepts Stratum connections, limits how many sessions run at once, and passes each connection to
 * the plain or TLS session entry. bind_tcp_listener turns a "host:port" setting into the first
 * acceptor that opens, binds and listens. run_accept_loop then accepts until a non-transient
 * error, which it returns as a PoolError. Each accepted socket needs a permit from
 * ConnectionPermits; the spawned task holds that permit for its whole life. TLS connections first
 * complete a handshake bounded by a watchdog.
 */
#include "pool/listener.hpp"

#include <sys/resource.h>

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "pool/stream_watchdog.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;
using asio::ip::tcp;
using support::err;

namespace {

constexpr std::string_view TARGET = "pool::server";
// Errors come back as values, not exceptions, so every await below checks its error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

PoolError io_error(const boost::system::error_code& ec) {
  return PoolError::io(std::error_code(ec.value(), std::system_category()), ec.message());
}

std::string peer_text(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// The handshake, bounded: a peer that never finishes it is cut off. Runs on
// the connection's own strand, so the limit's close and the handshake never
// run at once, and the limit holds the stream only weakly.
asio::awaitable<void> tls_session(TcpSocket socket, tcp::endpoint peer, TlsContext tls, SessionEntry entry,
                                  std::chrono::steady_clock::duration handshake_limit) {
  // Shared ownership lets the watchdog refer to the stream without owning it.
  auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
  boost::system::error_code ec;
  {
    // The block scope ends the watchdog once the handshake returns, so the time limit covers only
    // the handshake and not the session after it.
    Watchdog<TlsStream> limit(co_await asio::this_coro::executor, stream, handshake_limit);
    std::tie(ec) = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  }
  if (ec) {
    CORVANE_LOG_WARN(TARGET, "Stratum TLS handshake failed", log::kv("peer", peer_text(peer)),
                     log::kv("error", ec.message()));
    close_stream(*stream);
    co_return;
  }
  // The stream is moved into the session; the shared pointer keeps only the moved-from object.
  co_await entry.tls(std::move(*stream), peer);
}

}  // namespace

// A failed compare_exchange_weak reloads n with the current count, so the loop retries until it
// takes a unit or sees zero. shared_from_this requires this object to be owned by a shared_ptr, as
// run_accept_loop creates it.
std::optional<ConnectionPermits::Permit> ConnectionPermits::try_acquire() {
  std::size_t n = available_.load(std::memory_order_acquire);
  while (n != 0) {
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

// A failed getrlimit gives a value-initialized result. Both fields start at the current soft
// limit; after changes only if raising the soft limit to the hard limit succeeds.
OpenFileLimit raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  OpenFileLimit out{lim.rlim_cur, lim.rlim_cur};
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.after = raised.rlim_cur;
  }
  return out;
}

// Descriptor exhaustion, memory shortage and aborted or malformed connections can clear on their
// own; any other error, or a non-system category, ends the accept loop.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

asio::awaitable<support::Result<tcp::acceptor, PoolError>> bind_tcp_listener(std::string bind,
                                                                          std::string_view setting) {
  auto exec = co_await asio::this_coro::executor;
  // Every failure names the address and the setting it came from.
  const std::string where = bind + " (" + std::string(setting) + ")";
  const auto failed = [&](std::string_view doing, const boost::system::error_code& ec) {
    return PoolError::io(std::error_code(ec.value(), std::system_category()),
                         std::string(doing) + where + ": " + ec.message());
  };
  // "host:port", with IPv6 hosts in brackets.
  const auto colon = bind.rfind(':');
  // The last colon separates the port, so an IPv6 host with colons of its own is still split
  // correctly.
  if (colon == std::string::npos) {
    co_return err(PoolError::io(std::make_error_code(std::errc::invalid_argument),
                                where + ": invalid socket address syntax"));
  }
  std::string host = bind.substr(0, colon);
  const std::string port = bind.substr(colon + 1);
  // "[::1]" becomes "::1" for the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(exec);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return err(failed("resolving ", rec));
  std::optional<PoolError> last;
  // Endpoints are tried in resolver order; the first that completes all four steps wins, and
  // otherwise the last failure is reported.
  for (const auto& entry : results) {
    tcp::acceptor acceptor(exec);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    // Address reuse lets a restarted pool bind while connections from its previous run are still
    // closing.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last = failed("listening on ", ec);
  }
  // Reached only when no endpoint succeeded: the last failure if one was tried, else the empty
  // result.
  if (last) co_return err(std::move(*last));
  co_return err(PoolError::io(std::make_error_code(std::errc::invalid_argument),
                              where + ": could not resolve to any address"));
}

asio::awaitable<PoolError> run_accept_loop(tcp::acceptor acceptor, std::string bind_text, TlsContext tls,
                                           SessionEntry entry, AcceptLimits limits) {
  auto exec = co_await asio::this_coro::executor;
  CORVANE_LOG_INFO(TARGET, "Stratum server listening", log::kv("addr", bind_text), log::kv("tls", tls != nullptr));
  // Shared ownership keeps the counter alive while any spawned session still holds a permit.
  auto permits = std::make_shared<ConnectionPermits>(limits.max_sessions);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return io_error(ec);
      CORVANE_LOG_WARN(TARGET, "Stratum accept failed, retrying shortly", log::kv("error", ec.message()));
      // The pause keeps a persistent EMFILE or ENOBUFS from turning the loop into a busy spin.
      asio::steady_timer pause(exec, ACCEPT_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    // Over the limit, the accepted socket is closed at once, which frees its descriptor.
    auto permit = permits->try_acquire();
    if (!permit) {
      CORVANE_LOG_INFO(TARGET, "max sessions reached, dropping connection", log::kv("peer", peer_text(peer)));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The lambda captures nothing and takes every argument by value, so the coroutine frame owns
    // them after this loop iteration moves on.
    auto task = [](TcpSocket s, tcp::endpoint p, ConnectionPermits::Permit held, TlsContext ctx, SessionEntry e,
                   std::chrono::steady_clock::duration handshake_limit) -> asio::awaitable<void> {
      // The permit lives as long as this frame: every way out returns it.
      ConnectionPermits::Permit keep = std::move(held);
      // A null TLS context means the listener serves plain TCP.
      if (ctx) {
        co_await tls_session(std::move(s), p, std::move(ctx), std::move(e), handshake_limit);
      } else {
        co_await e.plain(std::move(s), p);
      }
    };
    // Each connection on a strand of its own: its timers and its I/O never
    // run on two threads at once.
    asio::co_spawn(asio::make_strand(exec),
                   task(std::move(socket), peer, std::move(*permit), tls, entry, limits.handshake_limit),
                   [](std::exception_ptr) {});
  }
}

}  // namespace corvane::pool
