// The server over real sockets: keep-alive, the body and header limits as
// they meet the wire, the read deadline, and handlers kept off the I/O
// threads.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/http/error.hpp"
#include "node/http/server.hpp"
#include "testkit/http_client.hpp"

namespace corvane::node::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::HttpClient;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.add(Method::Get, "/v1/status", [this](Request&) {
      std::lock_guard g(mu_);
      handler_threads_.insert(std::this_thread::get_id());
      return json_response(R"({"ok":true})");
    });
    r.add(Method::Post, "/v1/tx", [](Request& req) { return json_response(std::to_string(req.body.size())); });
    router_ = std::make_shared<const GuardedRouter>(with_http_guards(std::move(r)));
    acceptor_.open(asio::ip::tcp::v6());
    acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::address_v6::any(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    ServerOptions options;
    options.read_deadline = 2s;
    asio::co_spawn(io_, serve_http(acceptor_, router_, pool_.get_executor(), options), asio::detached);
    for (int i = 0; i < 2; ++i) {
      io_threads_.emplace_back([this] {
        {
          std::lock_guard g(mu_);
          io_thread_ids_.insert(std::this_thread::get_id());
        }
        io_.run();
      });
    }
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : io_threads_) t.join();
    pool_.join();
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::shared_ptr<const GuardedRouter> router_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> io_threads_;
  std::mutex mu_;
  std::set<std::thread::id> io_thread_ids_;
  std::set<std::thread::id> handler_threads_;
};

TEST_F(ServerTest, KeepAliveAndHandlersOffTheIoThreads) {
  HttpClient c("127.0.0.1", port_);
  for (int i = 0; i < 20; ++i) {
    const auto r = c.get("/v1/status");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(r.keep_alive);
  }
  std::lock_guard g(mu_);
  ASSERT_FALSE(handler_threads_.empty());
  for (const auto& id : handler_threads_) EXPECT_EQ(io_thread_ids_.count(id), 0u);
}

TEST_F(ServerTest, BodyLimitOnTheWire) {
  HttpClient c("127.0.0.1", port_);
  // Exactly the limit reaches the handler.
  EXPECT_EQ(c.post("/v1/tx", std::string(REQUEST_BODY_LIMIT, 'x')).body, "524288");
  // A declared length one above is refused before the body is sent.
  const auto over = c.raw("POST /v1/tx HTTP/1.1\r\nHost: x\r\nContent-Length: 524289\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "length limit exceeded");
  EXPECT_EQ(over->content_type, "text/plain; charset=utf-8");
  // A chunked body that grows past the limit while it is read.
  HttpClient chunked("127.0.0.1", port_);
  std::string req = "POST /v1/tx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 9; ++i) req += "10000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  const auto grown = chunked.raw(req);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413u);
  // An unknown path with a body under the limit: read, then 404, connection kept.
  HttpClient unknown("127.0.0.1", port_);
  const auto nf = unknown.request("POST", "/nowhere", std::string(1000, 'z'));
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "");
  EXPECT_EQ(unknown.get("/v1/status").status, 200u);
  // Another method on a known path.
  EXPECT_EQ(unknown.get("/v1/tx").status, 405u);
  EXPECT_EQ(unknown.request("DELETE", "/v1/status", "").status, 405u);
}

TEST_F(ServerTest, MalformedRequestsAndOversizedHeaders) {
  HttpClient big("127.0.0.1", port_);
  const auto r = big.raw("GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(REQUEST_HEADER_LIMIT, 'a') +
                         "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  HttpClient junk("127.0.0.1", port_);
  const auto j = junk.raw("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 400u);
  HttpClient bad_len("127.0.0.1", port_);
  const auto b = bad_len.raw("POST /v1/tx HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 400u);
  // The server keeps serving.
  HttpClient after("127.0.0.1", port_);
  EXPECT_EQ(after.get("/v1/status").status, 200u);
}

TEST_F(ServerTest, IdleAndTricklingClientsAreDropped) {
  HttpClient idle("127.0.0.1", port_);
  EXPECT_EQ(idle.get("/v1/status").status, 200u);
  EXPECT_TRUE(idle.closed_by_server(6s));

  HttpClient trickle("127.0.0.1", port_);
  const auto start = std::chrono::steady_clock::now();
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: x\r\n";
  bool closed = false;
  for (const char ch : req) {
    trickle.send_raw(std::string_view(&ch, 1));
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - start > 4s) break;
  }
  // The whole header would take 3.7 s to arrive; the deadline is 2 s.
  closed = trickle.closed_by_server(6s);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(ServerTest, RateLimitAppliesToV4MappedLoopbackButNotLoopback) {
  // Over the dual-stack listener a client of 127.0.0.1 is seen as
  // ::ffff:127.0.0.1, which the limit does not exempt.
  HttpClient mapped("127.0.0.1", port_);
  HttpClient loop("::1", port_);
  std::string batch;
  for (int i = 0; i < 120; ++i) batch += "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto replies = mapped.pipeline(batch, 120);
  ASSERT_EQ(replies.size(), 120u);
  int ok = 0, limited = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      ++limited;
      EXPECT_EQ(r.status, 429u);
      EXPECT_EQ(r.body, "");
    }
  }
  // At least the first 100 pass; unless the machine took over a second for
  // the whole batch, the rest are refused.
  EXPECT_GE(ok, 100);
  EXPECT_GE(limited, 1);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(loop.get("/v1/status").status, 200u);
  // Paths outside the table are never limited.
  EXPECT_EQ(mapped.get("/elsewhere").status, 404u);
}

}  // namespace
}  // namespace corvane::node::http
