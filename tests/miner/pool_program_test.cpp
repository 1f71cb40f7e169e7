#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "consensus/params.hpp"
#include "miner/dataset.hpp"
#include "miner/pool_client.hpp"
#include "miner/pool_messages.hpp"
#include "pool/jobs.hpp"
#include "scripted_pool.hpp"
#include "stratum/messages.hpp"
#include "support/hex.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

// corvane-miner in pool mode as an operator runs it, against a scripted pool
// on loopback, over TCP and over TLS with a CA made for the test.

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using miner_test::PoolPeer;
using miner_test::ScriptedPool;
using testkit::Program;
namespace asio = boost::asio;
namespace fs = std::filesystem;

const std::string CHAIN = "corvane-testnet";
constexpr std::uint64_t EASY = ~std::uint64_t{0} >> 6;
constexpr std::uint64_t HARD = ~std::uint64_t{0} >> 10;
constexpr std::uint64_t BLOCK = ~std::uint64_t{0} >> 20;

const std::string SUBSCRIBE_LINE =
    R"({"id":1,"method":"mining.subscribe","params":["corvane-miner/1.0",null,{"chain_id":"corvane-testnet",)"
    R"("network_profile":"corvane-testnet-legacy-profile-v1","stratum_profile":"corvane-testnet-stratum-v1"}]})";
const std::string AUTHORIZE_LINE = R"({"id":2,"method":"mining.authorize","params":["w1.rig",""]})";
constexpr const char* AUTHORIZED = R"({"id":2,"result":true,"error":null})";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The pool's job on the dataset the miner boots with, and the miner's
// reading of it, to check what comes back.
struct Job {
  miner::MinerDatasetCache ds = miner::generate_for_tier_with_dataset_size(core_types::Hash::zero(), 2, 2, false).value();
  pool::JobTemplate pool_job;
  std::string notify_line;
  miner::MiningJob mined;

  Job() {
    pool::NodeTemplate t;
    t.height = 9;
    t.version = 1;
    t.prev_hash = core_types::Hash::from_hex(std::string(64, '2')).value();
    t.difficulty_target = BLOCK;
    t.timestamp = 1781222600;
    t.vporam_params_id = 2;
    t.vporam_epoch_seed = ds.epoch_seed;
    t.vporam_dataset_root = ds.root;
    pool_job = pool::build_job_template("job-1", t, 0x0a0b0c0d, core_types::Bytes(25, 0x76));
    notify_line = stratum::notify_json(pool::build_profiled_notify_params(
                      pool_job, true, CHAIN, stratum::expected_network_profile(CHAIN), std::string(64, '9'),
                      stratum::expected_stratum_profile(CHAIN))) +
                  "\n";
    const auto notify = miner::parse_notify_params(nlohmann::ordered_json::parse(notify_line)["params"]).value();
    const auto part1 = support::from_hex(pool_job.coinbase_part1).value();
    std::array<std::uint8_t, 4> en1{};
    std::copy(part1.begin() + 60, part1.begin() + 64, en1.begin());
    mined = *miner::build_mining_job(notify, en1, CHAIN, nullptr, ds.dataset);
  }

  // The pow hash of a submit line's share, as the pool recomputes it.
  std::optional<core_types::Hash> pow_of(const std::string& line) const {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("method", "") != "mining.submit") return std::nullopt;
    const auto& p = j["params"];
    if (p[1] != "job-1" || p[2] != "00000000" || std::stoull(p[3].get<std::string>(), nullptr, 16) != mined.timestamp) {
      return std::nullopt;
    }
    const auto mix = core_types::Hash::from_hex(p[5].get<std::string>());
    if (!mix) return std::nullopt;
    return crypto::pow_hash(mined.header(std::stoull(p[4].get<std::string>(), nullptr, 16), *mix));
  }
};

Job& job() {
  static Job j;
  return j;
}

// A notify of another dataset (epoch seed filled with `seed`, parameter set
// `params_id`): the miner regenerates before it mines it.
std::string notify_for_dataset(std::uint8_t seed, std::uint32_t params_id, const std::string& id) {
  pool::NodeTemplate t;
  t.height = 9;
  t.version = 1;
  t.prev_hash = core_types::Hash::from_hex(std::string(64, '2')).value();
  t.difficulty_target = BLOCK;
  t.timestamp = 1781222600;
  t.vporam_params_id = params_id;
  t.vporam_epoch_seed.bytes.fill(seed);
  t.vporam_dataset_root = job().ds.root;
  const auto pool_job = pool::build_job_template(id, t, 0x0a0b0c0d, core_types::Bytes(25, 0x76));
  return stratum::notify_json(pool::build_profiled_notify_params(pool_job, true, CHAIN,
                                                                 stratum::expected_network_profile(CHAIN),
                                                                 std::string(64, '9'),
                                                                 stratum::expected_stratum_profile(CHAIN))) +
         "\n";
}

// The high-water mark of a process's resident memory, in bytes.
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

asio::awaitable<bool> handshake(PoolPeer* peer, const char* authorize_reply) {
  PoolPeer& p = *peer;
  if (!co_await p.read_line(30s)) co_return false;
  co_await p.send(R"({"id":1,"result":[[["mining.notify","t_0a0b0c0d"]],"0a0b0c0d",4,{}],"error":null})"
                  "\n");
  if (!co_await p.read_line(30s)) co_return false;
  co_return co_await p.send(std::string(authorize_reply) + "\n");
}

// Answers every submit as accepted until the miner leaves; `after` may give
// a line to send after the answer to the n-th submit.
asio::awaitable<void> accept_submits(PoolPeer* peer, std::optional<std::string> (*after)(std::size_t)) {
  PoolPeer& p = *peer;
  for (std::size_t n = 0;; ++n) {
    const auto line = co_await p.read_line(120s);
    if (!line) co_return;
    const auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object() || !j.contains("id")) continue;
    co_await p.send(R"({"id":)" + j["id"].dump() + R"(,"result":true,"error":null})" "\n");
    if (!after) continue;
    if (auto extra = after(n)) co_await p.send(*extra);
  }
}

asio::awaitable<void> mine_on(PoolPeer* peer) {
  PoolPeer& p = *peer;
  if (!co_await handshake(&p, AUTHORIZED)) co_return;
  co_await p.send(stratum::SetDifficulty{EASY}.to_json() + "\n");
  co_await p.send(job().notify_line);
  co_await accept_submits(&p, nullptr);
}

asio::awaitable<void> mine(std::shared_ptr<PoolPeer> peer) { co_await mine_on(peer.get()); }

// GCC 12 can hand a coroutine a wrong reference argument when the call also
// copies a class argument; the script helpers take pointers.

// Mid-job, a harder target: from the workers' next round on, only harder shares.
asio::awaitable<void> retarget(std::shared_ptr<PoolPeer> peer) {
  PoolPeer& p = *peer;
  if (!co_await handshake(&p, AUTHORIZED)) co_return;
  co_await p.send(stratum::SetDifficulty{EASY}.to_json() + "\n");
  co_await p.send(job().notify_line);
  co_await accept_submits(&p, [](std::size_t n) -> std::optional<std::string> {
    if (n != 5) return std::nullopt;
    return stratum::SetDifficulty{HARD}.to_json() + "\n";
  });
}

asio::awaitable<void> refuse(std::shared_ptr<PoolPeer> peer) {
  PoolPeer& p = *peer;
  co_await handshake(&p, R"({"id":2,"result":false,"error":[24,"unknown worker",null]})");
  co_await p.read_line(60s);
}

// Two handshakes cut short, then a line over the limit, then a pool that stays.
asio::awaitable<void> flaky(std::shared_ptr<PoolPeer> peer) {
  PoolPeer& p = *peer;
  if (p.index() < 2) {
    p.close();
    co_return;
  }
  if (p.index() == 2) {
    if (!co_await handshake(&p, AUTHORIZED)) co_return;
    co_await p.send(std::string(65'537, ' ') + "1\n");
    co_await p.read_line(30s);
    co_return;
  }
  co_await mine_on(&p);
}

struct PoolMiner : ::testing::Test {
  testkit::TempDir root{"corvane-pool-miner"};

  Program start(const std::string& pool, std::vector<std::string> extra = {}) {
    testkit::ProgramOptions o;
    o.binary = CORVANE_MINER_BIN;
    o.args = {"--mode", "pool", "--pool", pool, "--threads", "2", "--wallet", "w1", "--worker", "rig", "--chain-id", CHAIN};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.cwd = root.path();
    o.drop_env_prefixes = {"CORVANE_"};
    return Program(o);
  }
  static bool wait_for_log(Program& p, const std::string& needle, std::chrono::seconds deadline) {
    return wait_until([&] { return p.stderr_text().find(needle) != std::string::npos; }, deadline);
  }
  static void stop(Program& p) {
    p.interrupt();
    const auto status = p.wait_exit(30s);
    ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << p.logs();
    EXPECT_NE(p.stderr_text().find("Ctrl-C received — shutting down..."), std::string::npos);
  }
  // Submits of a connection, in order, past the two handshake lines.
  static std::vector<std::string> submits(const ScriptedPool& pool, std::size_t connection) {
    auto lines = pool.lines(connection);
    return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end()) : std::vector<std::string>{};
  }
  std::string write_file(const std::string& name, const std::string& text) {
    const fs::path p = root.path() / name;
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST_F(PoolMiner, MinesSharesAndANewTargetAppliesToTheRunningJob) {
  ScriptedPool pool(retarget);
  Program miner = start(pool.address());
  // Each wait may include a dataset generation: many seconds under the
  // sanitizers on a loaded machine.
  // Shares found under the old target and still on their way (queued in the
  // miner, in flight to the pool) arrive first, however many a busy machine
  // lets pile up. The new target has taken over at the first of eight shares
  // in a row that meet it: an old share does once in sixteen.
  constexpr std::size_t RUN = 8;
  const auto hard_run_start = [&]() -> std::optional<std::size_t> {
    const auto shares = submits(pool, 0);
    std::size_t run = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      const auto pow = job().pow_of(shares[i]);
      run = pow && consensus::hash_meets_target(*pow, HARD) ? run + 1 : 0;
      if (run == RUN) return i + 1 - RUN;
    }
    return std::nullopt;
  };
  // Beyond the shares the miner can hold (its share queue and the submits
  // awaiting an answer), old ones no longer explain a missing run.
  const std::size_t most_old = miner::SHARE_CHANNEL_CAPACITY + miner::MAX_IN_FLIGHT_SUBMITS + 64;
  ASSERT_TRUE(wait_until([&] { return hard_run_start() || submits(pool, 0).size() > most_old; }, 300s))
      << miner.logs();
  const std::optional<std::size_t> settled_at = hard_run_start();
  ASSERT_TRUE(settled_at) << "no " << RUN << " shares in a row under the new target in " << submits(pool, 0).size();
  const std::size_t settled = *settled_at;
  ASSERT_TRUE(wait_until([&] { return submits(pool, 0).size() >= settled + 2 * RUN; }, 300s)) << miner.logs();
  stop(miner);

  const auto lines = pool.lines(0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], SUBSCRIBE_LINE);
  EXPECT_EQ(lines[1], AUTHORIZE_LINE);
  const auto shares = submits(pool, 0);
  for (std::size_t i = 0; i < shares.size(); ++i) {
    const auto j = nlohmann::json::parse(shares[i]);
    EXPECT_EQ(j["id"], 100 + i) << shares[i];
    EXPECT_EQ(j["params"][0], "w1.rig");
    const auto pow = job().pow_of(shares[i]);
    ASSERT_TRUE(pow) << shares[i];
    EXPECT_TRUE(consensus::hash_meets_target(*pow, EASY)) << shares[i];
    if (i >= settled) EXPECT_TRUE(consensus::hash_meets_target(*pow, HARD)) << "share " << i << " after the new target";
  }
  EXPECT_EQ(pool.connections(), 1u);
  EXPECT_NE(miner.stderr_text().find("event=STRATUM_CONNECTED pool=" + pool.address() + " worker=w1.rig"),
            std::string::npos);
  EXPECT_NE(miner.stderr_text().find("event=AUTHORIZED worker=w1.rig"), std::string::npos);
}

TEST_F(PoolMiner, ARefusedAuthorizationStopsTheMiner) {
  ScriptedPool pool(refuse);
  Program miner = start(pool.address());
  const auto status = miner.wait_exit(60s);
  ASSERT_TRUE(status) << miner.logs();
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
  EXPECT_NE(miner.stderr_text().find(R"(Error: pool client error: authorize failed: [24,"unknown worker",null])"),
            std::string::npos)
      << miner.logs();
  EXPECT_NE(miner.stderr_text().find("stratum authorize rejected — fatal, not reconnecting"), std::string::npos);
  EXPECT_EQ(pool.connections(), 1u);
}

// Two handshakes cut short, then a connection that sends a line over the
// limit, then one that stays: the waits double, a handshake resets them.
TEST_F(PoolMiner, ReconnectsWithBackoffAndDropsAnOversizedLine) {
  ScriptedPool pool(flaky);
  Program miner = start(pool.address());
  ASSERT_TRUE(wait_until([&] { return !submits(pool, 3).empty(); }, 300s)) << miner.logs();
  stop(miner);
  const std::string log = miner.stderr_text();
  const std::regex failed("stratum handshake failed — reconnecting in (\\d+)ms \\(attempt (\\d)\\)");
  std::vector<std::pair<std::uint64_t, int>> waits;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), failed); it != std::sregex_iterator(); ++it) {
    waits.emplace_back(std::stoull((*it)[1]), std::stoi((*it)[2]));
  }
  ASSERT_EQ(waits.size(), 2u) << log;
  EXPECT_EQ(waits[0].second, 1);
  EXPECT_GE(waits[0].first, 1000u);
  EXPECT_LE(waits[0].first, 1500u);
  EXPECT_EQ(waits[1].second, 2);
  EXPECT_GE(waits[1].first, 2000u);
  EXPECT_LE(waits[1].first, 2500u);
  EXPECT_NE(log.find("stratum reconnected after 2 attempt(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("event=STRATUM_ERROR reason=pool client error: message too large"), std::string::npos) << log;
  EXPECT_NE(log.find("stratum connection lost: pool client error: message too large — reconnecting in 1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(attempt 1)"), std::string::npos);
  EXPECT_NE(log.find("stratum reconnected after 1 attempt(s)"), std::string::npos);
  EXPECT_EQ(pool.connections(), 4u);
}

// A pool that forces a regeneration and floods the connection while the
// miner is busy with it: what the miner holds of the flood stays bounded,
// and the pool is dropped and reconnected.
TEST_F(PoolMiner, AFloodDuringARegenerationIsBoundedAndReconnected) {
  std::atomic<bool> flood{false};
  std::atomic<std::uint64_t> flooded_bytes{0};
  ScriptedPool pool([&](std::shared_ptr<PoolPeer> peer) -> asio::awaitable<void> {
    PoolPeer& p = *peer;
    if (!co_await handshake(&p, AUTHORIZED)) co_return;
    if (p.index() > 0) {
      co_await accept_submits(&p, nullptr);
      co_return;
    }
    co_await p.send(notify_for_dataset(0x11, 2, "job-a"));
    asio::steady_timer wait(p.executor());
    while (!flood) {
      wait.expires_after(20ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await p.send(notify_for_dataset(0x22, 2, "job-b"));
    const std::string junk = R"({"id":7,"result":")" + std::string(60'000, 'x') + "\"}\n";
    for (int i = 0; i < 8000; ++i) {
      if (!co_await p.send(junk)) break;
      flooded_bytes += junk.size();
    }
    co_await p.read_line(5s);
  });
  Program miner = start(pool.address());
  ASSERT_TRUE(wait_for_log(miner, "dataset regenerated", 300s)) << miner.logs();
  std::this_thread::sleep_for(500ms);
  const std::uint64_t working = peak_rss(miner.pid());
  ASSERT_GT(working, 0u);
  flood = true;
  ASSERT_TRUE(wait_until([&] { return pool.connections() >= 2; }, 300s)) << miner.logs();
  const std::uint64_t peak = peak_rss(miner.pid());
  stop(miner);
  EXPECT_LT(peak, working + (64u << 20)) << "working " << (working >> 20) << " MiB, peak " << (peak >> 20)
                                         << " MiB after " << (flooded_bytes >> 20) << " MiB sent";
  const std::string log = miner.stderr_text();
  EXPECT_NE(log.find("stratum connection lost: pool client error: pool sent more lines than the client could "
                     "queue — reconnecting in 1"),
            std::string::npos)
      << log;
}

// Ctrl-C while a 2 GiB dataset is being generated for a pool's job.
TEST_F(PoolMiner, CtrlCDuringARegenerationEndsAtOnce) {
  ScriptedPool pool([](std::shared_ptr<PoolPeer> peer) -> asio::awaitable<void> {
    PoolPeer& p = *peer;
    if (!co_await handshake(&p, AUTHORIZED)) co_return;
    co_await p.send(notify_for_dataset(0x33, 1, "job-big"));
    co_await p.read_line(120s);
  });
  Program miner = start(pool.address());
  ASSERT_TRUE(wait_for_log(miner, "vporam dataset mismatch — regenerating", 300s)) << miner.logs();
  std::this_thread::sleep_for(500ms);
  const auto sent = std::chrono::steady_clock::now();
  miner.interrupt();
  const auto status = miner.wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << miner.logs();
  EXPECT_LT(took, 2s);
  EXPECT_NE(miner.stderr_text().find("event=MINER_EXIT exit_code=0 reason=clean"), std::string::npos);
}

TEST_F(PoolMiner, MinesOverTlsCheckedAgainstTheCaAndTheServerName) {
  const auto id = miner_test::make_tls_identity("DNS:pool.test,IP:127.0.0.1");
  const std::string ca = write_file("ca.pem", id.ca_pem);
  ScriptedPool pool(mine, id);
  for (const std::string name : {"pool.test", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    const std::size_t before = pool.connections();
    Program miner = start(pool.address(), {"--pool-tls", "--pool-tls-server-name", name, "--pool-tls-ca-cert", ca});
    ASSERT_TRUE(wait_until([&] { return pool.connections() > before && !submits(pool, before).empty(); }, 300s))
        << miner.logs();
    stop(miner);
    const auto lines = pool.lines(before);
    EXPECT_EQ(lines[0], SUBSCRIBE_LINE);
    EXPECT_EQ(lines[1], AUTHORIZE_LINE);
    ASSERT_TRUE(job().pow_of(lines[2]));
    EXPECT_TRUE(consensus::hash_meets_target(*job().pow_of(lines[2]), EASY));
  }
  EXPECT_EQ(pool.tls_failures(), 0u);
}

// A certificate for another name, one from another CA, or no CA at all:
// never trusted, retried with backoff, never fatal.
TEST_F(PoolMiner, AnUntrustedPoolIsRetriedNeverTrusted) {
  const auto id = miner_test::make_tls_identity("DNS:pool.test,IP:127.0.0.1");
  const auto stranger = miner_test::make_tls_identity("DNS:pool.test");
  const std::string ca = write_file("ca.pem", id.ca_pem);
  const std::string other_ca = write_file("other.pem", stranger.ca_pem);
  const std::string empty = write_file("empty.pem", "no certificate here\n");
  ScriptedPool pool(mine, id);
  struct Case {
    std::string name;
    std::string ca;
    std::string reason;
  };
  for (const Case& c : {Case{"other.test", ca, "TLS handshake: "}, Case{"127.0.0.2", ca, "TLS handshake: "},
                        Case{"pool.test", other_ca, "TLS handshake: "},
                        Case{"pool.test", empty, "TLS CA bundle is empty"},
                        Case{"pool.test", (root.path() / "missing.pem").string(), "open TLS CA bundle: "},
                        Case{"bad name!", ca, "invalid TLS server name: bad name!"}}) {
    SCOPED_TRACE(c.name + " " + c.ca);
    Program miner = start(pool.address(), {"--pool-tls", "--pool-tls-server-name", c.name, "--pool-tls-ca-cert", c.ca});
    EXPECT_TRUE(wait_for_log(miner, "(attempt 2)", 60s)) << miner.logs();
    const std::string log = miner.stderr_text();
    EXPECT_NE(log.find("stratum connection failed — reconnecting in"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=pool client error: " + c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("STRATUM_CONNECTED"), std::string::npos) << log;
    stop(miner);
  }
  for (std::size_t i = 0; i < pool.connections(); ++i) EXPECT_TRUE(pool.lines(i).empty());
}

}  // namespace
