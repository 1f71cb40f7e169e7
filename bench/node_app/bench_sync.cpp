// Catch-up of a fresh node from one or two peers, as operators run it: real
// corvane-node processes on loopback, the serving ones started from a
// prepared data directory holding a real test-network chain, the other
// from nothing, bootstrapped to them. Timed from the fresh node's start
// until its tip route shows the served tip.
//
// Reported beside the time: blocks per second, the share of that time the
// fresh node spent validating blocks (its DEBUG lines of the block
// validator, summed), the sync windows that timed out (WARN lines), the
// fresh node's peak resident memory, and how many serving peers sent it
// headers and blocks (from its "headers received" lines).
// The chains are mined once per build tree (see testkit/chain_cache.hpp);
// the first run of a length mines it first, outside the timing.
//
//   build/release/bench/node_app/bench_node_sync                      # blocks/serving nodes
//   build/release/bench/node_app/bench_node_sync --benchmark_filter=blocks:10000/servers:2
// With BENCH_SYNC_LOG_DIR set, both nodes' logs are copied there;
// BENCH_SYNC_LOG_LEVEL replaces the fresh node's log filter.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "testkit/chain_cache.hpp"
#include "testkit/http_client.hpp"
#include "testkit/node_store.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view CHAIN = "corvane-testnet";
constexpr auto SYNC_DEADLINE = 15min;
// The validator's per-block line and its field, at DEBUG.
constexpr std::string_view VALIDATED_LINE = "block validated";
constexpr std::string_view TIMED_OUT_LINE = "sync window timed out";
constexpr std::string_view HEADERS_LINE = "sync: headers received";

struct Node {
  std::uint16_t p2p_port = testkit::free_loopback_port();
  std::uint16_t rpc_port = testkit::free_loopback_port();
  std::unique_ptr<testkit::Program> program;

  Node(const fs::path& root, const std::string& name, std::vector<std::string> extra) {
    testkit::ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    o.args = {"--chain-id",   std::string(CHAIN),
              "--data-dir",   (root / name).string(),
              "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port),
              "--rpc-bind",   "127.0.0.1:" + std::to_string(rpc_port)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.cwd = root;
    o.log_dir = root / (name + "-logs");
    fs::create_directories(*o.log_dir);
    o.drop_env_prefixes = {"CORVANE_"};
    program = std::make_unique<testkit::Program>(std::move(o));
  }

  // Nothing until the HTTP listener answers (the client throws on a refused connection).
  std::optional<std::uint64_t> tip_height() const try {
    const auto reply = testkit::HttpClient("127.0.0.1", rpc_port).get("/v1/blocks/tip");
    if (reply.status != 200) return std::nullopt;
    const auto j = nlohmann::json::parse(reply.body, nullptr, false);
    if (!j.is_object() || !j["height"].is_number_unsigned()) return std::nullopt;
    return j["height"].get<std::uint64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }

  void stop() {
    program->interrupt();
    if (!program->wait_exit(60s)) std::fprintf(stderr, "node did not stop in 60 s; killed\n");
  }
};

// The process's peak resident set (VmHWM) in MiB; 0 when unreadable.
double peak_rss_mib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024;
}

void BM_SyncFromPreparedStore(benchmark::State& state) {
  const auto blocks = static_cast<std::uint64_t>(state.range(0));
  const auto servers = static_cast<std::size_t>(state.range(1));
  const auto mining_started = Clock::now();
  const testkit::TestChain chain = testkit::cached_chain(CHAIN, blocks);
  std::fprintf(stderr, "chain of %llu blocks ready in %.1f s\n", static_cast<unsigned long long>(blocks),
               std::chrono::duration<double>(Clock::now() - mining_started).count());

  double validation_share = 0;
  double peak_mib = 0;
  std::uint64_t timeouts = 0;
  std::set<std::string> serving_peers;
  for (auto _ : state) {
    testkit::TempDir root("corvane-bench-sync");
    std::vector<std::unique_ptr<Node>> server_nodes;
    std::vector<std::string> client_args;
    for (std::size_t i = 0; i < servers; ++i) {
      const std::string name = "server" + std::to_string(i);
      if (auto w = testkit::write_node_store(root.path() / name, CHAIN, chain.blocks()); !w) {
        state.SkipWithError(("prepared store not written: " + w.error()).c_str());
        return;
      }
      auto& server = *server_nodes.emplace_back(std::make_unique<Node>(root.path(), name, std::vector<std::string>{}));
      const auto id_line = server.program->wait_for_line("p2p identity peer id for bootstrap_nodes.toml", 120s);
      if (!id_line) {
        state.SkipWithError("serving node did not start");
        return;
      }
      client_args.insert(client_args.end(), {"--bootstrap", "/ip4/127.0.0.1/tcp/" + std::to_string(server.p2p_port) +
                                                                "/p2p/" + testkit::log_field(*id_line, "local_peer_id")});
    }

    const auto started = Clock::now();
    const char* level = std::getenv("BENCH_SYNC_LOG_LEVEL");
    client_args.insert(client_args.end(),
                       {"--log-level", level != nullptr && *level != '\0'
                                           ? level
                                           : "info,corvane_node::block_validator=debug,p2p=debug"});
    Node client(root.path(), "client", client_args);
    bool caught_up = false;
    while (Clock::now() - started < SYNC_DEADLINE && client.program->running()) {
      if (client.tip_height() == blocks) {
        caught_up = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    peak_mib = peak_rss_mib(client.program->pid());
    client.stop();
    for (auto& server : server_nodes) server->stop();
    if (const char* keep = std::getenv("BENCH_SYNC_LOG_DIR"); keep != nullptr && *keep != '\0') {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root.path())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("-logs")) {
          fs::copy(entry.path(), fs::path(keep) / name.substr(0, name.size() - 5),
                   fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        }
      }
    }
    if (!caught_up) {
      std::fprintf(stderr, "%s\n", client.program->logs().c_str());
      state.SkipWithError("the fresh node did not catch up");
      return;
    }
    state.SetIterationTime(seconds);

    std::uint64_t validating_us = 0;
    for (const auto& line : client.program->stdout_lines()) {
      if (line.find(VALIDATED_LINE) != std::string::npos) {
        const std::string us = testkit::log_field(line, "elapsed_us");
        std::uint64_t value = 0;
        std::from_chars(us.data(), us.data() + us.size(), value);
        validating_us += value;
      }
      if (line.find(TIMED_OUT_LINE) != std::string::npos) ++timeouts;
      if (line.find(HEADERS_LINE) != std::string::npos && testkit::log_field(line, "n") != "0") {
        serving_peers.insert(testkit::log_field(line, "peer"));
      }
    }
    validation_share = static_cast<double>(validating_us) / 1e6 / seconds;
    state.counters["blocks_per_s"] = static_cast<double>(blocks) / seconds;
  }
  state.counters["validation_share"] = validation_share;
  state.counters["window_timeouts"] = static_cast<double>(timeouts);
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["peers_serving"] = static_cast<double>(serving_peers.size());
}

BENCHMARK(BM_SyncFromPreparedStore)
    ->ArgNames({"blocks", "servers"})
    ->Args({2000, 1})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
