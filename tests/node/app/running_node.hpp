#pragma once
// Real corvane-node processes for program tests: each on loopback ports
// with its own data directory under the test's temporary root, its output
// kept per run, looked at through its HTTP routes and logs, and stopped with
// SIGINT as an operator would.
//
// Not thread-safe: one test thread drives its nodes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::node::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testkit::Program;
using testkit::ProgramOptions;

inline constexpr std::string_view TEST_CHAIN = "corvane-testnet";

using testkit::log_field;

struct RunningNode {
  fs::path dir;
  std::string chain{TEST_CHAIN};
  std::uint16_t p2p_port = 0;
  std::uint16_t rpc_port = 0;
  std::unique_ptr<Program> program;
  std::string peer_id;

  std::string full_addr() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port) + "/p2p/" + peer_id;
  }
  json get(std::string_view path) const {
    testkit::HttpClient client("127.0.0.1", rpc_port);
    const auto reply = client.get(path);
    return reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
  }
  fs::path p2p_dir() const { return dir / "p2p" / chain; }
};

// Waits until `n`'s route `path` answers with a record satisfying `done`
// (and says how it ended).
template <class Done>
::testing::AssertionResult route_until(const RunningNode& n, std::string_view path, Done done,
                                       std::chrono::milliseconds limit = 20s) {
  json last;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    last = n.get(path);
    if (last.is_object() && done(last)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << path << ": " << last.dump();
}

template <class Done>
::testing::AssertionResult status_until(const RunningNode& n, Done done, std::chrono::milliseconds limit = 60s) {
  return route_until(n, "/v1/status", done, limit);
}

class NodeProgramTest : public ::testing::Test {
 protected:
  // The node program under test; a test may pick another build's.
  virtual std::string node_binary() const = 0;

  ProgramOptions options(std::vector<std::string> args) {
    ProgramOptions o;
    o.binary = node_binary();
    o.args = std::move(args);
    o.cwd = root_.path();
    o.log_dir = logs_.path() / std::to_string(++runs_);
    fs::create_directories(*o.log_dir);
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }

  // Starts a node (again, when `name` ran before: same data directory) and
  // waits until its main loop runs; its peer id is read from the line meant
  // for other nodes' bootstrap files.
  RunningNode start(const std::string& name, std::vector<std::string> extra = {},
                    std::string_view chain = TEST_CHAIN) {
    RunningNode n;
    n.dir = root_.path() / name;
    n.chain = std::string(chain);
    n.p2p_port = testkit::free_loopback_port();
    n.rpc_port = testkit::free_loopback_port();
    std::vector<std::string> args{"--chain-id",   n.chain,
                                  "--data-dir",   n.dir.string(),
                                  "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(n.p2p_port),
                                  "--rpc-bind",   "127.0.0.1:" + std::to_string(n.rpc_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    n.program = std::make_unique<Program>(options(std::move(args)));
    const auto line = n.program->wait_for_line("p2p identity peer id for bootstrap_nodes.toml", 60s);
    EXPECT_TRUE(line) << n.program->logs();
    if (line) n.peer_id = log_field(*line, "local_peer_id");
    return n;
  }

  // Waits until the node's peer list holds `ids` (and says how it ended).
  static ::testing::AssertionResult lists_peers(const RunningNode& n, std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    json last;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      last = n.get("/v1/peers");
      std::vector<std::string> listed;
      if (last.is_object()) {
        for (const auto& p : last["peers"]) listed.push_back(p["peer_id"].get<std::string>());
      }
      std::sort(listed.begin(), listed.end());
      if (listed == ids) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "peers route: " << last.dump();
  }

  static void stop(RunningNode& n) {
    n.program->interrupt();
    ASSERT_TRUE(n.program->wait_for_line("shutdown signal received", 10s)) << n.program->logs();
    // A second interrupt during shutdown must not kill the node.
    n.program->interrupt();
    const auto status = n.program->wait_exit(30s);
    ASSERT_TRUE(status) << n.program->logs();
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << n.program->logs();
    EXPECT_EQ(n.program->stderr_text(), "");
  }

  testkit::TempDir root_{"corvane-node-p2p"};
  testkit::TempDir logs_{"corvane-node-p2p-logs"};
  int runs_ = 0;
};

}  // namespace corvane::node::app
