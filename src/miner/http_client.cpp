/*
 * Calls the node's mining API through a client passed in. fetch_template turns one GET into a
 * BlockTemplate or a Solo error. block_poster wraps the client in a callable that POSTs block
 * bytes and reports the outcome as a PostResult.
 */
#include "miner/http_client.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace corvane::miner {

namespace asio = boost::asio;
using support::err;

asio::awaitable<support::Result<BlockTemplate, MinerError>> fetch_template(const NodeHttpClient& client,
                                                                           const std::string& node_url,
                                                                           std::uint8_t tier) {
  auto solo = [](std::string text) { return err(MinerError{miner_error::Solo{std::move(text)}}); };
  const auto reply = co_await client.get(node_url + "/v1/mining/template?tier=" + std::to_string(tier));
  if (!reply) {
    // Only a NoResponse failure counts as a GET error; every other transport failure is reported
    // under the deserialize prefix.
    if (reply.error().kind == HttpFailure::Kind::NoResponse) co_return solo("fetch_template GET: " + reply.error().text);
    co_return solo("fetch_template deserialize: " + reply.error().text);
  }
  // Only a 2xx status goes on to parsing; a 404 gives "fetch_template: HTTP " followed by
  // status_text(404).
  if (reply->status < 200 || reply->status > 299) co_return solo("fetch_template: HTTP " + status_text(reply->status));
  auto t = parse_block_template(reply->body);
  if (!t) co_return solo("fetch_template deserialize: " + t.error());
  co_return std::move(t).value();
}

BlockPoster block_poster(const NodeHttpClient& client) {
  // The lambda captures the client by value, so the poster does not depend on the reference it was
  // built from.
  return [client](std::string url, core_types::Bytes body) -> asio::awaitable<PostResult> {
    const auto reply = co_await client.post(std::move(url), std::move(body), "application/octet-stream");
    if (!reply) {
      co_return PostResult{reply.error().kind == HttpFailure::Kind::NoResponse ? PostResult::Kind::NoResponse
                                                                               : PostResult::Kind::Unreadable,
                           reply.error().text};
    }
    // The status travels with the body, and the poster itself judges neither.
    co_return PostResult{PostResult::Kind::Body, reply->body, reply->status};
  };
}

}  // namespace corvane::miner
