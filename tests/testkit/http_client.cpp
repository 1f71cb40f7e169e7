/*
 * Implements a blocking HTTP/1.1 client over a single socket held in Impl. ensure() connects
 * lazily. drop() closes and forgets both the socket and any buffered bytes. read_reply() parses
 * one response and drops the connection on error or when the server will not keep it open.
 * request(), get() and post() build a request and retry once on a fresh connection. raw(),
 * pipeline() and send_raw() write caller bytes unchanged. Timeouts are kernel socket options, so a
 * blocking read or write simply fails once one passes.
 */
#include "testkit/http_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

namespace corvane::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct HttpClient::Impl {
  asio::io_context io;
  // Empty means not connected; the next call connects first.
  std::optional<tcp::socket> socket;
  // Holds bytes read beyond one response, which pipelined answers need. It is cleared whenever the
  // connection changes, so no leftover from an old connection is parsed as a new reply.
  beast::flat_buffer buffer;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> local;
  std::chrono::milliseconds timeout;

  // Splits milliseconds into a timeval: 1500 ms gives 1 s and 500000 µs. A zero duration gives a
  // zero timeval, which these options treat as no timeout.
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void connect() {
    // Throws if host is not an IP literal.
    const auto addr = asio::ip::make_address(host);
    socket.emplace(io);
    socket->open(addr.is_v4() ? tcp::v4() : tcp::v6());
    // Port 0 lets the kernel pick the local port. The local address must be of the same family as
    // host.
    if (local) socket->bind(tcp::endpoint(asio::ip::make_address(*local), 0));
    // The throwing overload: a refused connection escapes request() as a system error, not as the
    // runtime_error below.
    socket->connect(tcp::endpoint(addr, port));
    // Applied after connecting, so the connect itself is not bounded by the timeout.
    set_timeout(timeout);
    buffer.clear();
  }
  void ensure() {
    if (!socket || !socket->is_open()) connect();
  }
  void drop() {
    if (socket) {
      boost::system::error_code ec;
      socket->close(ec);
    }
    socket.reset();
    buffer.clear();
  }

  std::optional<HttpReply> read_reply() {
    bhttp::response_parser<bhttp::string_body> parser;
    // A body over 64 MiB makes the read fail, which drops the connection and yields no reply.
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    bhttp::read(*socket, buffer, parser, ec);
    if (ec) {
      drop();
      return std::nullopt;
    }
    auto& res = parser.get();
    HttpReply r;
    r.status = res.result_int();
    r.body = res.body();
    r.keep_alive = res.keep_alive();
    // Names are lower-cased; for a repeated field, the last value wins.
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    if (auto it = r.headers.find("content-type"); it != r.headers.end()) r.content_type = it->second;
    // Forgetting the socket here makes the next call reconnect instead of writing to a closing
    // connection.
    if (!r.keep_alive) drop();
    return r;
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port, std::optional<std::string> local,
                       std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->local = std::move(local);
  impl_->timeout = timeout;
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::get(std::string_view target) { return request("GET", target, {}); }

HttpReply HttpClient::post(std::string_view target, std::string body) {
  return request("POST", target, std::move(body), {{"Content-Type", "application/octet-stream"}});
}

HttpReply HttpClient::request(std::string_view method, std::string_view target, std::string body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  // A kept-alive connection the server has since closed fails on first use:
  // try once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    impl_->ensure();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, impl_->host);
    for (const auto& [k, v] : headers) req.set(k, v);
    // Copied rather than moved, so a second attempt still has the body to send.
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(*impl_->socket, req, ec);
    if (ec) {
      impl_->drop();
      continue;
    }
    // A failed read also moves on to the second attempt, so a silent server can cost two full
    // timeouts before the throw.
    if (auto r = impl_->read_reply()) return *r;
  }
  throw std::runtime_error("no answer from the server");
}

std::optional<HttpReply> HttpClient::raw(std::string_view bytes) {
  impl_->ensure();
  boost::system::error_code ec;
  // Unlike request(), there is no retry here.
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    impl_->drop();
    return std::nullopt;
  }
  return impl_->read_reply();
}

std::vector<HttpReply> HttpClient::pipeline(std::string_view bytes, std::size_t count) {
  impl_->ensure();
  std::vector<HttpReply> out;
  boost::system::error_code ec;
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    impl_->drop();
    return out;
  }
  // Stops at count, at the first failed read, or after a reply that closes the connection.
  while (out.size() < count) {
    auto r = impl_->read_reply();
    if (!r) break;
    const bool open = r->keep_alive;
    out.push_back(std::move(*r));
    if (!open) break;
  }
  return out;
}

void HttpClient::send_raw(std::string_view bytes) {
  impl_->ensure();
  boost::system::error_code ec;
  // Write errors are ignored and the connection is kept as it is.
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

bool HttpClient::closed_by_server(std::chrono::milliseconds wait) {
  // A client without a socket has already dropped its connection, which counts as closed.
  if (!impl_->socket) return true;
  // Overrides the client's timeout for this one read. The drop() below makes the next call
  // reconnect with the normal timeout.
  impl_->set_timeout(wait);
  char c;
  boost::system::error_code ec;
  impl_->socket->read_some(asio::buffer(&c, 1), ec);
  // A timeout or an arriving byte both count as not closed.
  const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  impl_->drop();
  return closed;
}

void HttpClient::disconnect() { impl_->drop(); }

}  // namespace corvane::testkit
