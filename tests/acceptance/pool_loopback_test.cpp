// A whole mining pool on loopback, run from the built programs as an
// operator runs them: a standalone test-network node, the pool server
// against it, and two pool miners (one over plain TCP, one over TLS with a
// CA made for the test). Each program lives in its own directory. The pool
// is killed mid-run and restarted with TLS; what it had recorded (credits,
// the PPLNS window) must come back, and the found blocks must be credited to
// the miners' names, once each. After every step the ledger must load and
// balance, and no found-block journal file may stay behind, but for a block
// whose post failed for a while: the pool's next start must settle it (a
// test that had such a block ends with one more start for it).
//
// The long run goes on until the first credit split between both miners
// matures (Pending), then pays it as an operator would: with the pool
// stopped, a transaction signed with the pool's key is recorded in the
// ledger; the restarted pool posts it, and follows it to Confirmed and,
// 100 blocks later, to Paid. With one thread per miner and the test
// network's genesis target, blocks come in well under a second each.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "acceptance/programs.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "pool/block_journal.hpp"
#include "pool/config.hpp"
#include "pool/ledger.hpp"
#include "pool/ledger_ops.hpp"
#include "pool/p4.hpp"
#include "pool/pool_key.hpp"
#include "pool/session_registry.hpp"
#include "pool/tls_support.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "testkit/chain_builder.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using core_types::Hash;
using testkit::Program;
using testkit::ProgramOptions;

const std::string CHAIN = "corvane-testnet";
// A valid public key nobody here holds the secret of: the configuration of
// the very first start, which stops before the key is checked.
const std::string GENERATOR_KEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

using acceptance::release_or_own;
const std::string NODE_BIN = release_or_own(CORVANE_NODE_BIN, "corvane-node");
const std::string POOL_BIN = release_or_own(CORVANE_POOL_BIN, "corvane-pool");
const std::string MINER_BIN = release_or_own(CORVANE_MINER_BIN, "corvane-miner");
const std::string KEYGEN_BIN = release_or_own(CORVANE_KEYGEN_BIN, "corvane-keygen");

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The value of `KEY=` in a program's output.
std::string field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  return out.substr(start, out.find('\n', start) - start);
}

// Polls `done` until it holds or the deadline passes.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

struct Wallet {
  std::string address;
  std::string worker_name() const { return address + ".r1"; }
};

class PoolOnLoopback : public ::testing::Test {
 protected:
  testkit::TempDir root{"corvane-accept"};
  fs::path node_dir = root / "node";
  fs::path pool_dir = root / "pool";
  fs::path miner_a_dir = root / "miner-a";
  fs::path miner_b_dir = root / "miner-b";
  std::uint16_t node_port = testkit::free_loopback_port();
  std::uint16_t stratum_port = testkit::free_loopback_port();
  std::uint16_t http_port = testkit::free_loopback_port();
  fs::path ledger_path = pool_dir / pool::default_ledger_path_for_chain(CHAIN);
  fs::path snapshot_rel = pool::default_ledger_path_for_chain(CHAIN).parent_path() / "pplns.json";
  std::string pool_pubkey;
  Wallet a, b;
  pool_test::TestCa ca;

  std::optional<Program> node, pool, miner_a, miner_b;
  // The miners the running pool takes shares from.
  std::vector<const Wallet*> submitting;
  // Blocks left pending by a temporary failure, by hash, with their heights:
  // the next start of the pool must settle them.
  std::map<std::string, std::uint64_t> excused;
  bool ever_excused = false;

  void SetUp() override {
    for (const auto& d : {node_dir, pool_dir, miner_a_dir, miner_b_dir}) fs::create_directories(d);
    a = Wallet{new_address()};
    b = Wallet{new_address()};
    ASSERT_FALSE(a.address.empty());
    ASSERT_NE(a.address, b.address);

    // As an operator sets a pool up: a first start creates the storage and
    // its marker and stops at the missing key; `keygen` then writes the key
    // where the configuration looks for it.
    write_pool_config(GENERATOR_KEY, false);
    auto first = testkit::run_program(options(POOL_BIN, pool_dir, {"run", "--config", "pool.toml"}));
    ASSERT_TRUE(first.status && !first.status->success()) << first.out << first.err;
    EXPECT_NE(first.err.find("run 'corvane-pool keygen' first"), std::string::npos) << first.out << first.err;
    const auto key_rel = pool::default_pool_key_path_for_chain(CHAIN);
    auto keygen = testkit::run_program(options(POOL_BIN, pool_dir, {"keygen", "--output", key_rel.string()}));
    ASSERT_TRUE(keygen.status && keygen.status->success()) << keygen.out << keygen.err;
    const auto line = keygen.out.find("payout_script_pubkey):\n");
    ASSERT_NE(line, std::string::npos) << keygen.out;
    pool_pubkey = keygen.out.substr(line + 23, 66);

    const auto pair = ca.issue();
    write_file(pool_dir / "tls/cert.pem", pair.cert);
    write_file(pool_dir / "tls/key.pem", pair.key);
    write_file(miner_a_dir / "ca.pem", ca.ca_pem());
    write_file(miner_b_dir / "ca.pem", ca.ca_pem());
  }

  void TearDown() override {
    // Every program is stopped by its own handle; on failure their logs are
    // kept beside the test binary for the post-mortem.
    const bool failed = HasFailure();
    for (auto* p : {&miner_b, &miner_a, &pool, &node}) {
      if (*p && (*p)->running()) {
        (*p)->interrupt();
        if (!(*p)->wait_exit(20s)) (*p)->send_signal(SIGKILL);
      }
    }
    if (failed) keep_logs();
  }

  void keep_logs() const {
    const fs::path keep = fs::path(CORVANE_ACCEPT_LOG_DIR) /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(keep, ec);
    for (const auto& [name, dir] : {std::pair{"node", node_dir}, std::pair{"pool", pool_dir},
                                    std::pair{"miner-a", miner_a_dir}, std::pair{"miner-b", miner_b_dir}}) {
      fs::create_directories(keep / name, ec);
      for (const char* f : {"stdout.log", "stderr.log"}) fs::copy_file(dir / f, keep / name / f, ec);
    }
    std::cerr << "program logs kept in " << keep << "\n";
  }

  static ProgramOptions options(const std::string& binary, const fs::path& dir, std::vector<std::string> args) {
    ProgramOptions o;
    o.binary = binary;
    o.args = std::move(args);
    o.cwd = dir;
    o.drop_env_prefixes = {"CORVANE_"};
    o.env = {{"NO_COLOR", "1"}};
    return o;
  }

  std::string new_address() {
    auto run = testkit::run_program(options(KEYGEN_BIN, root.path(), {"testnet"}));
    EXPECT_TRUE(run.status && run.status->success()) << run.out << run.err;
    return field(run.out, "ADDRESS_TCRV1P");
  }

  void start_node() {
    node.emplace(options(NODE_BIN, node_dir,
                         {"--chain-id", CHAIN, "--standalone", "--data-dir", (node_dir / "data").string(),
                          "--rpc-bind", "127.0.0.1:" + std::to_string(node_port), "--p2p-listen",
                          "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port())}));
    ASSERT_TRUE(node->wait_for_line("HTTP API listening", 60s)) << node->logs();
  }

  void write_pool_config(const std::string& pubkey, bool tls) {
    std::string toml = "stratum_bind = \"127.0.0.1:" + std::to_string(stratum_port) + "\"\n" +
                       "node_url = \"http://127.0.0.1:" + std::to_string(node_port) + "\"\n" +
                       "payout_script_pubkey = \"" + pubkey + "\"\n" + "pool_name = \"loopback pool\"\n" +
                       "chain_id = \"" + CHAIN + "\"\n" + "http_port = " + std::to_string(http_port) + "\n" +
                       "fee_rate_bps = 100\n" + "pplns_snapshot_path = \"" + snapshot_rel.string() + "\"\n" +
                       "pplns_snapshot_interval_secs = 1\n" + "online_conservation_check_interval_cycles = 3\n" + "pool_key_path = \"" +
                       pool::default_pool_key_path_for_chain(CHAIN).string() + "\"\n" + "ledger_path = \"" +
                       pool::default_ledger_path_for_chain(CHAIN).string() + "\"\n";
    if (tls) toml += "stratum_tls_cert_path = \"tls/cert.pem\"\nstratum_tls_key_path = \"tls/key.pem\"\n";
    write_file(pool_dir / "pool.toml", toml);
  }

  // A restart writes fresh logs; the previous run's stay beside them.
  static void set_logs_aside(const fs::path& dir) {
    for (const char* f : {"stdout.log", "stderr.log"}) {
      std::error_code ec;
      if (fs::exists(dir / f)) fs::rename(dir / f, dir / (std::string("previous-") + f), ec);
    }
  }

  // A start after the first settles what the stopped process left excused.
  void start_pool(bool tls) {
    const bool restart = pool.has_value();
    if (restart) note_stopped_pool_failures();
    write_pool_config(pool_pubkey, tls);
    set_logs_aside(pool_dir);
    pool.emplace(options(POOL_BIN, pool_dir, {"run", "--config", "pool.toml"}));
    ASSERT_TRUE(pool->wait_for_line("Stratum server listening", 120s)) << pool->logs();
    // The statistics server starts on a coroutine of its own, maybe after Stratum.
    ASSERT_TRUE(pool->wait_for_line("pool HTTP server listening", 60s)) << pool->logs();
    if (restart) settle_excused();
  }

  // A test that excused a block ends with one more start of the pool, which
  // settles it; a start whose own reconciliation fails for it again is
  // followed by another, a few times at most.
  void end_with_excused_settled(bool tls) {
    SCOPED_TRACE("last start");
    note_stopped_pool_failures();  // those logged since the last check
    if (!ever_excused && excused.empty()) return;
    for (int start = 0; start < 4 && (start == 0 || !excused.empty()); ++start) {
      pool->interrupt();
      const auto status = pool->wait_exit(30s);
      ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << pool->logs();
      ASSERT_NO_FATAL_FAILURE(start_pool(tls));
    }
    for (const auto& [hash, height] : excused) ADD_FAILURE() << "never settled: " << hash << " at height " << height;
  }

  ProgramOptions miner_options(const fs::path& dir, const Wallet& w, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--mode",   "pool",    "--pool",     "127.0.0.1:" + std::to_string(stratum_port),
                                     "--threads", "1",      "--wallet",   w.address,
                                     "--worker",  "r1",     "--chain-id", CHAIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return options(MINER_BIN, dir, std::move(args));
  }

  static std::vector<std::string> tls_args(const fs::path& dir) {
    return {"--pool-tls", "--pool-tls-server-name", "localhost", "--pool-tls-ca-cert", (dir / "ca.pem").string()};
  }

  Json get_json(std::uint16_t port, const std::string& target) {
    testkit::HttpClient http("127.0.0.1", port);
    const auto reply = http.get(target);
    if (reply.status != 200) return Json();
    return Json::parse(reply.body, nullptr, false);
  }

  std::uint64_t accepted_shares(const Wallet& w) {
    const Json stats = get_json(http_port, "/v1/pool/miner/" + w.address + "/stats");
    std::uint64_t total = 0;
    if (stats.is_object() && stats.contains("workers") && stats["workers"].is_array()) {
      for (const auto& worker : stats["workers"]) total += worker.value("shares_accepted", std::uint64_t{0});
    }
    return total;
  }

  std::uint64_t node_height() {
    const Json status = get_json(node_port, "/v1/status");
    return status.is_object() ? status.value("height", std::uint64_t{0}) : 0;
  }

  pool::PayoutLedger ledger() {
    auto loaded = pool::PayoutLedger::load(ledger_path);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message());
    return loaded.ok() ? std::move(loaded).value() : pool::PayoutLedger{};
  }

  // Every credit of `earlier` is still in the ledger.
  void expect_credits_kept(const pool::PayoutLedger& earlier) {
    const auto now = ledger();
    for (const auto& c : earlier.credits) {
      EXPECT_TRUE(std::any_of(now.credits.begin(), now.credits.end(),
                              [&](const auto& r) { return r.block_hash == c.block_hash; }))
          << c.block_hash.to_hex();
    }
  }

  static bool paid_to(const pool::BlockCredit& c, const Wallet& w) {
    return std::any_of(c.miner_payouts.begin(), c.miner_payouts.end(),
                       [&](const auto& p) { return p.first.starts_with(w.address) && p.second > 0; });
  }

  fs::path journal_dir() const { return ledger_path.parent_path() / "pending_blocks"; }

  // Whether the found-block journal holds files of the block `hash`.
  bool journalled(const std::string& hash) const {
    std::error_code ec;
    return fs::exists(journal_dir() / (hash + ".pending"), ec) || fs::exists(journal_dir() / (hash + ".credit"), ec);
  }

  // The height in the credit saved beside the block `hash`; 0 when there is none.
  std::uint64_t journal_height(const std::string& hash) const {
    const auto h = Hash::from_hex(hash);
    const auto journal = pool::PendingBlockDir::from_ledger_path(ledger_path);
    if (!h || !journal) return 0;
    const auto credit = journal->load_credit(*h);
    return credit.ok() && *credit ? (*credit)->height : 0;
  }

  // The blocks whose post a pool process logged as failed for a while (a
  // loaded machine can stall the node past the pool's limit, or lose its
  // reply after it took the block), by hash, with the height where the line
  // gives it: the session's failures and the start-up reconciliation's.
  static std::map<std::string, std::uint64_t> temporary_failures(const std::vector<std::string>& lines) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& line : lines) {
      if (line.find("submit_block failed (temporary) — pending kept for retry") == std::string::npos &&
          line.find("reconcile: submit_block failed (temporary) — retry on next boot") == std::string::npos) {
        continue;
      }
      // A line that does not name its block excuses nothing.
      const auto at = line.rfind(" block_hash=");
      if (at == std::string::npos || line.size() < at + 12 + 64) continue;
      std::uint64_t height = 0;
      if (const auto h_at = line.rfind(" height="); h_at != std::string::npos) {
        const char* first = line.data() + h_at + 8;
        std::from_chars(first, line.data() + line.size(), height);
      }
      out[line.substr(at + 12, 64)] = height;
    }
    return out;
  }

  // Remembers a block as excused until the next start, with its height.
  void excuse(const std::string& hash, std::uint64_t logged_height) {
    ever_excused = true;
    auto& height = excused[hash];
    if (height == 0) height = journal_height(hash);
    if (height == 0) height = logged_height;
  }

  // The blocks the running pool may leave unsettled at this moment: those it
  // logged a temporary failure for, while their journal files are there.
  std::set<std::string> excused_now() {
    std::set<std::string> now;
    if (!pool) return now;
    for (const auto& [hash, height] : temporary_failures(pool->stdout_lines())) {
      if (!journalled(hash)) continue;
      excuse(hash, height);
      now.insert(hash);
    }
    return now;
  }

  // Every temporary failure of the stopped pool, files or not, is for the
  // next start to settle: a process that lost a block's files has not.
  void note_stopped_pool_failures() {
    if (!pool) return;
    for (const auto& [hash, height] : temporary_failures(pool->stdout_lines())) excuse(hash, height);
  }

  // What a start settles: every block excused before it has its journal
  // files gone and, when it is the canonical block at its height, a credit;
  // unless the start's own reconciliation failed for it again, which keeps
  // it excused until the next start.
  void settle_excused() {
    SCOPED_TRACE("settled by the start");
    const auto again = temporary_failures(pool->stdout_lines());
    std::set<std::string> credited;
    for (const auto& c : ledger().credits) credited.insert(c.block_hash.to_hex());
    for (auto it = excused.begin(); it != excused.end();) {
      const auto& [hash, height] = *it;
      if (again.contains(hash) && journalled(hash)) {
        ++it;
        continue;
      }
      EXPECT_FALSE(journalled(hash)) << "journal files outlive the start: " << hash;
      EXPECT_GT(height, 0u) << "no height known for " << hash;
      const Json block = get_json(node_port, "/v1/blocks/height/" + std::to_string(height));
      const bool canonical = block.is_object() && block["header"].value("hash", std::string()) == hash;
      EXPECT_TRUE(!canonical || credited.contains(hash)) << "canonical block not credited: " << hash << " at height "
                                                         << height;
      std::cout << "settled " << hash << " at height " << height << (canonical ? ", canonical" : ", not canonical")
                << "\n";
      it = excused.erase(it);
    }
  }

  // The invariants every step ends with.
  void check_invariants(const std::string& step) {
    SCOPED_TRACE(step);
    const auto l = ledger();
    const auto report = pool::verify_conservation(l);
    EXPECT_TRUE(report.balanced && report.credits_consistent) << "assets " << report.assets << " liabilities "
                                                              << report.liabilities;
    // Every canonical block paying the pool has exactly one credit. A block
    // the node has just taken is credited once the pool reads the verdict,
    // so the chain up to the tip seen first is compared with fresh ledgers
    // for a few seconds.
    std::map<std::string, int> credits_by_hash;
    for (const auto& c : l.credits) ++credits_by_hash[c.block_hash.to_hex()];
    for (const auto& [hash, n] : credits_by_hash) EXPECT_EQ(n, 1) << hash;
    const std::uint64_t tip = node_height();
    std::vector<std::pair<std::uint64_t, std::string>> pool_blocks;
    for (std::uint64_t h = 1; h <= tip; ++h) {
      const Json block = get_json(node_port, "/v1/blocks/height/" + std::to_string(h));
      ASSERT_TRUE(block.is_object()) << "height " << h;
      const auto& outputs = block["transactions"][0]["outputs"];
      const bool pays_pool = std::any_of(outputs.begin(), outputs.end(), [&](const Json& o) {
        return o.value("script_pubkey", std::string()) == pool_pubkey;
      });
      if (pays_pool) pool_blocks.emplace_back(h, block["header"].value("hash", std::string()));
    }
    // A post the pool logged as failed for a while stays pending, journal
    // files and all, until the pool's next start settles it, though the node
    // may have taken the block: such a block is credited only then. It is
    // excused only while its files are there.
    std::vector<std::uint64_t> uncredited;
    eventually(
        [&] {
          const auto excused_at = excused_now();
          std::set<std::string> credited;
          for (const auto& c : ledger().credits) credited.insert(c.block_hash.to_hex());
          uncredited.clear();
          for (const auto& [h, hash] : pool_blocks) {
            if (!credited.contains(hash) && !excused_at.contains(hash)) uncredited.push_back(h);
          }
          return uncredited.empty();
        },
        60s);
    EXPECT_TRUE(uncredited.empty()) << "first uncredited height " << uncredited.front() << " of " << pool_blocks.size();
    std::cout << "[" << step << "] chain height " << tip << ", pool blocks " << pool_blocks.size() << ", credits "
              << l.credits.size() << "\n";
    // No found-block journal file stays behind: a block being posted has its
    // files until the node answers (within the pool's limit), so every file
    // of the first listing must go, unless its block is excused; files that
    // appear later belong to blocks found since. No block is ever fatal.
    const auto listing = [&] {
      std::set<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(journal_dir(), ec)) names.insert(e.path().filename().string());
      return names;
    };
    std::set<std::string> fatal;
    const auto note_fatal = [&](const std::set<std::string>& names) {
      for (const auto& name : names) {
        if (name.ends_with(".fatal")) fatal.insert(name);
      }
    };
    const auto first_seen = listing();
    note_fatal(first_seen);
    std::set<std::string> staying = first_seen;
    if (!first_seen.empty()) {
      eventually(
          [&] {
            const auto names = listing();
            note_fatal(names);
            const auto excused_at = excused_now();
            staying.clear();
            for (const auto& name : names) {
              if (first_seen.contains(name) && !excused_at.contains(name.substr(0, name.find('.')))) {
                staying.insert(name);
              }
            }
            return staying.empty();
          },
          90s);
    }
    for (const auto& name : staying) ADD_FAILURE() << "journal file stays: " << name;
    for (const auto& name : fatal) ADD_FAILURE() << "fatal block: " << name;
    for (auto* m : {&miner_a, &miner_b}) {
      if (*m) {
        EXPECT_TRUE((*m)->running()) << (*m)->logs();
      }
    }
    if (pool) {
      EXPECT_EQ(pool->stdout_text().find("CRITICAL"), std::string::npos) << pool->logs();
      // The poller leaves alone a tip the refresh after a found block has
      // published (only the rare race of both installing it may show).
      const auto height_in = [](const std::string& line) {
        const auto at = line.find("template_height=");
        return at == std::string::npos ? std::string() : line.substr(at + 16, line.find(' ', at) - at - 16);
      };
      std::set<std::string> refreshed;
      std::size_t republished = 0;
      const auto lines = pool->stdout_lines();
      for (const auto& line : lines) {
        if (line.find("template refreshed immediately after AcceptedNew") != std::string::npos) {
          refreshed.insert(height_in(line));
        }
      }
      for (const auto& line : lines) {
        if (line.find("template poll: advanced, seq incremented") != std::string::npos &&
            refreshed.contains(height_in(line))) {
          ++republished;
        }
      }
      EXPECT_LE(republished, 1 + refreshed.size() / 10) << refreshed.size() << " refreshed tips";
    }
    // The statistics start afresh with every pool start.
    for (const Wallet* w : submitting) {
      EXPECT_TRUE(eventually([&] { return accepted_shares(*w) > 0; }, 30s)) << w->address;
    }
  }

  pool::BlockCreditStatus status_of(const Hash& block_hash) {
    for (const auto& c : ledger().credits) {
      if (c.block_hash == block_hash) return c.status;
    }
    return pool::credit_status::Discarded{"no such credit"};
  }
  template <class S>
  bool credit_is(const Hash& block_hash) {
    return std::holds_alternative<S>(status_of(block_hash));
  }

  struct RecordedPayout {
    Hash txid;
    core_types::Transaction tx;
    pool::Amount change = 0;
  };

  // What an operator does by hand, through the pool's own library, while
  // the pool is stopped: a transaction signed with the pool's key spends
  // the block's pool output into one output per payee of the credit and
  // keeps the pool's fee, less the network fee, as change in its last
  // output; the credit records it as SubmitIntent, its bytes wait in
  // pending_submits and the change counts as retained pool fee.
  RecordedPayout record_payout(const Hash& block_hash, pool::Amount network_fee) {
    auto l = ledger();
    const auto credit = std::find_if(l.credits.begin(), l.credits.end(),
                                     [&](const auto& c) { return c.block_hash == block_hash; });
    if (credit == l.credits.end()) {
      ADD_FAILURE() << "no credit for " << block_hash.to_hex();
      return {};
    }
    EXPECT_TRUE(std::holds_alternative<pool::credit_status::Pending>(credit->status));
    const auto secret = pool::load_pool_key(pool_dir / pool::default_pool_key_path_for_chain(CHAIN));
    if (!secret) {
      ADD_FAILURE() << secret.error().message();
      return {};
    }
    const auto pub = pool::verify_key_matches_config(*secret, pool_pubkey);
    if (!pub) {
      ADD_FAILURE() << pub.error().message();
      return {};
    }
    const core_types::Bytes pool_script(pub->bytes().begin(), pub->bytes().end());
    // The output spent, as the node holds it.
    const Json spent_json = get_json(node_port, "/v1/utxo/" + credit->coinbase_txid.to_hex() + "/0");
    EXPECT_EQ(spent_json.value("value_units", std::uint64_t{0}), credit->total_pool_received) << spent_json.dump();
    EXPECT_EQ(spent_json.value("script_pubkey", std::string()), pool_pubkey) << spent_json.dump();
    const core_types::TransactionOutput spent{credit->total_pool_received, pool_script};

    core_types::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back({credit->coinbase_txid, 0, {}});
    pool::PayoutOutputs outputs;
    for (const auto& [payee, amount] : credit->miner_payouts) {
      if (amount == 0) continue;  // the node refuses outputs of 0
      const auto key = crypto::decode_p(pool::parse_wallet_worker(payee).first);
      if (!key) {
        ADD_FAILURE() << "payee " << payee;
        return {};
      }
      tx.outputs.push_back({amount, core_types::Bytes(key->first.begin(), key->first.end())});
      outputs.emplace_back(payee, amount);
    }
    outputs.emplace_back("network fee", network_fee);
    EXPECT_GT(credit->pool_fee, network_fee);
    const pool::Amount change = credit->pool_fee - network_fee;
    tx.outputs.push_back({change, pool_script});
    const testkit::TestKey signer{*secret, pool_script};
    testkit::sign_inputs(tx, {spent}, {&signer});
    const Hash txid = crypto::tx_id(tx);

    credit->status = pool::credit_status::SubmitIntent{txid, outputs};
    l.pool_fee_retained += change;
    l.pending_submits[pool::txid_key(txid)] = serialization::encode(tx);
    EXPECT_EQ(pool::collect_inputs_for_payout(l, txid),
              (std::vector<pool::PayoutInput>{{credit->coinbase_txid, 0}}));
    const auto report = pool::verify_conservation(l);
    EXPECT_TRUE(report.balanced) << "assets " << report.assets << " liabilities " << report.liabilities;
    const auto saved = l.save(ledger_path);
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message());
    return {txid, tx, change};
  }

  // A's operator points it at the TLS listener as well.
  void move_miner_a_to_tls() {
    miner_a->interrupt();
    ASSERT_TRUE(miner_a->wait_exit(20s)) << miner_a->logs();
    set_logs_aside(miner_a_dir);
    miner_a.emplace(miner_options(miner_a_dir, a, tls_args(miner_a_dir)));
    ASSERT_TRUE(eventually([&] { return accepted_shares(a) > 0; }, 60s)) << miner_a->logs() << pool->logs();
    submitting = {&a, &b};
  }

  // First half: plain TCP, miner A alone, until a block of the pool is
  // credited to A's name.
  void first_half() {
    ASSERT_NO_FATAL_FAILURE(start_node());
    ASSERT_NO_FATAL_FAILURE(start_pool(false));
    miner_a.emplace(miner_options(miner_a_dir, a, {}));
    ASSERT_TRUE(eventually([&] { return accepted_shares(a) > 0; }, 60s)) << miner_a->logs() << pool->logs();
    submitting = {&a};
    ASSERT_TRUE(eventually(
        [&] {
          const auto l = ledger();
          return std::any_of(l.credits.begin(), l.credits.end(), [&](const auto& c) { return paid_to(c, a); });
        },
        60s))
        << pool->logs();
    check_invariants("first half");
  }

  // The pool killed while A submits, back with TLS: its records return, A's
  // plaintext attempts fail without harm, B joins over TLS, and a block
  // found now is split between both names.
  void restart_with_tls() {
    // The saver writes the window every few seconds; the kill comes once it
    // holds A's shares, while A goes on submitting.
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(pool_dir / snapshot_rel);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.find(a.address) != std::string::npos;
        },
        20s))
        << pool->logs();
    const auto before = ledger();
    pool->send_signal(SIGKILL);
    ASSERT_TRUE(pool->wait_exit(20s));
    const auto after_kill = ledger();
    ASSERT_GE(after_kill.credits.size(), before.credits.size());

    ASSERT_NO_FATAL_FAILURE(start_pool(true));
    expect_credits_kept(after_kill);
    EXPECT_TRUE(pool->wait_for_line("PPLNS snapshot loaded", 5s)) << pool->logs();
    EXPECT_FALSE(pool->stdout_text().find("PPLNS snapshot loaded path=" + snapshot_rel.string() + " size=0\n") !=
                 std::string::npos)
        << "the window came back empty\n"
        << pool->logs();

    miner_b.emplace(miner_options(miner_b_dir, b, tls_args(miner_b_dir)));
    ASSERT_TRUE(eventually([&] { return accepted_shares(b) > 0; }, 60s)) << miner_b->logs() << pool->logs();
    submitting = {&b};
    // A still speaks plain TCP to a TLS listener: refused, and the pool serves on.
    EXPECT_EQ(accepted_shares(a), 0u);
    EXPECT_TRUE(pool->running()) << pool->logs();
    EXPECT_TRUE(miner_a->running()) << miner_a->logs();

    ASSERT_TRUE(eventually(
        [&] {
          const auto l = ledger();
          return std::any_of(l.credits.begin(), l.credits.end(),
                             [&](const auto& c) { return paid_to(c, a) && paid_to(c, b); });
        },
        60s))
        << pool->logs();
    check_invariants("restart with TLS");
  }
};

TEST_F(PoolOnLoopback, FirstHalfAndTlsRestart) {
  ASSERT_NO_FATAL_FAILURE(first_half());
  ASSERT_NO_FATAL_FAILURE(restart_with_tls());

  // An operator's stop: SIGINT ends the pool cleanly and the ledger stays.
  const auto before = ledger();
  pool->interrupt();
  const auto status = pool->wait_exit(30s);
  ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << pool->logs();
  EXPECT_TRUE(pool->stdout_text().find("PPLNS snapshot saved at shutdown") != std::string::npos) << pool->logs();
  const auto stopped = ledger();
  EXPECT_GE(stopped.credits.size(), before.credits.size());
  // A block posted at the moment of the stop keeps its journal files; the
  // next start settles them and every credit is still there.
  ASSERT_NO_FATAL_FAILURE(start_pool(true));
  expect_credits_kept(stopped);
  check_invariants("restart after SIGINT");
  end_with_excused_settled(true);
}

TEST_F(PoolOnLoopback, CreditSplitBetweenMinersIsPaid) {
  ASSERT_NO_FATAL_FAILURE(first_half());
  ASSERT_NO_FATAL_FAILURE(restart_with_tls());
  ASSERT_NO_FATAL_FAILURE(move_miner_a_to_tls());

  // Mine on until the first credit split between A and B is 100 blocks deep.
  const auto split = [&](const pool::PayoutLedger& l) -> const pool::BlockCredit* {
    for (const auto& c : l.credits) {
      if (paid_to(c, a) && paid_to(c, b)) return &c;
    }
    return nullptr;
  };
  const auto first = ledger();
  const auto* credit = split(first);
  ASSERT_NE(credit, nullptr);
  const auto hash = credit->block_hash;
  ASSERT_TRUE(eventually([&] { return credit_is<pool::credit_status::Pending>(hash); }, 150s))
      << "tip " << node_height() << "\n"
      << pool->logs();
  check_invariants("matured");

  // The operator stops the pool and records the payout of that credit.
  pool->interrupt();
  const auto stopped = pool->wait_exit(30s);
  ASSERT_TRUE(stopped && stopped->success()) << (stopped ? stopped->describe() : "still running") << pool->logs();
  const RecordedPayout payout = record_payout(hash, 10'000);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(credit_is<pool::credit_status::SubmitIntent>(hash));

  // The next start posts it before it serves anyone; the miners take it
  // into a block.
  ASSERT_NO_FATAL_FAILURE(start_pool(true));
  EXPECT_NE(pool->stdout_text().find("payout reconciliation complete"), std::string::npos) << pool->logs();
  EXPECT_TRUE(credit_is<pool::credit_status::Submitted>(hash) || credit_is<pool::credit_status::Confirmed>(hash))
      << pool->logs();
  check_invariants("payout posted");
  ASSERT_TRUE(eventually([&] { return credit_is<pool::credit_status::Confirmed>(hash); }, 60s))
      << "tip " << node_height() << "\n"
      << pool->logs();
  {
    const auto l = ledger();
    const auto change = std::find_if(l.pool_utxos.begin(), l.pool_utxos.end(), [&](const auto& u) {
      return u.txid == payout.txid && u.idx == payout.tx.outputs.size() - 1;
    });
    ASSERT_NE(change, l.pool_utxos.end());
    EXPECT_EQ(change->value, payout.change);
    const auto* waiting = std::get_if<pool::utxo_status::PendingConfirmations>(&change->status);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->required, 100u);
  }
  check_invariants("payout confirmed");
  // The online check finds the change on the chain.
  EXPECT_TRUE(pool->wait_for_line("utxos_checked=1 utxos_unverified=0", 60s)) << pool->logs();

  ASSERT_TRUE(eventually([&] { return credit_is<pool::credit_status::Paid>(hash); }, 240s))
      << "tip " << node_height() << "\n"
      << pool->logs();
  check_invariants("paid");
  const auto paid = ledger();
  EXPECT_FALSE(paid.pending_submits.contains(pool::txid_key(payout.txid)));
  ASSERT_EQ(paid.paid_payouts.size(), 1u);
  EXPECT_EQ(paid.paid_payouts[0].payout_txid, payout.txid);
  // A's and B's outputs, and the change, are unspent on the node.
  for (std::size_t i = 0; i < payout.tx.outputs.size(); ++i) {
    const Json out = get_json(node_port, "/v1/utxo/" + payout.txid.to_hex() + "/" + std::to_string(i));
    EXPECT_EQ(out.value("value_units", std::uint64_t{0}), payout.tx.outputs[i].value) << i << " " << out.dump();
    EXPECT_EQ(out.value("script_pubkey", std::string()), support::to_hex(payout.tx.outputs[i].script_pubkey)) << i;
  }
  EXPECT_EQ(pool->stdout_text().find(" ERROR "), std::string::npos) << pool->logs();
  end_with_excused_settled(true);
}

}  // namespace
