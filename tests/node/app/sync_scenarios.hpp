#pragma once
// Block synchronisation between running nodes: cached test chains, nodes
// started on prepared data directories or fed through the block-submission
// route, and waits for a node to reach a given tip.
//
// Not thread-safe: one test thread drives its nodes.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "node/app/running_node.hpp"
#include "serialization/encoding.hpp"
#include "testkit/chain_cache.hpp"
#include "testkit/node_store.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node::app {

using core_types::Block;

// The release build's node when there is one (the sanitizers slow block
// validation many times over), else this build's.
inline std::string sync_node_binary() {
  const fs::path release = fs::path(CORVANE_RELEASE_APPS_DIR) / "corvane-node" / "corvane-node";
  std::error_code ec;
  return fs::is_regular_file(release, ec) ? release.string() : std::string(CORVANE_NODE_BIN);
}

inline std::string hash_of(const Block& b) { return crypto::block_hash(b.header).to_hex(); }

// `blocks` blocks by the default miner, then `fork` more by the miner of
// `seed` when asked (distinct seeds give distinct branches). Mined once per
// build tree and kept on disk.
inline testkit::TestChain mined_chain(std::uint64_t blocks, std::uint8_t seed = testkit::DEFAULT_MINER_SEED,
                                      std::uint64_t fork = 0) {
  std::vector<testkit::ChainSegment> segments{{testkit::DEFAULT_MINER_SEED, blocks}};
  if (fork > 0) segments.push_back({seed, fork});
  return testkit::cached_chain(TEST_CHAIN, segments);
}

// The lines of the node's output that hold every one of `needles`.
inline std::vector<std::string> lines_with(const RunningNode& n, std::vector<std::string_view> needles) {
  std::vector<std::string> out;
  for (const auto& l : n.program->stdout_lines()) {
    if (std::all_of(needles.begin(), needles.end(),
                    [&](std::string_view x) { return l.find(x) != std::string::npos; })) {
      out.push_back(l);
    }
  }
  return out;
}

class NodeSync : public NodeProgramTest {
 protected:
  std::string node_binary() const override { return sync_node_binary(); }

  // Starts `name` on a data directory prepared with `blocks`: written once
  // per test, then copied for every further node on the same blocks (no
  // node has run on it yet, so each copy gets its own identity).
  RunningNode start_with(const std::string& name, std::span<const Block> blocks,
                         std::vector<std::string> extra = {}) {
    const std::string key = std::to_string(blocks.size()) + "-" + hash_of(blocks.back());
    const fs::path prepared = root_.path() / ("prepared-" + key);
    if (!fs::exists(prepared)) {
      const auto written = testkit::write_node_store(prepared, TEST_CHAIN, blocks);
      EXPECT_TRUE(written.ok()) << (written.ok() ? std::string() : written.error());
    }
    std::error_code ec;
    fs::copy(prepared, root_.path() / name, fs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << ec.message();
    return start(name, std::move(extra));
  }

  // Submits blocks [from, to) of `blocks` over HTTP, each one accepted as new.
  static ::testing::AssertionResult feed(const RunningNode& n, const std::vector<Block>& blocks, std::size_t from,
                                         std::size_t to) {
    testkit::HttpClient client("127.0.0.1", n.rpc_port);
    for (std::size_t i = from; i < to; ++i) {
      const auto encoded = serialization::encode(blocks[i]);
      const auto reply = client.post("/v1/mining/submit_block", std::string(encoded.begin(), encoded.end()));
      if (reply.status != 200 || reply.body.find(R"("outcome":"accepted_new")") == std::string::npos) {
        return ::testing::AssertionFailure() << "block " << i << ": " << reply.status << " " << reply.body;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until the node's tip is `tip` and it no longer says it is syncing.
  static ::testing::AssertionResult synced_to(const RunningNode& n, const Block& tip,
                                              std::chrono::milliseconds limit) {
    const std::string hash = hash_of(tip);
    const std::uint64_t height = tip.header.height;
    auto done = status_until(
        n, [&](const json& s) { return s["height"] == height && s["best_hash"] == hash && s["syncing"] == false; },
        limit);
    if (!done) return done;
    const json t = n.get("/v1/blocks/tip");
    if (t["hash"] != hash) return ::testing::AssertionFailure() << "tip route: " << t.dump();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace corvane::node::app
