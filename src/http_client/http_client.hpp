#pragma once
// A small HTTP/1.1 client for the node's API, shared by the miner and the
// pool: one connection per request, one deadline over the whole request
// (resolving, connecting, sending, reading the whole answer), and a cap on the
// answer's body checked before it is held in memory. Plain http only.
//
// An instance holds only its settings, so one instance serves concurrent
// requests from any number of tasks. Never throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace corvane::http_client {

// Every request to the node, answer included, ends within this time.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{15};
// The largest answer body read by default; anything larger is refused unread.
inline constexpr std::size_t DEFAULT_MAX_BODY = 8 << 20;

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    NoResponse,  // bad URL, not connected or sent, or no status line in time
    Unreadable,  // a status came, but the body could not be read in time or is too large
  };
  Kind kind = Kind::NoResponse;
  // Names what failed; a deadline says "timed out", a refused connection
  // "connection refused".
  std::string text;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::steady_clock::duration timeout = DEFAULT_TIMEOUT,
                      std::size_t max_body = DEFAULT_MAX_BODY)
      : timeout_(timeout), max_body_(max_body) {}

  // `url`: "http://host[:port][/path][?query]".
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> get(std::string url) const;
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> post(std::string url,
                                                                          std::vector<std::uint8_t> body,
                                                                          std::string content_type) const;

 private:
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> request(bool post, std::string url,
                                                                             std::vector<std::uint8_t> body,
                                                                             std::string content_type) const;
  std::chrono::steady_clock::duration timeout_;
  std::size_t max_body_;
};

// "{status} {standard reason phrase}", e.g. "404 Not Found".
std::string status_text(unsigned status);

// Whether a request to `url` can be sent at all: "http://", a host, an
// optional port. Lets a program refuse a configured URL at start instead of
// failing every request with "unsupported URL".
bool is_supported_url(std::string_view url);

}  // namespace corvane::http_client
