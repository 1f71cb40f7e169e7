// The node's P2P layer as operators run it: real corvane-node processes on
// loopback with temporary data directories, joined by their bootstrap
// files, looked at through their logs, their HTTP routes and the peers.dat
// they leave behind; and a JavaScript libp2p peer dialling a node.

#include <algorithm>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "p2p/peer_table.hpp"
#include "serialization/encoding.hpp"
#include "node/app/running_node.hpp"
#include "testkit/test_chain.hpp"

#include "node_program_helpers.hpp"

namespace corvane::node::app {
namespace {

// The chain id passed to every node and used as the name of its p2p data subdirectory; the log
// lines expected below are written for corvane-testnet.
constexpr std::string_view CHAIN = TEST_CHAIN;
// What the node says in identify on this chain.
constexpr std::string_view IDENTIFY = "corvane/corvane-testnet/0.1.0";

// Runs the corvane-node binary built with the tests; starting, stopping, querying and waiting on
// nodes come from NodeProgramTest.
class NodeP2p : public NodeProgramTest {
 protected:
  std::string node_binary() const override { return CORVANE_NODE_BIN; }
};

TEST_F(NodeP2p, ThreeNodesJoinThroughBootstrapFilesAndKeepEachOtherInPeersDat) {
  RunningNode a = start("a");
  ASSERT_FALSE(a.peer_id.empty());
  // Startup must log these lines in this order, ending with the identity line that carries the
  // peer id recorded by start.
  const auto order = testkit::find_in_order(
      a.program->stdout_lines(),
      {"INFO corvane_node: corvane-node starting", "INFO corvane_node: config loaded",
       "INFO corvane_node::app: replaying chain from disk...", "INFO corvane_node::app: replay complete",
       "INFO corvane_node::app: p2p: sync config (Phase-A) chain_id=corvane-testnet "
       "network_profile=corvane-testnet-legacy-profile-v1 p2p_profile=corvane-testnet-p2p-v1 "
       "p2p_storage_segment=corvane-testnet vporam_params_id=",
       "INFO p2p: gossipsub: subscribed to 3 topics chain_id=corvane-testnet p2p_profile=corvane-testnet-p2p-v1 "
       "identify=corvane/corvane-testnet/0.1.0 reqresp=/corvane/corvane-testnet/block-sync/1 topics=",
       "INFO corvane_node::app: HTTP API listening",
       "INFO corvane_node::app: p2p identity peer id for bootstrap_nodes.toml local_peer_id=" + a.peer_id});
  EXPECT_TRUE(order) << a.program->logs();
  ASSERT_TRUE(a.program->wait_for_line("INFO corvane_node::app: p2p listening — use full_addr in "
                                       "bootstrap_nodes.toml addr=/ip4/127.0.0.1/tcp/" +
                                       std::to_string(a.p2p_port) + " full_addr=" + a.full_addr()))
      << a.program->logs();
  // a has no bootstrap entries and is not standalone, so it warns that it is isolated.
  EXPECT_TRUE(a.program->wait_for_line("WARN corvane_node::app: node isolated: no bootstrap nodes configured — "
                                       "node will not discover peers. Add bootstrap_nodes.toml to "
                                       "data_dir/p2p/<profile>/ or use --standalone for local dev."))
      << a.program->logs();

  // b dials a; c dials a and b. That gives c two outbound connections, b one outbound (to a) and
  // one inbound (from c), and a two inbound.
  RunningNode b = start("b", {"--bootstrap", a.full_addr()});
  RunningNode c = start("c", {"--bootstrap", a.full_addr(), "--bootstrap", b.full_addr()});
  EXPECT_TRUE(c.program->wait_for_line("INFO corvane_node::app: bootstrap: dialing 2 bootstrap node(s) count=2"))
      << c.program->logs();
  // Each node must log at least one connection within 20 s before its peer list is checked.
  for (auto* n : {&a, &b, &c}) {
    EXPECT_TRUE(n->program->wait_for_line("INFO corvane_node::app: peer connected peer_id=PeerId(\"", 20s))
        << n->program->logs();
  }
  EXPECT_TRUE(lists_peers(a, {b.peer_id, c.peer_id}));
  EXPECT_TRUE(lists_peers(b, {a.peer_id, c.peer_id}));
  EXPECT_TRUE(lists_peers(c, {a.peer_id, b.peer_id}));

  // c made both of its connections itself, so it reports 2 outbound and 0 inbound.
  const json status = c.get("/v1/status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["peers"]["outbound"], 2) << status.dump();
  EXPECT_EQ(status["peers"]["inbound"], 0) << status.dump();
  const json b_peers = b.get("/v1/peers");
  EXPECT_EQ(b_peers["outbound"], 1) << b_peers.dump();
  EXPECT_EQ(b_peers["inbound"], 1) << b_peers.dump();

  // The peers.dat files are read only after every node has shut down.
  for (auto* n : {&c, &b, &a}) stop(*n);
  const std::map<std::string, std::vector<std::string>> expected{
      {"a", {b.peer_id, c.peer_id}}, {"b", {a.peer_id, c.peer_id}}, {"c", {a.peer_id, b.peer_id}}};
  for (const auto* n : {&a, &b, &c}) {
    SCOPED_TRACE(n->dir.filename().string());
    auto table = p2p::load_peer_table(n->p2p_dir() / "peers.dat", 1024, 604'800);
    ASSERT_TRUE(table) << table.error();
    std::vector<std::string> ids;
    // A record whose peer id does not parse shows up as "?", so it fails the comparison instead of
    // being skipped.
    for (const auto& r : table->all_records()) ids.push_back(r.peer_id() ? r.peer_id()->to_base58() : "?");
    // Both lists are sorted, so the order of records in the table does not matter.
    std::sort(ids.begin(), ids.end());
    auto want = expected.at(n->dir.filename().string());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    // Each node must log the whole shutdown sequence, in order.
    EXPECT_TRUE(testkit::find_in_order(n->program->stdout_lines(),
                                       {"INFO corvane_node::app: shutdown signal received",
                                        "INFO corvane_node::app: shutdown complete",
                                        "INFO corvane_node: corvane-node stopped"}))
        << n->program->logs();
  }
}

TEST_F(NodeP2p, StandaloneKeepsItsKeyButNoPeerFile) {
  RunningNode n = start("solo", {"--standalone"});
  EXPECT_TRUE(n.program->wait_for_line("INFO corvane_node::app: bootstrap: standalone mode — peer discovery disabled"))
      << n.program->logs();
  const json peers = n.get("/v1/peers");
  // Standalone mode reports no peers at all, compared as exact JSON.
  EXPECT_EQ(peers.dump(), R"({"outbound":0,"inbound":0,"peers":[]})");
  stop(n);
  // The node key is written even in standalone mode and is 32 bytes.
  EXPECT_EQ(fs::file_size(n.p2p_dir() / "node_key.bin"), 32u);
  EXPECT_FALSE(fs::exists(n.p2p_dir() / "peers.dat"));

  // The same identity on the next start.
  RunningNode again = start("solo", {"--standalone"});
  // The stored key is loaded again, so the peer id is unchanged.
  EXPECT_EQ(again.peer_id, n.peer_id);
  stop(again);
}

TEST_F(NodeP2p, TakenPortsEndTheNodeWithStatusOneAndNoPeerFile) {
  // Hold a port so the node cannot bind it.
  const testkit::HeldLoopbackPort holder;
  // A port of 0 means the holder could not bind, and every case would be meaningless.
  ASSERT_NE(holder.port(), 0);
  const std::string taken = std::to_string(holder.port());
  // These free addresses are fetched once and shared by all cases; each case breaks only one of
  // the two addresses.
  const std::string free_rpc = "127.0.0.1:" + std::to_string(testkit::free_loopback_port());
  const std::string free_p2p = "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port());

  struct Case {
    std::string name, p2p_listen, rpc_bind, err_prefix;
  };
  // err_prefix is the expected start of stderr. For example, the "p2p" case tries to listen on the
  // held TCP port and fails with "Address already in use", while "udp" is rejected as an
  // unsupported protocol before any bind.
  const std::vector<Case> cases = {
      // Which address, and the system's reason.
      {"p2p", "/ip4/127.0.0.1/tcp/" + taken, free_rpc,
       "Error: P2p(Transport(\"listening on /ip4/127.0.0.1/tcp/" + taken + ": Address already in use\"))\n"},
      {"udp", "/ip4/127.0.0.1/udp/" + taken, free_rpc,
       "Error: P2p(AddrUnsupportedProtocol { protocol: \"/udp/" + taken + "\" })\n"},
      {"not-an-address", "not-a-multiaddr", free_rpc,
       "Error: Addr(\"not-a-multiaddr (--p2p-listen): invalid multiaddr\")\n"},
      // The P2P node already listens when the HTTP bind fails.
      {"http", free_p2p, "127.0.0.1:" + taken,
       "Error: Io(IoError { code: 98, message: \"listening on 127.0.0.1:" + taken +
           " (--rpc-bind): Address already in use\" })\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own data directory, so files left by one case cannot satisfy the checks
    // of another.
    const fs::path dir = root_.path() / c.name;
    const auto run = testkit::run_program(options({"--chain-id", std::string(CHAIN), "--data-dir", dir.string(),
                                                   "--p2p-listen", c.p2p_listen, "--rpc-bind", c.rpc_bind}),
                                          60s);
    ASSERT_TRUE(run.status);
    // Every failure, whether a bind error or a parse error, must end the process with status 1.
    EXPECT_EQ(run.status->code, 1) << run.status->describe();
    // rfind with position 0 acts as a starts-with check on stderr.
    EXPECT_EQ(run.err.rfind(c.err_prefix, 0), 0u) << run.err;
    // The node key is made before the listen address is looked at.
    EXPECT_TRUE(fs::exists(dir / "p2p" / std::string(CHAIN) / "node_key.bin"));
    // No case ever gets as far as writing a peer table.
    EXPECT_FALSE(fs::exists(dir / "p2p" / std::string(CHAIN) / "peers.dat"));
  }
}

// ---- gossip between two nodes

TEST_F(NodeP2p, ABlockSubmittedOnOneNodeIsAnnouncedFetchedAndAppliedOnTheOther) {
  testkit::TestChain chain{std::string(CHAIN)};
  // The test chain's first block (height 1); b's best_hash is later compared with its hash in hex.
  const core_types::Block block = chain.extend();
  const std::string hash = crypto::block_hash(block.header).to_hex();

  // a logs at debug level, and the subscription check below searches a's output.
  RunningNode a = start("a", {"--log-level", "debug"});
  RunningNode b = start("b", {"--bootstrap", a.full_addr()});
  ASSERT_TRUE(lists_peers(a, {b.peer_id}));
  // The announcement needs b running and a knowing b listens on the blocks topic.
  ASSERT_TRUE(status_until(b, [](const json& s) { return s["syncing"] == false; }));
  // True once any line of a's output mentions GossipSubscribed, b's peer id and a /blocks/ topic
  // together.
  const auto b_on_blocks = [&] {
    const auto lines = a.program->stdout_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("GossipSubscribed") != std::string::npos && l.find(b.peer_id) != std::string::npos &&
             l.find("/blocks/") != std::string::npos;
    });
  };
  // Polls every 100 ms for up to 20 s.
  for (auto until = std::chrono::steady_clock::now() + 20s; !b_on_blocks() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  // Checks again after the loop, so a timeout fails here with a's logs attached.
  ASSERT_TRUE(b_on_blocks()) << a.program->logs();

  testkit::HttpClient client("127.0.0.1", a.rpc_port);
  const auto encoded = serialization::encode(block);
  // The body is the raw encoded block bytes, not JSON.
  const auto reply = client.post("/v1/mining/submit_block", std::string(encoded.begin(), encoded.end()));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_NE(reply.body.find(R"("outcome":"accepted_new")"), std::string::npos) << reply.body;

  // b generates the epoch's dataset before it can check the block: many seconds
  // under the sanitizers on a loaded machine.
  EXPECT_TRUE(status_until(b, [&](const json& s) { return s["height"] == 1 && s["best_hash"] == hash; }, 120s))
      << b.program->logs();
  // b is stopped before a.
  for (auto* n : {&b, &a}) stop(*n);
}

// ---- a JavaScript libp2p peer (tests/interop, installed by `npm ci`)

const fs::path INTEROP_DIR = CORVANE_INTEROP_DIR;

TEST_F(NodeP2p, JavaScriptPeerStaysOnlyWithTheNodesIdentifyString) {
  // Skips, giving the reason, when Node.js or the interop packages are not available.
  if (auto why = missing_js_peer(INTEROP_DIR)) GTEST_SKIP() << *why;
  RunningNode node = start("node");
  // The two cases use different seeds ('1' and '2'), so each one is a distinct peer identity on
  // the node.
  const struct {
    const char* name;
    std::optional<std::string> protocol_version;
    bool stays;
  } cases[] = {{"library default", std::nullopt, false}, {"node's string", std::string(IDENTIFY), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions o;
    o.binary = "/usr/bin/env";
    o.args = {"node", "peer.mjs", "--seed", std::string(64, c.stays ? '2' : '1'), "--dial", node.full_addr(),
              "--steps", "identify,wait-ms:1500,check-open", "--timeout-ms", "120000"};
    // Without this flag the peer sends its library default, which the node logs as received
    // "ipfs/0.1.0".
    if (c.protocol_version) o.args.insert(o.args.end(), {"--protocol-version", *c.protocol_version});
    o.cwd = INTEROP_DIR;
    // runs_ numbers each log directory, so runs do not overwrite each other's logs.
    o.log_dir = logs_.path() / ("js-" + std::to_string(++runs_));
    fs::create_directories(*o.log_dir);
    Program js(o);
    const auto identify = js.wait_for_line("\"name\":\"identify\"", 90s);
    ASSERT_TRUE(identify) << js.logs();
    // A peer turned away may be cut off before the node's identify reaches it.
    if (c.stays || identify->find("\"ok\":true") != std::string::npos) {
      EXPECT_NE(identify->find(std::string("\"protocolVersion\":\"") + std::string(IDENTIFY) + "\""),
                std::string::npos)
          << *identify;
      EXPECT_NE(identify->find("\"agentVersion\":\"corvane-node/0.1.0\""), std::string::npos) << *identify;
    }
    const auto open = js.wait_for_line("\"name\":\"check-open\"", 30s);
    ASSERT_TRUE(open) << js.logs();
    // The connection is still open exactly when the case is expected to stay.
    EXPECT_EQ(open->find("\"ok\":true") != std::string::npos, c.stays) << *open << "\n" << node.program->logs();
    ASSERT_TRUE(js.wait_exit(30s)) << js.logs();
  }
  // The rejected library-default peer must have produced the mismatch warning.
  EXPECT_TRUE(node.program->wait_for_line(
      "WARN p2p: p2p profile mismatch: disconnecting peer before useful gossip/sync peer_id=PeerId(\""))
      << node.program->logs();
  // The warning names both strings, the expected one and the received one, together with the chain
  // id.
  EXPECT_NE(node.program->stdout_text().find("expected=\"corvane/corvane-testnet/0.1.0\" received=\"ipfs/0.1.0\" "
                                             "chain_id=\"corvane-testnet\""),
            std::string::npos)
      << node.program->logs();
  stop(node);
}

}  // namespace
}  // namespace corvane::node::app
