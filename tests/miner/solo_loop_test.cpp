/*
 * Tests run_solo_client against a ScriptedServer node on the test's own io_context. The test
 * thread drives that context by hand through SoloRun::run_until, while a real MiningCoordinator
 * mines on worker threads. boot_dataset gives a small in-memory dataset whose root template_body
 * puts into the templates, so mining can start without building a dataset. Each test sets the
 * node's answers through its script, then checks the requests in seen, the stats, the pending
 * directory and captured log lines. Shutting down the submitter closes the share channel, and that
 * is how the client is made to end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "miner/coordinator.hpp"
#include "miner/http_client.hpp"
#include "miner/solo_client.hpp"
#include "profile/network_profile.hpp"
#include "chain/log_capture.hpp"
#include "scripted_server.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "testkit/temp_dir.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
using namespace std::chrono_literals;
using miner_test::answer;
using miner_test::ScriptedServer;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Roughly one hash in 32 meets this target, so the workers find many blocks per job within a test.
constexpr std::uint64_t TARGET = ~std::uint64_t{0} / 32;
// The chain the client is configured for. A template naming any other chain is refused.
const std::string CHAIN = "corvane-testnet";

// 256 items of bytes derived from their index, so every run gets the same dataset and root.
// params_id and tier both equal 2, matching template_body and SoloRun's config.
MinerDatasetCache boot_dataset() {
  core_types::Bytes bytes(256 * vporam::ITEM_SIZE);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
  MinerDatasetCache c;
  c.dataset = std::make_shared<const vporam::Dataset>(vporam::Dataset::from_items(bytes, std::nullopt).value());
  c.root = c.dataset->root().value();
  c.params_id = 2;
  c.tier = 2;
  return c;
}

// A height-5 template with no transactions that carries the given dataset root. Its network and
// stratum profile fields come from the named chain's own profile. timestamp is a parameter so a
// script can make successive templates differ.
std::string template_body(const Hash& root, const std::string& chain, std::uint64_t timestamp = 1781222500) {
  nlohmann::ordered_json j = {{"chain_id", chain},
                              {"network_profile", profile::NetworkProfile::for_chain(chain).network_profile},
                              {"genesis_hash", std::string(64, '0')},
                              {"stratum_profile", profile::NetworkProfile::for_chain(chain).stratum_profile()},
                              {"height", 5},
                              {"version", 1},
                              {"prev_hash", std::string(64, 'a')},
                              {"difficulty_target", TARGET},
                              {"vporam_tier", 2},
                              {"timestamp", timestamp},
                              {"vporam_params_id", 2},
                              {"vporam_epoch", 0},
                              {"vporam_epoch_seed", std::string(64, '0')},
                              {"vporam_dataset_root", root.to_hex()},
                              {"fee_total", 0},
                              {"merkle_branches", nlohmann::json::array()},
                              {"transactions", nlohmann::json::array()},
                              {"block_subsidy", 5000000000ULL},
                              {"miner_subsidy", 4750000000ULL},
                              {"dev_fund_amount", 250000000},
                              {"dev_fund_script", "02"},
                              {"total_fees", 0},
                              {"miner_total", 4750000000ULL}};
  return j.dump();
}

// The solo client against a scripted node, with a real engine of two workers.
struct SoloRun {
  testkit::TempDir tmp;
  asio::io_context io;
  ScriptedServer node{io};
  // Shared by the coordinator and the client, so the tests can read accepted blocks, height and
  // nonces from it.
  std::shared_ptr<MinerStats> stats = MinerStats::create();
  std::shared_ptr<JobSubmitter> submitter;
  std::optional<SupervisorHandle> supervisor;
  // Filled once run_solo_client returns, and tests wait for it to have a value.
  std::optional<support::Result<void, MinerError>> result;
  SoloClientConfig config;

  // By default every GET is answered with the given template and every other request is accepted.
  // config targets CHAIN with tier 2 and params id 2, matching boot_dataset. Tests may change
  // config or node.script before start.
  explicit SoloRun(std::string node_template) {
    node.script = [body = std::move(node_template)](const auto& req) {
      if (req.method() == miner_test::http::verb::get) return answer(200, body);
      return answer(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})");
    };
    node.start();
    config.node_url = node.url();
    config.miner_script = core_types::Bytes(33, 9);
    config.chain_id = CHAIN;
    config.pending_dir = tmp / "pending";
    config.stats = stats;
    config.poll_interval_secs = 0;  // counts as 1
    config.vporam_params_id = 2;
    config.tier = 2;
  }

  // Builds a two-worker coordinator on the shared stats and takes its share receiver before
  // starting the workers. It then turns the coordinator into the submitter the client dispatches
  // jobs through. The client is only spawned on io, so it makes no progress until run_until drives
  // io.
  void start(MinerDatasetCache boot) {
    auto c = MiningCoordinator::new_with_stats(2, stats);
    auto shares = c.take_share_receiver();
    supervisor.emplace(c.run_mining_workers_with_handle().value());
    submitter = std::make_shared<JobSubmitter>(std::move(c).into_submitter());
    asio::co_spawn(
        io,
        [this, boot = std::move(boot), shares = std::move(*shares)]() mutable -> asio::awaitable<void> {
          result.emplace(co_await run_solo_client(config, submitter, std::move(boot), std::move(shares),
                                                  NodeHttpClient(5s)));
        },
        asio::detached);
  }
  // Runs io's handlers at most 10 ms at a time until done holds or 60 s pass, and returns done's
  // final value. done is checked on the test thread between handlers, so it can read state the
  // coroutines change without locking.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    return done();
  }
  // Stops the workers; the closed share channel ends the client.
  void stop() {
    // The workers are joined before io is driven again to let the client finish.
    submitter->shutdown();
    EXPECT_TRUE(supervisor->join().ok());
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
  }
  // Counts submitted blocks, including repeated posts of a pending file.
  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& r : node.seen) n += r.method() == miner_test::http::verb::post;
    return n;
  }
};

// The pending file must be posted before the first template fetch. Every later POST is a mined
// block, which must decode, carry a dataset proof valid against the boot root, meet TARGET and pay
// the configured script. Since the node accepts everything, the pending directory must end empty.
TEST(SoloLoop, ReconcilesThenMinesAndSubmitsVerifiedBlocks) {
  const MinerDatasetCache boot = boot_dataset();
  SoloRun run(template_body(boot.root, CHAIN));
  // A block left pending by an earlier run goes first.
  fs::create_directories(run.config.pending_dir);
  // The file's contents are posted as the request body, which is how the checks below tell this
  // block from mined ones.
  std::ofstream(run.config.pending_dir / (std::string(64, 'e') + ".pending")) << "earlier block";
  node_test::LogCapture logs;
  run.start(boot);
  // Four posts are the earlier block plus at least three mined blocks, the count required below.
  ASSERT_TRUE(run.run_until([&] { return run.posts() >= 4; }));
  run.stop();
  ASSERT_TRUE(run.result->ok()) << display(run.result->error());

  ASSERT_GE(run.node.seen.size(), 2u);
  EXPECT_EQ(run.node.seen[0].body(), "earlier block");
  EXPECT_EQ(run.node.seen[0].target(), "/v1/mining/submit_block");
  EXPECT_EQ(run.node.seen[1].target(), "/v1/mining/template?tier=2");

  std::size_t blocks = 0;
  for (const auto& req : run.node.seen) {
    if (req.method() != miner_test::http::verb::post || req.body() == "earlier block") continue;
    ++blocks;
    const std::string& body = req.body();
    auto block = serialization::decode<core_types::Block>(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(block.ok());
    const auto& b = *block;
    const auto proof = vporam::verify_block_proof(
        b, std::span(reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()), boot.root);
    EXPECT_TRUE(proof.ok()) << (proof.ok() ? "" : proof.error());
    EXPECT_TRUE(consensus::hash_meets_target(crypto::pow_hash(b.header), TARGET));
    ASSERT_EQ(b.transactions.size(), 1u);
    EXPECT_EQ(b.transactions[0].outputs[0].script_pubkey, run.config.miner_script);
    // With a lone coinbase, the merkle root is that transaction's id alone.
    EXPECT_EQ(b.header.merkle_root, crypto::merkle_root(std::vector{crypto::tx_id(b.transactions[0])}));
    EXPECT_EQ(b.header.height, 5u);
  }
  EXPECT_GE(blocks, 3u);
  // The stat must equal only the mined blocks, so accepting the earlier pending block does not
  // count toward it.
  EXPECT_EQ(run.stats->accepted_blocks().load(), blocks);
  EXPECT_EQ(run.stats->current_height().load(), 5u);
  EXPECT_TRUE(fs::is_empty(run.config.pending_dir));

  std::size_t closed = 0;
  // A single such line shows the client ended exactly once, through the closed share channel.
  for (const auto& l : logs.lines()) closed += l.find("shares channel closed — solo client exiting") != std::string::npos;
  EXPECT_EQ(closed, 1u);
}

// On an easy chain a job yields block after block; once the node has one for
// the job, the rest are siblings it can only store on the side until its side
// store for that parent is full and it answers errors. So every block the
// node takes is followed by a fresh template, with no tick due in between.
TEST(SoloLoop, ABlockTheNodeTookSettlesItsJob) {
  const MinerDatasetCache boot = boot_dataset();
  // In every one of these outcomes accepted is false, yet each must still settle the job.
  for (const std::string outcome : {"accepted_new", "already_known", "rejected_competing"}) {
    SCOPED_TRACE(outcome);
    SoloRun run(template_body(boot.root, CHAIN));
    // Each template a second later, as a node's are: the coinbase counter
    // alone does not change the header (a transaction id leaves out the
    // signature script), so a job of the same template is the same work.
    run.node.script = [root = boot.root, outcome, polls = std::uint64_t{0}](const auto& req) mutable {
      // polls counts GETs, so each template is one second later than the one before.
      if (req.method() == miner_test::http::verb::get) return answer(200, template_body(root, CHAIN, 1781222500 + polls++));
      return answer(200, R"({"accepted":false,"outcome":")" + outcome + R"(","reason":null})");
    };
    run.config.poll_interval_secs = 3600;  // only the first tick falls within the test
    run.start(boot);
    ASSERT_TRUE(run.run_until([&] { return run.posts() >= 3; }));
    run.stop();

    std::vector<std::string> headers;
    // Becomes true on any GET and false on each POST. Two POSTs in a row would mean two blocks
    // were sent from the same job.
    bool template_since_last_block = false;
    for (const auto& req : run.node.seen) {
      if (req.method() == miner_test::http::verb::get) {
        template_since_last_block = true;
        continue;
      }
      EXPECT_TRUE(template_since_last_block) << "a second block of one job was posted";
      template_since_last_block = false;
      const std::string& body = req.body();
      auto block = serialization::decode<core_types::Block>(
          std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      ASSERT_TRUE(block.ok());
      headers.push_back(crypto::block_hash(block->header).to_hex());
    }
    // Sorting puts equal hashes next to each other, so adjacent_find reveals any block posted
    // twice.
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(std::adjacent_find(headers.begin(), headers.end()), headers.end()) << "a block posted twice";
    // The largest hash stands for one posted block, whose pending file must be gone once the node
    // has answered for it.
    EXPECT_EQ(fs::exists(run.config.pending_dir / (headers.back() + ".pending")), false);
  }
}

// A node that takes no block (down, or out of room for it): every block the
// workers find on the job has the same parent, and one pending file is all
// that is kept of them; it is what gets posted again.
TEST(SoloLoop, AnUnansweredParentKeepsOnePendingBlock) {
  const MinerDatasetCache boot = boot_dataset();
  SoloRun run(template_body(boot.root, CHAIN));
  // Every submit gets a 503, so no block is ever settled and the template stays the same.
  run.node.script = [body = template_body(boot.root, CHAIN)](const auto& req) {
    if (req.method() == miner_test::http::verb::get) return answer(200, body);
    return answer(503, R"({"error":"side-store capacity reached; retry after canonical progress"})",
                  "Service Unavailable");
  };
  // Holds the client on its first job for the whole test.
  run.config.poll_interval_secs = 3600;
  run.start(boot);
  ASSERT_TRUE(run.run_until([&] { return run.posts() >= 4; }));
  run.stop();

  // A single distinct body means all four posts were the same block.
  std::set<std::string> posted;
  for (const auto& req : run.node.seen) {
    if (req.method() == miner_test::http::verb::post) posted.insert(req.body());
  }
  EXPECT_EQ(posted.size(), 1u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(run.config.pending_dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".pending");
  std::ifstream in(files[0], std::ios::binary);
  // The pending file must hold exactly the bytes that were posted.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *posted.begin());
}

// A template of another epoch on a 2 GiB parameter set: minutes of dataset
// generation. Meanwhile the client's thread keeps serving its other work
// (the status panel runs there), and a stop does not wait for the rebuild.
TEST(SoloLoop, ADatasetRebuildLeavesTheLoopFreeAndAStopDoesNotWaitForIt) {
  // The boot dataset and the config use params id 1, but the template carries another epoch seed,
  // so the boot dataset does not fit the job and the client starts the rebuild described above.
  MinerDatasetCache boot = boot_dataset();
  boot.params_id = 1;
  auto t = nlohmann::ordered_json::parse(template_body(boot.root, CHAIN));
  t["vporam_params_id"] = 1;
  t["vporam_epoch_seed"] = std::string(64, '1');
  SoloRun run(t.dump());
  run.config.vporam_params_id = 1;
  // Builds its own one-worker coordinator instead of using SoloRun::start, so the client can be
  // raced against the stop timer.
  auto c = MiningCoordinator::new_with_stats(1, run.stats);
  auto shares = c.take_share_receiver();
  auto supervisor = c.run_mining_workers_with_handle().value();
  auto submitter = std::make_shared<JobSubmitter>(std::move(c).into_submitter());

  using namespace asio::experimental::awaitable_operators;
  // Never fires by itself. Cancelling it is the stop, and || then cancels the client.
  asio::steady_timer stop(run.io, asio::steady_timer::time_point::max());
  std::optional<std::chrono::steady_clock::time_point> ended;
  asio::co_spawn(
      run.io,
      [&]() -> asio::awaitable<void> {
        // Whichever side finishes first, ended records the moment the client coroutine completed.
        co_await (run_solo_client(run.config, submitter, boot, std::move(*shares), NodeHttpClient(5s)) ||
                  stop.async_wait(asio::as_tuple(asio::use_awaitable)));
        ended = std::chrono::steady_clock::now();
      },
      asio::detached);
  // The longest gap between ticks of a 20 ms timer. Work that blocked the io thread would show up
  // as a long gap.
  std::chrono::steady_clock::duration longest{};
  bool ticking = true;
  bool ticker_done = false;
  asio::co_spawn(
      run.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(run.io);
        auto last = std::chrono::steady_clock::now();
        while (ticking) {
          tick.expires_after(20ms);
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
          const auto now = std::chrono::steady_clock::now();
          longest = std::max(longest, now - last);
          last = now;
        }
        ticker_done = true;
      },
      asio::detached);

  // The template is fetched; its dataset is being built from then on.
  ASSERT_TRUE(run.run_until([&] { return !run.node.seen.empty(); }));
  // Watches for 1.5 s, during which no gap may reach 500 ms.
  const auto watch_until = std::chrono::steady_clock::now() + 1500ms;
  run.run_until([&] { return std::chrono::steady_clock::now() >= watch_until; });
  EXPECT_LT(longest, 500ms);

  const auto stopped_at = std::chrono::steady_clock::now();
  stop.cancel();
  ASSERT_TRUE(run.run_until([&] { return ended.has_value(); }));
  // The client must end within 2 s of the stop, even though the rebuild takes minutes.
  EXPECT_LT(*ended - stopped_at, 2s);
  EXPECT_EQ(submitter->generation(), 0u) << "a job was dispatched before the dataset was ready";
  // Lets the ticker leave its loop after its next tick, so it stops before the locals it
  // references are destroyed.
  ticking = false;
  EXPECT_TRUE(run.run_until([&] { return ticker_done; }));
  submitter->shutdown();
  EXPECT_TRUE(supervisor.join().ok());
}

// A template of another chain must be refused on every poll. No job may be dispatched and no nonce
// hashed.
TEST(SoloLoop, TemplateOfAnotherChainDispatchesNothing) {
  const MinerDatasetCache boot = boot_dataset();
  SoloRun run(template_body(boot.root, "corvane-mainnet"));
  node_test::LogCapture logs;
  run.start(boot);
  // Waits for at least two fetched templates, each of which must produce the refusal line counted
  // below.
  ASSERT_TRUE(run.run_until([&] { return run.node.seen.size() >= 2; }));
  run.stop();
  EXPECT_TRUE(run.result->ok());
  EXPECT_EQ(run.submitter->generation(), 0u);
  EXPECT_EQ(run.stats->nonces().load(), 0u);
  EXPECT_EQ(run.stats->current_height().load(), 5u);  // set before the checks
  std::size_t refused = 0;
  for (const auto& l : logs.lines()) {
    refused += l.find("solo: template rejeitado por integridade: solo client error: template chain_id divergente: "
                      "expected=corvane-testnet template=corvane-mainnet") != std::string::npos;
  }
  EXPECT_GE(refused, 2u);
}

// A regular file stands where a directory is needed, so creating pending_dir fails. The client
// must end with that error before making any request to the node.
TEST(SoloLoop, UnusablePendingDirectoryEndsTheClient) {
  SoloRun run(template_body(Hash::zero(), CHAIN));
  std::ofstream(run.tmp / "file") << "x";
  run.config.pending_dir = run.tmp / "file" / "pending";
  run.start(boot_dataset());
  ASSERT_TRUE(run.run_until([&] { return run.result.has_value(); }));
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(display(run.result->error()).rfind("solo client error: pending_dir init: ", 0), 0u);
  EXPECT_TRUE(run.node.seen.empty());
  // The client has already ended, so the workers are shut down directly rather than through
  // stop().
  run.submitter->shutdown();
  EXPECT_TRUE(run.supervisor->join().ok());
}

}  // namespace
