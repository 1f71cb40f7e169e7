// The shared fixtures of the program tests: cached test chains (reused,
// extended, forked, mined again when a file is damaged) and a prepared data
// directory the real node starts from at the chain's tip.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "testkit/chain_cache.hpp"
#include "testkit/http_client.hpp"
#include "testkit/node_store.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::string_view CHAIN = "corvane-testnet";

class ChainCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CORVANE_TEST_CHAIN_CACHE", cache_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CORVANE_TEST_CHAIN_CACHE"); }

  std::size_t cache_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache_.path())) n += e.path().extension() == ".chain";
    return n;
  }

  TempDir cache_{"corvane-chain-cache"};
};

TEST_F(ChainCacheTest, ServesExtendsAndForksFromDiskWithTheBlocksTheBuilderMines) {
  TestChain reference{std::string(CHAIN)};
  for (int i = 0; i < 9; ++i) reference.extend();

  const TestChain first = cached_chain(CHAIN, 6);
  EXPECT_EQ(first.blocks(), reference.prefix(6).blocks());
  // Longer: the 6 on disk extended; shorter: cut from the longest file.
  EXPECT_EQ(cached_chain(CHAIN, 9).blocks(), reference.blocks());
  EXPECT_EQ(cached_chain(CHAIN, 4).blocks(), reference.prefix(4).blocks());
  EXPECT_EQ(cache_files(), 2u);

  const std::vector<ChainSegment> fork_segments{{DEFAULT_MINER_SEED, 5}, {7, 3}};
  const TestChain fork = cached_chain(CHAIN, fork_segments);
  ASSERT_EQ(fork.height(), 8u);
  EXPECT_EQ(fork.prefix(5).blocks(), reference.prefix(5).blocks());
  EXPECT_NE(fork.blocks()[6], reference.blocks()[6]);
  EXPECT_EQ(cached_chain(CHAIN, fork_segments).blocks(), fork.blocks());

  // A damaged file is mined again, never half-read.
  for (const auto& e : fs::directory_iterator(cache_.path())) {
    if (e.path().extension() == ".chain") fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
  }
  EXPECT_EQ(cached_chain(CHAIN, fork_segments).blocks(), fork.blocks());
}

TEST(NodeStoreFixture, NodeStartsAtTheTipOfAPreparedStoreAfterAReorganisation) {
  TempDir root("corvane-node-store");
  const fs::path dir = root.path() / "data";
  TestChain base{std::string(CHAIN)};
  for (int i = 0; i < 5; ++i) base.extend();
  TestChain fork = base.prefix(2);
  const TestKey other = TestKey::from_seed(7);
  for (int i = 0; i < 5; ++i) {
    BlockSpec spec;
    spec.miner = &other;
    fork.extend(spec);
  }

  ASSERT_TRUE(write_node_store(dir, CHAIN, base.blocks()).ok());
  // Written again on top: the heavier branch takes over, as it would in the node.
  ASSERT_TRUE(write_node_store(dir, CHAIN, fork.blocks()).ok());
  // An orphan is refused by name.
  Block orphan_block = fork.tip();
  orphan_block.header.prev_hash = crypto::tx_id(orphan_block.transactions[0]);
  const auto orphan = write_node_store(dir, CHAIN, std::span(&orphan_block, 1));
  EXPECT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().find("parent unknown"), std::string::npos) << orphan.error();

  const std::uint16_t rpc_port = free_loopback_port();
  ProgramOptions o;
  o.binary = CORVANE_NODE_BIN;
  o.args = {"--chain-id", std::string(CHAIN), "--data-dir", dir.string(), "--standalone",
            "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(free_loopback_port()),
            "--rpc-bind", "127.0.0.1:" + std::to_string(rpc_port)};
  o.cwd = root.path();
  o.drop_env_prefixes = {"CORVANE_"};
  Program node(o);
  ASSERT_TRUE(node.wait_for_line("replay complete tip=7", 60s)) << node.logs();
  ASSERT_TRUE(node.wait_for_line("HTTP API listening", 20s)) << node.logs();
  const auto reply = HttpClient("127.0.0.1", rpc_port).get("/v1/blocks/tip");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto tip = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_EQ(tip["hash"], crypto::block_hash(fork.tip().header).to_hex()) << node.logs();
  node.interrupt();
  const auto status = node.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << node.logs();
}

}  // namespace
}  // namespace corvane::testkit
