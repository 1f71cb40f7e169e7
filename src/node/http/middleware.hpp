#pragma once
// The guards every request meets before a route handler: the per-address
// sliding-window rate limit and the request-body limit, in this order for a
// path of the route table (rate limit, body limit, method, handler) and with
// no rate check for any other path (body limit, then 404).
//
// RateLimitMap: one mutex around the map, held only while one address's
// window is trimmed and extended (and, every sweep interval, while emptied
// windows are dropped); never held across a wait or together with another
// lock. GuardedRouter is immutable after construction and shared by every
// connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "node/http/message.hpp"
#include "node/http/router.hpp"

namespace corvane::node::http {

inline constexpr std::string_view ROUTER_LOG_TARGET = "corvane_node::http::router";

// Largest request body, declared or read, for every request routed or not.
inline constexpr std::uint64_t REQUEST_BODY_LIMIT = 524'288;
inline constexpr std::string_view BODY_LIMIT_TEXT = "length limit exceeded";

// Requests let through per non-loopback address within any window.
inline constexpr std::size_t RATE_LIMIT_REQUESTS = 100;
// The window is inclusive: an instant exactly this old still counts.
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{1};
// How often addresses whose window has emptied are dropped, so that the map
// holds only addresses seen lately rather than every address ever seen.
inline constexpr std::chrono::seconds RATE_LIMIT_SWEEP_INTERVAL{10};

// IPv4 127.0.0.0/8 and IPv6 ::1 exactly; a v4-mapped ::ffff:127.x is not.
bool is_rate_limit_exempt(const boost::asio::ip::address& ip);

class RateLimitMap {
 public:
  using Clock = std::chrono::steady_clock;

  // True when a request from `ip` at `now` may pass; a passing request is
  // recorded, a refused one is not (it never delays the next admission).
  bool check(const boost::asio::ip::address& ip, Clock::time_point now);
  bool check(const boost::asio::ip::address& ip) { return check(ip, Clock::now()); }

  // Addresses currently holding a window; for tests.
  std::size_t tracked_addresses();

 private:
  void sweep(Clock::time_point now);

  std::mutex mu_;
  // Each queue holds at most RATE_LIMIT_REQUESTS instants, oldest first;
  // entries whose newest instant has left the window go at the next sweep.
  std::unordered_map<boost::asio::ip::address, std::deque<Clock::time_point>> windows_;
  Clock::time_point last_sweep_{};
};

using SharedRateLimitMap = std::shared_ptr<RateLimitMap>;

SharedRateLimitMap new_rate_limit_map();
bool check(RateLimitMap& map, const boost::asio::ip::address& ip);

// The route table behind its guards.
class GuardedRouter {
 public:
  GuardedRouter(Router router, SharedRateLimitMap limiter)
      : router_(std::move(router)), limiter_(std::move(limiter)) {}

  // What to do with a request whose header has been read and whose body has
  // not: an answer to give at once without reading the body (429, 413), or
  // leave to read the body and `serve` it, with the matched route if any.
  struct Admission {
    std::optional<Response> answer;
    std::optional<Router::Match> match;
  };
  Admission admit(std::string_view path, std::optional<std::uint64_t> content_length,
                  const boost::asio::ip::address& client) const;

  // Answers an admitted request whose body has been read: 404 for an
  // unmatched path, 405 for another method on a known one, otherwise the
  // handler's answer. Blocks for as long as the handler does.
  Response serve(Request& request, const std::optional<Router::Match>& match) const;

  // Whether `serve` would call a handler (and so must run on the blocking pool).
  bool has_handler(const std::optional<Router::Match>& match, Method method) const {
    return match && router_.handler(match->route, method) != nullptr;
  }
  // The asynchronous handler of the matched route, which the connection
  // awaits instead of calling `serve`; null when it has none for `method`.
  const AsyncHandler* async_handler(const std::optional<Router::Match>& match, Method method) const {
    return match ? router_.async_handler(match->route, method) : nullptr;
  }

  RateLimitMap& limiter() const { return *limiter_; }

 private:
  Router router_;
  SharedRateLimitMap limiter_;
};

// Puts `router` behind a new rate-limit map and the body limit.
GuardedRouter with_http_guards(Router router);

}  // namespace corvane::node::http
