/*
 * Tests the pool's read-only stats HTTP API: the number and coin formatters, the JSON for pool
 * info and per-miner stats, request routing and a live server on a loopback port. Stats owns
 * locked registry, PPLNS and payout-history state and wires pointers to them into a StatsSource,
 * which every function under test reads. Routing is checked as a pure function of method, target
 * and whether a body is present. The server test then checks the limits enforced on real
 * connections.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "pool/http_api.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// src holds pointers to this object's own members, so it is valid only while this Stats lives; a
// copy's src would still point at the original.
struct Stats {
  support_io::Locked<std::uint64_t> height{812};
  support_io::Locked<SessionRegistry> registry;
  support_io::Locked<PplnsTracker> pplns;
  support_io::Locked<PayoutHistory> history;
  StatsSource src;

  Stats() {
    // A fixed block target; pool_info_json prints it as 16 zero-padded hex digits.
    src.block_target = [] { return std::uint64_t{0x2aaaaaaaaaaaaa9}; };
    src.current_height = &height;
    src.registry = &registry;
    src.pplns = &pplns;
    src.payout_history = &history;
    src.fee_rate_bps = 150;
    src.chain_id = "corvane-testnet";
    src.network_profile = "np";
    src.stratum_profile = "sp";
    src.genesis_hash = std::string(64, 'e');
  }
};

TEST(StatsApi, FiguresAndKeyOrder) {
  // A zero target and UINT64_MAX both estimate to a hashrate of 0.
  EXPECT_EQ(estimate_hashrate(0), 0u);
  EXPECT_EQ(estimate_hashrate(1), 1229782938247303441u);
  EXPECT_EQ(estimate_hashrate(UINT64_MAX), 0u);
  // coin_text always shows eight decimals: 150,000,000 units print as 1.50000000.
  EXPECT_EQ(coin_text(150'000'000), "1.50000000");
  EXPECT_EQ(coin_text(0), "0.00000000");
  EXPECT_EQ(coin_text(2'821'500'594), "28.21500594");

  Stats s;
  {
    auto reg = s.registry.write();
    // Two sessions under two wallets make miners_active 2; only w.rig1 records a share.
    reg->register_session("w", "rig1", 1000);
    reg->record_share("w", "rig1", true, 1, 1010);
    reg->register_session("w2", "rig1", 1001);
  }
  EXPECT_EQ(pool_info_json(s.src),
            R"({"block_difficulty_target":"02aaaaaaaaaaaaa9","current_block_height":812,"fee_rate_bps":150,)"
            R"("miners_active":2,"pool_hashrate_estimated":1229782938247303441,"chain_id":"corvane-testnet",)"
            R"("network_profile":"np","stratum_profile":"sp","genesis_hash":")" +
                std::string(64, 'e') + "\"}");

  // Equal weights: w.rig1 and w2.rig1 and ww take a third each (3334,
  // 3333, 3333 basis points: the first of equal weights takes the
  // remainder); w matches only w.rig1.
  for (const char* name : {"w.rig1", "w2.rig1", "ww"}) s.pplns.write()->record_share({name, 100, 5});
  PayoutBreakdown b;
  b.pplns_distributable = 4'702'500'990;
  // Recent earnings for w count the entries w and w.rig1, 5 + 7 = 12 units, shown as 0.00000012;
  // w2.rig1 and ww belong to other wallets.
  b.miner_payouts = {{"w", 5}, {"w.rig1", 7}, {"w2.rig1", 100}, {"ww", 1000}};
  s.history.write()->push(b);
  const auto j = nlohmann::ordered_json::parse(miner_stats_json(s.src, "w"));
  EXPECT_EQ(j["wallet"], "w");
  ASSERT_EQ(j["workers"].size(), 1u);
  // dump of an ordered_json keeps the emitted key order, so this pins both the values and their
  // order.
  EXPECT_EQ(j["workers"][0].dump(),
            R"({"worker_id":"rig1","connected":true,"shares_accepted":1,"shares_rejected":0,)"
            R"("current_difficulty":1,"estimated_hashrate":1229782938247303441,"last_share_time":1010,)"
            R"("session_start":1000})");
  EXPECT_DOUBLE_EQ(j["totals"]["pplns_share_percent"].get<double>(), 33.34);
  // 3334 x 4,702,500,990 / 10,000 = 1,567,813,830.0… truncated.
  EXPECT_EQ(j["totals"]["estimated_pending_reward"], "15.67813830");
  EXPECT_EQ(j["totals"]["recent_earnings"], "0.00000012");
  EXPECT_EQ(j["pool"]["miners_active"], 2);
  const std::string text = miner_stats_json(s.src, "w");
  // Key order is checked on the raw text, since a plain nlohmann::json would sort the keys.
  EXPECT_LT(text.find("\"wallet\""), text.find("\"workers\""));
  EXPECT_LT(text.find("\"totals\""), text.find("\"pool\""));

  // The spec's own figure: 6,000 basis points of 4,702,500,990.
  Stats t;
  // a holds 3 of 5 equal shares, 6,000 basis points: 6,000 × 4,702,500,990 / 10,000 =
  // 2,821,500,594 units.
  for (int i = 0; i < 3; ++i) t.pplns.write()->record_share({"a", 100, 5});
  for (int i = 0; i < 2; ++i) t.pplns.write()->record_share({"b", 100, 5});
  t.history.write()->push(b);
  const auto a = nlohmann::json::parse(miner_stats_json(t.src, "a"));
  EXPECT_EQ(a["totals"]["estimated_pending_reward"], "28.21500594");
  // The dump of 60.0 shows the percent is emitted as a floating-point number.
  EXPECT_EQ(a["totals"]["pplns_share_percent"].dump(), "60.0");
  // The temporary Stats lives to the end of the full expression, so its src pointers hold during
  // the call.
  const auto nobody = nlohmann::json::parse(miner_stats_json(Stats().src, "nobody"));
  EXPECT_EQ(nobody["totals"]["recent_earnings"], "0.00000000");
  EXPECT_EQ(nobody["workers"].size(), 0u);
}

TEST(StatsApi, RoutesAndHostileRequests) {
  Stats s;
  struct Case {
    std::string method, target;
    bool body;
    unsigned status;
  };
  // One character past the 256-character wallet that the cases accept.
  const std::string long_wallet(257, 'w');
  // Query strings are ignored, a body on GET gets 413, wallets are percent-decoded with %zz
  // failing as 400, and an empty wallet or an extra path segment is rejected.
  const std::vector<Case> cases = {
      {"GET", "/healthz", false, 200},
      {"GET", "/v1/pool/info", false, 200},
      {"GET", "/v1/pool/info?x=1", false, 200},
      {"POST", "/v1/pool/info", false, 405},
      {"GET", "/v1/pool/info", true, 413},
      {"GET", "/v1/pool/miner/w.rig1/stats", false, 200},
      {"GET", "/v1/pool/miner/" + std::string(256, 'w') + "/stats", false, 200},
      {"GET", "/v1/pool/miner/" + long_wallet + "/stats", false, 400},
      {"GET", "/v1/pool/miner/%FF%FE/stats", false, 200},
      {"GET", "/v1/pool/miner/%zz/stats", false, 400},
      {"GET", "/v1/pool/miner//stats", false, 400},
      {"GET", "/v1/pool/miner/a/b/stats", false, 404},
      {"GET", "/v1/pool/other", false, 404},
  };
  for (const auto& c : cases) {
    const auto a = route_stats_request(s.src, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target.substr(0, 60);
  }
  EXPECT_EQ(route_stats_request(s.src, "GET", "/healthz", false).body, "ok");
  // Invalid UTF-8 is replaced, never thrown on; quotes are escaped.
  const auto odd = route_stats_request(s.src, "GET", "/v1/pool/miner/%FF%22x/stats", false);
  EXPECT_NO_THROW((void)nlohmann::json::parse(odd.body));
  EXPECT_EQ(nlohmann::json::parse(odd.body)["wallet"], "\xEF\xBF\xBD\"x");
}

TEST(StatsApi, ServerLimitsHeadersAndConnections) {
  Stats s;
  asio::io_context io;
  const auto port = testkit::free_loopback_port();
  std::optional<PoolError> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { ended = co_await run_http_server("127.0.0.1:" + std::to_string(port), "http_port", s.src); },
      asio::detached);
  // The server runs on its own thread; the 100 ms sleep gives it time to bind before clients
  // connect.
  std::thread thread([&] { io.run(); });
  std::this_thread::sleep_for(100ms);
  {
    testkit::HttpClient client("127.0.0.1", port);
    const auto info = client.get("/v1/pool/info");
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.content_type, "application/json");
    EXPECT_EQ(client.get("/healthz").body, "ok");
    // A single header of over 9000 bytes must be answered with 431.
    const auto big = client.raw("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 431u);
  }
  {
    testkit::HttpClient client("127.0.0.1", port);
    const auto with_body = client.post("/v1/pool/info", "x");
    EXPECT_EQ(with_body.status, 405u);
    const auto malformed = client.raw("GARBAGE\r\n\r\n");
    // Garbage must not be served: either no reply or any non-200 status passes.
    EXPECT_FALSE(malformed.has_value() && malformed->status == 200u);
  }
  {
    // 64 connections are served; the 65th is closed on accept.
    std::vector<std::unique_ptr<testkit::HttpClient>> held;
    for (std::size_t i = 0; i < HTTP_MAX_CONNECTIONS; ++i) {
      held.push_back(std::make_unique<testkit::HttpClient>("127.0.0.1", port));
      EXPECT_EQ(held.back()->get("/healthz").status, 200u);
    }
    // A two-second timeout bounds the wait on the connection past the limit.
    testkit::HttpClient extra("127.0.0.1", port, std::nullopt, 2s);
    EXPECT_FALSE(extra.raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  }
  io.stop();
  thread.join();
  // ended staying empty shows run_http_server did not return, with an error or otherwise, while
  // the test ran.
  EXPECT_FALSE(ended.has_value());
}

}  // namespace
