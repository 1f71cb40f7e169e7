#pragma once
// Block synchronisation between running nodes: chains mined once per test
// process, fed to serving nodes through the block-submission route, and a
// fixture that waits for a node to reach a given tip.
//
// Not thread-safe: one test thread drives its nodes.

#include <map>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "node/app/running_node.hpp"
#include "serialization/encoding.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node_app {

using core_types::Block;

// The release build's node when there is one (the sanitizers slow block
// validation many times over), else this build's.
inline std::string sync_node_binary() {
  const fs::path release = fs::path(CORVANE_RELEASE_APPS_DIR) / "corvane-node" / "corvane-node";
  std::error_code ec;
  return fs::is_regular_file(release, ec) ? release.string() : std::string(CORVANE_NODE_BIN);
}

inline std::string hash_of(const Block& b) { return crypto::block_hash(b.header).to_hex(); }

// Branches off one shared prefix: `prefix` blocks by the default miner,
// then `blocks` by the miner of `seed` (distinct seeds give distinct
// blocks). Mined on first use and kept for the rest of the process.
inline const testkit::TestChain& mined_chain(std::uint64_t prefix, std::uint8_t seed = 200,
                                             std::uint64_t blocks = 0) {
  static std::map<std::tuple<std::uint64_t, std::uint8_t, std::uint64_t>, testkit::TestChain> cache;
  const auto key = std::make_tuple(prefix, seed, blocks);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  testkit::TestChain chain = [&] {
    if (blocks == 0) {
      // A longer prefix already mined serves a shorter one.
      for (const auto& [k, c] : cache) {
        if (std::get<2>(k) == 0 && std::get<0>(k) > prefix) return c.prefix(prefix);
      }
      testkit::TestChain c{std::string(TEST_CHAIN)};
      while (c.height() < prefix) c.extend();
      return c;
    }
    testkit::TestChain c = mined_chain(prefix);
    static const std::map<std::uint8_t, testkit::TestKey> keys = [] {
      std::map<std::uint8_t, testkit::TestKey> k;
      for (std::uint8_t s = 200; s < 210; ++s) k.emplace(s, testkit::TestKey::from_seed(s));
      return k;
    }();
    testkit::BlockSpec spec;
    spec.miner = &keys.at(seed);
    for (std::uint64_t i = 0; i < blocks; ++i) c.extend(spec);
    return c;
  }();
  return cache.emplace(key, std::move(chain)).first->second;
}

class NodeSync : public NodeProgramTest {
 protected:
  std::string node_binary() const override { return sync_node_binary(); }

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
  static ::testing::AssertionResult feed(const RunningNode& n, const testkit::TestChain& chain) {
    return feed(n, chain.blocks(), 1, chain.blocks().size());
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

  // The lines of the node's output that hold every one of `needles`.
  static std::vector<std::string> lines_with(const RunningNode& n, std::vector<std::string_view> needles) {
    std::vector<std::string> out;
    for (const auto& l : n.program->stdout_lines()) {
      if (std::all_of(needles.begin(), needles.end(),
                      [&](std::string_view x) { return l.find(x) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }
};

}  // namespace corvane::node_app
