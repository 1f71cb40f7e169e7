/*
 * Matches request paths against the registered patterns and reads path and query values the way
 * the framework does. Each pattern is split into segments once, when route_for first meets it, and
 * add and add_async attach their handlers to that same Route, so one pattern can hold both kinds.
 * match yields the winning route's index and its decoded parameters, which handler, async_handler
 * and allowed_methods then take. The remaining helpers parse decimal values and build the 400
 * texts for values that do not parse.
 */
#include "node/http/router.hpp"

#include <limits>

#include "node/http/error.hpp"

namespace corvane::node::http {

namespace {

// A path not starting with '/' gives no segments. Otherwise each slash starts a segment and empty
// ones are kept: "/" gives one empty segment and "/a/" gives "a" and "", which is why a trailing
// slash never matches a pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become bytes (and '+' a space in a query); a '%' not followed
// by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both characters after the '%' must exist: a "%4" at the end of the text is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F", 2 * 16 + 15 gives byte 47.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Other:
      break;
  }
  return "";
}

}  // namespace

// A pattern registered again gets its existing Route back, so its methods accumulate. The returned
// reference points into routes_, so it is used at once, before any later push_back.
Router::Route& Router::route_for(std::string_view pattern) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) return r;
  }
  Route route;
  route.pattern = std::string(pattern);
  for (auto seg : split_path(pattern)) {
    // Any segment wrapped in braces, even "{}", is a parameter; the name inside is not kept,
    // because parameters are returned by position.
    const bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(Segment{std::string(seg), param});
  }
  routes_.push_back(std::move(route));
  return routes_.back();
}

void Router::add(Method method, std::string_view pattern, Handler handler) {
  route_for(pattern).handlers.emplace_back(method, std::move(handler));
}

void Router::add_async(Method method, std::string_view pattern, AsyncHandler handler) {
  route_for(pattern).async_handlers.emplace_back(method, std::move(handler));
}

std::optional<Router::Match> Router::match(std::string_view path) const {
  const auto segs = split_path(path);
  const Route* best = nullptr;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& r = routes_[i];
    // Only patterns with exactly as many segments as the path are candidates.
    if (r.segments.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t s = 0; s < segs.size() && ok; ++s) {
      // A parameter never matches an empty segment.
      ok = r.segments[s].param ? !segs[s].empty() : r.segments[s].text == segs[s];
    }
    if (!ok) continue;
    // With "/v1/blocks/tip" and "/v1/blocks/{hash}" both matching, the static "tip" wins at
    // position 2. If no position differs in kind, the route registered first stays best.
    if (best != nullptr) {
      // At the first position where the two differ in kind, a static segment wins.
      bool better = false;
      for (std::size_t s = 0; s < segs.size(); ++s) {
        if (r.segments[s].param != best->segments[s].param) {
          better = !r.segments[s].param;
          break;
        }
      }
      if (!better) continue;
    }
    best = &r;
    best_index = i;
  }
  if (best == nullptr) return std::nullopt;
  Match m;
  m.route = best_index;
  for (std::size_t s = 0; s < segs.size(); ++s) {
    // Decoding follows splitting, so an encoded "%2F" stays inside one parameter, and '+' is kept
    // as a plus here.
    if (best->segments[s].param) m.params.push_back(percent_decode(segs[s], false));
  }
  return m;
}

const Handler* Router::handler(std::size_t route, Method method) const {
  if (route >= routes_.size()) return nullptr;
  for (const auto& [m, h] : routes_[route].handlers) {
    if (m == method) return &h;
  }
  return nullptr;
}

const AsyncHandler* Router::async_handler(std::size_t route, Method method) const {
  if (route >= routes_.size()) return nullptr;
  for (const auto& [m, h] : routes_[route].async_handlers) {
    if (m == method) return &h;
  }
  return nullptr;
}

std::string Router::allowed_methods(std::size_t route) const {
  std::string out;
  if (route >= routes_.size()) return out;
  const auto add = [&](Method m) {
    if (!out.empty()) out += ",";
    out += method_name(m);
  };
  // Plain methods are listed before asynchronous ones, each in registration order.
  for (const auto& [m, h] : routes_[route].handlers) add(m);
  for (const auto& [m, h] : routes_[route].async_handlers) add(m);
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // "+42" gives 42; "", "+" and "-1" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits only while v <= (max - d) / 10. With v = 1844674407370955161, d = 5 passes
    // and gives exactly the maximum, while d = 6 fails.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Response invalid_url_single(std::string_view text, std::string_view type_name) {
  return text_response(400, "Invalid URL: Cannot parse `" + std::string(text) + "` to a `" + std::string(type_name) + "`");
}

Response invalid_url_indexed(std::size_t index, std::string_view text, std::string_view type_name) {
  return text_response(400, "Invalid URL: Cannot parse value at index " + std::to_string(index) + " with value `" +
                                std::string(text) + "` to a `" + std::string(type_name) + "`");
}

support::Result<std::vector<std::optional<std::uint64_t>>, std::string> parse_query_u64(
    std::string_view query, const std::vector<std::string_view>& keys) {
  std::vector<std::optional<std::uint64_t>> values(keys.size());
  std::size_t start = 0;
  // Setting start past the end ends the loop after the last pair. Empty pairs, as from "&&" or a
  // trailing '&', are skipped, and an empty query reads nothing.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = percent_decode(pair.substr(0, eq), true);
    const auto value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (key != keys[k]) continue;
      // Repeats are refused only for requested keys; unknown keys may repeat freely.
      if (values[k]) return support::err("duplicate field `" + key + "`");
      // Both "height=" and a bare "height" land here, since a missing '=' gives an empty value.
      if (value.empty()) return support::err(key + ": cannot parse integer from empty string");
      const auto v = parse_decimal_u64(value);
      if (!v) return support::err(key + ": invalid digit found in string or number too large to fit in u64");
      values[k] = v;
    }
  }
  return values;
}

Response invalid_query(std::string_view reason) {
  return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace corvane::node::http
