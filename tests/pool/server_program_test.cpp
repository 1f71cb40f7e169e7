// The built corvane-pool started as an operator runs it, against the
// scripted node on loopback: its start-up order, its fatal starts, its
// statistics API, its Stratum listener (plain and TLS), its session limit
// under a soft descriptor limit of 1024, and SIGINT saving the PPLNS window.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "node_link_support.hpp"
#include "pool/listener.hpp"
#include "pool/pool_key.hpp"
#include "pool/pplns.hpp"
#include "pool/session.hpp"
#include "pool/tls.hpp"
#include "support/hex.hpp"
#include "test_files.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"
#include "tls_support.hpp"
#include "vporam/dataset.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::pool::test::spit;
using ::testkit::FakeNode;
using ::testkit::FakeReply;

// The root of the testnet dataset of epoch 0 (parameter set 2, 32 MiB),
// computed once per test program.
const std::string& epoch0_root() {
  // Computed on the first call and kept in the function-local static. It is built from a zero hash
  // and parameter set 2, and NodeThread sends it as the dataset root of every template.
  static const std::string root =
      vporam::compute_dataset_root(core_types::Hash::zero(), *vporam::vporam_params(2), std::nullopt).value().to_hex();
  return root;
}

// The scripted node, served from its own thread.
struct NodeThread {
  asio::io_context io;
  FakeNode node{io};
  std::thread thread;

  // params_id defaults to 2, the set the testnet pool expects; the fatal-start cases pass 4 and 1
  // to provoke a profile mismatch. The root is wrapped in quotes so it forms a JSON string inside
  // the body.
  explicit NodeThread(std::string params_id = "2") {
    pool_test::TemplateBody body;
    body.vporam_params_id = std::move(params_id);
    body.vporam_dataset_root = "\"" + epoch0_root() + "\"";
    node.route("GET", "/v1/mining/template", FakeReply::json(200, body.text()));
    // Block 0's hash is 64 'e' characters, which the statistics API reports as genesis_hash.
    node.route("GET", "/v1/blocks/height/0", FakeReply::json(200, R"({"header":{"hash":")" + std::string(64, 'e') + "\"}}"));
    // With a node height of 6, the pool reports current_block_height 7 below.
    node.route("GET", "/v1/status", FakeReply::json(200, R"({"height":6})"));
    node.route("GET", "/v1/mempool", FakeReply::json(200, R"({"entries":[]})"));
    thread = std::thread([this] {
      // The work guard keeps run() from returning while no request is pending.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~NodeThread() {
    // stop() ends run() despite the guard, so join() can return.
    io.stop();
    thread.join();
  }
};

// A pool's working directory: key, marker and configuration on testnet.
struct PoolHome {
  corvane::testkit::TempDir dir{"pool-program"};
  // These are the storage paths the pool uses on testnet when no path is configured, so the key
  // and the marker land where run looks for them.
  fs::path store = dir / "corvane_data/corvane-testnet/pool";
  std::string pubkey;
  std::uint16_t stratum_port = corvane::testkit::free_loopback_port();
  std::uint16_t http_port = corvane::testkit::free_loopback_port();
  // A test may overwrite stratum_bind before calling configure, as the no-port case does.
  std::string stratum_bind = "127.0.0.1:" + std::to_string(stratum_port);

  PoolHome() {
    fs::create_directories(store);
    // The key is generated without force in a fresh directory. Its public key goes into every
    // pool.toml as payout_script_pubkey.
    pubkey = support::to_hex(pool::generate_and_save_pool_key(store / "pool_key.bin", false).value().bytes());
    spit(store / "pool_storage_profile.toml",
         "marker_version = 1\nchain_id = \"corvane-testnet\"\nstorage_segment = \"corvane-testnet\"\n");
  }
  void configure(const std::string& node_url, const std::string& extra = "") const {
    // extra is appended verbatim, so a case adds TOML keys by passing more lines.
    spit(dir / "pool.toml", "stratum_bind = \"" + stratum_bind + "\"\nnode_url = \"" +
                                node_url + "\"\npayout_script_pubkey = \"" + pubkey +
                                "\"\npool_name = \"test pool\"\nhttp_port = " + std::to_string(http_port) + "\n" +
                                extra);
  }
  // Stratum over TLS with a certificate of `ca`.
  void configure_tls(const std::string& node_url, const pool_test::TestCa& ca) const {
    // Each call issues a fresh certificate signed by ca, so clients verify it with ca.ca_pem().
    const auto pair = ca.issue();
    spit(dir / "cert.pem", pair.cert);
    spit(dir / "key.pem", pair.key);
    configure(node_url, "stratum_tls_cert_path = \"cert.pem\"\nstratum_tls_key_path = \"key.pem\"\n");
  }
  corvane::testkit::ProgramOptions options(std::vector<std::string> args = {"run", "--config", "pool.toml"}) const {
    corvane::testkit::ProgramOptions o;
    o.binary = CORVANE_POOL_BIN;
    o.args = std::move(args);
    o.cwd = dir.path();
    // Inherited variables starting with CORVANE_ are dropped, so settings from the calling shell
    // cannot reach the pool. NO_COLOR=1 keeps log lines plain for exact matching.
    o.drop_env_prefixes = {"CORVANE_"};
    o.env = {{"NO_COLOR", "1"}};
    return o;
  }
};

// Polls a non-blocking read every 5 ms until wait elapses and is true only on end-of-file or
// reset. Any byte that arrives is consumed and ignored, so a peer that talks but stays open counts
// as not closed. The socket is left non-blocking.
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds wait) {
  s.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    char b;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PoolProgram, StartsInOrderServesAndSavesTheWindowOnSigint) {
  NodeThread node;
  PoolHome home;
  home.configure(node.node.url(), "pplns_snapshot_path = \"corvane_data/corvane-testnet/pool/pplns.json\"\n");
  {
    corvane::testkit::Program pool(home.options());
    ASSERT_TRUE(pool.wait_for_line("Stratum server listening", 120s)) << pool.logs();
    // The markers must appear in this order. The snapshot size of 0 shows that no pplns.json
    // existed on the first start.
    const auto order = corvane::testkit::find_in_order(
        pool.stdout_lines(),
        {"corvane-pool starting", "pool storage profile marker verified", "pool key loaded and verified",
         "payout ledger loaded", "block submit reconciliation complete", "payout reconciliation complete",
         "startup template readiness complete", "PPLNS snapshot loaded path=corvane_data/corvane-testnet/pool/pplns.json size=0",
         "Stratum server listening addr=127.0.0.1:" + std::to_string(home.stratum_port) + " tls=false"});
    EXPECT_TRUE(order.has_value()) << pool.logs();
    // Start-up creates pending_blocks when it is missing.
    EXPECT_TRUE(fs::is_directory(home.store / "pending_blocks"));

    // The statistics server starts on a coroutine of its own, maybe after Stratum.
    ASSERT_TRUE(pool.wait_for_line("pool HTTP server listening bind_addr=127.0.0.1:" + std::to_string(home.http_port),
                                   60s))
        << pool.logs();

    corvane::testkit::HttpClient http("127.0.0.1", home.http_port);
    EXPECT_EQ(http.get("/healthz").body, "ok");
    const auto info = nlohmann::json::parse(http.get("/v1/pool/info").body);
    EXPECT_EQ(info["current_block_height"], 7);
    EXPECT_EQ(info["block_difficulty_target"], "00000000000003e8");
    EXPECT_EQ(info["genesis_hash"], std::string(64, 'e'));
    EXPECT_EQ(info["chain_id"], "corvane-testnet");
    // Stats for a worker that never connected still answer 200.
    EXPECT_EQ(http.get("/v1/pool/miner/w/stats").status, 200u);

    asio::io_context io;
    tcp::socket miner(io);
    miner.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), home.stratum_port));
    // A plain connection that sends nothing is kept open for at least 200 ms.
    EXPECT_FALSE(closed_by_peer(miner, 200ms));

    // A clean exit status is required after the interrupt, followed by the shutdown save line.
    pool.interrupt();
    const auto status = pool.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe() << pool.logs();
    EXPECT_TRUE(pool.wait_for_line("PPLNS snapshot saved at shutdown", 1s)) << pool.logs();
  }
  // The block has ended the pool, and the file it saved must load.
  EXPECT_TRUE(pool::PplnsTracker::load_snapshot(home.store / "pplns.json").ok());
  // The next start reads the window back.
  corvane::testkit::Program again(home.options());
  ASSERT_TRUE(again.wait_for_line("Stratum server listening", 120s)) << again.logs();
  // The second start must log a load line, but unlike the first no size is pinned.
  EXPECT_TRUE(again.wait_for_line("PPLNS snapshot loaded", 1s)) << again.logs();
  again.interrupt();
  EXPECT_TRUE(again.wait_exit(20s).has_value());
}

TEST(PoolProgram, FatalStartsEndWithOneErrorLine) {
  NodeThread node;
  // These nodes advertise parameter sets 4 and 1 instead of 2.
  NodeThread wrong_params("4");
  NodeThread wrong_profile("1");
  struct Case {
    const char* name;
    std::function<void(PoolHome&)> setup;
    std::string error;  // prefix of standard error
  };
  const std::string url = node.node.url();
  const pool_test::TestCa ca;
  const auto pair = ca.issue();
  const auto other = ca.issue();
  const std::vector<Case> cases = {
      {"parameter set 4", [&](PoolHome& h) { h.configure(wrong_params.node.url()); },
       "Error: config error: node template profile mismatch: chain_id=corvane-testnet expected_params_id=2 "
       "template_params_id=4\n"},
      {"profile mismatch", [&](PoolHome& h) { h.configure(wrong_profile.node.url()); },
       "Error: config error: node template profile mismatch: chain_id=corvane-testnet expected_params_id=2 "
       "template_params_id=1\n"},
      {"mainnet plaintext", [&](PoolHome& h) { h.configure(url, "chain_id = \"corvane-mainnet\"\n"); },
       "Error: config error: mainnet refuses plaintext Stratum: enable TLS or set allow_plaintext_stratum=true only "
       "for an explicit emergency override\n"},
      {"storage scope", [&](PoolHome& h) { h.configure(url, "ledger_path = \"elsewhere/pool_ledger.json\"\n"); },
       "Error: config error: storage scope: "},
      // A storage directory that cannot be one names its path.
      {"storage under a file",
       [&](PoolHome& h) {
         // The marker is looked up beside the ledger, under occupied, which is a regular file, so
         // reading it fails.
         h.configure(url, "ledger_path = \"corvane_data/corvane-testnet/occupied/pool_ledger.json\"\n");
         spit(h.dir / "corvane_data/corvane-testnet/occupied", "a file");
       },
       "Error: config error: pool storage profile marker: failed to read pool storage marker "
       "corvane_data/corvane-testnet/occupied/pool_storage_profile.toml: "},
      {"missing key", [&](PoolHome& h) { h.configure(url); fs::remove(h.store / "pool_key.bin"); },
       "Error: config error: pool key load failed: "},
      {"unreadable ledger",
       [&](PoolHome& h) { h.configure(url); fs::create_directories(h.store / "pool_ledger.json"); },
       "Error: config error: ledger load failed: I/O error: "},
      {"colliding paths",
       [&](PoolHome& h) {
         // A PPLNS snapshot path equal to the ledger's file is refused, and only the common prefix
         // is pinned.
         h.configure(url, "pplns_snapshot_path = \"corvane_data/corvane-testnet/pool/pool_ledger.json\"\n");
       },
       "Error: config error: "},
      {"missing certificate",
       [&](PoolHome& h) {
         h.configure(url, "stratum_tls_cert_path = \"none.pem\"\nstratum_tls_key_path = \"key.pem\"\n");
         spit(h.dir / "key.pem", pair.key);
       },
       "Error: config error: failed to open Stratum TLS certificate none.pem: "},
      {"key of another certificate",
       [&](PoolHome& h) {
         h.configure(url, "stratum_tls_cert_path = \"cert.pem\"\nstratum_tls_key_path = \"key.pem\"\n");
         spit(h.dir / "cert.pem", pair.cert);
         spit(h.dir / "key.pem", other.key);
       },
       "Error: config error: invalid Stratum TLS certificate/key: "},
      {"only a key path", [&](PoolHome& h) { h.configure(url, "stratum_tls_key_path = \"key.pem\"\n"); },
       "Error: config error: Stratum TLS requires both stratum_tls_cert_path and stratum_tls_key_path\n"},
  };
  for (const auto& c : cases) {
    PoolHome home;
    c.setup(home);
    // Each case gets a fresh home, so no case sees another's files or ports.
    const auto run = corvane::testkit::run_program(home.options(), 120s);
    ASSERT_TRUE(run.status.has_value()) << c.name;
    EXPECT_EQ(run.status->code, 1) << c.name << run.out;
    EXPECT_TRUE(run.err.starts_with(c.error)) << c.name << ": " << run.err;
    // A fatal start writes exactly one newline-terminated line to standard error.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
  }

  // A Stratum port already taken ends the pool with the I/O error naming
  // the address and its key, after the statistics API has started.
  PoolHome home;
  home.configure(url);
  asio::io_context io;
  // Binding the Stratum port in this process makes the pool's own bind fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), home.stratum_port));
  const auto run = corvane::testkit::run_program(home.options(), 120s);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.status->code, 1);
  EXPECT_EQ(run.err, "Error: I/O error: listening on 127.0.0.1:" + std::to_string(home.stratum_port) +
                         " (stratum_bind): Address already in use\n");
  // The statistics server was already listening when the Stratum bind failed.
  EXPECT_NE(run.out.find("pool HTTP server listening"), std::string::npos) << run.out;
}

TEST(PoolProgram, ListenFailuresNameTheAddressAndItsKey) {
  NodeThread node;
  {
    // A Stratum address without a port is refused before any bind.
    PoolHome home;
    // With no port in the address, parsing fails before any socket is made, and the message
    // repeats the address and its config key.
    home.stratum_bind = "127.0.0.1";
    home.configure(node.node.url());
    const auto run = corvane::testkit::run_program(home.options(), 120s);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(run.status->code, 1) << run.out;
    EXPECT_EQ(run.err, "Error: I/O error: 127.0.0.1 (stratum_bind): invalid socket address syntax\n");
  }
  // A statistics port already taken is logged, naming it; Stratum serves on.
  PoolHome home;
  home.configure(node.node.url());
  asio::io_context io;
  // This acceptor holds the HTTP port for the pool's whole run.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), home.http_port));
  corvane::testkit::Program pool(home.options());
  const auto line = pool.wait_for_line("pool HTTP server error", 120s);
  ASSERT_TRUE(line) << pool.logs();
  // The HTTP failure is only a log line; the process keeps running.
  EXPECT_TRUE(line->ends_with("error=I/O error: listening on 127.0.0.1:" + std::to_string(home.http_port) +
                              " (http_port): Address already in use"))
      << *line;
  EXPECT_TRUE(pool.wait_for_line("Stratum server listening", 120s)) << pool.logs();
  pool.interrupt();
  EXPECT_TRUE(pool.wait_exit(20s).has_value());
}

// The log written to a file (as scripts do) is plain text, whatever the
// level: colour is for a terminal only.
TEST(PoolProgram, LogIntoAFileHasNoColourSequences) {
  // A ledger_path outside the storage scope makes the run fail fast after the starting line, and
  // that line is all the test needs.
  PoolHome home;
  home.configure("http://127.0.0.1:1", "ledger_path = \"elsewhere/pool_ledger.json\"\n");
  auto options = home.options();
  // Clearing env removes NO_COLOR=1, and dropping NO_COLOR removes any inherited one. The absence
  // of escape bytes then comes only from the output not being a terminal.
  options.env.clear();
  options.drop_env_prefixes.push_back("NO_COLOR");
  const auto run = corvane::testkit::run_program(options, 120s);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(run.status->code, 1);
  EXPECT_NE(run.out.find(" INFO corvane_pool: corvane-pool starting"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
}

TEST(PoolProgram, TlsClientsOfBothVersionsAreServed) {
  NodeThread node;
  PoolHome home;
  const pool_test::TestCa ca;
  home.configure_tls(node.node.url(), ca);
  corvane::testkit::Program pool(home.options());
  ASSERT_TRUE(pool.wait_for_line("tls=true", 120s)) << pool.logs();
  // TLS 1.2 and 1.3 must complete a handshake and a write, and 1.1 must fail.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_1_VERSION}) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(ca.ca_pem()));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // Security level 0 and the fixed version range remove the client's own restrictions, so a 1.1
    // failure comes from the pool refusing it.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), home.stratum_port));
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) asio::write(s, asio::buffer(std::string("{}\n")), ec);
    // ec holds the handshake error, or the write error after a good handshake.
    EXPECT_EQ(!ec, version != TLS1_1_VERSION) << version << ": " << ec.message();
  }
  pool.interrupt();
  EXPECT_TRUE(pool.wait_exit(20s).has_value());
}

// Counts non-overlapping matches by resuming the search just past each one. The needle must not be
// empty, or the search never advances.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The last lines of a program's log, for a failure message: the storms
// log thousands.
std::string log_tail(const corvane::testkit::Program& p, std::size_t count = 40) {
  const auto lines = p.stdout_lines();
  std::string tail = "--- the last lines of the pool's log\n";
  // Starts at the larger of 0 and size − count, so a log shorter than count prints whole.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
  return tail + "--- stderr\n" + p.stderr_text();
}

// Makes `attempt` (a connection that is served, or the reason it was not)
// until it succeeds. Sessions just ended may still hold their slots for a
// moment: a connection that finds every slot taken is dropped, and the pool
// says so; only then is it made again, until `limit`. Any other failure ends
// the wait. The reason of the last attempt, or empty.
template <class Attempt>
std::string until_a_slot_takes_it(corvane::testkit::Program& pool, Attempt attempt, std::chrono::seconds limit = 60s) {
  const auto dropped = [&] { return occurrences(pool.stdout_text(), "max sessions reached, dropping connection"); };
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    const auto before = dropped();
    const std::string failed = attempt();
    if (failed.empty()) return failed;
    bool slots_full = false;
    // After a failed attempt, polls the log up to 500 times 10 ms apart, about five seconds, for a
    // new drop line. Only that counts as a full-slot refusal worth retrying.
    for (int i = 0; i < 500 && !slots_full; ++i) {
      slots_full = dropped() > before;
      if (!slots_full) std::this_thread::sleep_for(10ms);
    }
    // The limit is checked only after a failed attempt, so one attempt may run past it.
    if (!slots_full || std::chrono::steady_clock::now() >= until) return failed;
  }
}

TEST(PoolProgram, SessionLimitUnderASoftDescriptorLimitOf1024) {
  rlimit lim{};
  // The pool must log a raise to the hard limit read here, after the test process has raised its
  // own limit the same way.
  pool::raise_open_file_limit();
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Skips unless the hard limit is at least twice the session cap plus 64, e.g. 2 × 4,096 + 64 =
  // 8,256. This process holds one end of every connection and the pool holds the other.
  if (lim.rlim_max < 2 * pool::MAX_STRATUM_SESSIONS + 64) GTEST_SKIP() << "hard limit " << lim.rlim_max;
  NodeThread node;
  PoolHome home;
  home.configure(node.node.url());
  // The shell lowers the soft limit to 1024 and execs the pool in its place. The pool therefore
  // starts at 1024 and must raise the limit itself to hold every session.
  auto options = home.options({"-c", "ulimit -Sn 1024 && exec '" CORVANE_POOL_BIN "' run --config pool.toml"});
  options.binary = "/bin/sh";
  corvane::testkit::Program pool(options);
  ASSERT_TRUE(pool.wait_for_line("Stratum server listening", 120s)) << pool.logs();
  EXPECT_TRUE(pool.wait_for_line("open file limit raised from=1024 to=" + std::to_string(lim.rlim_max), 1s))
      << pool.logs();

  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), home.stratum_port);
  std::vector<tcp::socket> held;
  held.reserve(pool::MAX_STRATUM_SESSIONS);
  // Fills every session slot and keeps each connection open in held.
  for (std::size_t i = 0; i < pool::MAX_STRATUM_SESSIONS; ++i) held.emplace_back(io).connect(at);
  tcp::socket extra(io);
  extra.connect(at);
  // Closed once the pool has accepted the 4,096 before it, which takes a
  // while under the sanitizers on a loaded machine.
  EXPECT_TRUE(closed_by_peer(extra, 120s));
  EXPECT_TRUE(pool.wait_for_line("max sessions reached, dropping connection peer=127.0.0.1:", 60s)) << log_tail(pool);
  held.back().close();
  // Its slot serves the next miner once the pool has seen it leave.
  std::vector<tcp::socket> next;
  const std::string failed = until_a_slot_takes_it(pool, [&] {
    next.emplace_back(io).connect(at);
    // An attempt fails when the pool closes the new connection within 300 ms. Every socket stays
    // in next, so a connection that was served keeps its slot.
    return closed_by_peer(next.back(), 300ms) ? std::string("closed") : std::string();
  });
  EXPECT_EQ(failed, "") << log_tail(pool);
  // The pool survived the full table and the refused connection.
  EXPECT_TRUE(pool.running());
  pool.interrupt();
  EXPECT_TRUE(pool.wait_exit(20s).has_value());
}

// --- Hostile miners against the running pool ---------------------------------
// The figures of the full storms come from the same tests with the counts
// raised through the environment (CORVANE_STORM_CYCLES, CORVANE_STORM_ROUNDS,
// CORVANE_STORM_AUTHORIZES); the defaults keep CI short.

std::size_t storm_count(const char* variable, std::size_t fallback) {
  // An unset variable gives the fallback, and a set one must parse as a number or stoull throws.
  const char* v = std::getenv(variable);
  return v == nullptr ? fallback : static_cast<std::size_t>(std::stoull(v));
}

// Resident set of a process, in KiB.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is given in kB after its label; stoull skips the leading spaces and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  // 0 when the process or the line is missing.
  return 0;
}

std::uint64_t miners_active(std::uint16_t http_port) {
  corvane::testkit::HttpClient http("127.0.0.1", http_port);
  // Each call opens a fresh HTTP client and reads miners_active from /v1/pool/info.
  return nlohmann::json::parse(http.get("/v1/pool/info").body)["miners_active"].get<std::uint64_t>();
}

// Subscribes and authorizes on a connected stream; true when the pool
// answered, pushed the share target and sent a job.
template <class Stream>
bool served(Stream& s) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(std::string(R"({"id":1,"method":"mining.subscribe","params":[]})"
                                          "\n"
                                          R"({"id":2,"method":"mining.authorize","params":["honest.rig"]})"
                                          "\n")),
              ec);
  std::string got;
  std::array<char, 4096> buf{};
  // Reads are appended to got until a job appears or a read fails, so a message split across reads
  // is still found.
  const std::string job = R"("method":"mining.notify")";
  while (!ec && got.find(job) == std::string::npos) got.append(buf.data(), s.read_some(asio::buffer(buf), ec));
  // Served means the authorize reply for id 2, a set_difficulty push and a job were all seen.
  return got.find(R"({"id":2,"result":true,"error":null})") != std::string::npos &&
         got.find(R"("method":"mining.set_difficulty")") != std::string::npos && got.find(job) != std::string::npos;
}

TEST(PoolProgram, ConnectionStormsLeaveEverySlotFree) {
  NodeThread node;
  PoolHome home;
  home.configure(node.node.url());
  corvane::testkit::Program pool(home.options());
  ASSERT_TRUE(pool.wait_for_line("Stratum server listening", 120s)) << pool.logs();
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), home.stratum_port);

  // Connect, one write, close: the pool ends each session on its first line
  // with ten more lines queued behind it.
  std::string burst = "garbage\n";
  for (int i = 0; i < 10; ++i) burst += "{}\n";
  // 10,000 cycles by default.
  const std::size_t cycles = storm_count("CORVANE_STORM_CYCLES", 10'000);
  const auto started = std::chrono::steady_clock::now();
  // Each socket closes when it leaves scope at the end of its iteration, right after the write.
  for (std::size_t i = 0; i < cycles; ++i) {
    tcp::socket s(io);
    s.connect(at);
    asio::write(s, asio::buffer(burst));
  }
  // Miners that authorize and stop in the middle of a burst of requests.
  std::string requests = R"({"id":1,"method":"mining.authorize","params":["burst.rig"]})" "\n";
  // Fifty calls to an unknown method queue behind the authorize.
  for (int i = 0; i < 50; ++i) requests += R"({"id":3,"method":"mining.nothing","params":[]})" "\n";
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    s.connect(at);
    asio::write(s, asio::buffer(requests));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "[storm] " << cycles << " + 200 connect-send-close cycles in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // Each connection, garbage or authorizing, must produce exactly one "worker disconnected" line.
  const std::size_t total = cycles + 200;
  bool settled = false;
  // Waits up to 3,000 polls 100 ms apart, about five minutes, for the count to match exactly.
  for (int i = 0; i < 3000 && !settled; ++i) {
    settled = occurrences(pool.stdout_text(), "worker disconnected") == total;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled) << occurrences(pool.stdout_text(), "worker connected") << " connected, "
                       << occurrences(pool.stdout_text(), "worker disconnected") << " disconnected";
  // The storm never filled the session table.
  EXPECT_EQ(occurrences(pool.stdout_text(), "max sessions reached"), 0u);
  // No session from the storm lingers in the statistics.
  EXPECT_EQ(miners_active(home.http_port), 0u);

  tcp::socket honest(io);
  honest.connect(at);
  EXPECT_TRUE(served(honest));
  // The honest miner is now counted as the only active one.
  EXPECT_EQ(miners_active(home.http_port), 1u);
  pool.interrupt();
  const auto status = pool.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe() << pool.stderr_text();
}

TEST(PoolProgram, StalledTlsHandshakeRoundsLeaveThePoolServing) {
  rlimit lim{};
  pool::raise_open_file_limit();
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Needs room in this process for one full round of stalled sockets plus 256 spare.
  if (lim.rlim_cur < pool::MAX_STRATUM_SESSIONS + 256) GTEST_SKIP() << "open-file limit " << lim.rlim_cur;
  NodeThread node;
  PoolHome home;
  const pool_test::TestCa ca;
  home.configure_tls(node.node.url(), ca);
  corvane::testkit::Program pool(home.options());
  ASSERT_TRUE(pool.wait_for_line("tls=true", 120s)) << pool.logs();
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), home.stratum_port);
  // The first bytes of a ClientHello whose record promises more.
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x00\x00\x00\x00", 16);

  // Two rounds by default.
  const std::size_t rounds = storm_count("CORVANE_STORM_ROUNDS", 2);
  // A round starts only while the pool still runs.
  for (std::size_t round = 0; round < rounds && pool.running(); ++round) {
    std::vector<tcp::socket> stalled;
    stalled.reserve(pool::MAX_STRATUM_SESSIONS);
    for (std::size_t i = 0; i < pool::MAX_STRATUM_SESSIONS; ++i) {
      stalled.emplace_back(io).connect(at);
      asio::write(stalled.back(), asio::buffer(half_hello));
      // Non-blocking, so the poll below can tell a silent open socket (would_block) from one the
      // pool has closed.
      stalled.back().non_blocking(true);
    }
    // Every one is cut off at the handshake limit, counted from its accept:
    // the pool's accepting 4,096 takes a while under the sanitizers on a
    // loaded machine.
    std::size_t open = stalled.size();
    // Each round waits the handshake limit plus 120 s of slack.
    const auto until = std::chrono::steady_clock::now() + pool::TLS_HANDSHAKE_LIMIT + 120s;
    while (open != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      open = 0;
      for (auto& s : stalled) {
        if (!s.is_open()) continue;
        char b;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&b, 1), ec);
        // would_block means still open. Any other result, end-of-file included, marks the socket
        // as cut off and closes it here.
        if (ec == asio::error::would_block) {
          ++open;
        } else {
          s.close();
        }
      }
    }
    EXPECT_EQ(open, 0u) << "round " << round;
    std::cout << "[storm] TLS round " << round + 1 << " of " << rounds << ": " << stalled.size()
              << " stalled handshakes cut off\n";
  }
  ASSERT_TRUE(pool.running()) << pool.logs();
  // Each stalled connection logs one handshake failure, so the total is rounds × the session cap,
  // e.g. 2 × 4,096 = 8,192 by default.
  EXPECT_EQ(occurrences(pool.stdout_text(), "pool::server: Stratum TLS handshake failed"),
            rounds * pool::MAX_STRATUM_SESSIONS);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca.ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // A failed honest attempt is retried only if the pool logged a dropped connection for it.
  const std::string failed = until_a_slot_takes_it(pool, [&] {
    asio::ssl::stream<tcp::socket> honest(io, ctx);
    boost::system::error_code ec;
    honest.next_layer().connect(at, ec);
    if (!ec) honest.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return "handshake: " + ec.message();
    return served(honest) ? std::string() : std::string("not served");
  });
  EXPECT_EQ(failed, "") << log_tail(pool);
  pool.interrupt();
  const auto status = pool.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe() << pool.stderr_text();
}

TEST(PoolProgram, AuthorizeFloodOnOneConnectionStaysBounded) {
  NodeThread node;
  PoolHome home;
  home.configure(node.node.url());
  corvane::testkit::Program pool(home.options());
  ASSERT_TRUE(pool.wait_for_line("Stratum server listening", 120s)) << pool.logs();
  asio::io_context io;
  tcp::socket flood(io);
  flood.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), home.stratum_port));
  // Baseline resident set before the flood, printed with the later readings but not asserted.
  const std::uint64_t rss_before = rss_kib(pool.pid());

  // Every authorize is answered with three lines: the reply, the share
  // target and a job. They are drained as they come.
  const std::size_t authorizes = storm_count("CORVANE_STORM_AUTHORIZES", 20'000);
  std::size_t lines = 0;
  // The reader uses the descriptor itself: the socket object is written
  // from this thread meanwhile.
  std::thread reader([&lines, authorizes, fd = flood.native_handle()] {
    std::array<char, 1 << 16> buf{};
    while (lines < 3 * authorizes) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      lines += static_cast<std::size_t>(std::count(buf.begin(), buf.begin() + n, '\n'));
    }
  });
  std::string batch;
  for (std::size_t i = 0; i < authorizes; ++i) {
    batch += R"({"id":1,"method":"mining.authorize","params":["flood.)" + std::to_string(i) + R"("]})" "\n";
    // Writes are sent in batches of just over 64 KiB, and the last batch is sent whatever its
    // size.
    if (batch.size() > (1 << 16) || i + 1 == authorizes) {
      asio::write(flood, asio::buffer(batch));
      batch.clear();
    }
  }
  reader.join();
  // With 20,000 authorizes by default, that is 60,000 lines.
  EXPECT_EQ(lines, 3 * authorizes);
  const std::uint64_t active = miners_active(home.http_port);
  // However many names one connection authorizes, the active count stays at or below
  // MAX_REGISTERED_NAMES.
  EXPECT_LE(active, pool::MAX_REGISTERED_NAMES);
  const std::uint64_t rss_open = rss_kib(pool.pid());
  flood.close();
  std::uint64_t after_close = active;
  // Polls up to 100 times 50 ms apart, about five seconds, for the pool to release every name of
  // the closed connection.
  for (int i = 0; i < 100 && after_close != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    after_close = miners_active(home.http_port);
  }
  EXPECT_EQ(after_close, 0u);
  const std::uint64_t rss_closed = rss_kib(pool.pid());
  // The memory readings are only printed, for comparing storm runs.
  std::cout << "[storm] " << authorizes << " authorizes on one connection: miners_active " << active
            << ", RSS " << rss_before << " KiB before, " << rss_open << " KiB open, " << rss_closed
            << " KiB after close\n";
  pool.interrupt();
  EXPECT_TRUE(pool.wait_exit(30s).has_value());
}

}  // namespace
