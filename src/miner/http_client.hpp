#pragma once
// The solo client's calls of the node's API over the shared HTTP client:
// the template fetch with its three failures and the block poster.
//
// Stateless functions over a client passed in; safe from any task.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_types/records.hpp"
#include "http_client/http_client.hpp"
#include "miner/block_template.hpp"
#include "miner/error.hpp"
#include "miner/pending_blocks.hpp"
#include "support/result.hpp"

namespace corvane::miner {

using http_client::HttpFailure;
using http_client::HttpResponse;
using http_client::status_text;
// The solo client's transport: the shared client, defaults as there.
class NodeHttpClient : public http_client::HttpClient {
 public:
  using HttpClient::HttpClient;
};
inline constexpr auto NODE_REQUEST_TIMEOUT = http_client::DEFAULT_TIMEOUT;
inline constexpr std::size_t NODE_MAX_RESPONSE_BYTES = http_client::DEFAULT_MAX_BODY;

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
