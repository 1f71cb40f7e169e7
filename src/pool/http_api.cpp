/*
 * Serves the statistics API. An accept loop limits connections with permits and spawns one
 * coroutine per connection. Each coroutine reads request headers only, routes them through
 * route_stats_request and writes a text or JSON answer. route_stats_request needs no socket: it
 * reads the registry, the PPLNS window and the payout history through StatsSource, each under a
 * short read lock. Miner statistics add up the wallet's sessions, its PPLNS points and its
 * payouts, matched by name_matches.
 */
#include "pool/http_api.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "pool/listener.hpp"
#include "support/checked.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace log = support_io::log;
using asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so failures are
// handled inline.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view MINER_PREFIX = "/v1/pool/miner/";
constexpr std::string_view MINER_SUFFIX = "/stats";

// The replace handler substitutes invalid UTF-8 instead of throwing, because wallet names come
// from decoded URL bytes.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Always 16 lowercase digits, zero-padded: 255 becomes "00000000000000ff".
std::string hex16(std::uint64_t v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[v & 0xf];
  return out;
}

// The wallet matches its own name and names beginning "wallet." (bytes).
bool name_matches(std::string_view name, std::string_view wallet) {
  // For wallet "alice", "alice" and "alice.rig1" match, while "alicebob" does not.
  return name == wallet || (name.size() > wallet.size() && name.starts_with(wallet) && name[wallet.size()] == '.');
}

Json pool_stats(const StatsSource& src) {
  const std::uint64_t target = src.block_target();
  const std::uint64_t height = *src.current_height->read();
  std::uint64_t miners = 0;
  std::uint64_t hashrate = 0;
  {
    // Sessions are counted under one read lock and the hashrate is summed under a second, so the
    // two figures can come from different moments.
    auto reg = src.registry->read();
    reg->for_each_entry([&](const ActiveSession&) { ++miners; });
  }
  {
    auto reg = src.registry->read();
    reg->for_each_entry(
        [&](const ActiveSession& e) { hashrate = support::saturating_add(hashrate, estimate_hashrate(e.share_target)); });
  }
  Json j;
  j["block_difficulty_target"] = hex16(target);
  j["current_block_height"] = height;
  j["fee_rate_bps"] = src.fee_rate_bps;
  j["miners_active"] = miners;
  j["pool_hashrate_estimated"] = hashrate;
  j["chain_id"] = src.chain_id;
  j["network_profile"] = src.network_profile;
  j["stratum_profile"] = src.stratum_profile;
  j["genesis_hash"] = src.genesis_hash;
  return j;
}

std::uint64_t to_units(double v) {
  // NaN and non-positive values give 0. At or above the literal, which as a double is 2^64, the
  // result is the maximum, so the cast below never sees an out-of-range value.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after '%': "%41" gives 'A', while "%4" at the end fails.
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hex_nibble(s[i + 1]);
    const int lo = hex_nibble(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

HttpAnswer text(unsigned status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }
HttpAnswer json_answer(std::string body) { return {200, "application/json", std::move(body)}; }

}  // namespace

std::uint64_t estimate_hashrate(std::uint64_t share_target) {
  if (share_target == 0) return 0;
  // Zero returns 0 instead of dividing by zero. A target of 2^32 gives (2^64 - 1) / 2^32 =
  // 4294967295, and / 15 = 286331153.
  return (std::numeric_limits<std::uint64_t>::max() / share_target) / 15;
}

std::string coin_text(std::uint64_t units) {
  // Eight decimal places: 150000000 units give "1.50000000" and 5 give "0.00000005".
  std::string frac = std::to_string(units % 100'000'000);
  frac.insert(0, 8 - frac.size(), '0');
  return std::to_string(units / 100'000'000) + "." + frac;
}

std::string pool_info_json(const StatsSource& src) { return dump(pool_stats(src)); }

std::string miner_stats_json(const StatsSource& src, const std::string& wallet) {
  std::vector<ActiveSession> entries;
  {
    auto reg = src.registry->read();
    // The sessions are copied out, so the JSON is built after the lock is released.
    entries = reg->get_by_wallet(wallet);
  }
  Json workers = Json::array();
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  for (const auto& e : entries) {
    Json w;
    w["worker_id"] = e.worker;
    w["connected"] = true;
    w["shares_accepted"] = e.accepted;
    w["shares_rejected"] = e.rejected;
    w["current_difficulty"] = e.share_target;
    w["estimated_hashrate"] = estimate_hashrate(e.share_target);
    w["last_share_time"] = e.last_share_at;
    w["session_start"] = e.connected_at;
    workers.push_back(std::move(w));
    accepted = support::saturating_add(accepted, e.accepted);
    rejected = support::saturating_add(rejected, e.rejected);
  }
  std::uint64_t bps = 0;
  {
    auto window = src.pplns->read();
    for (const auto& [name, points] : window->compute_payout_shares()) {
      // Points are summed over every matching name. Since the percentage divides by 100, 2500
      // points show as 25.0.
      if (name_matches(name, wallet)) bps += points;
    }
  }
  std::uint64_t pending = 0;
  {
    auto history = src.payout_history->read();
    if (!history->entries().empty()) {
      // Pending is points × the newest entry's distributable / 10000. For 2500 points and
      // 400000000 units this is 100000000, shown as "1.00000000". An empty history leaves 0.
      pending = to_units(static_cast<double>(bps) * static_cast<double>(history->entries().back().pplns_distributable) /
                         10'000.0);
    }
  }
  std::uint64_t recent = 0;
  {
    auto history = src.payout_history->read();
    // Recent earnings add every matching payout in every history entry.
    for (const auto& b : history->entries()) {
      for (const auto& [name, amount] : b.miner_payouts) {
        if (name_matches(name, wallet)) recent = support::saturating_add(recent, amount);
      }
    }
  }
  Json totals;
  totals["shares_accepted"] = accepted;
  totals["shares_rejected"] = rejected;
  totals["pplns_share_percent"] = static_cast<double>(bps) / 100.0;
  totals["estimated_pending_reward"] = coin_text(pending);
  totals["recent_earnings"] = coin_text(recent);
  Json j;
  j["wallet"] = wallet;
  j["workers"] = std::move(workers);
  j["totals"] = std::move(totals);
  j["pool"] = pool_stats(src);
  return dump(j);
}

HttpAnswer route_stats_request(const StatsSource& src, std::string_view method, std::string_view target,
                               bool body_present) {
  // The query string is cut off before matching.
  std::string_view path = target.substr(0, target.find('?'));
  const bool get = method == "GET";
  auto known = [&](auto&& handler) -> HttpAnswer {
    // The method is checked before the body, so a POST with a body gets 405, not 413.
    if (!get) return text(405, "Method Not Allowed");
    if (body_present) return text(413, "request body not accepted");
    return handler();
  };
  if (path == "/healthz") return known([] { return text(200, "ok"); });
  if (path == "/v1/pool/info") return known([&] { return json_answer(pool_info_json(src)); });
  if (path.starts_with(MINER_PREFIX) && path.ends_with(MINER_SUFFIX) &&
      path.size() >= MINER_PREFIX.size() + MINER_SUFFIX.size()) {
    const std::string_view raw =
        path.substr(MINER_PREFIX.size(), path.size() - MINER_PREFIX.size() - MINER_SUFFIX.size());
    // A segment with a raw slash is 404 for any method.
    if (raw.find('/') != std::string_view::npos) return text(404, "Not Found");
    return known([&] {
      const auto wallet = percent_decode(raw);
      // An empty segment, as in "/v1/pool/miner//stats", is refused here.
      if (raw.empty() || !wallet) return text(400, "Invalid URL: cannot parse the wallet segment");
      // The limit applies to the decoded length.
      if (wallet->size() > HTTP_WALLET_LIMIT) return text(400, "wallet segment too long");
      return json_answer(miner_stats_json(src, *wallet));
    });
  }
  return text(404, "Not Found");
}

namespace {

// The source is shared: a connection may outlive the accept loop.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const StatsSource> source,
                                       std::shared_ptr<ConnectionPermits::Permit> permit) {
  // The permit lives as long as this coroutine, so the slot is freed only when the connection
  // ends.
  const StatsSource& src = *source;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(HTTP_HEADER_LIMIT);
  for (;;) {
    // A fresh parser for each request; with empty_body, request bodies are never read.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_LIMIT));
    // The idle limit covers waiting for and reading the header; expiry fails the read and ends the
    // loop.
    stream.expires_after(HTTP_IDLE_LIMIT);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      // Only an oversized header gets a reply; every other read error closes without one.
      if (ec == bhttp::error::header_limit) {
        bhttp::response<bhttp::string_body> res{bhttp::status::request_header_fields_too_large, 11};
        res.set(bhttp::field::connection, "close");
        res.body() = "request header too large";
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, use_tuple);
      }
      break;
    }
    const auto& req = parser.get();
    // A body counts as present when it is chunked or has a non-zero Content-Length.
    const bool body_present = parser.chunked() || (parser.content_length() && *parser.content_length() != 0);
    const auto answer = route_stats_request(src, std::string_view(req.method_string().data(), req.method_string().size()),
                                            std::string_view(req.target().data(), req.target().size()), body_present);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), req.version()};
    res.set(bhttp::field::content_type, answer.content_type);
    res.body() = answer.body;
    // A body we did not read would be taken for the next request: close.
    const bool keep = req.keep_alive() && !body_present;
    res.keep_alive(keep);
    res.prepare_payload();
    // The timer is reset so the write gets its own idle limit.
    stream.expires_after(HTTP_IDLE_LIMIT);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
    if (wec || !keep) break;
  }
  // Shutdown errors are ignored because the connection ends either way.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

asio::awaitable<PoolError> run_http_server(std::string bind, std::string_view setting, const StatsSource& src) {
  auto acceptor = co_await bind_tcp_listener(bind, setting);
  if (!acceptor) co_return acceptor.error();
  CORVANE_LOG_INFO("pool::http", "pool HTTP server listening", log::kv("bind_addr", bind));
  // Caps concurrent connections at HTTP_MAX_CONNECTIONS.
  auto permits = std::make_shared<ConnectionPermits>(HTTP_MAX_CONNECTIONS);
  // The source is copied into shared ownership, so spawned connections do not depend on the
  // caller's reference.
  auto shared_src = std::make_shared<const StatsSource>(src);
  auto exec = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      // Transient accept errors wait ACCEPT_PAUSE and retry; any other error ends the server with
      // an Io error that keeps the code's value.
      if (!is_transient_accept_error(ec)) {
        co_return PoolError::io(std::error_code(ec.value(), std::system_category()), ec.message());
      }
      asio::steady_timer pause(exec, ACCEPT_PAUSE);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto permit = permits->try_acquire();
    // With no permit free, the socket is closed at once without a reply.
    if (!permit) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(exec,
                   serve_connection(std::move(socket), shared_src,
                                    std::make_shared<ConnectionPermits::Permit>(std::move(*permit))),
                   [](std::exception_ptr) {});
  }
}

}  // namespace corvane::pool
