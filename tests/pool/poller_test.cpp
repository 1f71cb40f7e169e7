#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounting_support.hpp"
#include "node_link_support.hpp"
#include "pool/ledger_ops.hpp"
#include "pool/poller.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testkit::FakeNode;
using ::testkit::FakeReply;
using pool_test::filled;
using pool_test::LogCapture;
using pool_test::TemplateBody;

constexpr const char* TEMPLATE = "/v1/mining/template";

// Datasets of epochs 0 and 1 are already in the cache (their roots 0x11…
// and 0x12…), so no pass builds one.
struct Poller {
  corvane::testkit::TempDir tmp{"pool-poller"};
  asio::io_context io;
  asio::thread_pool blocking{1};
  FakeNode node{io};
  NodeHttpClient client = NodeHttpClient::with_timeout(node.url(), 2s).value();
  JobCache jobs;
  PoolDatasetCache datasets{false};
  CurrentTemplate current;
  support_io::Locked<std::uint64_t> height{0};
  LockedLedger ledger;
  std::uint64_t block_target = 0;
  std::uint64_t seq = 0;
  PollerContext ctx;
  PollerState state;

  explicit Poller(std::uint64_t online_every = 0) {
    datasets.with_inner([](CacheInner& in) {
      in.insert_with_evict({0, 2}, filled(0x11), std::make_shared<const vporam::Dataset>());
      in.insert_with_evict({1, 2}, filled(0x12), std::make_shared<const vporam::Dataset>());
    });
    ctx.node = &client;
    ctx.job_cache = &jobs;
    ctx.dataset_cache = &datasets;
    ctx.current_template = &current;
    ctx.current_height = &height;
    ctx.ledger = &ledger;
    ctx.ledger_path = tmp / "pool_ledger.json";
    ctx.update_dataset = [](const SharedDataset&) {};
    ctx.update_block_target = [this](std::uint64_t t) { block_target = t; };
    ctx.advance_sequence = [this] { ++seq; };
    ctx.online_check_interval_cycles = online_every;
    ctx.blocking = blocking.get_executor();
    node.route("GET", "/v1/status", FakeReply::json(200, R"({"height":7})"));
  }
  static TemplateBody body(std::string height, char prev, std::string root_hex = std::string(64, '1'),
                           std::string params = "2", std::string epoch = "0") {
    TemplateBody b;
    b.height = std::move(height);
    b.prev_hash = "\"" + std::string(64, prev) + "\"";
    b.vporam_dataset_root = "\"" + root_hex + "\"";
    b.vporam_params_id = std::move(params);
    b.vporam_epoch = std::move(epoch);
    b.difficulty_target = "4242";
    return b;
  }
  void serve(const TemplateBody& b) { node.route("GET", TEMPLATE, FakeReply::json(200, b.text())); }
  PassOutcome pass() { return pool_test::run(io, poll_once(ctx, state)); }
  void add_job() {
    const TemplateBody b = body("7", 'a');
    jobs.insert(build_job_template("j", parse_template_response(nlohmann::json::parse(b.text())).value(), 1,
                                   std::vector<std::uint8_t>(33, 2)));
  }
};

TEST(TemplatePoller, PublishesNewTipsAndSuppressesTheSameOne) {
  Poller p;
  LogCapture logs;
  // No current template: the first fetched one is a new tip.
  p.serve(Poller::body("7", 'a'));
  p.add_job();
  EXPECT_EQ(p.pass(), PassOutcome::Published);
  EXPECT_EQ(p.seq, 1u);
  EXPECT_EQ(*p.height.read(), 7u);
  EXPECT_EQ(p.block_target, 4242u);
  EXPECT_EQ(p.jobs.len(), 0u);
  EXPECT_EQ(logs.count("template advanced: stale jobs cleared, block_target updated old_height=none new_height=7 "
                       "cleared_count=1 new_block_target=4242"),
            1u)
      << logs.all();

  // Same height and prev_hash, other transactions: suppressed, accounting runs.
  auto same = Poller::body("7", 'a');
  same.fee_total = "999";
  p.serve(same);
  p.add_job();
  EXPECT_EQ(p.pass(), PassOutcome::SameTip);
  EXPECT_EQ(p.seq, 1u);
  EXPECT_EQ(p.jobs.len(), 1u);
  EXPECT_EQ(logs.count("template poll: same tip, notify suppressed template_height=7"), 1u);
  EXPECT_EQ(p.state.cycle, 2u);
  EXPECT_TRUE(fs::exists(p.ctx.ledger_path)) << "every accounting pass saves the ledger";

  // Same height, another prev_hash: a reorganisation, published.
  p.serve(Poller::body("7", 'b'));
  EXPECT_EQ(p.pass(), PassOutcome::Published);
  EXPECT_EQ(p.seq, 2u);
  EXPECT_EQ((*p.current.read())->tmpl.prev_hash, filled(0xbb));
  EXPECT_EQ(p.state.cycle, 3u);

  // A refresh after a found block installs the next tip in the same place:
  // the poller finds that tip current and publishes nothing.
  const auto next = Poller::body("8", 'c');
  *p.current.write() = prepare_template_work(parse_template_response(nlohmann::json::parse(next.text())).value());
  p.serve(next);
  EXPECT_EQ(p.pass(), PassOutcome::SameTip);
  EXPECT_EQ(p.seq, 2u);
}

TEST(TemplatePoller, RefusedTemplatesPublishNothingAndSkipAccounting) {
  struct Case {
    const char* name;
    std::optional<TemplateBody> body;  // nothing: the node answers garbage
    std::string log;
  };
  const std::vector<Case> cases = {
      {"node failure", std::nullopt, "template poll failed error=node HTTP error: "},
      {"parameter set 4", Poller::body("8", 'c', std::string(64, '1'), "4"),
       "template advanced with unknown vporam_params_id; not publishing params_id=4"},
      {"root mismatch", Poller::body("8", 'c', std::string(64, '9'), "2", "1"),
       "computed VPoRAM dataset root differs from node template; not publishing epoch=1 computed_root=" +
           std::string(64, '1').replace(0, 64, filled(0x12).to_hex()) + " template_root=" + std::string(64, '9')},
  };
  for (const auto& c : cases) {
    Poller p;
    p.serve(Poller::body("7", 'a'));
    ASSERT_EQ(p.pass(), PassOutcome::Published);
    if (c.body) {
      p.serve(*c.body);
    } else {
      p.node.route("GET", TEMPLATE, FakeReply::json(503, "{}"));
    }
    p.add_job();
    LogCapture logs;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(p.pass(), c.body ? PassOutcome::Refused : PassOutcome::TemplateFailed) << c.name;
    }
    EXPECT_EQ(logs.count(c.log), 2u) << c.name << "\n" << logs.all();
    EXPECT_EQ(p.seq, 1u) << c.name;
    EXPECT_EQ(p.state.cycle, 1u) << c.name << ": no accounting";
    EXPECT_EQ(p.node.count("/v1/status"), 1u) << c.name;
    EXPECT_EQ(p.jobs.len(), c.body ? 0u : 1u) << c.name << ": a new tip empties the job cache first";
    EXPECT_EQ((*p.current.read())->tmpl.height, 7u) << c.name;
  }
}

TEST(TemplatePoller, AccountingMaturesAndChecksOnlineEveryThirdPass) {
  Poller p(3);
  // An immature credit at height 1, matured once the tip is 100 above it.
  PayoutLedger l;
  ASSERT_TRUE(record_block(l, BlockCredit{filled(0xb1), 1, filled(0xc1), {{"w", 900}}, 100, 1000,
                                          credit_status::Immature{1}})
                  .ok());
  *p.ledger.write() = l;
  p.node.route("GET", "/v1/blocks/height/1", FakeReply::json(200, pool_test::hash_at_height_reply(filled(0xb1))));
  p.node.route("GET", "/v1/status",
               std::vector<FakeReply>{FakeReply::json(200, R"({"height":100})"), FakeReply::json(200, R"({"height":101})")});
  p.serve(Poller::body("7", 'a'));
  LogCapture logs;
  EXPECT_EQ(p.pass(), PassOutcome::Published);
  EXPECT_TRUE(std::holds_alternative<credit_status::Immature>(p.ledger.read()->credits[0].status));
  EXPECT_EQ(p.pass(), PassOutcome::SameTip);
  EXPECT_TRUE(std::holds_alternative<credit_status::Pending>(p.ledger.read()->credits[0].status));
  EXPECT_EQ(PayoutLedger::load(p.ctx.ledger_path).value(), *p.ledger.read());
  for (int i = 0; i < 7; ++i) p.pass();
  EXPECT_EQ(p.state.cycle, 9u);
  EXPECT_EQ(logs.count("online conservation check OK"), 3u) << "passes 3, 6 and 9";

  // With the tip unknown, a template at height 0 gives tip 0.
  Poller zero;
  zero.node.route("GET", "/v1/status", FakeReply::json(503, "{}"));
  zero.serve(Poller::body("0", 'a'));
  EXPECT_EQ(zero.pass(), PassOutcome::Published);
  EXPECT_EQ(zero.state.cycle, 1u);
}

TEST(TemplatePoller, FixedRateTicksCatchUpAfterAnOverrun) {
  asio::io_context io;
  // Long enough that "at once" is told apart from "one period later" on a
  // loaded machine.
  const std::chrono::milliseconds period = 1s;
  FixedRateTicker ticker(period);
  std::vector<std::chrono::steady_clock::time_point> at;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          co_await ticker.tick();
          at.push_back(std::chrono::steady_clock::now());
          // The third pass overruns by more than two periods.
          if (i == 2) std::this_thread::sleep_for(3 * period + period / 4);
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(at.size(), 6u);
  auto since = [&](int i) { return at[static_cast<std::size_t>(i)] - start; };
  EXPECT_LT(since(0), period / 2) << "the first tick is immediate";
  EXPECT_GE(since(1), period);
  // Ticks 3 and 4 were due during the overrun: they come at once, back to back.
  EXPECT_LT(at[4] - at[3], period / 2);
  EXPECT_GE(since(5), 5 * period) << "then the schedule resumes";
}

// A timeline the test moves by hand: a sleep ends only once the clock is
// moved to or past its end, so what a task does before and after a given
// time is told exactly, however slow the machine. Used on the thread that
// runs `io`.
struct HandClock {
  asio::io_context& io;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  struct Sleep {
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<asio::steady_timer> wake;
  };
  std::vector<Sleep> asleep;
  std::size_t sleeps = 0;  // begun, of any length above zero

  Timeline timeline() {
    return {[this] { return now; },
            [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
              if (d <= 0s) co_return;
              ++sleeps;
              auto wake = std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
              asleep.push_back({now + d, wake});
              co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
            }};
  }
  void move_to(std::chrono::steady_clock::time_point t) {
    now = t;
    std::erase_if(asleep, [&](const Sleep& s) {
      if (s.until > now) return false;
      s.wake->cancel();
      return true;
    });
  }
  // Runs `io` until `n` sleeps have begun; the limit only ends a test whose
  // task never sleeps again.
  bool run_until_sleeps(std::size_t n) {
    for (const auto limit = std::chrono::steady_clock::now() + 60s; sleeps < n;) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      io.run_one_for(10ms);
    }
    return true;
  }
};

TEST(TemplatePoller, FirstPassComesOnePeriodAfterTheStart) {
  Poller p;
  p.serve(Poller::body("7", 'a'));
  HandClock clock{p.io};
  const auto start = clock.now;
  const std::chrono::steady_clock::duration period = TEMPLATE_POLL_PERIOD;
  asio::co_spawn(p.io, run_template_poller(p.ctx, period, clock.timeline()), asio::detached);

  ASSERT_TRUE(clock.run_until_sleeps(1));
  EXPECT_EQ(p.node.count(TEMPLATE), 0u) << "no pass at the start";
  ASSERT_EQ(clock.asleep.size(), 1u);
  EXPECT_EQ(clock.asleep[0].until, start + period);
  // Just short of one period nothing more happens.
  clock.move_to(start + period - 1ns);
  p.io.poll();
  EXPECT_EQ(p.node.count(TEMPLATE), 0u);
  ASSERT_EQ(clock.sleeps, 1u);

  // At one period the first pass runs, whole, before the task sleeps again
  // until the second is due.
  clock.move_to(start + period);
  ASSERT_TRUE(clock.run_until_sleeps(2));
  EXPECT_EQ(p.node.count(TEMPLATE), 1u) << "the first pass comes one period after the start";
  ASSERT_EQ(clock.asleep.size(), 1u);
  EXPECT_EQ(clock.asleep[0].until, start + 2 * period);
}

TEST(SnapshotSaver, PeriodNeverBelowFiveSeconds) {
  EXPECT_EQ(snapshot_saver_period(0), 5s);
  EXPECT_EQ(snapshot_saver_period(3), 5s);
  EXPECT_EQ(snapshot_saver_period(5), 5s);
  EXPECT_EQ(snapshot_saver_period(6), 6s);
  EXPECT_EQ(snapshot_saver_period(30), 30s);

  corvane::testkit::TempDir tmp{"pool-saver"};
  asio::io_context io;
  support_io::Locked<PplnsTracker> window;
  window.write()->record_share({"w.rig1", 100, 5});
  asio::co_spawn(io, run_snapshot_saver(tmp / "pplns.json", window, 150ms), asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(fs::exists(tmp / "pplns.json")) << "the first save comes one period after the start";
  io.run_for(150ms);
  EXPECT_EQ(PplnsTracker::load_snapshot(tmp / "pplns.json").value().size(), 1u);
}

}  // namespace
