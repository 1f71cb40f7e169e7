#pragma once
// Ping (/ipfs/ping/1.0.0): the dialer writes 32 random bytes, the listener
// echoes every 32-byte chunk it reads, the dialer times the round trip. One
// outbound stream is reused for every round; a failed round drops it, and
// the next round opens a new one. A ping never closes the connection.
//
// Free coroutines on the stream's connection strand; no state of their own.

#include <chrono>

#include "libp2p/transport.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view PING_PROTOCOL = "/ipfs/ping/1.0.0";
inline constexpr std::size_t PING_SIZE = 32;

namespace ping_error {
// No answer within the time-out.
CORVANE_UNIT_VARIANT(Timeout)
// The answer differs from what was sent.
CORVANE_UNIT_VARIANT(Mismatch)
// The stream failed or was closed (the transport's error).
CORVANE_TUPLE_VARIANT(Stream, std::string)
}  // namespace ping_error

using PingError = std::variant<ping_error::Timeout, ping_error::Mismatch, ping_error::Stream>;

// One round on `stream`: the round-trip time or the failure.
asio::awaitable<support::Result<std::chrono::microseconds, PingError>> ping_round(Stream& stream,
                                                                                  std::chrono::milliseconds timeout);
// Echoes 32-byte chunks until the peer closes the stream or it fails.
asio::awaitable<void> serve_ping(std::unique_ptr<Stream> stream);

}  // namespace corvane::libp2p
