/*
 * Checks the node HTTP client against a local scripted server: the path and query that
 * fetch_template sends, the error texts it reports for bad status, bad body, truncated body and no
 * answer, and the octet-stream POST made by block_poster. Each coroutine is driven through run,
 * which steps the one io_context that the client and the server share until a result exists.
 * Client and server therefore take turns on the test's own thread, and the server's script string
 * `next` is set before each call to choose that call's reply.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "miner/http_client.hpp"
#include "scripted_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using miner_test::answer;
using miner_test::ScriptedServer;

// A template body whose height is 5. Only the height is checked after decoding; the other fields
// only have to parse. Hash fields are built from 64 repeated hex digits.
const std::string TEMPLATE =
    R"({"chain_id":"corvane-testnet","network_profile":"corvane-testnet-legacy-profile-v1","genesis_hash":"",)"
    R"("stratum_profile":"corvane-testnet-stratum-v1","height":5,"version":1,"prev_hash":")" +
    std::string(64, 'a') + R"(","difficulty_target":1000,"vporam_tier":2,"timestamp":1,"vporam_params_id":2,)"
                           R"("vporam_epoch":0,"vporam_epoch_seed":")" +
    std::string(64, '0') + R"(","vporam_dataset_root":")" + std::string(64, 'b') +
    R"(","fee_total":0,"merkle_branches":[],"transactions":[],"block_subsidy":5000000000,)"
    R"("miner_subsidy":4750000000,"dev_fund_amount":250000000,"dev_fund_script":"02","total_fees":0,)"
    R"("miner_total":4750000000})";

// Spawns the task detached and pumps the context one handler at a time, waiting at most 10 ms per
// step, until the result is stored. It stops as soon as the value exists rather than waiting for
// the context to run out of work, so a server that is still listening does not hold it.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Empty until the coroutine finishes; that emptiness is the loop's only stop condition.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  while (!out) io.run_one_for(10ms);
  return std::move(*out);
}

// Fetches at tier 2 and reduces the result to "ok" or the displayed error, so each failure case
// can be compared as a string.
std::string fetch_error(asio::io_context& io, const NodeHttpClient& client, const std::string& url) {
  auto r = run(io, fetch_template(client, url, 2));
  return r.ok() ? "ok" : display(r.error());
}

TEST(NodeHttp, FetchTemplateAndItsThreeFailures) {
  asio::io_context io;
  ScriptedServer server(io);
  std::string next;
  server.script = [&](const auto&) { return next; };
  server.start();
  // A 300 ms deadline and a 4096-byte response cap; the cap is what the 5000-byte body below
  // exceeds.
  const NodeHttpClient client(300ms, 4096);

  next = answer(200, TEMPLATE);
  auto t = run(io, fetch_template(client, server.url(), 3));
  ASSERT_TRUE(t.ok()) << display(t.error());
  EXPECT_EQ(t->height, 5u);
  EXPECT_EQ(server.seen.back().method(), http::verb::get);
  // The tier argument (3) becomes the query parameter on the fixed template path.
  EXPECT_EQ(server.seen.back().target(), "/v1/mining/template?tier=3");

  next = answer(404, R"({"error":"not found"})", "Not Found");
  // A non-2xx status is reported with its code and reason text under the plain fetch_template
  // prefix, not as a decode failure.
  EXPECT_EQ(fetch_error(io, client, server.url()), "solo client error: fetch_template: HTTP 404 Not Found");
  next = answer(200, "<html></html>");
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix and ignores the parser's
  // own detail after it.
  EXPECT_EQ(fetch_error(io, client, server.url()).rfind("solo client error: fetch_template deserialize: ", 0), 0u);
  next = answer(200, std::string(5000, ' '));  // above the client's 4096-byte cap
  EXPECT_EQ(fetch_error(io, client, server.url()).rfind("solo client error: fetch_template deserialize: ", 0), 0u);
  next = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";  // the body never completes
  EXPECT_EQ(fetch_error(io, client, server.url()).rfind("solo client error: fetch_template deserialize: ", 0), 0u);
  // An empty script sends nothing, so the 300 ms deadline expires and the failure is filed under
  // GET rather than deserialize.
  next = "";  // no answer at all within the deadline
  EXPECT_EQ(fetch_error(io, client, server.url()).rfind("solo client error: fetch_template GET: ", 0), 0u);

  // A node URL ending in "/" is used as it is.
  next = answer(200, TEMPLATE);
  ASSERT_TRUE(run(io, fetch_template(client, server.url() + "/", 2)).ok());
  // The base URL and the path are joined without merging slashes, so a trailing slash gives a
  // double slash in the target.
  EXPECT_EQ(server.seen.back().target(), "//v1/mining/template?tier=2");
}

TEST(NodeHttp, UnreachableOrUnusableUrls) {
  asio::io_context io;
  const NodeHttpClient client(300ms);
  std::uint16_t closed_port;
  {
    // Binding port 0 gets a free port from the OS. The acceptor closes at the end of the block, so
    // nothing listens on that port afterwards.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  // A closed port, an https scheme, a missing scheme and an empty host all fail under the GET
  // prefix.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port), std::string("https://node:8080"),
                                std::string("127.0.0.1:8080"), std::string("http://:80")}) {
    EXPECT_EQ(fetch_error(io, client, url).rfind("solo client error: fetch_template GET: ", 0), 0u) << url;
  }
}

TEST(NodeHttp, PostsBlocksAsOctetStreams) {
  asio::io_context io;
  ScriptedServer server(io);
  server.script = [](const auto&) { return answer(400, R"({"outcome":"rejected_invalid"})", "Bad Request"); };
  server.start();
  const NodeHttpClient client(300ms);
  const BlockPoster post = block_poster(client);
  // A 400 status still gives Kind::Body with the text, so the poster leaves the judgement of the
  // status to its caller.
  const PostResult r = run(io, post(server.url() + "/v1/mining/submit_block", core_types::Bytes{0, 1, 2, 255}));
  EXPECT_EQ(r.kind, PostResult::Kind::Body);
  EXPECT_EQ(r.text, R"({"outcome":"rejected_invalid"})");
  const auto& req = server.seen.back();
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(req.target(), "/v1/mining/submit_block");
  EXPECT_EQ(req[http::field::content_type], "application/octet-stream");
  // The explicit length of 4 keeps the embedded NUL, and byte 255 must arrive unchanged.
  EXPECT_EQ(req.body(), std::string("\x00\x01\x02\xff", 4));

  server.script = [](const auto&) { return std::string(); };
  // An empty script reply means no HTTP response at all, which the poster reports as NoResponse.
  EXPECT_EQ(run(io, post(server.url(), core_types::Bytes{1})).kind, PostResult::Kind::NoResponse);
}

}  // namespace
