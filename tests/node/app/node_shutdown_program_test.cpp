// SIGINT while a block application is under way, as an operator meets it:
// the real node on loopback and a prepared data directory, a heavier branch
// submitted over HTTP, the interrupt during its reorganisation, a
// submission during the shutdown, and a restart on the same directory.

#include <thread>

#include "node/app/running_node.hpp"
#include "serialization/encoding.hpp"
#include "crypto/hash.hpp"
#include "testkit/chain_cache.hpp"
#include "testkit/node_store.hpp"

namespace corvane::node::app {
namespace {

using core_types::Block;

// The last height both branches share, and the node's canonical tip: the
// branch from FORK crosses the first epoch boundary (2016), so its blocks
// below it and above it are checked against two different datasets.
constexpr std::uint64_t FORK = 2'010;
constexpr std::uint64_t TIP = 2'024;

std::string hash_of(const Block& b) { return crypto::block_hash(b.header).to_hex(); }

std::string encoded(const Block& b) {
  const auto bytes = serialization::encode(b);
  return std::string(bytes.begin(), bytes.end());
}

class NodeShutdown : public NodeProgramTest {
 protected:
  std::string node_binary() const override { return CORVANE_NODE_BIN; }
};

// The node holds the chain to TIP and, as side blocks, the branch from FORK
// to the same height: equal work, so the chain stays. The next branch block
// outweighs it. Its own check generates the branch's epoch-1 dataset; the
// reorganisation it starts then checks the branch blocks below the boundary
// against the epoch-0 dataset, which nothing has generated since the start,
// so that application lasts a whole generation, far beyond the end's grace.
// Interrupted then, the node finishes the reorganisation before it exits,
// and turns away the submission that comes meanwhile.
TEST_F(NodeShutdown, InterruptDuringAReorganisationEndsOnItsWholeResult) {
  const auto canonical = testkit::cached_chain(TEST_CHAIN, TIP);
  const std::vector<testkit::ChainSegment> forked{{testkit::DEFAULT_MINER_SEED, FORK}, {205, TIP - FORK + 2}};
  const auto branch = testkit::cached_chain(TEST_CHAIN, forked);
  const auto& theirs = branch.blocks();
  std::vector<Block> stored = canonical.blocks();
  stored.insert(stored.end(), theirs.begin() + FORK + 1, theirs.begin() + TIP + 1);
  const auto written = testkit::write_node_store(root_.path() / "node", TEST_CHAIN, stored);
  ASSERT_TRUE(written.ok()) << written.error();

  RunningNode node = start("node", {"--standalone"});
  ASSERT_EQ(node.get("/v1/status")["best_hash"], hash_of(canonical.tip())) << node.program->logs();

  std::optional<testkit::HttpReply> heavier_reply;
  std::thread submitter([&] {
    // Its connection may be dropped at the end instead of answered.
    try {
      testkit::HttpClient client("127.0.0.1", node.rpc_port, std::nullopt, 300s);
      heavier_reply = client.post("/v1/mining/submit_block", encoded(theirs[TIP + 1]));
    } catch (const std::exception&) {
    }
  });
  const bool reorganising = node.program->wait_for_line("generating vporam dataset generation=2", 120s).has_value();
  if (reorganising) node.program->interrupt();
  const bool waiting =
      node.program->wait_for_line("shutdown: waiting for the block application in progress", 10s).has_value();
  // Still serving while it waits; a block is refused before it is judged.
  std::optional<testkit::HttpReply> late;
  if (waiting) {
    testkit::HttpClient client("127.0.0.1", node.rpc_port);
    late = client.post("/v1/mining/submit_block", encoded(theirs[TIP + 2]));
  }
  const auto status = node.program->wait_exit(300s);
  submitter.join();
  ASSERT_TRUE(reorganising) << node.program->logs();
  EXPECT_TRUE(waiting) << node.program->logs();
  ASSERT_TRUE(status) << node.program->logs();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << node.program->logs();
  EXPECT_EQ(node.program->stderr_text(), "");
  EXPECT_TRUE(late);
  if (late) {
    EXPECT_EQ(late->status, 503u);
    EXPECT_EQ(late->body, R"({"error":"node shutting down; block not applied, retry later"})");
  }
  if (heavier_reply) {
    EXPECT_EQ(heavier_reply->body, R"({"accepted":true,"outcome":"accepted_new","reason":null})");
  }
  EXPECT_TRUE(testkit::find_in_order(node.program->stdout_lines(),
                                     {"shutdown signal received", "shutdown: waiting for the block application",
                                      "reorg executed: canonical chain switched", "shutdown complete",
                                      "corvane-node stopped"}))
      << node.program->logs();

  // The restart finds the whole branch, never a tip part-way through.
  RunningNode again = start("node", {"--standalone"});
  const json tip = again.get("/v1/status");
  EXPECT_EQ(tip["height"], TIP + 1) << again.program->logs();
  EXPECT_EQ(tip["best_hash"], hash_of(theirs[TIP + 1]));
  const json first = again.get("/v1/blocks/height/" + std::to_string(FORK + 1));
  EXPECT_EQ(first["header"]["hash"], hash_of(theirs[FORK + 1]));
  stop(again);
}

}  // namespace
}  // namespace corvane::node::app
