// A small test network on loopback, run from the built programs as an
// operator runs them. Nodes A, B and C join through their bootstrap
// options (B to A, C to A and B) and a solo miner works on A; B and C must
// follow A's chain. A late node D joins once A has mined 50 blocks and
// catches up from the others. C then leaves, runs alone (`--standalone`)
// with a miner of its own that gives it a short private branch while A's
// branch gains more work, and on its return to the network switches to A's
// chain: the balances it reports then agree with A's. Every node is stopped
// with SIGINT and must leave a readable peers.dat naming its neighbours
// (the standalone run writes none), and no node may log an ERROR line.
//
// The run prints the time the network took to settle on A's tip after D
// joined and B's delay from a block's announcement to its application, both
// read from the nodes' own logs and routes.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acceptance/programs.hpp"
#include "p2p/peer_table.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testkit::Program;
using testkit::ProgramOptions;

const std::string CHAIN = "corvane-testnet";
const std::string NODE_BIN = acceptance::release_or_own(CORVANE_NODE_BIN, "corvane-node");
const std::string MINER_BIN = acceptance::release_or_own(CORVANE_MINER_BIN, "corvane-miner");
const std::string KEYGEN_BIN = acceptance::release_or_own(CORVANE_KEYGEN_BIN, "corvane-keygen");

// The value of a `KEY=value` line of corvane-keygen's output.
std::string keygen_value(const std::string& out, const std::string& key) {
  const auto at = out.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  return out.substr(start, out.find('\n', start) - start);
}

// A log line's time stamp ("2026-12-14T23:16:41.411742Z") in microseconds
// since the epoch; nothing for a line that does not start with one.
std::optional<std::int64_t> stamp_micros(const std::string& line) {
  std::tm tm{};
  const char* rest = ::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr || *rest != '.') return std::nullopt;
  const std::int64_t micros = std::strtoll(rest + 1, nullptr, 10);
  return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000 + micros;
}

// The level is the second word of a log line.
bool is_error_line(const std::string& line) {
  const auto first = line.find(' ');
  if (first == std::string::npos) return false;
  const auto start = line.find_first_not_of(' ', first);
  return start != std::string::npos && line.compare(start, 6, "ERROR ") == 0;
}

// Cumulative work is a u128 written in decimal: compare as numbers.
bool more_work(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Key {
  std::string script;   // the miner's --miner-script
  std::string address;  // as the address route takes it
};

struct Tip {
  std::uint64_t height = 0;
  std::string hash;
  bool operator==(const Tip&) const = default;
};

// One node: its directory and ports stay the same across its runs; each run
// logs into a directory of its own, so no run's log is lost.
struct Node {
  Node(std::string n, fs::path d) : name(std::move(n)), dir(std::move(d)) {}

  std::string name;
  fs::path dir;
  std::optional<Program> program;
  std::string peer_id;
  std::uint16_t p2p_port = testkit::free_loopback_port();
  std::uint16_t rpc_port = testkit::free_loopback_port();
  int runs = 0;

  std::string full_addr() const {
    return "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port) + "/p2p/" + peer_id;
  }
  fs::path peers_dat() const { return dir / "p2p" / CHAIN / "peers.dat"; }

  // One kept-alive connection per node (it reconnects after a restart):
  // the tip is polled often while blocks come in.
  Json get(const std::string& target) const {
    if (!http) http = std::make_unique<testkit::HttpClient>("127.0.0.1", rpc_port);
    const auto reply = http->get(target);
    return reply.status == 200 ? Json::parse(reply.body, nullptr, false) : Json();
  }
  mutable std::unique_ptr<testkit::HttpClient> http;
  std::optional<Tip> tip() const {
    const Json t = get("/v1/blocks/tip");
    if (!t.is_object() || !t.contains("height") || !t.contains("hash")) return std::nullopt;
    return Tip{t["height"].get<std::uint64_t>(), t["hash"].get<std::string>()};
  }
  std::string hash_at(std::uint64_t height) const {
    const Json b = get("/v1/blocks/height/" + std::to_string(height));
    return b.is_object() ? b["header"].value("hash", std::string()) : std::string();
  }
  Json status() const { return get("/v1/status"); }
};

class NetworkOnLoopback : public ::testing::Test {
 protected:
  testkit::TempDir root{"corvane-network"};
  fs::path logs = root / "logs";
  Node a{"a", root / "a"}, b{"b", root / "b"}, c{"c", root / "c"}, d{"d", root / "d"};
  std::optional<Program> miner_a, miner_c;

  void TearDown() override {
    const bool failed = HasFailure();
    for (auto* p : {&miner_c, &miner_a, &d.program, &c.program, &b.program, &a.program}) {
      if (*p && (*p)->running()) {
        (*p)->interrupt();
        if (!(*p)->wait_exit(20s)) (*p)->send_signal(SIGKILL);
      }
    }
    if (failed) {
      const fs::path keep =
          fs::path(CORVANE_ACCEPT_LOG_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::error_code ec;
      fs::remove_all(keep, ec);
      fs::create_directories(keep.parent_path(), ec);
      fs::copy(logs, keep, fs::copy_options::recursive, ec);
      std::cerr << "program logs kept in " << keep << "\n";
    }
  }

  ProgramOptions options(const std::string& binary, const std::string& run, std::vector<std::string> args) {
    ProgramOptions o;
    o.binary = binary;
    o.args = std::move(args);
    o.cwd = root.path();
    o.log_dir = logs / run;
    fs::create_directories(*o.log_dir);
    o.drop_env_prefixes = {"CORVANE_"};
    o.env = {{"NO_COLOR", "1"}};
    return o;
  }

  Key new_key() {
    auto run = testkit::run_program(options(KEYGEN_BIN, "keygen", {"testnet"}));
    EXPECT_TRUE(run.status && run.status->success()) << run.out << run.err;
    return Key{keygen_value(run.out, "SCRIPT_PUBKEY_HEX"), keygen_value(run.out, "ADDRESS_TCRV1P")};
  }

  // Starts a run of `n` and waits until its main loop runs.
  void start(Node& n, std::vector<std::string> extra) {
    // Debug lines: B's announcement times are measured from them, and a
    // failed run's kept logs show every sync step.
    std::vector<std::string> args{"--chain-id",   CHAIN,
                                  "--data-dir",   n.dir.string(),
                                  "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(n.p2p_port),
                                  "--rpc-bind",   "127.0.0.1:" + std::to_string(n.rpc_port),
                                  "--log-level",  "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    n.program.emplace(options(NODE_BIN, n.name + "-" + std::to_string(++n.runs), std::move(args)));
    const auto line = n.program->wait_for_line("p2p identity peer id for bootstrap_nodes.toml", 60s);
    ASSERT_TRUE(line) << n.program->logs();
    const std::string id = testkit::log_field(*line, "local_peer_id");
    ASSERT_FALSE(id.empty()) << *line;
    if (!n.peer_id.empty()) {
      EXPECT_EQ(id, n.peer_id) << "the node key must survive a restart";
    }
    n.peer_id = id;
  }

  // SIGINT, as an operator stops a node: a clean shutdown, status 0,
  // nothing on standard error and no ERROR line in the whole run.
  static void stop(Node& n) {
    SCOPED_TRACE(n.name);
    Program& p = *n.program;
    p.interrupt();
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status) << "still running\n" << p.logs();
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << p.logs();
    EXPECT_EQ(p.stderr_text(), "");
    EXPECT_TRUE(testkit::find_in_order(p.stdout_lines(),
                                       {"INFO corvane_node::app: shutdown signal received",
                                        "INFO corvane_node::app: shutdown complete",
                                        "INFO corvane_node: corvane-node stopped"}))
        << p.logs();
    expect_no_error_lines(n.name, p);
  }

  static void expect_no_error_lines(const std::string& name, Program& p) {
    for (const auto& line : p.stdout_lines()) EXPECT_FALSE(is_error_line(line)) << name << ": " << line;
  }

  void start_miner(std::optional<Program>& m, const Node& n, const Key& key, const std::string& run) {
    m.emplace(options(MINER_BIN, run,
                      {"--mode", "solo", "--node", "http://127.0.0.1:" + std::to_string(n.rpc_port), "--chain-id",
                       CHAIN, "--miner-script", key.script, "--threads", "1", "--poll-interval", "1",
                       "--pending-dir", (root / (run + "-pending")).string()}));
  }

  static void stop_miner(std::optional<Program>& m) {
    m->interrupt();
    const auto status = m->wait_exit(30s);
    ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << m->logs();
  }

  // Waits until every node reports the same tip (at `min_height` or above)
  // and then `syncing` false: the tip they agreed on. The tips are read
  // back to back, the status (which waits for each node's P2P loop) after.
  static std::optional<Tip> agree(const std::vector<const Node*>& nodes, std::chrono::seconds deadline,
                                  std::uint64_t min_height = 0) {
    std::optional<Tip> agreed;
    std::string last;
    const bool done = eventually(
        [&] {
          std::vector<std::optional<Tip>> tips;
          for (const Node* n : nodes) tips.push_back(n->tip());
          last.clear();
          for (std::size_t i = 0; i < nodes.size(); ++i) {
            last += nodes[i]->name + ": " + (tips[i] ? std::to_string(tips[i]->height) + " " + tips[i]->hash : "-") +
                    "\n";
          }
          if (!tips[0] || tips[0]->height < min_height) return false;
          if (!std::all_of(tips.begin(), tips.end(), [&](const auto& t) { return t == tips[0]; })) return false;
          agreed = tips[0];
          return std::all_of(nodes.begin(), nodes.end(), [&](const Node* n) {
            const Json s = n->status();
            last += n->name + " status: " + s.dump() + "\n";
            return s.is_object() && s["syncing"] == false;
          });
        },
        deadline);
    if (!done) {
      std::cerr << "no agreement:\n" << last;
      return std::nullopt;
    }
    return agreed;
  }

  // The nodes' peer ids as found in `n`'s peers.dat.
  static std::set<std::string> peers_in_file(const Node& n) {
    auto table = p2p::load_peer_table(n.peers_dat(), 1024, 604'800);
    EXPECT_TRUE(table) << n.name << ": " << (table ? std::string() : table.error());
    std::set<std::string> ids;
    if (!table) return ids;
    for (const auto& r : table->all_records()) ids.insert(r.peer_id() ? r.peer_id()->to_base58() : "?");
    return ids;
  }

  // B's delay from a block's announcement (the fetch it starts) to its
  // application, over the blocks B took in while running: (median, max) in
  // milliseconds and the number of blocks measured.
  struct Delays {
    double median_ms = 0, max_ms = 0;
    std::uint64_t max_height = 0;
    double max_later_ms = 0;  // over the blocks after the first, which builds the dataset
    std::size_t count = 0;
  };
  Delays announce_to_apply(const Node& n) {
    std::map<std::string, std::int64_t> fetched;  // block hash -> first fetch
    std::vector<std::pair<std::uint64_t, std::int64_t>> applied;
    for (const auto& line : n.program->stdout_lines()) {
      const auto when = stamp_micros(line);
      if (!when) continue;
      if (line.find("runtime: fetching announced block") != std::string::npos) {
        fetched.emplace(testkit::log_field(line, "hash"), *when);
      } else if (line.find("runtime: block applied") != std::string::npos) {
        applied.emplace_back(std::stoull(testkit::log_field(line, "height")), *when);
      }
    }
    std::vector<std::pair<double, std::uint64_t>> ms;  // (delay, height)
    for (const auto& [height, when] : applied) {
      const auto f = fetched.find(n.hash_at(height));
      if (f != fetched.end() && when >= f->second) {
        ms.emplace_back(static_cast<double>(when - f->second) / 1000.0, height);
      }
    }
    Delays out;
    out.count = ms.size();
    if (ms.empty()) return out;
    std::sort(ms.begin(), ms.end());
    const std::size_t mid = ms.size() / 2;
    out.median_ms = ms.size() % 2 ? ms[mid].first : (ms[mid - 1].first + ms[mid].first) / 2;
    out.max_ms = ms.back().first;
    out.max_height = ms.back().second;
    for (const auto& [delay, height] : ms) {
      if (height > 1) out.max_later_ms = std::max(out.max_later_ms, delay);
    }
    return out;
  }
};

TEST_F(NetworkOnLoopback, ThreeNodesLateJoinerSoloMinerAndReorganisation) {
  const Key key_a = new_key();
  const Key key_c = new_key();
  ASSERT_FALSE(key_a.script.empty());
  ASSERT_NE(key_a.address, key_c.address);

  // ---- A, B and C, with a solo miner on A.
  ASSERT_NO_FATAL_FAILURE(start(a, {}));
  ASSERT_NO_FATAL_FAILURE(start(b, {"--bootstrap", a.full_addr()}));
  ASSERT_NO_FATAL_FAILURE(start(c, {"--bootstrap", a.full_addr(), "--bootstrap", b.full_addr()}));
  EXPECT_TRUE(c.program->wait_for_line("INFO corvane_node::app: bootstrap: dialing 2 bootstrap node(s) count=2"))
      << c.program->logs();
  start_miner(miner_a, a, key_a, "miner-a");

  const auto first = agree({&a, &b, &c}, 90s, 10);
  ASSERT_TRUE(first) << a.program->logs();
  std::cout << "[network] A, B and C agree at height " << first->height << "\n";
  for (Node* n : {&a, &b, &c}) {
    SCOPED_TRACE(n->name);
    EXPECT_TRUE(n->program->wait_for_line("INFO corvane_node::app: peer connected peer_id=PeerId(\"", 1s));
    EXPECT_TRUE(n->program->wait_for_line("INFO corvane_node::app: sync complete, entering Running mode tip=", 1s));
  }

  // ---- D joins late and catches up from the others.
  ASSERT_TRUE(eventually([&] { return a.tip() && a.tip()->height >= 50; }, 120s)) << miner_a->logs();
  const auto joined_at = Clock::now();
  const std::uint64_t a_height_at_join = a.tip()->height;
  ASSERT_NO_FATAL_FAILURE(start(d, {"--bootstrap", a.full_addr(), "--bootstrap", b.full_addr()}));
  std::optional<double> d_caught_up;
  ASSERT_TRUE(eventually(
      [&] {
        const auto t = d.tip();
        if (!d_caught_up && t && t->height >= a_height_at_join) d_caught_up = seconds_since(joined_at);
        return d_caught_up.has_value();
      },
      120s))
      << d.program->logs();
  const auto settled = agree({&a, &b, &c, &d}, 60s, a_height_at_join);
  ASSERT_TRUE(settled) << d.program->logs();
  const double settle_secs = seconds_since(joined_at);
  EXPECT_TRUE(d.program->wait_for_line("INFO corvane_node::app: sync progress local_tip=", 1s)) << d.program->logs();
  EXPECT_TRUE(d.program->wait_for_line("INFO corvane_node::app: sync complete, entering Running mode tip=", 1s))
      << d.program->logs();
  std::cout << "[network] D joined at A's height " << a_height_at_join << ": D reached it in " << *d_caught_up
            << " s; A, B, C and D agreed on A's tip (height " << settled->height << ") " << settle_secs
            << " s after D's start\n";

  // ---- C leaves, mines a private branch alone, and comes back.
  ASSERT_NO_FATAL_FAILURE(stop(c));
  EXPECT_EQ(peers_in_file(c), (std::set<std::string>{a.peer_id, b.peer_id}));
  const auto peers_before = fs::last_write_time(c.peers_dat());

  // Alone, on a port of its own: a standalone node dials nobody but still
  // takes inbound peers, and the others go on redialling the address they
  // know it by.
  const std::uint16_t c_port = c.p2p_port;
  c.p2p_port = testkit::free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(start(c, {"--standalone"}));
  EXPECT_TRUE(c.program->wait_for_line("INFO corvane_node::app: bootstrap: standalone mode — peer discovery disabled"))
      << c.program->logs();
  const std::uint64_t c_base = c.tip()->height;
  start_miner(miner_c, c, key_c, "miner-c");
  ASSERT_TRUE(eventually([&] { return c.tip()->height >= c_base + 3; }, 120s)) << miner_c->logs();
  ASSERT_NO_FATAL_FAILURE(stop_miner(miner_c));
  const Tip c_private = *c.tip();
  const std::string c_work = c.status()["cumulative_work"];
  const Json c_balance_alone = c.get("/v1/address/" + key_c.address);
  // A's branch outgrows C's in work, and the two differ above C's base.
  ASSERT_TRUE(eventually(
      [&] {
        const Json s = a.status();
        return s.is_object() && more_work(s["cumulative_work"].get<std::string>(), c_work) &&
               s["height"].get<std::uint64_t>() > c_base;
      },
      120s))
      << "C's work " << c_work << "\n"
      << miner_a->logs();
  ASSERT_NE(a.hash_at(c_base + 1), c.hash_at(c_base + 1)) << "C's branch is not its own";
  ASSERT_NO_FATAL_FAILURE(stop(c));
  EXPECT_FALSE(c.program->wait_for_line("peer connected", 0s)) << c.program->logs();
  c.p2p_port = c_port;
  EXPECT_EQ(fs::last_write_time(c.peers_dat()), peers_before) << "a standalone run must not write peers.dat";

  // Back with P2P, from its own bootstrap file.
  ASSERT_NO_FATAL_FAILURE(start(c, {}));
  const std::uint64_t a_height_at_return = a.tip()->height;
  ASSERT_TRUE(eventually(
      [&] {
        const auto t = c.tip();
        return t && t->height >= a_height_at_return && c.hash_at(c_base + 1) == a.hash_at(c_base + 1);
      },
      120s))
      << "C's private tip " << c_private.height << " " << c_private.hash << "\n"
      << c.program->logs();
  EXPECT_TRUE(c.program->wait_for_line("reorg executed: canonical chain switched", 1s)) << c.program->logs();

  // ---- The miner stops; the network settles, and the balances agree.
  ASSERT_NO_FATAL_FAILURE(stop_miner(miner_a));
  const auto last = agree({&a, &b, &c, &d}, 60s, a_height_at_return);
  ASSERT_TRUE(last);
  EXPECT_NE(c.hash_at(c_private.height), c_private.hash);
  for (const Key* k : {&key_a, &key_c}) {
    const Json on_a = a.get("/v1/address/" + k->address);
    ASSERT_TRUE(on_a.is_object());
    for (const Node* n : {&b, &c, &d}) EXPECT_EQ(n->get("/v1/address/" + k->address), on_a) << n->name;
  }
  // C's private coinbases went with its branch.
  EXPECT_NE(c.get("/v1/address/" + key_c.address), c_balance_alone);
  std::cout << "[network] C switched from its private tip " << c_private.height << " to A's chain; final height "
            << last->height << "\n";

  const Delays delays = announce_to_apply(b);
  EXPECT_GT(delays.count, 0u) << b.program->logs();
  std::cout << "[network] announce-to-apply on B over " << delays.count << " blocks: median " << delays.median_ms
            << " ms, max " << delays.max_ms << " ms (block " << delays.max_height << "), max after block 1 "
            << delays.max_later_ms << " ms\n";

  // ---- Every node stops cleanly and remembers its neighbours.
  for (Node* n : {&d, &c, &b, &a}) ASSERT_NO_FATAL_FAILURE(stop(*n));
  const std::map<const Node*, std::set<std::string>> neighbours{{&a, {b.peer_id, c.peer_id, d.peer_id}},
                                                                {&b, {a.peer_id, c.peer_id, d.peer_id}},
                                                                {&c, {a.peer_id, b.peer_id}},
                                                                {&d, {a.peer_id, b.peer_id}}};
  const std::set<std::string> everyone{a.peer_id, b.peer_id, c.peer_id, d.peer_id};
  for (const auto& [n, expected] : neighbours) {
    SCOPED_TRACE(n->name);
    const auto listed = peers_in_file(*n);
    EXPECT_TRUE(std::includes(listed.begin(), listed.end(), expected.begin(), expected.end()));
    for (const auto& id : listed) EXPECT_TRUE(everyone.contains(id) && id != n->peer_id) << id;
  }
}

}  // namespace
