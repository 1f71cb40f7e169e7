#include "node/http/server.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "node/http/error.hpp"

namespace corvane::node::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long, and how much, a closing connection still reads and discards.
constexpr std::chrono::seconds LINGER_DEADLINE{2};
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

Method method_of(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return Method::Get;
    case bhttp::verb::post:
      return Method::Post;
    default:
      return Method::Other;
  }
}

// Writes `answer`; false when the connection is to be dropped.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& answer, bool keep_alive,
                                     const ServerOptions& options) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
  if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = answer.body;
  res.prepare_payload();
  stream.expires_after(options.write_deadline);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  co_return !ec && keep_alive;
}

// 127.0.0.1 in either form, or ::1: a client on this host's own loopback
// address. Other 127.x addresses are not: they are what a test or a proxy
// uses to stand for distinct clients.
bool is_local_client(const asio::ip::address& client) {
  if (client.is_v4()) return client.to_v4() == asio::ip::address_v4::loopback();
  const auto v6 = client.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  return v6 == asio::ip::address_v6::loopback();
}

// The connections being served, by client address. Shared by the accept
// loop and every connection; the mutex is held only to count.
class ConnectionCount {
 public:
  explicit ConnectionCount(const ServerOptions& options)
      : total_cap_(options.max_connections), per_address_cap_(options.max_connections_per_address) {}

  // Counts a connection from `client` in; false when a bound is reached.
  bool enter(const asio::ip::address& client) {
    const bool local = is_local_client(client);
    std::lock_guard lock(mu_);
    if (!local && total_ >= total_cap_) return false;
    auto it = by_address_.find(client);
    if (it != by_address_.end() && it->second >= per_address_cap_) return false;
    if (it == by_address_.end()) it = by_address_.emplace(client, 0).first;
    ++it->second;
    if (!local) ++total_;
    return true;
  }
  void leave(const asio::ip::address& client) {
    const bool local = is_local_client(client);
    std::lock_guard lock(mu_);
    if (!local) --total_;
    if (auto it = by_address_.find(client); it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }

 private:
  std::mutex mu_;
  std::size_t total_cap_;
  std::size_t per_address_cap_;
  std::size_t total_ = 0;  // connections from other than local clients
  // Holds only addresses with a connection: never more than total_cap_ + 3 entries.
  std::unordered_map<asio::ip::address, std::size_t> by_address_;
};

// A counted connection, counted out when its coroutine ends however it ends.
class CountedIn {
 public:
  CountedIn(std::shared_ptr<ConnectionCount> count, asio::ip::address client)
      : count_(std::move(count)), client_(client) {}
  CountedIn(const CountedIn&) = delete;
  CountedIn& operator=(const CountedIn&) = delete;
  ~CountedIn() { count_->leave(client_); }

 private:
  std::shared_ptr<ConnectionCount> count_;
  asio::ip::address client_;
};

asio::awaitable<Response> serve_async(const AsyncHandler& handler, Request& request) {
  std::optional<Response> answer;
  try {
    answer = co_await handler(request);
  } catch (const std::exception& e) {
    // As for plain handlers: an unexpected library exception answers 500
    // instead of ending the connection's task.
    answer = error_response(internal(e.what()));
  }
  co_return std::move(*answer);
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const GuardedRouter> router,
                                     asio::any_io_executor blocking, ServerOptions options) {
  // Answers are small and written whole: nothing is gained by holding them
  // back for coalescing, and a client waiting on a delayed acknowledgement
  // would see tens of milliseconds added to a sub-millisecond answer.
  boost::system::error_code opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code addr_ec;
  const auto peer = stream.socket().remote_endpoint(addr_ec);
  // Without a peer address the request counts as coming from 0.0.0.0.
  const asio::ip::address client = addr_ec ? asio::ip::address(asio::ip::address_v4::any()) : peer.address();
  beast::flat_buffer buffer;

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(REQUEST_HEADER_LIMIT));
    // The body limit is applied after admission, so that a rate-limited
    // client is answered 429 whatever length it declares.
    parser.body_limit(boost::none);
    stream.expires_after(options.read_deadline);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_response(stream, text_response(431, "request header too large"), false, options);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await write_response(stream, text_response(400, "malformed request"), false, options);
      }
      break;
    }

    auto& header = parser.get();
    const std::string_view target(header.target().data(), header.target().size());
    const auto qmark = target.find('?');
    Request request;
    request.method = method_of(header.method());
    request.path = std::string(target.substr(0, qmark));
    if (qmark != std::string_view::npos) request.query = std::string(target.substr(qmark + 1));
    request.client = client;
    const bool keep_alive = header.keep_alive();
    const std::optional<std::uint64_t> declared =
        parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt;

    auto admission = router->admit(request.path, declared, client);
    if (admission.answer) {
      // The body, if any, is left unread: the connection cannot be reused.
      const bool reusable = keep_alive && parser.is_done();
      if (!co_await write_response(stream, *admission.answer, reusable, options)) break;
      continue;
    }

    if (!parser.is_done()) {
      parser.body_limit(REQUEST_BODY_LIMIT);
      const auto expect = header[bhttp::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        stream.expires_after(options.write_deadline);
        auto [wec, wn] = co_await bhttp::async_write(stream, go_on, use_tuple);
        if (wec) break;
        stream.expires_after(options.read_deadline);
      }
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await write_response(stream, text_response(413, std::string(BODY_LIMIT_TEXT)), false, options);
        }
        break;
      }
    }
    request.body = std::move(parser.get().body());

    Response answer;
    if (const AsyncHandler* async = router->async_handler(admission.match, request.method)) {
      request.params = admission.match->params;
      answer = co_await serve_async(*async, request);
    } else if (router->has_handler(admission.match, request.method)) {
      // The handler may block (locks, disk): this coroutine moves to the
      // blocking pool for it and writes the answer from there. Nothing else
      // touches this connection meanwhile (its read has completed and its
      // timer is cancelled); the write's completion brings the coroutine
      // back to its strand, without a second hand-over before the write.
      co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
      answer = router->serve(request, admission.match);
    } else {
      answer = router->serve(request, admission.match);
    }
    if (!co_await write_response(stream, answer, keep_alive, options)) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer before the client reads it (a refused body is left
  // unread): discard what still arrives, briefly and boundedly, first.
  stream.expires_after(LINGER_DEADLINE);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < LINGER_BYTES;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> counted_connection(tcp::socket socket, std::shared_ptr<const GuardedRouter> router,
                                         asio::any_io_executor blocking, ServerOptions options,
                                         std::shared_ptr<ConnectionCount> count, asio::ip::address client) {
  const CountedIn counted(std::move(count), client);
  co_await run_connection(std::move(socket), std::move(router), std::move(blocking), options);
}

}  // namespace

asio::awaitable<void> serve_http(tcp::acceptor& acceptor, std::shared_ptr<const GuardedRouter> router,
                                 asio::any_io_executor blocking, ServerOptions options) {
  auto count = std::make_shared<ConnectionCount>(options);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors, or a connection reset before it was accepted:
      // pause briefly rather than spin, then keep serving.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code addr_ec;
    const auto peer = socket.remote_endpoint(addr_ec);
    if (addr_ec) continue;  // gone already; the socket closes here
    if (!count->enter(peer.address())) continue;  // over a bound: closed unread
    auto executor = socket.get_executor();
    asio::co_spawn(executor, counted_connection(std::move(socket), router, blocking, options, count, peer.address()),
                   asio::detached);
  }
}

}  // namespace corvane::node::http
