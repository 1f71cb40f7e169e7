#pragma once
// The pool's read-only statistics API over HTTP/1.1: "/healthz", the pool's
// own figures at "/v1/pool/info" and one wallet's workers, shares and
// earnings at "/v1/pool/miner/{wallet}/stats". Every answer is computed on
// request; the API changes nothing.
//
// Bounded by construction: request headers at most 8 KiB, no request body,
// the wallet segment at most 256 bytes after percent-decoding, 30 s of
// idleness per connection, at most 64 connections at once (more are closed
// on accept). The wallet is echoed JSON-escaped; bytes that are not UTF-8
// are replaced, never thrown on.
//
// Handlers take only reader locks, one at a time, and never two at once.
// The server runs as one task per connection on the program's io_context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pool/error.hpp"
#include "pool/payout.hpp"
#include "pool/pplns.hpp"
#include "pool/session_registry.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

inline constexpr std::size_t HTTP_HEADER_LIMIT = 8 * 1024;
inline constexpr std::size_t HTTP_WALLET_LIMIT = 256;
inline constexpr std::chrono::seconds HTTP_IDLE_LIMIT{30};
inline constexpr std::size_t HTTP_MAX_CONNECTIONS = 64;

// What the handlers read; every pointer outlives the server.
struct StatsSource {
  std::function<std::uint64_t()> block_target;  // the share validator's current block target
  const support_io::Locked<std::uint64_t>* current_height = nullptr;
  const support_io::Locked<SessionRegistry>* registry = nullptr;
  const support_io::Locked<PplnsTracker>* pplns = nullptr;
  const support_io::Locked<PayoutHistory>* payout_history = nullptr;
  std::uint64_t fee_rate_bps = 0;
  std::string chain_id;
  std::string network_profile;
  std::string stratum_profile;
  std::string genesis_hash;
};

// ((2^64 - 1) / t) / 15; 0 for t = 0.
std::uint64_t estimate_hashrate(std::uint64_t share_target);
// "1.50000000" for 150,000,000 units.
std::string coin_text(std::uint64_t units);

// The bodies, as JSON text with the keys in their fixed order.
std::string pool_info_json(const StatsSource& src);
std::string miner_stats_json(const StatsSource& src, const std::string& wallet);

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};
// Routes one request (method and target); body_present refuses a body.
HttpAnswer route_stats_request(const StatsSource& src, std::string_view method, std::string_view target,
                               bool body_present);

// Resolves and binds, logs "pool HTTP server listening", serves until the
// listener fails; the error of that failure. `setting` names the
// configuration key of `bind` in a failure's text (bind_tcp_listener).
boost::asio::awaitable<PoolError> run_http_server(std::string bind, std::string_view setting,
                                                  const StatsSource& src);

}  // namespace corvane::pool
