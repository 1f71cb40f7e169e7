/*
 * Runs both sides of ping on a stream whose protocol is already agreed. ping_round races one echo
 * round against a steady_timer. serve_ping echoes fixed-size chunks until the stream ends or
 * fails, then closes its side. read_exact serves both and tells a clean end of stream apart from a
 * transport error.
 */
#include "libp2p/ping.hpp"

#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::libp2p {

using support::err;

namespace {
// Reads exactly out.size() bytes; false at the end of the stream.
asio::awaitable<TransportResult<bool>> read_exact(Stream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(out.subspan(got));
    if (!n) co_return err(n.error());
    // The peer ended the stream; any bytes already read in this call are dropped.
    if (*n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

asio::awaitable<support::Result<std::chrono::microseconds, PingError>> round_untimed(Stream& stream) {
  std::array<std::uint8_t, PING_SIZE> sent, echoed;
  ensure_sodium();
  // A random payload means a stale or misrouted echo shows up as Mismatch.
  randombytes_buf(sent.data(), sent.size());
  // The clock starts after the payload is filled, so the time covers the write and the echo read
  // only.
  const auto start = std::chrono::steady_clock::now();
  if (auto w = co_await stream.write_all(sent); !w) co_return err(ping_error::Stream{support::debug_string(w.error())});
  auto r = co_await read_exact(stream, echoed);
  if (!r) co_return err(ping_error::Stream{support::debug_string(r.error())});
  if (!*r) co_return err(ping_error::Stream{"Closed"});
  if (echoed != sent) co_return err(ping_error::Mismatch{});
  co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}
}  // namespace

asio::awaitable<support::Result<std::chrono::microseconds, PingError>> ping_round(Stream& stream,
                                                                                  std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  // The || operator cancels whichever side loses; index 1 means the timer finished first.
  auto r = co_await (round_untimed(stream) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return err(ping_error::Timeout{});
  co_return std::move(std::get<0>(r));
}

asio::awaitable<void> serve_ping(std::unique_ptr<Stream> stream) {
  std::array<std::uint8_t, PING_SIZE> chunk;
  for (;;) {
    auto r = co_await read_exact(*stream, chunk);
    // Read errors and end of stream both end the loop, and neither is reported.
    if (!r || !*r) break;
    if (auto w = co_await stream->write_all(chunk); !w) break;
  }
  // Every way out of the loop reaches this close.
  co_await stream->close();
}

}  // namespace corvane::libp2p
