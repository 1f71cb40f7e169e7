/*
 * Implements the guards declared in middleware.hpp. admit decides from the request header alone
 * whether to refuse at once with 429 or 413. serve then hands the read request to its route
 * handler, or answers 404 or 405. Every connection shares the router, and with it one rate-limit
 * map, so all of them count against one set of windows.
 */
#include "node/http/middleware.hpp"

#include <exception>

#include "node/http/error.hpp"
#include "support_io/log.hpp"

namespace corvane::node::http {

namespace log = support_io::log;

bool is_rate_limit_exempt(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6().is_loopback();
}

bool RateLimitMap::check(const boost::asio::ip::address& ip, Clock::time_point now) {
  if (is_rate_limit_exempt(ip)) return true;
  std::lock_guard lock(mu_);
  // The sweep runs inside the caller's lock, at most once per interval. last_sweep_ starts at the
  // clock's epoch, so the first check always sweeps.
  if (now - last_sweep_ >= RATE_LIMIT_SWEEP_INTERVAL) sweep(now);
  auto& window = windows_[ip];
  // An instant later than `now` (another thread took its clock reading
  // first) counts as 0 s old and stays.
  while (!window.empty() && now > window.front() && now - window.front() > RATE_LIMIT_WINDOW) {
    window.pop_front();
  }
  // With 100 instants still inside the window, the 101st request is refused and not recorded, so
  // the window drains on the older instants' schedule.
  if (window.size() >= RATE_LIMIT_REQUESTS) return false;
  window.push_back(now);
  return true;
}

void RateLimitMap::sweep(Clock::time_point now) {
  last_sweep_ = now;
  std::erase_if(windows_, [&](const auto& entry) {
    const auto& window = entry.second;
    return window.empty() || (now > window.back() && now - window.back() > RATE_LIMIT_WINDOW);
  });
}

std::size_t RateLimitMap::tracked_addresses() {
  std::lock_guard lock(mu_);
  return windows_.size();
}

SharedRateLimitMap new_rate_limit_map() { return std::make_shared<RateLimitMap>(); }

bool check(RateLimitMap& map, const boost::asio::ip::address& ip) { return map.check(ip); }

GuardedRouter::Admission GuardedRouter::admit(std::string_view path, std::optional<std::uint64_t> content_length,
                                              const boost::asio::ip::address& client) const {
  Admission a;
  a.match = router_.match(path);
  // The 429 returns before the body limit is looked at, so an oversized request from a limited
  // address gets 429, not 413.
  if (a.match && !limiter_->check(client)) {
    CORVANE_LOG_WARN(ROUTER_LOG_TARGET, "http rate limited", log::kv("ip", client.to_string()),
                     log::kv("path", path));
    a.answer = empty_response(429);
    return a;
  }
  if (content_length && *content_length > REQUEST_BODY_LIMIT) {
    a.answer = text_response(413, std::string(BODY_LIMIT_TEXT));
  }
  return a;
}

Response GuardedRouter::serve(Request& request, const std::optional<Router::Match>& match) const {
  if (!match) return empty_response(404);
  const Handler* handler = router_.handler(match->route, request.method);
  if (handler == nullptr) {
    Response r = empty_response(405);
    r.headers.emplace_back("Allow", router_.allowed_methods(match->route));
    return r;
  }
  // Handlers receive only the request, so the matched route's decoded parameters are copied into
  // it here.
  request.params = match->params;
  try {
    return (*handler)(request);
  } catch (const std::exception& e) {
    // Handlers answer with values; this only keeps an unexpected library
    // exception (allocation, JSON) from ending the connection's task.
    return error_response(internal(e.what()));
  }
}

GuardedRouter with_http_guards(Router router) { return GuardedRouter(std::move(router), new_rate_limit_map()); }

}  // namespace corvane::node::http
