#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "testkit/fake_node.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

// The node and the miner as an operator runs them together: a test-network
// node alone on loopback and a solo miner paying a script of ours.

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::testkit::Program;

const std::string MINER_SCRIPT = "76a914" + std::string(40, 'a') + "88ac";

struct SoloNode : ::testing::Test {
  corvane::testkit::TempDir root{"corvane-solo-node"};
  std::uint16_t port = corvane::testkit::free_loopback_port();
  fs::path pending = root.path() / "pending";

  SoloNode() {
    fs::create_directories(root.path() / "node-logs");
    fs::create_directories(root.path() / "miner-logs");
  }

  corvane::testkit::ProgramOptions node_options() {
    corvane::testkit::ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    o.args = {"--chain-id",   "corvane-testnet", "--standalone", "--data-dir", (root.path() / "data").string(),
              "--rpc-bind",   "127.0.0.1:" + std::to_string(port),
              "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(corvane::testkit::free_loopback_port())};
    o.cwd = root.path();
    o.log_dir = root.path() / "node-logs";
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }
  corvane::testkit::ProgramOptions miner_options() {
    corvane::testkit::ProgramOptions o;
    o.binary = CORVANE_MINER_BIN;
    o.args = {"--mode",         "solo",       "--node",          "http://127.0.0.1:" + std::to_string(port),
              "--chain-id",     "corvane-testnet", "--miner-script", MINER_SCRIPT,
              "--threads",      "2",          "--poll-interval", "1",
              "--pending-dir",  pending.string()};
    o.cwd = root.path();
    o.log_dir = root.path() / "miner-logs";
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }
  nlohmann::json get(const std::string& target) {
    const auto reply = corvane::testkit::HttpClient("127.0.0.1", port).get(target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  std::uint64_t height() {
    const auto j = get("/v1/status");
    return j.is_object() && j.contains("height") ? j["height"].get<std::uint64_t>() : 0;
  }
  std::size_t pending_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pending, ec)) n += e.path().extension() == ".pending";
    return n;
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }
  // The miner logs to standard error.
  static bool wait_for_log(Program& p, const std::string& needle, std::chrono::seconds deadline) {
    return wait_until([&] { return p.stderr_text().find(needle) != std::string::npos; }, deadline);
  }
  static void stop(Program& p) {
    p.interrupt();
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << p.logs();
  }
};

TEST_F(SoloNode, MinesPaysTheScriptStopsAndRestartsIntact) {
  std::uint64_t mined = 0;
  std::string tip_hash;
  {
    Program node(node_options());
    ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
    Program miner(miner_options());
    // Node and miner each generate the epoch's dataset first.
    ASSERT_TRUE(wait_until([&] { return height() >= 2; }, 300s)) << miner.logs();
    ASSERT_TRUE(wait_for_log(miner, "outcome=AcceptedNew", 60s)) << miner.logs();
    stop(miner);
    // Easy blocks come in bursts; a job the node has a block for is left at
    // once, so its siblings never fill the node's side store into error answers.
    EXPECT_EQ(miner.stderr_text().find("submit_block parse"), std::string::npos) << miner.logs();
    mined = height();
    for (std::uint64_t h = 1; h <= mined; ++h) {
      const auto block = get("/v1/blocks/height/" + std::to_string(h));
      ASSERT_TRUE(block.is_object()) << h;
      EXPECT_EQ(block["transactions"][0]["outputs"][0]["script_pubkey"], MINER_SCRIPT) << h;
    }
    tip_hash = get("/v1/status")["best_hash"];
    stop(node);
  }
  Program node(node_options());
  ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
  EXPECT_EQ(height(), mined);
  EXPECT_EQ(get("/v1/status")["best_hash"], tip_hash);
  stop(node);
}

// A miner killed while its block was unanswered leaves the block pending;
// the next start posts it and removes the file. The first miner works on the
// node's own template, served by a stand-in that never answers a submission,
// so the pending block is a sound block on the node's tip whatever the speed
// of the machine.
TEST_F(SoloNode, PendingBlockOfAKilledMinerIsPostedOnTheNextStart) {
  Program node(node_options());
  ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
  const std::string target = "/v1/mining/template?tier=2";
  const auto tmpl = corvane::testkit::HttpClient("127.0.0.1", port).get(target);
  ASSERT_EQ(tmpl.status, 200u) << tmpl.body;
  const std::uint64_t before = height();

  std::vector<std::string> left;
  {
    boost::asio::io_context io;
    ::testkit::FakeNode stand_in(io);
    stand_in.route("GET", target, ::testkit::FakeReply::json(200, tmpl.body));
    stand_in.route("POST", "/v1/mining/submit_block", ::testkit::FakeReply::stall());
    std::thread serving([&] { io.run(); });
    corvane::testkit::ProgramOptions o = miner_options();
    o.args[3] = stand_in.url();
    Program miner(o);
    const bool saved = wait_until([&] { return pending_files() > 0; }, 300s);
    miner.send_signal(SIGKILL);
    (void)miner.wait_exit(10s);
    io.stop();
    serving.join();
    ASSERT_TRUE(saved) << miner.logs();
    for (const auto& e : fs::directory_iterator(pending)) {
      if (e.path().extension() == ".pending") left.push_back(e.path().stem().string());
    }
  }

  Program miner(miner_options());
  // Every block left behind is posted before the first template; the first
  // posted (any others are its siblings) becomes the node's next block.
  const auto reconciled = [&] {
    return std::all_of(left.begin(), left.end(), [&](const std::string& h) {
      return !fs::exists(pending / (h + ".pending"));
    });
  };
  ASSERT_TRUE(wait_until(reconciled, 120s)) << miner.logs();
  ASSERT_TRUE(wait_for_log(miner, "new solo job dispatched", 300s)) << miner.logs();
  const std::string text = miner.stderr_text();
  const std::string tip = get("/v1/blocks/height/" + std::to_string(before + 1))["header"]["hash"];
  EXPECT_NE(std::find(left.begin(), left.end(), tip), left.end()) << tip << miner.logs();
  EXPECT_TRUE(text.find("reconcile_solo: AcceptedNew — removing pending block_hash=" + tip) != std::string::npos ||
              text.find("reconcile_solo: AlreadyKnown — removing pending block_hash=" + tip) != std::string::npos)
      << miner.logs();
  stop(miner);
  stop(node);
}

}  // namespace
