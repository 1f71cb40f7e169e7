/*
 * Tests the startup wait that polls the node's mining template until enough acceptable templates
 * arrive in a row, backing off on transient errors and stopping on permanent errors, slow replies,
 * a foreign profile or the deadline. FakeTimeline runs wait_for_startup_template_readiness with a
 * Timeline of a fake clock and a sleep that only moves that clock, and with a fetch that plays a
 * script of steps, so no test waits in real time. Other tests cover the transient error
 * classifier, how params_for_template scales the dataset by tier, and one run against a fake HTTP
 * node with the real client.
 */
#include <gtest/gtest.h>

#include <deque>

#include "node_link_support.hpp"
#include "pool/template_readiness.hpp"
#include "testkit/fake_node.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pool_test::run;
using Clock = std::chrono::steady_clock;

// One scripted fetch: how long it takes on the fake clock and what it gives.
struct Step {
  // Fake time one fetch takes; the slow-reply and deadline tests rely on it.
  std::chrono::milliseconds takes{0};
  std::optional<std::string> error;  // a node-client failure text; none gives a template
  std::uint32_t params_id = 2;
  std::uint8_t tier = 2;
};

Step ok(std::uint32_t params = 2, std::uint8_t tier = 2) { return Step{0ms, std::nullopt, params, tier}; }
Step refused() { return Step{0ms, "error sending request for url (x): connect: Connection refused", 2, 2}; }

// The wait on a fake timeline: sleeps and fetches move the clock, nothing
// waits for real.
struct FakeTimeline {
  Clock::time_point now{};
  std::vector<std::int64_t> sleeps_ms;
  std::deque<Step> script;
  std::uint64_t fetches = 0;

  // strict is passed through; with it, an out-of-range tier ends the wait.
  support::Result<NodeTemplate, PoolError> wait(const std::string& chain, StartupTemplateReadinessConfig config,
                                                bool strict = false) {
    asio::io_context io;
    pool::Timeline tl{[this] { return now; },
                      [this](Clock::duration d) -> asio::awaitable<void> {
                        // Records each sleep in milliseconds and moves the fake clock by that
                        // amount.
                        sleeps_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                        now += d;
                        co_return;
                      }};
    TemplateFetch fetch = [this]() -> asio::awaitable<support::Result<NodeTemplate, PoolError>> {
      ++fetches;
      // Steps are popped while more than one is left; the last is then replayed forever, so a
      // script of {refused()} refuses every time.
      const Step s = script.size() > 1 ? script.front() : script.back();
      if (script.size() > 1) script.pop_front();
      now += s.takes;
      if (s.error) co_return support::err(PoolError::node_http(*s.error));
      NodeTemplate t;
      // Height equals the fetch count, so a test can tell which fetch produced the returned
      // template.
      t.height = fetches;
      t.vporam_params_id = s.params_id;
      t.vporam_tier = s.tier;
      co_return t;
    };
    return run(io, wait_for_startup_template_readiness(chain, fetch, config, strict, tl));
  }
};

// With ENTRY the tests show two successes are needed, backoff starts at 1000 ms, doubles and caps
// at 5000 ms, and a reply taking 10000 ms is too slow.
const StartupTemplateReadinessConfig ENTRY{};  // the entry point's values

TEST(TemplateReadiness, CompletesOnARunOfAcceptableTemplates) {
  FakeTimeline healthy{.script = {ok()}};
  const auto t = healthy.wait("corvane-testnet", ENTRY);
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Two back-to-back acceptable templates finish the wait with no sleep between them, and the
  // second one is returned.
  EXPECT_EQ(healthy.fetches, 2u);
  EXPECT_EQ(t->height, 2u);  // the last accepted template
  EXPECT_TRUE(healthy.sleeps_ms.empty());

  auto one = ENTRY;
  // Zero required successes still costs one fetch, whose template is returned.
  one.required_successes = 0;
  FakeTimeline single{.script = {ok()}};
  ASSERT_TRUE(single.wait("corvane-testnet", one).ok());
  EXPECT_EQ(single.fetches, 1u);

  FakeTimeline recovering{.script = {refused(), refused(), ok()}};
  ASSERT_TRUE(recovering.wait("corvane-testnet", ENTRY).ok());
  // Each transient failure doubles the delay: 1000 ms, then 2000 ms.
  EXPECT_EQ(recovering.sleeps_ms, (std::vector<std::int64_t>{1000, 2000}));

  // A failure in the middle resets the run and the delay.
  FakeTimeline broken_run{.script = {refused(), ok(), refused(), ok(), ok()}};
  const auto r = broken_run.wait("corvane-testnet", ENTRY);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(broken_run.fetches, 5u);
  // After refused, ok, refused the delay is back to 1000 ms, and no sleep follows a success.
  EXPECT_EQ(broken_run.sleeps_ms, (std::vector<std::int64_t>{1000, 1000}));
}

TEST(TemplateReadiness, EndsOnPermanentSlowForeignOrLate) {
  // An error that is not transient ends the wait at once, at attempt 1.
  FakeTimeline permanent{.script = {Step{0ms, "missing height"}}};
  EXPECT_EQ(permanent.wait("corvane-testnet", ENTRY).error().message(),
            "config error: startup template readiness permanent failure: endpoint=/v1/mining/template attempt=1 "
            "error=node HTTP error: missing height");

  // The second fetch takes exactly 10000 ms, and elapsed equal to the limit counts as too slow.
  FakeTimeline slow{.script = {ok(), Step{10'000ms, std::nullopt}}};
  EXPECT_EQ(slow.wait("corvane-testnet", ENTRY).error().message(),
            "config error: startup template readiness response too slow: endpoint=/v1/mining/template attempt=2 "
            "elapsed_ms=10000 limit_ms=10000");

  FakeTimeline foreign{.script = {ok(1)}};
  EXPECT_EQ(foreign.wait("corvane-testnet", ENTRY).error().message(),
            "config error: node template profile mismatch: chain_id=corvane-testnet expected_params_id=2 "
            "template_params_id=1");

  // In strict mode tier 10 fails as a dataset error; in loose mode mainnet accepts params 1 with
  // tier 10.
  FakeTimeline tier10{.script = {ok(1, 10)}};
  EXPECT_EQ(tier10.wait("corvane-v1", ENTRY, true).error().message(), "dataset error: invalid vporam_tier 10");
  FakeTimeline loose{.script = {ok(1, 10)}};
  EXPECT_TRUE(loose.wait("corvane-mainnet", ENTRY, false).ok());

  // Refused all along: sleeps 1, 2, 4, 5, 5, ... the last cut to the time left.
  FakeTimeline down{.script = {refused()}};
  EXPECT_EQ(down.wait("corvane-testnet", ENTRY).error().message(),
            "config error: startup template readiness deadline reached: endpoint=/v1/mining/template attempt=38 "
            "consecutive_successes=0 required_successes=2");
  ASSERT_GE(down.sleeps_ms.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(down.sleeps_ms.begin(), down.sleeps_ms.begin() + 5),
            (std::vector<std::int64_t>{1000, 2000, 4000, 5000, 5000}));
  // The last sleep is cut to the 3000 ms left before the deadline.
  EXPECT_EQ(down.sleeps_ms.back(), 3000);

  // A failing request that itself runs past the deadline.
  FakeTimeline hung{.script = {Step{200'000ms, "error sending request: operation timed out"}}};
  EXPECT_EQ(hung.wait("corvane-testnet", ENTRY).error().message(),
            "config error: startup template readiness deadline reached after transient error: "
            "endpoint=/v1/mining/template attempt=1 error=node HTTP error: error sending request: operation timed out");
}

TEST(TemplateReadiness, TransientClassifier) {
  // Node HTTP texts are matched case-insensitively against these phrases.
  for (const char* t : {"Request TIMEOUT", "operation timed out", "Deadline", "Connection Refused",
                        "connection reset by peer", "connection aborted", "socket not connected",
                        "Temporarily unavailable", "status 503", "ERROR SENDING REQUEST for url"}) {
    EXPECT_TRUE(is_transient_startup_template_error(PoolError::node_http(t))) << t;
  }
  for (const char* t : {"missing height", "hash not 32 bytes", "error decoding response body"}) {
    EXPECT_FALSE(is_transient_startup_template_error(PoolError::node_http(t))) << t;
  }
  // Config and dataset errors are never transient, even with the same words.
  EXPECT_FALSE(is_transient_startup_template_error(PoolError::config("timed out")));
  EXPECT_FALSE(is_transient_startup_template_error(PoolError::dataset("timeout")));
  // I/O errors are judged by errno: refused, reset, aborted, not connected and timed out are
  // transient; EACCES is not.
  for (int e : {ECONNREFUSED, ECONNRESET, ECONNABORTED, ENOTCONN, ETIMEDOUT}) {
    EXPECT_TRUE(is_transient_startup_template_error(PoolError::io(std::error_code(e, std::generic_category()))));
  }
  EXPECT_FALSE(is_transient_startup_template_error(PoolError::io(std::error_code(EACCES, std::generic_category()))));
}

TEST(TemplateReadiness, ParamsForTemplate) {
  const auto set1 = *vporam::vporam_params(1);
  // Tier 9 gives 2^37 bytes and tier 0 gives 2^28 (256 MiB), a factor of 2^9 across nine tiers.
  EXPECT_EQ(params_for_template(set1, 9, true).value().dataset_size_bytes, 137'438'953'472u);
  EXPECT_EQ(params_for_template(set1, 0, true).value().dataset_size_bytes, 256u << 20);
  EXPECT_EQ(params_for_template(set1, 9, true).value().access_count, set1.access_count);
  EXPECT_EQ(params_for_template(set1, 10, true).error().message(), "dataset error: invalid vporam_tier 10");
  // Without strict, an out-of-range tier returns the set unchanged.
  EXPECT_EQ(params_for_template(set1, 200, false).value(), set1);
}

TEST(TemplateReadiness, AgainstTheFakeNodeWithTheRealClient) {
  asio::io_context io;
  testkit::FakeNode node(io);
  node.route("GET", "/v1/mining/template",
             {testkit::FakeReply::stall(), testkit::FakeReply::json(200, pool_test::TemplateBody{}.text())});
  const auto client = NodeHttpClient::with_timeout(node.url(), 100ms).value();
  StartupTemplateReadinessConfig config{2, 5'000ms, 10ms, 20ms, 1'000ms};
  const auto t = run(io, wait_for_startup_template_readiness("corvane-testnet", client, config, false));
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Three requests: the timed-out one, then the two successes the config requires.
  EXPECT_EQ(node.count("/v1/mining/template"), 3u);
}

}  // namespace
