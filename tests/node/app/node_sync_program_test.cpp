// Nodes catching up with each other as operators run them: a fresh node
// bootstrapping to nodes that hold a longer chain, over two runs; windows
// spread over three serving nodes; a short fork reorganised to the heavier
// branch and a deep one refused; a node of another chain left alone.

#include <set>

#include "node/app/sync_scenarios.hpp"
#include "node/app/withholding_peer.hpp"
#include "p2p/peer_table.hpp"
#include "testkit/chain_builder.hpp"

namespace corvane::node::app {
namespace {

constexpr std::uint64_t CATCH_UP_BLOCKS = 2'500;
// What the serving node holds when the catching-up node first starts; the
// rest is submitted to it while that node is down.
constexpr std::uint64_t SERVED_FIRST = 2'300;

TEST_F(NodeSync, FreshNodeCatchesUpFromOnePeerOverTwoRuns) {
  const auto chain = mined_chain(CATCH_UP_BLOCKS);
  const auto& blocks = chain.blocks();
  RunningNode server = start_with("server", std::span(blocks).first(SERVED_FIRST + 1));

  // Stopped part-way (or, on a fast machine, just after the end).
  RunningNode client = start("client", {"--bootstrap", server.full_addr()});
  EXPECT_TRUE(status_until(client, [](const json& s) { return s["height"] >= 1'000; }, 120s))
      << client.program->logs();
  stop(client);

  ASSERT_TRUE(feed(server, blocks, SERVED_FIRST + 1, blocks.size()));
  RunningNode again = start("client", {"--bootstrap", server.full_addr()});
  // It resumes from what it stored, not from the genesis.
  const auto replayed = again.program->wait_for_line("replay complete tip=", 5s);
  ASSERT_TRUE(replayed) << again.program->logs();
  EXPECT_GE(std::stoull(log_field(*replayed, "tip")), 1'000u) << *replayed;
  EXPECT_TRUE(synced_to(again, chain.tip(), 120s)) << again.program->logs();
  for (const RunningNode* n : {&client, &again}) {
    EXPECT_TRUE(lines_with(*n, {"sync window timed out"}).empty()) << n->program->logs();
  }
  stop(again);
  stop(server);
}

// A peer that serves the headers and answers NotFound to every block, its
// id sorting below or above the honest peer's: the fresh node reaches the
// honest tip from the honest peer, and the withholding one is rested. Once,
// with the lower id, it took the lowest range again after every 10 s rest
// and the node stayed at height 0.
TEST_F(NodeSync, FreshNodeCatchesUpPastAPeerThatWithholdsBlocks) {
  const auto chain = mined_chain(CATCH_UP_BLOCKS);
  RunningNode honest = start_with("honest", chain.blocks());
  const auto honest_id = libp2p::PeerId::parse(honest.peer_id);
  ASSERT_TRUE(honest_id.ok());
  for (const bool below : {true, false}) {
    SCOPED_TRACE(below ? "withholding id below" : "withholding id above");
    WithholdingPeer withholding(chain.blocks(), TEST_CHAIN, *honest_id, below);
    ASSERT_TRUE(withholding.ok());
    const std::string name = below ? "client-below" : "client-above";
    RunningNode client = start(name, {"--log-level", "info,p2p=debug", "--bootstrap", withholding.full_addr(),
                                      "--bootstrap", honest.full_addr()});
    EXPECT_TRUE(synced_to(client, chain.tip(), 60s)) << client.program->logs();
    EXPECT_FALSE(lines_with(client, {"window given up, peer resting", "peer=" + withholding.peer_id()}).empty())
        << client.program->logs();
    for (const char* never : {"sync window timed out", "peer banned", "block-sync response ignored"}) {
      EXPECT_TRUE(lines_with(client, {never}).empty()) << never << "\n" << client.program->logs();
    }
    stop(client);
  }
  stop(honest);
}

// The peers named by the node's "headers received" lines with headers in them.
std::set<std::string> peers_that_sent_headers(const RunningNode& n) {
  std::set<std::string> out;
  for (const auto& l : lines_with(n, {"DEBUG p2p: sync: headers received"})) {
    if (log_field(l, "n") != "0") out.insert(log_field(l, "peer"));
  }
  return out;
}

TEST_F(NodeSync, FreshNodeCatchesUpFromThreePeersWithTheWindowsSpread) {
  const auto chain = mined_chain(CATCH_UP_BLOCKS);
  std::vector<RunningNode> servers;
  std::vector<std::string> extra{"--log-level", "info,p2p=debug"};
  for (const char* name : {"s1", "s2", "s3"}) {
    servers.push_back(start_with(name, chain.blocks()));
    extra.insert(extra.end(), {"--bootstrap", servers.back().full_addr()});
  }
  RunningNode client = start("client", extra);
  EXPECT_TRUE(synced_to(client, chain.tip(), 120s)) << client.program->logs();
  const auto served = peers_that_sent_headers(client);
  EXPECT_GE(served.size(), 2u) << client.program->logs();
  EXPECT_TRUE(lines_with(client, {"sync window timed out"}).empty()) << client.program->logs();
  stop(client);
  for (auto& s : servers) stop(s);
}

// The score and ban of `peer` in the node's peers.dat.
std::optional<p2p::PeerRecord> saved_record(const RunningNode& n, const std::string& peer) {
  auto table = p2p::load_peer_table(n.p2p_dir() / "peers.dat", 1024, 604'800);
  if (!table) return std::nullopt;
  for (const auto& r : table->all_records()) {
    if (r.peer_id() && r.peer_id()->to_base58() == peer) return r;
  }
  return std::nullopt;
}

std::string txid_of(const core_types::Transaction& tx) { return crypto::tx_id(tx).to_hex(); }

// Both nodes share `PREFIX` blocks; the lighter one then mined 20 blocks,
// one of them spending a matured coinbase of the prefix, the heavier 25.
TEST_F(NodeSync, ShortForkReorganisesToTheHeavierBranchOnceConnected) {
  constexpr std::uint64_t PREFIX = 110;
  const auto base = mined_chain(PREFIX);
  // The lighter branch: its first block spends the coinbase of block 1.
  static const testkit::TestKey light_miner = testkit::TestKey::from_seed(201);
  testkit::TestChain light = base;
  const auto& cb1 = base.blocks()[1].transactions[0];
  const core_types::Transaction spend = testkit::signed_spend(
      {{crypto::OutPoint{crypto::tx_id(cb1), 0}, cb1.outputs[0], &base.miner()}},
      {core_types::TransactionOutput{cb1.outputs[0].value - 1'000, light_miner.script}});
  testkit::BlockSpec with_spend;
  with_spend.miner = &light_miner;
  with_spend.txs = {spend};
  light.extend(with_spend);
  testkit::BlockSpec plain;
  plain.miner = &light_miner;
  while (light.height() < PREFIX + 20) light.extend(plain);
  const auto heavy = mined_chain(PREFIX, 202, 25);

  RunningNode a = start_with("light", light.blocks());
  ASSERT_EQ(a.get("/v1/utxo/" + txid_of(spend) + "/0")["value_units"], cb1.outputs[0].value - 1'000);
  stop(a);

  RunningNode b = start_with("heavy", heavy.blocks());
  RunningNode again = start("light", {"--bootstrap", b.full_addr()});
  EXPECT_TRUE(synced_to(again, heavy.tip(), 60s)) << again.program->logs();
  // The heavier node is running too, whichever node asked first; how soon
  // it asks again after a refusal is held by the sync engine's own tests.
  EXPECT_TRUE(synced_to(b, heavy.tip(), 60s)) << b.program->logs();
  // The spend left the chain with its block: back in the mempool, its
  // output gone from the UTXO set and the coinbase it spends unspent again,
  // as on the heavier node; the lighter branch's coinbases are gone.
  EXPECT_TRUE(route_until(again, "/v1/mempool", [&](const json& m) {
    return m["entries"] == json::array({txid_of(spend)});
  }, 5s));
  for (const RunningNode* n : {&again, &b}) {
    SCOPED_TRACE(n->dir.filename().string());
    testkit::HttpClient client("127.0.0.1", n->rpc_port);
    EXPECT_EQ(client.get("/v1/utxo/" + txid_of(spend) + "/0").status, 404u);
    EXPECT_EQ(client.get("/v1/utxo/" + txid_of(cb1) + "/0").status, 200u);
    EXPECT_EQ(client.get("/v1/utxo/" + txid_of(light.tip().transactions[0]) + "/0").status, 404u);
    EXPECT_EQ(client.get("/v1/utxo/" + txid_of(heavy.tip().transactions[0]) + "/0").status, 200u);
  }
  EXPECT_EQ(b.get("/v1/mempool")["count"], 0);
  stop(again);
  stop(b);
}

// A fork 150 blocks below the tip is more than a node may undo: it keeps
// its chain, says so, and blames nobody.
TEST_F(NodeSync, DeepForkKeepsTheLocalChainAndBansNobody) {
  constexpr std::uint64_t PREFIX = 10;
  const auto mine = mined_chain(PREFIX, 203, 150);
  const auto theirs = mined_chain(PREFIX, 204, 160);
  RunningNode b = start_with("b", theirs.blocks());
  ASSERT_TRUE(testkit::write_node_store(root_.path() / "a", TEST_CHAIN, mine.blocks()).ok());

  RunningNode again = start("a", {"--bootstrap", b.full_addr()});
  const std::string too_deep = "ERROR p2p: sync: fork 150 blocos abaixo do tip (> MAX_REORG_DEPTH=100) — nó NÃO "
                               "convergiu com este peer; cadeia local preservada; re-sync from zero necessário (R6d) "
                               "fork_point=10 local_tip=160 depth=150";
  EXPECT_TRUE(again.program->wait_for_line(too_deep, 60s)) << again.program->logs();
  // A few more sync ticks: still its own chain, still connected.
  std::this_thread::sleep_for(12s);
  EXPECT_TRUE(synced_to(again, mine.tip(), 5s)) << again.program->logs();
  EXPECT_TRUE(lists_peers(again, {b.peer_id}));
  EXPECT_EQ(again.get("/v1/status")["peers"]["outbound"], 1);
  EXPECT_EQ(b.get("/v1/status")["height"], theirs.height());
  stop(again);
  stop(b);
  for (const auto& [n, peer] : {std::pair{&again, b.peer_id}, std::pair{&b, again.peer_id}}) {
    SCOPED_TRACE(n->dir.filename().string());
    const auto record = saved_record(*n, peer);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->score, 100);
    EXPECT_FALSE(record->banned_until_secs);
    EXPECT_TRUE(lines_with(*n, {"peer banned"}).empty()) << n->program->logs();
  }
}

constexpr std::string_view PROFILE_MISMATCH =
    "WARN p2p: p2p profile mismatch: disconnecting peer before useful gossip/sync";

// Whether the node said why it turned the peer away before any of its
// connections ended: on the first one, not on a later dial.
bool mismatch_on_first_connection(const RunningNode& n) {
  for (const auto& l : n.program->stdout_lines()) {
    if (l.find(PROFILE_MISMATCH) != std::string::npos) return true;
    if (l.find("p2p connection closed") != std::string::npos) return false;
  }
  return false;
}

// A node of another chain is turned away before any block-sync exchange:
// neither side serves the other, and neither chain moves. Each side learns
// the other's identify on their first connection, whichever closes first.
TEST_F(NodeSync, NodeOfAnotherChainIsNeitherServedNorUsed) {
  const auto chain = mined_chain(30);
  RunningNode a = start_with("a", chain.blocks());
  RunningNode other = start("other", {"--bootstrap", a.full_addr(), "--log-level", "debug"}, "corvane-v1");
  for (const RunningNode* n : {&a, &other}) {
    EXPECT_TRUE(n->program->wait_for_line(PROFILE_MISMATCH, 20s)) << n->program->logs();
    EXPECT_TRUE(mismatch_on_first_connection(*n)) << n->program->logs();
  }
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(other.get("/v1/status")["height"], 0);
  EXPECT_EQ(a.get("/v1/blocks/tip")["hash"], hash_of(chain.tip()));
  EXPECT_TRUE(lists_peers(a, {}));
  EXPECT_TRUE(lists_peers(other, {}));
  EXPECT_TRUE(lines_with(other, {"sync: headers received"}).empty()) << other.program->logs();
  stop(other);
  stop(a);
}

}  // namespace
}  // namespace corvane::node::app
