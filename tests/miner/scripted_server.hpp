#pragma once
// A node stand-in for the miner's HTTP tests, on a loopback port of the
// test's own io_context.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace miner_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A node stand-in on a loopback port: reads each request and writes the raw
// bytes the script gives for it (the connection is then held open until the
// client leaves, so that a short answer looks like a stalled one).
struct ScriptedServer {
  using Script = std::function<std::string(const http::request<http::string_body>&)>;
  explicit ScriptedServer(asio::io_context& ctx) : io(ctx) {}
  asio::io_context& io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Script script;
  std::vector<http::request<http::string_body>> seen;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  void start() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
          }
        },
        asio::detached);
  }
  asio::awaitable<void> serve(tcp::socket s) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(s, buf, req, asio::use_awaitable);
    seen.push_back(req);
    co_await asio::async_write(s, asio::buffer(script(req)), asio::use_awaitable);
    char byte;
    co_await s.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);  // until the client closes
  }
};

// A complete answer with a JSON body.
inline std::string answer(unsigned status, const std::string& body, const std::string& reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace miner_test
