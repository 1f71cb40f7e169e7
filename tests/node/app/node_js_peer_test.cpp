// A real corvane-node on loopback met by a JavaScript libp2p peer
// (tests/interop/peer.mjs, installed by `npm ci`): gossip both ways, peers
// of another profile turned away unserved, a peer banned for gossip that
// never decodes (across a restart), and a peer that claims a higher tip but
// answers every block-sync request with NotFound. Every process is stopped
// by its own id; skipped, saying why, without Node.js or the packages.

#include <algorithm>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "p2p/peer_table.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "testkit/chain_builder.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

#include "node_program_helpers.hpp"

namespace corvane::node::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testkit::Program;
using testkit::ProgramOptions;

constexpr std::string_view CHAIN = "corvane-testnet";
constexpr std::string_view IDENTIFY = "corvane/corvane-testnet/0.1.0";
const std::string BLOCKS = "corvane/corvane-testnet/blocks/1";
const std::string TXS = "corvane/corvane-testnet/txs/1";
const fs::path INTEROP_DIR = CORVANE_INTEROP_DIR;

std::string hex_of(const serialization::Bytes& b) { return support::to_hex(b); }

struct Node {
  fs::path dir;
  std::uint16_t rpc_port = 0;
  std::string peer_id;
  std::string full_addr;
  std::unique_ptr<Program> program;

  json get(std::string_view path) const {
    testkit::HttpClient client("127.0.0.1", rpc_port);
    const auto reply = client.get(path);
    return reply.status == 200 ? json::parse(reply.body, nullptr, false) : json();
  }
  fs::path peers_dat() const { return dir / "p2p" / std::string(CHAIN) / "peers.dat"; }
  bool logged(std::string_view needle) const { return program->stdout_text().find(needle) != std::string::npos; }
};

// The JavaScript peer's JSON line for the first step whose name starts
// with `name`, parsed.
std::optional<json> step_of(Program& js, const std::string& name, std::chrono::milliseconds deadline = 60s) {
  auto line = js.wait_for_line("\"name\":\"" + name, deadline);
  if (!line) return std::nullopt;
  auto j = json::parse(*line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The JavaScript peer's id for a seed of 32 equal bytes, from its first line.
std::string started_peer(Program& js) {
  const auto line = js.wait_for_line("\"event\":\"started\"", 60s);
  return line ? json::parse(*line)["peer"].get<std::string>() : std::string();
}

class NodeJsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing_js_peer(INTEROP_DIR)) GTEST_SKIP() << *why;
  }

  ProgramOptions options(fs::path binary, std::vector<std::string> args, fs::path cwd) {
    ProgramOptions o;
    o.binary = std::move(binary);
    o.args = std::move(args);
    o.cwd = std::move(cwd);
    o.log_dir = logs_.path() / std::to_string(++runs_);
    fs::create_directories(*o.log_dir);
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }

  // Starts (or restarts) the node kept in `name` and waits for its main loop.
  Node start(const std::string& name, std::vector<std::string> extra = {}) {
    Node n;
    n.dir = root_.path() / name;
    n.rpc_port = testkit::free_loopback_port();
    std::vector<std::string> args{"--chain-id",   std::string(CHAIN),
                                  "--data-dir",   n.dir.string(),
                                  "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port()),
                                  "--rpc-bind",   "127.0.0.1:" + std::to_string(n.rpc_port),
                                  "--log-level",  "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    n.program = std::make_unique<Program>(options(CORVANE_NODE_BIN, std::move(args), root_.path()));
    const auto line = n.program->wait_for_line("INFO corvane_node::app: p2p listening", 60s);
    EXPECT_TRUE(line) << n.program->logs();
    if (line) {
      n.full_addr = testkit::log_field(*line, "full_addr");
      n.peer_id = n.full_addr.substr(n.full_addr.rfind('/') + 1);
    }
    return n;
  }

  static void stop(Node& n) {
    n.program->interrupt();
    const auto status = n.program->wait_exit(30s);
    ASSERT_TRUE(status) << n.program->logs();
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << n.program->logs();
    EXPECT_TRUE(n.logged("INFO corvane_node::app: shutdown complete")) << n.program->logs();
  }

  // A JavaScript peer with the seed's identity, run until its steps end or,
  // with --until-sigint, until stop_js.
  std::unique_ptr<Program> js_peer(char seed, std::vector<std::string> args) {
    args.insert(args.begin(), {"node", "peer.mjs", "--seed", std::string(64, seed), "--timeout-ms", "150000"});
    return std::make_unique<Program>(options("/usr/bin/env", std::move(args), INTEROP_DIR));
  }
  static void stop_js(Program& js) {
    js.interrupt();
    const auto status = js.wait_exit(30s);
    EXPECT_TRUE(status && status->success()) << js.logs();
  }

  // Waits until the node's status route satisfies `done`.
  template <class Done>
  static ::testing::AssertionResult status_until(const Node& n, Done done, std::chrono::seconds limit = 60s) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      last = n.get("/v1/status");
      if (last.is_object() && done(last)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "status route: " << last.dump();
  }

  // Waits until the node has logged the peer's subscription to `topic`.
  static ::testing::AssertionResult subscribed(const Node& n, const std::string& peer, const std::string& topic) {
    const std::string needle = "p2p: peer subscribed peer_id=PeerId(\"" + peer + "\") topic=\"" + topic + "\"";
    if (n.program->wait_for_line(needle, 60s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never logged: " << needle;
  }

  testkit::TempDir root_{"corvane-node-js"};
  testkit::TempDir logs_{"corvane-node-js-logs"};
  int runs_ = 0;
};

std::string submit(const Node& n, const core_types::Block& block) {
  testkit::HttpClient client("127.0.0.1", n.rpc_port);
  const auto encoded = serialization::encode(block);
  return client.post("/v1/mining/submit_block", std::string(encoded.begin(), encoded.end())).body;
}

TEST_F(NodeJsPeer, BlocksReachTheJavaScriptPeerAndItsTransactionReachesTheMempool) {
  testkit::TestChain chain{std::string(CHAIN)};
  const core_types::Block& block = chain.extend();
  const core_types::Hash hash = crypto::block_hash(block.header);
  const auto& coinbase = block.transactions[0];
  const auto payee = testkit::TestKey::from_seed(77);
  const core_types::Transaction tx =
      testkit::signed_spend({{{crypto::tx_id(coinbase), 0}, coinbase.outputs[0], &chain.miner()}},
                            {core_types::TransactionOutput{coinbase.outputs[0].value - 10'000, payee.script}});

  Node a = start("a");
  // Listening, so that the node can record (and so score) it; serving an
  // empty chain, so that the node's probes of it end at once.
  auto js = js_peer('4', {"--listen", "--dial", a.full_addr, "--protocol-version", std::string(IDENTIFY), "--gossip",
                          BLOCKS + "," + TXS, "--bs-serve", "empty", "--until-sigint", "--steps",
                          "gossip-wait-sub:" + BLOCKS + ",gossip-wait-sub:" + TXS + ",gossip-wait-msg:" + BLOCKS +
                              ",gossip-publish:" + TXS + ":" + hex_of(serialization::encode(tx))});
  const std::string js_id = started_peer(*js);
  ASSERT_FALSE(js_id.empty()) << js->logs();
  ASSERT_TRUE(subscribed(a, js_id, BLOCKS)) << a.program->logs() << js->logs();
  ASSERT_TRUE(status_until(a, [](const json& s) { return s["syncing"] == false; })) << a.program->logs();

  const std::string reply = submit(a, block);
  EXPECT_NE(reply.find(R"("outcome":"accepted_new")"), std::string::npos) << reply;

  // The announcement as the node published it: signed by the node, the
  // record encoding of (hash, height, header).
  const auto got = step_of(*js, "gossip-wait-msg:" + BLOCKS);
  ASSERT_TRUE(got) << js->logs();
  ASSERT_TRUE((*got)["ok"].get<bool>()) << js->logs();
  const json& message = (*got)["detail"];
  EXPECT_EQ(message["from"], a.peer_id);
  EXPECT_TRUE(message["signed"].get<bool>());
  EXPECT_EQ(message["data"], hex_of(serialization::encode(core_types::BlockAnnounce{hash, 1, block.header})));

  const auto published = step_of(*js, "gossip-publish:" + TXS);
  ASSERT_TRUE(published) << js->logs();
  EXPECT_TRUE((*published)["ok"].get<bool>()) << js->logs();
  const std::string txid = crypto::tx_id(tx).to_hex();
  json mempool;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    mempool = a.get("/v1/mempool");
    if (mempool.is_object() && mempool["count"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(mempool.dump(), R"({"count":1,"entries":[")" + txid + R"("]})") << a.program->logs();

  stop_js(*js);
  stop(a);
  // Nothing it sent cost it a point.
  auto table = p2p::load_peer_table(a.peers_dat(), 1024, 604'800);
  ASSERT_TRUE(table) << table.error();
  const auto records = table->all_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].peer_id()->to_base58(), js_id);
  EXPECT_EQ(records[0].score, 100);
}

// Completes the identify-string case of the P2P program test: a peer of
// another chain is turned away too, and neither it nor one with the library
// default string is served the block-sync request it sends at once.
TEST_F(NodeJsPeer, PeersOfAnotherProfileAreDisconnectedAndNeverServed) {
  Node a = start("a");
  const struct {
    const char* name;
    std::optional<std::string> protocol_version;
  } cases[] = {{"library default", std::nullopt}, {"another chain", "corvane/corvane-mainnet/0.1.0"}};
  char seed = '5';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listening too: taken for one of ours, it would enter the peer table.
    std::vector<std::string> args{"--listen", "--dial", a.full_addr, "--steps",
                                  "bs-headers:0:1,wait-ms:1500,check-open"};
    if (c.protocol_version) args.insert(args.end(), {"--protocol-version", *c.protocol_version});
    auto js = js_peer(seed++, args);
    // Either refused in so many words before the node saw the peer's
    // identify, or cut off unanswered after it: never a header.
    const auto request = step_of(*js, "bs-headers:0:1");
    ASSERT_TRUE(request) << js->logs();
    if ((*request)["ok"].get<bool>()) {
      EXPECT_EQ((*request)["detail"]["tag"], 3) << js->logs();
    }
    const auto open = step_of(*js, "check-open");
    ASSERT_TRUE(open) << js->logs();
    EXPECT_FALSE((*open)["ok"].get<bool>()) << js->logs() << a.program->logs();
    ASSERT_TRUE(js->wait_exit(30s)) << js->logs();
  }
  EXPECT_TRUE(a.logged("WARN p2p: p2p profile mismatch: disconnecting peer before useful gossip/sync peer_id="))
      << a.program->logs();
  EXPECT_TRUE(a.logged("expected=\"corvane/corvane-testnet/0.1.0\" received=\"corvane/corvane-mainnet/0.1.0\" "
                       "chain_id=\"corvane-testnet\""))
      << a.program->logs();
  EXPECT_FALSE(a.logged("PeerAddedToTable")) << a.program->logs();
  stop(a);
}

TEST_F(NodeJsPeer, UndecodableGossipBansThePeerAndTheBanOutlivesARestart) {
  Node a = start("a");
  auto js = js_peer('6', {"--listen", "--dial", a.full_addr, "--protocol-version", std::string(IDENTIFY), "--gossip",
                          BLOCKS, "--bs-serve", "empty", "--steps",
                          "gossip-wait-sub:" + BLOCKS + ",gossip-junk:" + BLOCKS + ":20,redial:2000"});
  const std::string js_id = started_peer(*js);
  ASSERT_FALSE(js_id.empty()) << js->logs();
  ASSERT_TRUE(status_until(a, [](const json& s) { return s["syncing"] == false; })) << a.program->logs();

  // -30 a message from 100: the fourth bans it, and the node cuts it off.
  const auto junk = step_of(*js, "gossip-junk:" + BLOCKS + ":20");
  ASSERT_TRUE(junk) << js->logs();
  EXPECT_TRUE((*junk)["ok"].get<bool>()) << js->logs() << a.program->logs();
  EXPECT_GE((*junk)["detail"]["published"].get<int>(), 4) << js->logs();
  const std::string banned = "WARN corvane_node::app: peer banned peer_id=PeerId(\"" + js_id + "\")";
  EXPECT_TRUE(a.program->wait_for_line(banned, 30s)) << a.program->logs();
  EXPECT_TRUE(a.program->wait_for_line(
      "INFO p2p: p2p connection closed peer_id=PeerId(\"" + js_id + "\")", 30s))
      << a.program->logs();
  const auto redial = step_of(*js, "redial:2000");
  ASSERT_TRUE(redial) << js->logs();
  EXPECT_FALSE((*redial)["ok"].get<bool>()) << js->logs();
  ASSERT_TRUE(js->wait_exit(30s)) << js->logs();
  stop(a);

  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto expect_banned = [&](const Node& n) {
    auto table = p2p::load_peer_table(n.peers_dat(), 1024, 604'800);
    ASSERT_TRUE(table) << table.error();
    const auto records = table->all_records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const p2p::PeerRecord& r) { return r.peer_id()->to_base58() == js_id; });
    ASSERT_NE(it, records.end());
    ASSERT_TRUE(it->banned_until_secs);
    // An hour's ban, begun during this test.
    EXPECT_GT(*it->banned_until_secs, now + 3000);
    EXPECT_LE(*it->banned_until_secs, now + 3600);
    EXPECT_EQ(it->score, 100);
  };
  expect_banned(a);

  // Restarted on the same data, the node still turns the peer away.
  Node again = start("a");
  auto back = js_peer('6', {"--dial", again.full_addr, "--protocol-version", std::string(IDENTIFY), "--steps",
                            "wait-ms:2000,check-open"});
  const auto open = step_of(*back, "check-open");
  if (open) {
    EXPECT_FALSE((*open)["ok"].get<bool>()) << back->logs();
  }  // else the dial itself failed
  ASSERT_TRUE(back->wait_exit(30s)) << back->logs();
  EXPECT_FALSE(again.logged("peer connected peer_id=PeerId(\"" + js_id + "\")")) << again.program->logs();
  stop(again);
  expect_banned(again);
}

// A peer that announces a block far above the node's tip and then answers
// every block-sync request with NotFound: the node asks it, gets nothing,
// rests it, runs on at its own tip and follows its honest peer's blocks.
TEST_F(NodeJsPeer, APeerClaimingAHigherTipButAnsweringNotFoundHoldsNothingUp) {
  testkit::TestChain chain{std::string(CHAIN)};
  const core_types::Block first = chain.extend();
  const core_types::Block second = chain.extend();
  // Well-formed announcements of no chain: only their heights matter here.
  auto claim = [&](std::uint64_t height) {
    core_types::BlockHeader far = first.header;
    far.height = height;
    return hex_of(serialization::encode(core_types::BlockAnnounce{crypto::block_hash(far), height, far}));
  };
  const std::string not_found = "0000000401000000";

  Node a = start("a");
  Node b = start("b", {"--bootstrap", a.full_addr});
  ASSERT_TRUE(a.program->wait_for_line("peer connected peer_id=PeerId(\"" + b.peer_id, 60s)) << a.program->logs();
  // Two claims a while apart, in case the first lands while the node is
  // briefly out of running (probing a peer's tip).
  auto js = js_peer('7', {"--dial", a.full_addr, "--protocol-version", std::string(IDENTIFY), "--gossip", BLOCKS,
                          "--bs-answer", not_found, "--until-sigint", "--steps",
                          "gossip-wait-sub:" + BLOCKS + ",wait-ms:1000,gossip-publish:" + BLOCKS + ":" + claim(50) +
                              ",wait-ms:3000,gossip-publish:" + BLOCKS + ":" + claim(60)});
  const std::string js_id = started_peer(*js);
  ASSERT_FALSE(js_id.empty()) << js->logs();
  ASSERT_TRUE(a.program->wait_for_line("INFO p2p: announce too far ahead - entering sync with locator local_tip=0 "
                                       "announced_height=",
                                       60s))
      << a.program->logs() << js->logs();
  // Its locator request, answered NotFound.
  EXPECT_TRUE(js->wait_for_line("{\"event\":\"request\",\"body\":\"02000000", 30s)) << js->logs();
  // Back to running at its own tip: the claim alone sets no target.
  EXPECT_TRUE(status_until(a, [](const json& s) { return s["height"] == 0 && s["syncing"] == false; }, 60s))
      << a.program->logs();

  // The honest peer's blocks still reach the node, and it runs again.
  for (const auto* block : {&first, &second}) {
    const std::string reply = submit(b, *block);
    EXPECT_NE(reply.find(R"("outcome":"accepted_new")"), std::string::npos) << reply;
  }
  const std::string tip = crypto::block_hash(second.header).to_hex();
  EXPECT_TRUE(status_until(
      a, [&](const json& s) { return s["height"] == 2 && s["best_hash"] == tip && s["syncing"] == false; }, 90s))
      << a.program->logs();
  EXPECT_FALSE(a.logged("peer banned")) << a.program->logs();

  stop_js(*js);
  stop(b);
  stop(a);
}

}  // namespace
}  // namespace corvane::node::app
