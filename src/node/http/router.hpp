#pragma once
// The route table of the node's HTTP API: paths of static and `{param}`
// segments, matched exactly (no trailing-slash variants), a static segment
// taking precedence over a parameter in the same position. Also the
// framework-level readers of path parameters and query strings, whose
// refusals are plain-text 400 answers.
//
// A Router is filled once at start-up and then only read: any number of
// threads may match and call handlers concurrently. A plain handler is
// called on the blocking pool (see server.hpp) and may block; an
// asynchronous one runs on the connection's strand and must not block: it
// waits by co_await, and hands blocking work to a pool itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/http/message.hpp"
#include "support/result.hpp"

namespace corvane::node::http {

using Handler = std::function<Response(Request&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Registers `handler` for `method` on `pattern` ("/v1/blocks/{hash}").
  // A pattern may carry several methods; registration order is kept.
  void add(Method method, std::string_view pattern, Handler handler);
  void add_async(Method method, std::string_view pattern, AsyncHandler handler);

  struct Match {
    std::size_t route = 0;  // index of the matched pattern
    std::vector<std::string> params;
  };
  // The pattern that matches `path`, with its parameters percent-decoded;
  // none when no pattern matches.
  std::optional<Match> match(std::string_view path) const;

  // The handler of `method` on a matched pattern; null when the pattern has
  // none for that method.
  const Handler* handler(std::size_t route, Method method) const;
  const AsyncHandler* async_handler(std::size_t route, Method method) const;
  // The Allow value of a pattern ("GET", "POST" or both).
  std::string allowed_methods(std::size_t route) const;

  std::size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<Method, Handler>> handlers;
    std::vector<std::pair<Method, AsyncHandler>> async_handlers;
  };
  Route& route_for(std::string_view pattern);
  std::vector<Route> routes_;
};

// ---- path parameters, as the framework reads them

// Decimal with an optional leading '+', no sign otherwise, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The framework's 400 for a single parameter that does not parse:
// "Invalid URL: Cannot parse `<text>` to a `<type>`".
Response invalid_url_single(std::string_view text, std::string_view type_name);
// The same for the parameter at `index` of a tuple of parameters.
Response invalid_url_indexed(std::size_t index, std::string_view text, std::string_view type_name);

// ---- query strings

// Reads the values of `keys` from a form-encoded query; other keys are
// ignored. A known key given twice, or one whose value is not a decimal u64,
// is the reason text of a refusal.
support::Result<std::vector<std::optional<std::uint64_t>>, std::string> parse_query_u64(
    std::string_view query, const std::vector<std::string_view>& keys);

// The framework's 400 for a query it cannot read:
// "Failed to deserialize query string: <reason>".
Response invalid_query(std::string_view reason);

}  // namespace corvane::node::http
