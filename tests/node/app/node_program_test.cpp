// The node program as an operator runs it: a temporary working directory,
// free loopback ports, SIGINT, restart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::node::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Program;
using testkit::ProgramOptions;

// Reads the whole file as bytes through the stream buffer. A file that cannot be opened gives an
// empty string, so a comparison against expected content fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths are relative to `dir` and cover every depth. They are sorted so two listings of the same
// tree compare equal whatever order the iterator yields. An empty result means nothing was created
// under `dir`.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sends one HTTP request over loopback and returns the status line.
std::string http_status_line(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A 5-second receive timeout bounds each read below, so a node that keeps the connection open
  // without answering ends the loop instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The string matches no status line, so polling loops keep retrying while the node is still
    // starting, and single checks just fail with this text.
    return "connect failed";
  }
  // `Connection: close` makes the server end the connection after its reply. That close is what
  // makes the read loop below see 0 and stop.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  char buf[512];
  // Appends until end of stream, an error or the receive timeout, whichever comes first.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Keeps only the text up to the first CRLF, so "HTTP/1.1 404 Not Found\r\nContent-..." gives
  // "HTTP/1.1 404 Not Found". An empty reply gives "", because `find` returns npos and `substr(0,
  // npos)` takes everything.
  return reply.substr(0, reply.find("\r\n"));
}

// Each test gets a fresh temporary root holding the working directory, a separate log directory
// and its own peer port. Tests can therefore run in parallel and inspect exactly what one node
// wrote.
class NodeProgram : public ::testing::Test {
 protected:
  // Logs live beside, not inside, the working directory, so that the
  // working directory shows exactly what the node created.
  // Every node listens for peers on a free loopback port of its own, so
  // that tests running side by side never meet on the default port.
  ProgramOptions options(std::vector<std::string> args) {
    // Only the exact token "--p2p-listen" counts. A caller that passes its own listen address
    // keeps it, and every other caller gets the fixture's port.
    if (std::find(args.begin(), args.end(), "--p2p-listen") == args.end()) {
      args.insert(args.end(), {"--p2p-listen", p2p_listen_});
    }
    ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    o.args = std::move(args);
    // The node runs inside `work_`, so its default relative data root ./corvane_data lands where
    // the tests look for it.
    o.cwd = work_;
    o.log_dir = logs_.path();
    // NO_COLOR too: plain output into a file must not depend on it.
    o.drop_env_prefixes = {"CORVANE_", "NO_COLOR"};
    return o;
  }

  // Runs a node that must fail at start-up: its status and standard error.
  testkit::ProgramRun run_failing(std::vector<std::string> args) {
    // Each failing run must exit by itself within 60 s; the returned run carries the exit status
    // and captured output.
    return testkit::run_program(options(std::move(args)), 60s);
  }

  testkit::TempDir root_{"corvane-node-program"};
  // `root_` is declared before `work_`, so it is constructed first and its directory exists when
  // this initializer runs. Reordering the members would make this initializer use an unconstructed
  // TempDir.
  fs::path work_ = [this] {
    fs::create_directory(root_.path() / "work");
    return root_.path() / "work";
  }();
  testkit::TempDir logs_{"corvane-node-logs"};
  std::string p2p_listen_ = "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port());
};

// One node lifecycle: ordered start-up logs, an HTTP answer, a clean exit on SIGINT even with a
// second interrupt, the files it leaves, and a restart on the same directory.
TEST_F(NodeProgram, StartsInOrderServesHttpStopsOnSigintAndRestarts) {
  const auto port = testkit::free_loopback_port();
  const auto rpc = "127.0.0.1:" + std::to_string(port);
  {
    Program node(options({"--chain-id", "corvane-testnet", "--rpc-bind", rpc}));
    // The resource monitor line is the last one in the expected order, so once it appears every
    // earlier start-up line has already been written.
    ASSERT_TRUE(node.wait_for_line("node resource monitor", 60s)) << node.logs();
    const auto lines = node.stdout_lines();
    // The config line shows the default root ./corvane_data gaining a per-chain subdirectory. The
    // last entry stops at "vm_rss_kib=" because the number after it varies from run to run.
    const auto order = testkit::find_in_order(
        lines, {"INFO corvane_node: corvane-node starting version=0.1.0",
                "INFO corvane_node: config loaded data_dir=./corvane_data/corvane-testnet "
                "configured_data_dir=./corvane_data p2p_listen=" + p2p_listen_ + " rpc_bind=" +
                    rpc + " chain_id=corvane-testnet",
                "INFO corvane_node::app: replaying chain from disk...", "INFO corvane_node::app: replay complete tip=0",
                "INFO corvane_node::app: HTTP API listening addr=" + rpc,
                "INFO corvane_node::resource_monitor: node resource monitor vm_rss_kib="});
    ASSERT_TRUE(order) << node.logs();

    // A path with no route still gets a well-formed 404, which shows the listener is serving
    // requests.
    EXPECT_EQ(http_status_line(port, "/v1/nothing-here"), "HTTP/1.1 404 Not Found") << node.logs();

    node.interrupt();
    ASSERT_TRUE(node.wait_for_line("shutdown signal received")) << node.logs();
    node.interrupt();  // a second interrupt during shutdown must not kill the node
    const auto status = node.wait_exit(30s);
    ASSERT_TRUE(status) << node.logs();
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << node.logs();
    EXPECT_TRUE(testkit::find_in_order(node.stdout_lines(),
                                       {"INFO corvane_node::app: shutdown signal received",
                                        "INFO corvane_node::app: shutdown complete",
                                        "INFO corvane_node: corvane-node stopped"}))
        << node.logs();
    // A clean run writes nothing to standard error.
    EXPECT_EQ(node.stderr_text(), "");
    // Standard output is a file, not a terminal: no colour sequences.
    EXPECT_EQ(node.stdout_text().find('\x1b'), std::string::npos) << node.logs();
  }
  // This is the scoped data directory named in the config line above.
  const auto dir = work_ / "corvane_data" / "corvane-testnet";
  EXPECT_TRUE(fs::is_directory(dir / "chain.db"));
  // The marker is kept to check that the restart leaves it byte for byte as it was.
  const auto marker = read(dir / "network_profile.toml");
  EXPECT_EQ(marker,
            "chain_id = \"corvane-testnet\"\nnetwork_profile = \"corvane-testnet-legacy-profile-v1\"\n"
            "p2p_profile = \"corvane-testnet-p2p-v1\"\n");
  // The node key, and the peers it met (none) saved at shutdown.
  EXPECT_EQ(fs::file_size(dir / "p2p" / "corvane-testnet" / "node_key.bin"), 32u);
  // peers.dat is written at shutdown even though no peer was met.
  EXPECT_TRUE(fs::exists(dir / "p2p" / "corvane-testnet" / "peers.dat"));

  // A restart finds its own marker and chain.
  Program again(options({"--chain-id", "corvane-testnet", "--rpc-bind", rpc}));
  ASSERT_TRUE(again.wait_for_line("HTTP API listening", 60s)) << again.logs();
  again.interrupt();
  const auto status = again.wait_exit(30s);
  ASSERT_TRUE(status && status->success()) << again.logs();
  // The restart accepted its own marker and did not rewrite it.
  EXPECT_EQ(read(dir / "network_profile.toml"), marker);
}

TEST_F(NodeProgram, OutputReaderThatGoesAwayLeavesTheNodeRunning) {
  const auto port = testkit::free_loopback_port();
  const auto rpc = "127.0.0.1:" + std::to_string(port);
  // As `corvane-node ... | head -c 100`: the reader takes the first bytes of
  // the log and exits, and every later line meets a closed pipe. The shell
  // execs the node, so the program's id is the node's.
  ProgramOptions o = options({"--chain-id", "corvane-testnet", "--rpc-bind", rpc});
  // The inserted words make bash run the script with $0 set to the node binary and "$@" set to the
  // node's own arguments. So `bash -c '<script>' /path/node --chain-id ...` becomes `exec
  // /path/node --chain-id ...`, with stdout going into the process substitution.
  o.args.insert(o.args.begin(), {"-c", "exec \"$0\" \"$@\" > >(head -c 100 > /dev/null)", o.binary.string()});
  // The binary becomes bash, so the argument list above is what bash receives.
  o.binary = "/bin/bash";
  Program node(o);
  std::string status_line;
  // Polls at most 600 times at 100 ms, about 60 s in all, and stops early on a 200 or if the node
  // has exited.
  for (int i = 0; i < 600 && status_line != "HTTP/1.1 200 OK" && node.running(); ++i) {
    std::this_thread::sleep_for(100ms);
    status_line = http_status_line(port, "/v1/status");
  }
  ASSERT_EQ(status_line, "HTTP/1.1 200 OK") << node.logs();
  // A request that logs lines, long after the reader has gone.
  (void)http_status_line(port, "/v1/mining/template");
  EXPECT_EQ(http_status_line(port, "/v1/status"), "HTTP/1.1 200 OK") << node.logs();
  // Writing to the closed pipe must not have ended the node.
  EXPECT_TRUE(node.running());
  node.interrupt();
  const auto status = node.wait_exit(30s);
  ASSERT_TRUE(status) << node.logs();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << node.logs();
  // The shutdown sequence ran: the peer table was saved.
  EXPECT_TRUE(fs::exists(work_ / "corvane_data" / "corvane-testnet" / "p2p" / "corvane-testnet" / "peers.dat"));
}

// The exact error text goes to standard error with status 1, and the check runs before anything is
// created in the working directory.
TEST_F(NodeProgram, UnknownChainIdExitsBeforeCreatingAnything) {
  const auto run = run_failing({"--chain-id", "foo"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1) << run.status->describe();
  EXPECT_EQ(run.err, "Error: Config(\"unknown chain_id: foo\")\n");
  EXPECT_TRUE(listing(work_).empty());
}

// A command-line error exits with status 2, unlike the configuration errors, which exit with 1,
// and it prints nothing to standard output.
TEST_F(NodeProgram, CommandLineErrorEndsWithUsageBeforeAnything) {
  const auto run = run_failing({"--no-such-option"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 2);
  EXPECT_NE(run.err.find("--no-such-option"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(listing(work_).empty());
}

// The marker written here names a different chain than the one requested. The node must refuse to
// use the directory and leave both its listing and the marker's bytes unchanged.
TEST_F(NodeProgram, DataDirectoryOfAnotherChainIsRefusedAndUntouched) {
  const auto dir = work_ / "node";
  fs::create_directory(dir);
  std::ofstream(dir / "network_profile.toml")
      << "chain_id = \"corvane-v1\"\nnetwork_profile = \"corvane-v1-testnet-profile-v1\"\n"
         "p2p_profile = \"corvane-v1-testnet-p2p-v1\"\n";
  const auto before = listing(dir);
  const auto marker = read(dir / "network_profile.toml");

  const auto run = run_failing({"--data-dir", dir.string(), "--chain-id", "corvane-mainnet"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1);
  // In the expected text, each `\\\"` is a backslash followed by a quote. The marker values are
  // quoted once as Some("...") and again inside Config("..."), which escapes the inner quotes.
  EXPECT_EQ(run.err, "Error: Config(\"data_dir " + dir.string() +
                         " belongs to a different network profile (marker chain_id=Some(\\\"corvane-v1\\\"), "
                         "network_profile=Some(\\\"corvane-v1-testnet-profile-v1\\\"), "
                         "p2p_profile=Some(\\\"corvane-v1-testnet-p2p-v1\\\"); expected chain_id=corvane-mainnet, "
                         "network_profile=corvane-mainnet-profile-v1, p2p_profile=corvane-mainnet-p2p-v1)\")\n");
  EXPECT_EQ(listing(dir), before);
  EXPECT_EQ(read(dir / "network_profile.toml"), marker);
}

// Legacy files at the default root block every chain id tried. The refusal names each file found
// and creates no scoped marker.
TEST_F(NodeProgram, LegacyFileAtTheDefaultRootIsRefused) {
  fs::create_directories(work_ / "corvane_data" / "chain.db");
  std::ofstream(work_ / "corvane_data" / "node_key.bin") << "key";
  for (const auto* chain : {"corvane-v1", "corvane-testnet"}) {
    SCOPED_TRACE(chain);
    const auto run = run_failing({"--chain-id", chain});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 1);
    EXPECT_EQ(run.err, std::string("Error: Config(\"default data_dir ./corvane_data contains unscoped legacy network "
                                   "data at its root; refusing to silently orphan or reuse it while booting scoped "
                                   "profile dir ./corvane_data/") +
                           chain + ". Migrate explicitly before booting: chain.db, node_key.bin\")\n");
    EXPECT_FALSE(fs::exists(work_ / "corvane_data" / chain / "network_profile.toml"));
  }
  // The legacy key's content is still the "key" written above, so the node did not touch it.
  EXPECT_EQ(read(work_ / "corvane_data" / "node_key.bin"), "key");
}

TEST_F(NodeProgram, StandaloneWithBootstrapIsRefused) {
  const auto run = run_failing({"--chain-id", "corvane-testnet", "--standalone", "--bootstrap",
                                "/ip4/1.2.3.4/tcp/30333", "--rpc-bind",
                                "127.0.0.1:" + std::to_string(testkit::free_loopback_port())});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1);
  // The combination is refused as a configuration error, so the bootstrap address is never used.
  EXPECT_EQ(run.err, "Error: Config(\"--bootstrap cannot be used with --standalone\")\n");
}

TEST_F(NodeProgram, BootstrapValuesAreWrittenCanonicallyAndReplaceEarlierOnes) {
  const std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  const auto dir = work_ / "node";
  const auto file = dir / "p2p" / "corvane-testnet" / "bootstrap_nodes.toml";
  const auto rpc = "127.0.0.1:" + std::to_string(testkit::free_loopback_port());
  // Takes the list by value so each entry can be moved into the argument vector. Each start must
  // reach the HTTP line and then exit cleanly on SIGINT.
  const auto start_and_stop = [&](std::vector<std::string> bootstrap) {
    std::vector<std::string> args{"--data-dir", dir.string(), "--chain-id", "corvane-testnet", "--rpc-bind", rpc};
    for (auto& b : bootstrap) args.insert(args.end(), {"--bootstrap", std::move(b)});
    Program node(options(std::move(args)));
    ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
    node.interrupt();
    const auto status = node.wait_exit(30s);
    ASSERT_TRUE(status && status->success()) << node.logs();
  };

  // The first address ends in "/", and the file written below holds it without that trailing
  // slash. The second run replaces the whole list rather than adding to it.
  start_and_stop({"/ip4/10.0.0.1/tcp/30334/p2p/" + peer + "/", "/ip4/10.0.0.2/tcp/30334"});
  EXPECT_EQ(read(file), "bootstrap_nodes = [\n  \"/ip4/10.0.0.1/tcp/30334/p2p/" + peer +
                            "\",\n  \"/ip4/10.0.0.2/tcp/30334\",\n]\n");

  start_and_stop({"/ip4/10.0.0.3/tcp/1"});
  EXPECT_EQ(read(file), "bootstrap_nodes = [\n  \"/ip4/10.0.0.3/tcp/1\",\n]\n");

  // Without --bootstrap the list on disk is left as it is.
  start_and_stop({});
  EXPECT_EQ(read(file), "bootstrap_nodes = [\n  \"/ip4/10.0.0.3/tcp/1\",\n]\n");
}

// A valid value comes first in each run, yet one bad value refuses the whole list. No p2p
// directory is created, so nothing is written.
TEST_F(NodeProgram, BootstrapValueThatIsNotASupportedMultiaddrIsRefusedAndNothingWritten) {
  const struct {
    const char* value;
    const char* err;
  } cases[] = {
      {"not-an-address", "Error: Config(\"invalid --bootstrap multiaddr \\\"not-an-address\\\": invalid multiaddr\")\n"},
      {"/ip4/1.2.3.4/udp/30333",
       "Error: Config(\"invalid --bootstrap multiaddr \\\"/ip4/1.2.3.4/udp/30333\\\": unsupported multiaddr "
       "protocol: /udp/30333\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto dir = work_ / "node";
    const auto run = run_failing({"--data-dir", dir.string(), "--chain-id", "corvane-testnet", "--bootstrap",
                                  "/ip4/1.2.3.4/tcp/30333", "--bootstrap", c.value, "--rpc-bind",
                                  "127.0.0.1:" + std::to_string(testkit::free_loopback_port())});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 1) << run.status->describe();
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "p2p"));
  }
}

// The held port stays bound for the whole test, so the first case always meets an address in use.
// A port of 0 means nothing could be held.
TEST_F(NodeProgram, HttpAddressTakenOrNotASocketAddressExitsWithStatusOne) {
  // Hold a port so the node cannot bind it.
  const testkit::HeldLoopbackPort holder;
  ASSERT_NE(holder.port(), 0);
  const auto taken = "127.0.0.1:" + std::to_string(holder.port());

  // Each error names the address and its option.
  struct Case {
    std::string rpc_bind;
    std::string err;
  };
  // Only the taken address fails at bind time, giving an Io error with code 98 and its message.
  // Host names, a missing port, a port above 65535 and an IPv6 address without brackets all fail
  // as address syntax errors.
  const std::vector<Case> cases = {
      {taken, "Error: Io(IoError { code: 98, message: \"listening on " + taken +
                  " (--rpc-bind): Address already in use\" })\n"},
      {"localhost:9000", "Error: Addr(\"localhost:9000 (--rpc-bind): invalid socket address syntax\")\n"},
      {"127.0.0.1", "Error: Addr(\"127.0.0.1 (--rpc-bind): invalid socket address syntax\")\n"},
      {"127.0.0.1:65536", "Error: Addr(\"127.0.0.1:65536 (--rpc-bind): invalid socket address syntax\")\n"},
      {"::1:9000", "Error: Addr(\"::1:9000 (--rpc-bind): invalid socket address syntax\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc_bind);
    const auto run = run_failing({"--chain-id", "corvane-testnet", "--rpc-bind", c.rpc_bind});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 1);
    EXPECT_EQ(run.err, c.err);
    // Start-up itself completed before the listener was bound.
    EXPECT_NE(run.out.find("replay complete"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("HTTP API listening"), std::string::npos) << run.out;
  }
}

TEST_F(NodeProgram, StoredChainOfAnotherNetworkEndsStartUpWithAGenesisError) {
  // A test-network database under a main-network marker.
  const auto port = "127.0.0.1:" + std::to_string(testkit::free_loopback_port());
  const auto testnet_dir = work_ / "testnet";
  {
    Program node(options({"--data-dir", testnet_dir.string(), "--chain-id", "corvane-testnet", "--rpc-bind", port}));
    ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
    node.interrupt();
    ASSERT_TRUE(node.wait_exit(30s)) << node.logs();
  }
  const auto dir = work_ / "mainnet";
  fs::create_directory(dir);
  // The copy is recursive because chain.db is a directory, as the first test checks.
  fs::copy(testnet_dir / "chain.db", dir / "chain.db", fs::copy_options::recursive);
  std::ofstream(dir / "network_profile.toml")
      << "chain_id = \"corvane-mainnet\"\nnetwork_profile = \"corvane-mainnet-profile-v1\"\n"
         "p2p_profile = \"corvane-mainnet-p2p-v1\"\n";

  const auto run = run_failing({"--data-dir", dir.string(), "--chain-id", "corvane-mainnet", "--rpc-bind", port});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1);
  // `rfind(prefix, 0) == 0` is a starts-with check. The rest of the message carries hashes that
  // this test does not compute.
  EXPECT_EQ(run.err.rfind("Error: Genesis(GenesisMismatch { chain_id: \"corvane-mainnet\", expected: ", 0), 0u)
      << run.err;
  // The mismatch is found before any replay starts.
  EXPECT_EQ(run.out.find("replaying chain from disk"), std::string::npos) << run.out;
}

TEST_F(NodeProgram, DataDirectoryThatCannotBeCreatedIsAnIoErrorNamingIt) {
  std::ofstream(work_ / "occupied") << "a file, not a directory";
  const fs::path locked = work_ / "locked";
  fs::create_directory(locked);
  // With only read and execute permission for the owner, creating an entry inside this directory
  // fails, unless the process runs as root.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string name;
    fs::path data_dir;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file", work_ / "occupied", 20, "Not a directory"},
      {"under a file", work_ / "occupied" / "node", 20, "Not a directory"},
      {"no permission", locked / "node", 13, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not hold back root.
    if (c.code == 13 && ::geteuid() == 0) continue;
    const auto run = run_failing({"--data-dir", c.data_dir.string(), "--chain-id", "corvane-v1"});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 1);
    EXPECT_EQ(run.err, "Error: Io(IoError { code: " + std::to_string(c.code) + ", message: \"creating data directory " +
                           c.data_dir.string() + " (--data-dir): " + c.reason + "\" })\n");
  }
  // Write permission is restored so the temporary tree can be removed afterwards.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(NodeProgram, WarnLevelHidesInfoLinesButShowsTheLaboratoryWarning) {
  // A directive that does not parse is ignored; the rest still applies.
  const auto run = run_failing(
      {"--chain-id", "corvane-c6-lab", "--log-level", "warn,corvane_node=loud", "--rpc-bind", "localhost:1"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1);
  EXPECT_EQ(run.out.find(" INFO "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("WARN corvane_node::app: LAB PROFILE — NOT V1 / NOT PUBLIC TESTNET / NOT MAINNET (epoch "
                         "rollover lab) chain_id=corvane-c6-lab profile="),
            std::string::npos)
      << run.out;
  // The same warning also reports the lab profile's parameters.
  EXPECT_NE(run.out.find(" params_id=3 epoch_length_blocks="), std::string::npos) << run.out;
}

}  // namespace
}  // namespace corvane::node::app
