/*
 * Serves scripted HTTP replies on a loopback port. listen() binds the acceptor and spawns
 * accept_loop() on the io_context. Each accepted connection gets its own serve() coroutine.
 * serve() reads one request, records it in requests_, takes the route's next reply through
 * next_reply(), waits out any delay, answers according to the reply's mode and shuts the socket
 * down. refuse() closes the acceptor, which ends the running accept loop. A later listen() binds
 * the same port_ again and starts a new loop.
 */
#include "testkit/fake_node.hpp"

#include "testkit/program.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield (error_code, result) instead of throwing, so every failure below is
// handled by testing the code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Builds only the header block, with Connection: close and the given Content-Length; the length
// may differ from the bytes actually sent, which the misbehaving modes rely on.
std::string head(unsigned status, std::size_t length) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

}  // namespace

// A port of its own from the start, not the kernel's choice: listen() after
// refuse() binds it again, and an ephemeral port could meanwhile have gone
// to some process's outgoing connection.
FakeNode::FakeNode(asio::io_context& io) : io_(io), acceptor_(io), port_(corvane::testkit::free_loopback_port()) { listen(); }

std::string FakeNode::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeNode::route(std::string method, std::string target, std::vector<FakeReply> script) {
  // Routing the same method and target again replaces the script and restarts it from its first
  // reply.
  routes_[{std::move(method), std::move(target)}] = {std::move(script), 0};
}

void FakeNode::listen() {
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  acceptor_.listen();
  // Read back because port_ can be 0 when no port was found, in which case the kernel's choice is
  // kept.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

void FakeNode::refuse() { acceptor_.close(); }

std::size_t FakeNode::count(const std::string& target) const {
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.target == target ? 1 : 0;
  return n;
}

FakeReply FakeNode::next_reply(const std::string& method, const std::string& target) {
  const auto it = routes_.find({method, target});
  // An empty script is treated like an unknown route.
  if (it == routes_.end() || it->second.first.empty()) return FakeReply::json(404, R"({"error":"not found"})");
  auto& [script, next] = it->second;
  // Clamped so the last reply repeats: with a two-reply script, the third request has next = 2 and
  // gets script[min(2, 1)], the second reply.
  FakeReply r = script[std::min(next, script.size() - 1)];
  ++next;
  return r;
}

asio::awaitable<void> FakeNode::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Any accept error ends the loop, including the one caused by refuse() closing the acceptor.
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeNode::serve(tcp::socket socket) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(socket, buf, req, use_tuple);
  // A request that fails to parse is neither recorded nor given a reply from the script.
  if (rec) co_return;
  const std::string method(req.method_string());
  const std::string target(req.target());
  // Recorded before the delay and before answering, so count() sees a request whose reply is still
  // delayed or stalled.
  requests_.push_back({method, target, std::string(req[http::field::content_type]), req.body()});
  const FakeReply reply = next_reply(method, target);

  if (reply.delay.count() > 0) {
    asio::steady_timer timer(io_, reply.delay);
    co_await timer.async_wait(use_tuple);
  }
  char byte = 0;
  switch (reply.mode) {
    case FakeReply::Mode::Answer: {
      const std::string out = head(reply.status, reply.body.size()) + reply.body;
      co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      break;
    }
    case FakeReply::Mode::Stall:
      // Until the client gives up and closes.
      co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
      break;
    case FakeReply::Mode::CloseMidBody: {
      // Announces the whole length but sends half: a 10-byte body sends 5 bytes, then the
      // connection closes.
      const std::string out = head(reply.status, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2);
      co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      break;
    }
    case FakeReply::Mode::Endless: {
      // Announces 2^40 bytes, then writes 64 KiB chunks of spaces until a write fails.
      const std::string announce = head(reply.status, std::size_t{1} << 40);
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(announce), use_tuple);
      const std::string chunk(64 << 10, ' ');
      while (!wec) std::tie(wec, w) = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
      break;
    }
  }
  boost::system::error_code ignored;
  // Shutdown errors are ignored; the socket closes when the coroutine ends.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace testkit
