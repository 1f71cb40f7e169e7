// The node under the attacks of a hostile peer, run as operators run it: a
// real corvane-node on loopback, attacked through our own transport used as
// a raw client (a peer that stops reading, floods streams or never
// identifies itself) or plain idle sockets, while honest nodes and the HTTP
// API must still be served; and the bootstrap and listen-address paths a
// dead or odd address takes.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "node/app/sync_scenarios.hpp"
#include "p2p/reqresp.hpp"
#include "profile/network_profile.hpp"
#include "testkit/raw_peer.hpp"

namespace corvane::node::app {
namespace {

using testkit::RawPeer;

const profile::NetworkProfile& test_profile() {
  static const auto p = profile::NetworkProfile::for_chain(TEST_CHAIN);
  return p;
}

libp2p::Bytes get_headers_frame(std::uint64_t from, std::uint32_t count) {
  return p2p::encode_request_frame(p2p::BlockSyncRequest{p2p::block_sync_request::GetHeaders{from, count}}).value();
}

// The resident set of a process in MiB; 0 when it cannot be read.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

class NodeUnderAttack : public NodeSync {
 protected:
  // Starts `n` again on its data directory and ports, listening on `listen`
  // (its own address when empty).
  void restart(RunningNode& n, std::string listen = {}, std::vector<std::string> extra = {}) {
    if (listen.empty()) listen = "/ip4/127.0.0.1/tcp/" + std::to_string(n.p2p_port);
    std::vector<std::string> args{"--chain-id", n.chain, "--data-dir", n.dir.string(), "--p2p-listen", listen,
                                  "--rpc-bind", "127.0.0.1:" + std::to_string(n.rpc_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    n.program = std::make_unique<Program>(options(std::move(args)));
    ASSERT_TRUE(n.program->wait_for_line("p2p identity peer id for bootstrap_nodes.toml", 60s)) << n.program->logs();
  }
  static std::string some_peer_id() {
    return libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::generate().public_key()).to_base58();
  }
};

TEST_F(NodeUnderAttack, AVerifiedPeerThatStopsReadingCannotGrowMemoryAndHonestPeersAreStillServed) {
  const auto chain = mined_chain(2'500);
  // Under the sanitizers freed memory waits in a quarantine of 256 MB that
  // would count as growth: keep it small for the node.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  RunningNode a = start_with("a", chain.blocks());
  if (asan) ::setenv("ASAN_OPTIONS", saved.c_str(), 1); else ::unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(status_until(a, [](const json& s) { return s["height"] == 2'500; }));
  {
    // The level before the attack is that of a node that has served a
    // catch-up already: its store's caches and its threads' heaps warm, so
    // that the growth measured is the attack's and not the first sync's.
    RunningNode w = start("w", {"--bootstrap", a.full_addr()});
    EXPECT_TRUE(status_until(w, [](const json& s) { return s["height"] == 2'500; }, 60s)) << w.program->logs();
    stop(w);
  }
  const double before = rss_mib(a.program->pid());
  ASSERT_GT(before, 0);

  const auto raw_key = libp2p::Ed25519Keypair::generate();
  auto raw = RawPeer::connect("127.0.0.2", a.p2p_port, raw_key);
  ASSERT_TRUE(raw) << raw.error();
  // The flood must come from a verified peer. On a loaded machine requests
  // sent at once could reach the node before its identify, and a peer that
  // keeps sending before that is cut off as unverified: the node lists the
  // address the identify gives first (nothing listens there).
  const auto raw_addr =
      *libp2p::Multiaddr::parse("/ip4/127.0.0.2/tcp/" + std::to_string(testkit::free_loopback_port()));
  ASSERT_TRUE((*raw)->push_identify(test_profile().identify_protocol(), {raw_addr}));
  const std::string raw_id = libp2p::PeerId::from_public_key(raw_key.public_key()).to_base58();
  ASSERT_TRUE(route_until(a, "/v1/peers", [&](const json& peers) {
    for (const auto& p : peers["peers"])
      if (p["peer_id"] == raw_id) return true;
    return false;
  }, 60s)) << a.program->logs();
  // Requests for 2,000 headers each (about 460 kB of answer), never read.
  const auto request = get_headers_frame(0, 2'000);
  const std::string protocol = test_profile().reqresp_protocol();
  double peak = before;
  bool honest_started = false;
  std::optional<RunningNode> b;
  std::size_t sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < 100; ++i) {
      if ((*raw)->send_on_new_stream(protocol, request)) ++sent;
    }
    peak = std::max(peak, rss_mib(a.program->pid()));
    if (!honest_started) {
      honest_started = true;
      b = start("b", {"--bootstrap", a.full_addr()});
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(sent, 5'000u) << a.program->logs();
  EXPECT_LT(peak - before, 64.0) << "RSS " << before << " MiB before, " << peak << " MiB at the peak";
  std::printf("node RSS %.1f MiB before the attack, %.1f MiB at its peak; %zu requests sent\n", before, peak, sent);
  // The honest node was connected, verified and served meanwhile.
  ASSERT_TRUE(b);
  EXPECT_TRUE(route_until(a, "/v1/peers", [&](const json& peers) {
    for (const auto& p : peers["peers"])
      if (p["peer_id"] == b->peer_id) return true;
    return false;
  }));
  EXPECT_TRUE(status_until(*b, [](const json& s) { return s["height"].get<std::uint64_t>() > 0; }, 30s))
      << b->program->logs();
  // (The peer grants no window, so each answer stops at its stream's window
  // and the socket fills only slowly: its cut-off comes minutes later and
  // is shown by the swarm's own test.)
  stop(*b);
  stop(a);
}

TEST_F(NodeUnderAttack, IdleSocketsFromOneAddressLeaveRoomForANewPeer) {
  RunningNode a = start("a");
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(io);
    idle.back().open(boost::asio::ip::tcp::v4());
    idle.back().bind({boost::asio::ip::make_address_v4("127.0.0.2"), 0});
    boost::system::error_code ec;
    idle.back().connect({boost::asio::ip::address_v4::loopback(), a.p2p_port}, ec);
  }
  const auto t0 = std::chrono::steady_clock::now();
  RunningNode b = start("b", {"--bootstrap", a.full_addr()});
  EXPECT_TRUE(b.program->wait_for_line("INFO corvane_node::app: peer connected", 5s)) << b.program->logs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  stop(b);
  stop(a);
}

TEST_F(NodeUnderAttack, AnUnidentifiedPeerFloodingRequestsIsLoggedSparinglyAndDisconnected) {
  RunningNode a = start("a");
  auto raw = RawPeer::connect("127.0.0.2", a.p2p_port, libp2p::Ed25519Keypair::generate());
  ASSERT_TRUE(raw) << raw.error();
  const auto request = get_headers_frame(0, 2'000);
  for (int i = 0; i < 1'000; ++i) {
    if (!(*raw)->send_on_new_stream(test_profile().reqresp_protocol(), request)) break;
  }
  EXPECT_TRUE(a.program->wait_for_line(
      "WARN p2p: p2p: disconnecting peer that keeps sending before its profile is verified", 10s))
      << a.program->logs();
  EXPECT_TRUE((*raw)->wait_closed(10s));
  EXPECT_LE(lines_with(a, {"block-sync request rejected: peer profile not verified"}).size(), 2u);
  stop(a);
}

TEST_F(NodeUnderAttack, ADeadFirstBootstrapAddressIsPassedOverForALiveLaterOne) {
  // E's identity and ports, with E down while the node starts.
  RunningNode e = start("e");
  stop(e);
  const std::string dead = "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port()) + "/p2p/" +
                           some_peer_id();
  RunningNode n = start("n", {"--bootstrap", dead, "--bootstrap", e.full_addr()});
  ASSERT_TRUE(n.program->wait_for_line("p2p outgoing connection error", 10s)) << n.program->logs();
  restart(e);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(route_until(
      n, "/v1/peers", [&](const json& p) { return p["outbound"] == 1 && !p["peers"].empty() && p["peers"][0]["peer_id"] == e.peer_id; },
      30s))
      << n.program->logs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  stop(n);
  stop(e);
}

TEST_F(NodeUnderAttack, ListenAddressMayEndWithTheNodesOwnPeerIdButNoOther) {
  RunningNode n = start("n");
  stop(n);
  // The node's own full address, as it logs it.
  restart(n, n.full_addr());
  EXPECT_TRUE(n.program->wait_for_line("p2p listening — use full_addr in bootstrap_nodes.toml addr=/ip4/127.0.0.1/tcp/" +
                                       std::to_string(n.p2p_port) + " full_addr=" + n.full_addr()))
      << n.program->logs();
  stop(n);

  const std::string other = some_peer_id();
  const auto run = testkit::run_program(
      options({"--chain-id", n.chain, "--data-dir", n.dir.string(), "--p2p-listen",
               "/ip4/127.0.0.1/tcp/" + std::to_string(n.p2p_port) + "/p2p/" + other, "--rpc-bind",
               "127.0.0.1:" + std::to_string(n.rpc_port)}),
      60s);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1) << run.status->describe();
  EXPECT_NE(run.err.find("listen address names peer " + other + ", not this node's " + n.peer_id),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace corvane::node::app
