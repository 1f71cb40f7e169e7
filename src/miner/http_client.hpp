#pragma once
// The solo client's HTTP/1.1 client for the node's API: one connection per
// request, one deadline over the whole request (resolving, connecting,
// sending, reading the whole answer), and a cap on the answer's body checked
// before it is held in memory. Plain http only.
//
// Used from the solo client's task; an instance holds only its settings, so
// concurrent requests on one instance are fine. Never throws.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_types/records.hpp"
#include "miner/block_template.hpp"
#include "miner/error.hpp"
#include "miner/pending_blocks.hpp"
#include "support/result.hpp"

namespace corvane::miner {

// Every request to the node, answer included, ends within this time.
inline constexpr std::chrono::seconds NODE_REQUEST_TIMEOUT{15};
// The largest answer body read. A template is far below this (the node's
// block bodies are capped at 512 KiB); anything larger is refused unread.
inline constexpr std::size_t NODE_MAX_RESPONSE_BYTES = 8 << 20;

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
  std::string text;
};

class NodeHttpClient {
 public:
  explicit NodeHttpClient(std::chrono::steady_clock::duration timeout = NODE_REQUEST_TIMEOUT,
                          std::size_t max_body = NODE_MAX_RESPONSE_BYTES)
      : timeout_(timeout), max_body_(max_body) {}

  // `url`: "http://host[:port][/path][?query]".
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> get(std::string url) const;
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> post(std::string url, core_types::Bytes body,
                                                                          std::string content_type) const;

 private:
  boost::asio::awaitable<support::Result<HttpResponse, HttpFailure>> request(bool post, std::string url,
                                                                             core_types::Bytes body,
                                                                             std::string content_type) const;
  std::chrono::steady_clock::duration timeout_;
  std::size_t max_body_;
};

// "{status} {standard reason phrase}", e.g. "404 Not Found".
std::string status_text(unsigned status);

// GET node_url + "/v1/mining/template?tier=" + tier, read as a template.
// Solo errors "fetch_template GET: {}", "fetch_template: HTTP {}" (a status
// outside 200..299) and "fetch_template deserialize: {}".
boost::asio::awaitable<support::Result<BlockTemplate, MinerError>> fetch_template(const NodeHttpClient& client,
                                                                                  const std::string& node_url,
                                                                                  std::uint8_t tier);

// Posts blocks through the client as application/octet-stream; the status
// of the answer is not looked at, its body is.
BlockPoster block_poster(const NodeHttpClient& client);

}  // namespace corvane::miner
