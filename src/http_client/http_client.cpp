/*
 * Sends one HTTP/1.1 GET or POST per call over a fresh TCP connection, and returns either the
 * status and body or a failure tagged NoResponse or Unreadable with lower-case text. get and post
 * both go through request. request parses the URL with parse_url, then resolves, connects, writes
 * and reads against one deadline taken once from timeout_. The response parser's body limit, set
 * from max_body_, refuses oversized answers. Beyond the two settings, nothing is kept between
 * calls.
 */
#include "http_client/http_client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvane::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using support::err;
using Reply = support::Result<HttpResponse, HttpFailure>;

namespace {

// Each awaited operation hands back its error code inside a tuple instead of throwing, so request
// can turn every transport error into a failure value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

// Only what a node URL needs: http, a host (a name, IPv4, or [IPv6]), an
// optional port, and the rest as the request target.
std::optional<Target> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path.front() == '?') t.path.insert(0, "/");
  t.port = "80";
  // A bracketed host keeps its inner colons. "[::1]:8545" gives host "::1" and port "8545", and
  // anything after ']' other than ":port" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      t.port = std::string(authority.substr(1));
    }
  } else {
    // The last colon splits host and port. Without a colon, substr(0, npos) keeps the whole
    // authority as host and the port stays "80".
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

// The error's text in lower case, "timed out" for the deadline, so that
// callers can tell transport trouble apart by its words.
std::string describe(const beast::error_code& ec) {
  // The timeout code comes from the stream's expiry, so every stage past resolving reports a
  // deadline as "timed out".
  if (ec == beast::error::timeout) return "timed out";
  std::string text = ec.message();
  for (char& c : text) {
    // Lower-cases ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

support::Err<HttpFailure> failure(HttpFailure::Kind kind, std::string text) {
  return err(HttpFailure{kind, std::move(text)});
}

}  // namespace

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

bool is_supported_url(std::string_view url) { return parse_url(url).has_value(); }

asio::awaitable<Reply> HttpClient::get(std::string url) const {
  return request(false, std::move(url), {}, {});
}

asio::awaitable<Reply> HttpClient::post(std::string url, std::vector<std::uint8_t> body, std::string content_type) const {
  return request(true, std::move(url), std::move(body), std::move(content_type));
}

asio::awaitable<Reply> HttpClient::request(bool post, std::string url, std::vector<std::uint8_t> body,
                                               std::string content_type) const {
  using namespace asio::experimental::awaitable_operators;
  const auto target = parse_url(url);
  // A URL parse_url refuses counts as no response, and the URL itself is in the text.
  if (!target) co_return failure(HttpFailure::Kind::NoResponse, "unsupported URL: " + url);
  const auto ex = co_await asio::this_coro::executor;
  // There is one absolute deadline for the whole request, so time spent resolving shortens what is
  // left for connecting, sending and reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;

  // The resolver has no deadline of its own.
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // The || operator waits for whichever finishes first and cancels the other. Index 1 of the
  // result means the timer won.
  auto resolved = co_await (resolver.async_resolve(target->host, target->port, use_tuple) ||
                            timer.async_wait(use_tuple));
  if (resolved.index() == 1) co_return failure(HttpFailure::Kind::NoResponse, "timed out resolving " + target->host);
  // The resolver can win the race and still carry an error, which is checked next.
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec) co_return failure(HttpFailure::Kind::NoResponse, "resolve " + target->host + ": " + describe(rec));

  beast::tcp_stream stream(ex);
  // The stream checks this same deadline for connect, write and both reads. When it expires, the
  // pending operation fails with beast's timeout code.
  stream.expires_at(deadline);
  // async_connect tries the resolved endpoints in turn until one accepts.
  auto [cec, ep] = co_await stream.async_connect(endpoints, use_tuple);
  if (cec) co_return failure(HttpFailure::Kind::NoResponse, "connect: " + describe(cec));

  // 11 is the version number for HTTP/1.1.
  http::request<http::vector_body<std::uint8_t>> req(post ? http::verb::post : http::verb::get, target->path, 11);
  req.set(http::field::host, target->host);
  req.set(http::field::user_agent, "corvane");
  if (post) req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  // Sets the body length fields from the body, so the server knows where the request ends.
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return failure(HttpFailure::Kind::NoResponse, "send: " + describe(wec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The parser enforces this cap as bytes arrive, so an oversized body fails with body_limit
  // before it is held in memory.
  parser.body_limit(max_body_);
  auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  // A status line that came with a body over the cap is an answer, unread.
  if (hec == http::error::body_limit || (hec && parser.is_header_done())) {
    co_return failure(HttpFailure::Kind::Unreadable, "reading the answer: " + describe(hec));
  }
  // Any other error before a full status line means the server never answered.
  if (hec) co_return failure(HttpFailure::Kind::NoResponse, "no answer: " + describe(hec));
  // Continues with the same parser and buffer, because the header read may already have pulled in
  // part of the body.
  auto [bec, rest] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (bec) co_return failure(HttpFailure::Kind::Unreadable, "reading the answer: " + describe(bec));

  beast::error_code ignored;
  // The answer is already complete, so an error while shutting down is ignored.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto res = parser.release();
  // Any status, including 4xx and 5xx, is returned as a success; judging it is left to the caller.
  co_return HttpResponse{res.result_int(), std::move(res.body())};
}

}  // namespace corvane::http_client
