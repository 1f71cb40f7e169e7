// The frame without sockets: route matching, the framework's parameter and
// query readers, the rate limiter on an injected clock, the order of the
// guards and the error answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/http/error.hpp"
#include "node/http/middleware.hpp"
#include "node/http/router.hpp"
#include "support_io/log.hpp"

namespace corvane::node::http {
namespace {

using boost::asio::ip::make_address;
using Clock = RateLimitMap::Clock;
using namespace std::chrono_literals;

// The reply body is the handler's name followed by each decoded parameter after a "|". For
// example, "/v1/utxo/aa/+1" gives "utxo|aa|+1", which shows both which pattern matched and what it
// captured.
Handler named(std::string name) {
  return [name](Request& req) {
    std::string body = name;
    for (const auto& p : req.params) body += "|" + p;
    return text_response(200, body);
  };
}

// Both address patterns share the name "addr", so the balance path is told apart only by the
// parameter it captured.
Router sample_router() {
  Router r;
  r.add(Method::Get, "/v1/status", named("status"));
  r.add(Method::Get, "/v1/blocks/tip", named("tip"));
  r.add(Method::Get, "/v1/blocks/height/{height}", named("height"));
  r.add(Method::Get, "/v1/blocks/{hash}", named("hash"));
  r.add(Method::Post, "/v1/tx", named("post_tx"));
  r.add(Method::Get, "/v1/tx/{txid}", named("get_tx"));
  r.add(Method::Get, "/v1/utxo/{txid}/{idx}", named("utxo"));
  r.add(Method::Get, "/v1/address/{address}", named("addr"));
  r.add(Method::Get, "/v1/address/{address}/balance", named("addr"));
  return r;
}

// The GET handler is tried first, then POST, because some patterns (like "/v1/tx") carry only
// POST. The result is "none" when no pattern matches at all.
std::string route_of(const Router& r, std::string_view path) {
  auto m = r.match(path);
  if (!m) return "none";
  Request req;
  req.method = Method::Get;
  const Handler* h = r.handler(m->route, Method::Get);
  if (h == nullptr) h = r.handler(m->route, Method::Post);
  req.params = m->params;
  return (*h)(req).body;
}

// Static segments take precedence over parameters: "/v1/blocks/tip" reaches the tip handler, while
// "/v1/blocks/height" with no number falls through to `{hash}` with "height" as the hash.
TEST(Router, MatchesExactlyWithStaticSegmentsFirst) {
  const Router r = sample_router();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/status", "status"},
      {"/v1/blocks/tip", "tip"},  // never the hash lookup of "tip"
      {"/v1/blocks/abcd", "hash|abcd"},
      {"/v1/blocks/height/7", "height|7"},
      {"/v1/blocks/height", "hash|height"},
      {"/v1/utxo/aa/+1", "utxo|aa|+1"},
      {"/v1/address/tcrv1x", "addr|tcrv1x"},
      {"/v1/address/tcrv1x/balance", "addr|tcrv1x"},
      {"/v1/blocks/a%62c", "hash|abc"},  // parameters are percent-decoded
      {"/v1/status/", "none"},           // no trailing-slash variants
      {"/v1/blocks/", "none"},           // a parameter is never empty
      {"/v1//status", "none"},
      {"/v2/status", "none"},
      {"", "none"},
      {"v1/status", "none"},
      {"/v1/blocks/height/7/8", "none"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(route_of(r, path), want) << path;
}

TEST(Router, MethodsPerPattern) {
  const Router r = sample_router();
  const auto m = r.match("/v1/tx");
  ASSERT_TRUE(m);
  EXPECT_EQ(r.handler(m->route, Method::Get), nullptr);
  EXPECT_NE(r.handler(m->route, Method::Post), nullptr);
  EXPECT_EQ(r.allowed_methods(m->route), "POST");
}

// A single leading '+' and leading zeros are accepted. A minus sign, an empty value, spaces, hex
// and anything past UINT64_MAX (here exactly one past it) give nullopt.
TEST(FrameworkReaders, DecimalParameters) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"+1", 1},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal_u64(text), want) << text;
}

TEST(FrameworkReaders, RefusalTexts) {
  const auto single = invalid_url_single("abc", "u64");
  EXPECT_EQ(single.status, 400u);
  EXPECT_EQ(single.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(single.body, "Invalid URL: Cannot parse `abc` to a `u64`");
  EXPECT_EQ(invalid_url_indexed(1, "4294967296", "u32").body,
            "Invalid URL: Cannot parse value at index 1 with value `4294967296` to a `u32`");
  EXPECT_EQ(invalid_query("duplicate field `from`").body,
            "Failed to deserialize query string: duplicate field `from`");
}

// Results are indexed by position in `keys`. Unknown keys are ignored even when repeated, and
// values are percent-decoded ("%2B3" becomes "+3", which reads as 3).
TEST(FrameworkReaders, Query) {
  const std::vector<std::string_view> keys = {"from", "count"};
  auto ok = [&](std::string_view q) { return parse_query_u64(q, keys); };
  {
    auto r = ok("");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value()[0]);
    EXPECT_FALSE(r.value()[1]);
  }
  {
    auto r = ok("count=5&other=x&other=y&from=%2B3");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()[0], 3u);
    EXPECT_EQ(r.value()[1], 5u);
  }
  // A repeated known key, an empty or missing value, a fraction and an overflow are each refused
  // for the whole query.
  for (const auto* bad : {"count=-1", "count=", "count", "from=1&from=2", "count=1.5", "count=99999999999999999999"}) {
    EXPECT_FALSE(ok(bad).ok()) << bad;
  }
}

TEST(RateLimit, LoopbackExemptionIsExactlyTheLoopbackRanges) {
  for (const auto* a : {"127.0.0.1", "127.5.6.7", "127.255.255.255", "::1"}) {
    EXPECT_TRUE(is_rate_limit_exempt(make_address(a))) << a;
  }
  for (const auto* a : {"::ffff:127.0.0.1", "10.0.0.1", "0.0.0.0", "::", "128.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(is_rate_limit_exempt(make_address(a))) << a;
  }
  RateLimitMap map;
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(map.check(make_address("127.0.0.9"), t0));
  EXPECT_EQ(map.tracked_addresses(), 0u);
}

// Requests at t0 through t0+99 ms fill the 100 slots. At t0+1 s the t0 entry still counts, but 1
// ns later it has aged out and frees one slot. At +2 ns the t0+1 ms entry still holds its place.
TEST(RateLimit, SlidingWindowOfOneInclusiveSecond) {
  RateLimitMap map;
  const auto a = make_address("10.1.2.3");
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(map.check(a, t0 + i * 1ms)) << i;
  EXPECT_FALSE(map.check(a, t0 + 500ms));
  // The first instant is exactly 1 s old: still inside.
  EXPECT_FALSE(map.check(a, t0 + 1s));
  // Just past it, one slot opens.
  EXPECT_TRUE(map.check(a, t0 + 1s + 1ns));
  EXPECT_FALSE(map.check(a, t0 + 1s + 2ns));
  // Another address has its own window.
  EXPECT_TRUE(map.check(make_address("10.1.2.4"), t0 + 500ms));
  EXPECT_TRUE(map.check(make_address("::ffff:127.0.0.1"), t0 + 500ms));
}

// At one request per 5 ms, the first 100 pass within 500 ms. Because refusals are not recorded,
// each later pass needs an admitted entry to age out, which gives about 100 per second, or 300
// over the three seconds.
TEST(RateLimit, RefusedRequestsDoNotExtendTheWindow) {
  RateLimitMap map;
  const auto a = make_address("2001:db8::7");
  const auto t0 = Clock::time_point{} + 1000s;
  // 200 requests per second, evenly spaced, for three seconds.
  int passed = 0;
  for (int i = 0; i < 600; ++i) passed += map.check(a, t0 + i * 5ms) ? 1 : 0;
  // 100 in the first second, then one per freed slot: 100 per sliding second.
  EXPECT_GE(passed, 299);
  EXPECT_LE(passed, 301);
}

// After the sweep interval plus 1 s, every one of the 1000 windows is older than a second and is
// dropped. Only the address making that request stays tracked.
TEST(RateLimit, SweepDropsAddressesWhoseWindowEmptied) {
  RateLimitMap map;
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 1000; ++i) {
    const auto a = boost::asio::ip::address_v4(0x0a000000u + static_cast<std::uint32_t>(i));
    EXPECT_TRUE(map.check(a, t0));
  }
  EXPECT_EQ(map.tracked_addresses(), 1000u);
  // A request after the sweep interval leaves only its own address.
  EXPECT_TRUE(map.check(make_address("10.9.9.9"), t0 + RATE_LIMIT_SWEEP_INTERVAL + 1s));
  EXPECT_EQ(map.tracked_addresses(), 1u);
  // A still-active address survives a sweep with its window intact.
  const auto busy = make_address("10.8.8.8");
  const auto t1 = t0 + 100s;
  EXPECT_TRUE(map.check(busy, t1));  // sweeps here
  // The t1 entry is 9.9 s old by now, so these 100 requests fit in busy's window. At the 10.2 s
  // sweep they are only 300 ms old and are kept, which is why the request at 10.3 s is refused.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(map.check(busy, t1 + 9900ms));
  EXPECT_TRUE(map.check(make_address("10.7.7.7"), t1 + 10200ms));  // and here
  EXPECT_EQ(map.tracked_addresses(), 2u);
  EXPECT_FALSE(map.check(busy, t1 + 10300ms));
}

// The sink captures log lines only while this object lives, and destruction restores the default
// sink.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    support_io::log::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogLines() { support_io::log::reset_sink(); }
};

// The oversized request to a known path passed the rate check and used one slot, and the at-limit
// one used a second. Requests to unknown paths use none, so 98 more fill the 100.
TEST(Guards, OrderOfTheGuards) {
  const GuardedRouter g = with_http_guards(sample_router());
  const auto remote = make_address("192.0.2.1");
  // Known path: body limit after the rate check.
  auto over = g.admit("/v1/tx", REQUEST_BODY_LIMIT + 1, remote);
  ASSERT_TRUE(over.answer);
  EXPECT_EQ(over.answer->status, 413u);
  EXPECT_EQ(over.answer->body, "length limit exceeded");
  EXPECT_EQ(over.answer->content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(g.admit("/v1/tx", REQUEST_BODY_LIMIT, remote).answer);

  // Unknown paths: body limit, then 404, never a rate check.
  for (int i = 0; i < 300; ++i) {
    auto a = g.admit("/nope", 10, remote);
    EXPECT_FALSE(a.answer);
    EXPECT_FALSE(a.match);
  }
  auto big_unknown = g.admit("/nope", REQUEST_BODY_LIMIT + 1, remote);
  ASSERT_TRUE(big_unknown.answer);
  EXPECT_EQ(big_unknown.answer->status, 413u);
  Request req;
  // With no match, `serve` answers 404 with an empty body and no content type.
  const auto nf = g.serve(req, std::nullopt);
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "");
  EXPECT_EQ(nf.content_type, "");

  // 98 more requests fill the window (two were let through above).
  for (int i = 0; i < 98; ++i) EXPECT_FALSE(g.admit("/v1/status", std::nullopt, remote).answer);
  // Capture starts only now, so the single expected line is the rate-limit warning.
  LogLines log;
  // A rate-limited client that sends an oversized body gets 429, not 413.
  auto limited = g.admit("/v1/tx", REQUEST_BODY_LIMIT + 1, remote);
  ASSERT_TRUE(limited.answer);
  EXPECT_EQ(limited.answer->status, 429u);
  EXPECT_EQ(limited.answer->body, "");
  EXPECT_EQ(limited.answer->content_type, "");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(log.lines[0].find("corvane_node::http::router"), std::string::npos);
  EXPECT_NE(log.lines[0].find("http rate limited"), std::string::npos);
  EXPECT_NE(log.lines[0].find("ip=192.0.2.1"), std::string::npos);
  EXPECT_NE(log.lines[0].find("path=/v1/tx"), std::string::npos);
}

TEST(Guards, MethodDispatchAndHandlerFailures) {
  Router r = sample_router();
  r.add(Method::Get, "/v1/throws", [](Request&) -> Response { throw std::runtime_error("boom"); });
  const GuardedRouter g = with_http_guards(std::move(r));
  Request req;
  req.method = Method::Get;
  const auto wrong = g.serve(req, g.admit("/v1/tx", std::nullopt, make_address("127.0.0.1")).match);
  EXPECT_EQ(wrong.status, 405u);
  ASSERT_EQ(wrong.headers.size(), 1u);
  EXPECT_EQ(wrong.headers[0].second, "POST");
  // The exception's message becomes the JSON error text of a 500 answer.
  const auto thrown = g.serve(req, g.admit("/v1/throws", std::nullopt, make_address("127.0.0.1")).match);
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body, R"({"error":"boom"})");
}

// The JSON body escapes quotes and backslashes, and replaces an invalid UTF-8 byte such as 0xff
// with U+FFFD (EF BF BD).
TEST(HttpErrorAnswers, StatusMessageAndJsonBody) {
  struct Case {
    HttpError e;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {not_found("no blocks"), 404, R"({"error":"no blocks"})"},
      {bad_request("invalid hex"), 400, R"({"error":"invalid hex"})"},
      {http_error::PayloadTooLarge{}, 413, R"({"error":"payload too large"})"},
      {unavailable("later"), 503, R"({"error":"later"})"},
      {internal(R"(Db("io \"x\""))"), 500, R"j({"error":"Db(\"io \\\"x\\\"\")"})j"},
      {bad_request(std::string("bad \xff utf8")), 400, "{\"error\":\"bad \xEF\xBF\xBD utf8\"}"},
  };
  for (const auto& c : cases) {
    const auto r = error_response(c.e);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace corvane::node::http
