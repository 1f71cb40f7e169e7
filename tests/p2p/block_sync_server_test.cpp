/*
 * Tests how block-sync requests are answered and how locators are built. ServingFixture stores a
 * chain with canonical heights 0..9 plus a side block at height 5 that is not on the canonical
 * chain. It serves them through a BlockSyncServing whose peer check admits only peer(1). ask
 * passes each request through answer_block_sync_request as a chosen peer. RangeRecorder sits
 * between the server and the store adapter and records the largest header count asked of the
 * store. HeightOnlyView fakes a chain of any height, with unreadable heights, so build_locator can
 * be checked without real blocks. The last test builds a locator from a shorter chain and sends it
 * to the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "chain/live_chain.hpp"
#include "chain/log_capture.hpp"
#include "chain/adapters.hpp"
#include "p2p/block_sync_server.hpp"
#include "p2p/locator.hpp"

namespace {

using namespace corvane;
using core_types::BlockHeader;
using core_types::Hash;
using p2p::BlockSyncRequest;
using p2p::BlockSyncResponse;
namespace req = p2p::block_sync_request;
namespace resp = p2p::block_sync_response;

// The 34 bytes are two fixed leading bytes followed by 32 copies of n, so each n yields a
// different peer id. value() assumes from_bytes accepts the bytes.
libp2p::PeerId peer(std::uint8_t n) {
  std::vector<std::uint8_t> mh{0x12, 0x20};
  mh.resize(34, n);
  return libp2p::PeerId::from_bytes(mh).value();
}

// Forwards to the real view and remembers the largest range it was asked for,
// so the 2,000-header cap shows without a chain of 2,000 blocks.
class RangeRecorder final : public chain::StoreView {
 public:
  explicit RangeRecorder(std::shared_ptr<const chain::StoreView> inner) : inner_(std::move(inner)) {}
  std::optional<core_types::Block> get_block(const Hash& h) const override { return inner_->get_block(h); }
  // Every other override only forwards; this one also records the count before forwarding it.
  std::vector<BlockHeader> get_headers_range(core_types::Height start, std::uint64_t count) const override {
    // The counter is mutable because the override is const. It only grows, so after a test it
    // holds the largest count any request pushed down to the store.
    largest_count = std::max(largest_count, count);
    return inner_->get_headers_range(start, count);
  }
  support::Result<void, std::string> apply_block(const core_types::Block& b) const override {
    return inner_->apply_block(b);
  }
  core_types::Height current_height() const override { return inner_->current_height(); }
  std::optional<core_types::Height> resolve_locator(std::span<const Hash> l) const override {
    return inner_->resolve_locator(l);
  }
  support::Result<consensus::SyncApplyOutcome, std::string> apply_block_sync(
      const core_types::Block& b) const override {
    return inner_->apply_block_sync(b);
  }
  bool stopping() const override { return inner_->stopping(); }
  mutable std::uint64_t largest_count = 0;

 private:
  std::shared_ptr<const chain::StoreView> inner_;
};

// A stored chain of heights 0..9 with a side block at height 5, served as the
// node serves it.
struct ServingFixture : ::testing::Test {
  node_test::LiveChain live;
  testkit::SyntheticChain chain{1};
  core_types::Block side;
  std::shared_ptr<RangeRecorder> view;
  std::set<libp2p::PeerId> verified{peer(1)};
  p2p::BlockSyncServing node;

  // The side block is built on hash(4) at height 5, making it a sibling of canonical block 5. It
  // is stored with put_side only, so the server must not return it for GetBlock.
  ServingFixture() {
    for (int h = 0; h < 10; ++h) chain.extend();
    live.connect_all(chain.blocks(), 10);
    side = testkit::synthetic_block(hash(4), 5, {testkit::synthetic_coinbase(5, 1, 7)}, 7);
    live.put_side(side);
    view = std::make_shared<RangeRecorder>(std::make_shared<chain::ChainStoreAdapter>(
        live.store, live.utxo, std::make_shared<std::mutex>(), std::make_shared<chain::GuardedMempool>(),
        std::make_shared<chain::ReorgValidationCtx>()));
    // Fields are set by position: chain id, legacy_profile (false), the peer check, the store
    // view, then the tip provider. Later tests reset legacy_profile, store and chain_tip by name.
    // The lambda reads verified through this, which lives as long as node.
    node = {"corvane-testnet", false, [this](const libp2p::PeerId& p) { return verified.contains(p); }, view,
            std::make_shared<chain::ChainTipAdapter>(live.store)};
  }

  Hash hash(std::uint64_t h) const { return crypto::block_hash(chain.at(h).header); }
  // The range is inclusive at both ends, so headers(9, 9) holds one header.
  resp::Headers headers(std::uint64_t from, std::uint64_t to) const {
    resp::Headers out;
    for (auto h = from; h <= to; ++h) out.headers.push_back(chain.at(h).header);
    return out;
  }
  BlockSyncResponse ask(const BlockSyncRequest& request, std::uint8_t who = 1) const {
    return p2p::answer_block_sync_request(node, peer(who), request);
  }
};

// Byte 0 is i + 1 and byte 31 is 0xee, so the first 255 hashes differ from each other. Tests here
// use at most 65.
std::vector<Hash> unknown_hashes(std::size_t n) {
  std::vector<Hash> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].bytes[0] = static_cast<std::uint8_t>(i + 1);
    out[i].bytes[31] = 0xee;
  }
  return out;
}

TEST_F(ServingFixture, AnswersEachRequestFromTheCanonicalChain) {
  const Hash unknown = unknown_hashes(1)[0];
  // 63 unknown hashes plus hash(7) make exactly 64 hashes, which is the accepted maximum. The
  // 65-hash locator also ends in hash(7) but is refused outright.
  std::vector<Hash> full_locator = unknown_hashes(63);
  full_locator.push_back(hash(7));
  std::vector<Hash> long_locator = unknown_hashes(65);
  long_locator.back() = hash(7);

  struct Case {
    const char* name;
    BlockSyncRequest request;
    BlockSyncResponse expected;
  };
  // Requests are answered from the canonical chain. GetHeaders{9, 5} stops at tip 9, and a
  // UINT64_MAX start yields nothing. In the first-known-hash case, the unknown and side hashes are
  // skipped and hash(5) matches, so up to 3 headers follow it: heights 6..8. An unknown or empty
  // locator starts at genesis, so 2 headers are heights 0..1. A locator matching the tip has
  // nothing after it. The 64-hash locator resolves to 7, so the answer runs 8..9.
  const std::vector<Case> cases{
      {"headers at the tip", req::GetHeaders{9, 1}, headers(9, 9)},
      {"headers from the tip, more asked", req::GetHeaders{9, 5}, headers(9, 9)},
      {"headers above the tip", req::GetHeaders{10, 1}, resp::Headers{}},
      {"headers far above the tip", req::GetHeaders{UINT64_MAX, UINT32_MAX}, resp::Headers{}},
      {"count 0", req::GetHeaders{3, 0}, resp::Headers{}},
      {"count 100,000", req::GetHeaders{0, 100'000}, headers(0, 9)},
      {"canonical block", req::GetBlock{hash(6)}, resp::Block{chain.at(6)}},
      {"genesis block", req::GetBlock{hash(0)}, resp::Block{chain.at(0)}},
      {"side block", req::GetBlock{crypto::block_hash(side.header)}, resp::NotFound{}},
      {"unknown block", req::GetBlock{unknown}, resp::NotFound{}},
      {"locator: first known hash wins",
       req::GetHeadersByLocator{{unknown, crypto::block_hash(side.header), hash(5), hash(2)}, 3}, headers(6, 8)},
      {"locator of the tip", req::GetHeadersByLocator{{hash(9), hash(0)}, 10}, resp::Headers{}},
      {"unknown locator", req::GetHeadersByLocator{{unknown}, 2}, headers(0, 1)},
      {"empty locator", req::GetHeadersByLocator{{}, 100'000}, headers(0, 9)},
      {"locator max_count 0", req::GetHeadersByLocator{{hash(3)}, 0}, resp::Headers{}},
      {"locator of 64 hashes", req::GetHeadersByLocator{full_locator, 5}, headers(8, 9)},
      {"locator of 65 hashes", req::GetHeadersByLocator{long_locator, 5},
       resp::Error{"locator too large: 65 > 64 (anti-DoS)"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ask(c.request) == c.expected) << c.name;
  }
  // Neither count 100,000 nor a max_count of 100,000 reached the store.
  EXPECT_EQ(view->largest_count, p2p::MAX_HEADERS_PER_RESPONSE);
}

// An unverified peer gets NotFound for GetBlock and an in-band Error for both header requests.
// Each refusal writes one WARN line naming the peer and the chain id. Peer 1 is served the same
// requests, and setting legacy_profile serves peer 2 as well. The locator {hash(3)} with 5 headers
// gives heights 4..8.
TEST_F(ServingFixture, AnUnverifiedPeerIsRefusedInBandUnlessTheProfileIsLegacy) {
  const std::vector<BlockSyncRequest> requests{req::GetBlock{hash(9)}, req::GetHeaders{0, 5},
                                               req::GetHeadersByLocator{{hash(3)}, 5}};
  const std::vector<BlockSyncResponse> refused{resp::NotFound{}, resp::Error{"peer profile not verified"},
                                               resp::Error{"peer profile not verified"}};
  const std::vector<BlockSyncResponse> served{resp::Block{chain.at(9)}, headers(0, 4), headers(4, 8)};
  {
    node_test::LogCapture log;
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(ask(requests[i], 2), refused[i]) << i;
    ASSERT_EQ(log.lines().size(), requests.size());
    for (const auto& line : log.lines()) {
      EXPECT_NE(line.find("WARN"), std::string::npos) << line;
      EXPECT_NE(line.find("block-sync request rejected: peer profile not verified"), std::string::npos) << line;
      EXPECT_NE(line.find("peer=" + peer(2).to_base58()), std::string::npos) << line;
      EXPECT_NE(line.find("chain_id=corvane-testnet"), std::string::npos) << line;
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(ask(requests[i], 1), served[i]) << i;
  node.legacy_profile = true;
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(ask(requests[i], 2), served[i]) << i;
}

TEST_F(ServingFixture, AboveTheTipIsLoggedAndWithoutAChainNothingIsServed) {
  // The filter is raised to debug before the capture, so the above-tip line is seen. It is set
  // back to info afterwards.
  ASSERT_TRUE(support_io::log::set_filter("debug"));
  {
    node_test::LogCapture log;
    EXPECT_EQ(ask(req::GetHeaders{10, 1}), BlockSyncResponse{resp::Headers{}});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("sync: GetHeaders above local tip — returning empty headers"), std::string::npos);
    EXPECT_NE(log.lines()[0].find("from_height=10"), std::string::npos);
    EXPECT_NE(log.lines()[0].find("tip_height=9"), std::string::npos);
  }
  ASSERT_TRUE(support_io::log::set_filter("info"));

  // With no store, every lookup is empty or NotFound. The 65-hash locator is still refused with
  // the size error, so that check runs whether or not a store is present.
  node.store.reset();
  EXPECT_EQ(ask(req::GetBlock{hash(0)}), BlockSyncResponse{resp::NotFound{}});
  EXPECT_EQ(ask(req::GetHeaders{5, 1}), BlockSyncResponse{resp::Headers{}});
  EXPECT_EQ(ask(req::GetHeadersByLocator{{hash(2)}, 5}), BlockSyncResponse{resp::Headers{}});
  EXPECT_EQ(ask(req::GetHeadersByLocator{unknown_hashes(65), 5}),
            BlockSyncResponse{resp::Error{"locator too large: 65 > 64 (anti-DoS)"}});
  // Without a tip provider the tip counts as height 0.
  node.chain_tip.reset();
  // With the tip at 0, height 1 lies above it and the answer is empty.
  EXPECT_EQ(ask(req::GetHeaders{1, 1}), BlockSyncResponse{resp::Headers{}});
}

// A chain of any length with no bodies: the header at height h carries h as
// its nonce too, so every height hashes differently. `holes` cannot be read.
class HeightOnlyView final : public chain::StoreView {
 public:
  HeightOnlyView(core_types::Height tip, std::set<core_types::Height> holes = {}) : tip_(tip), holes_(std::move(holes)) {}
  static BlockHeader header(core_types::Height h) {
    BlockHeader header;
    header.height = h;
    header.nonce = h;
    return header;
  }
  std::optional<core_types::Block> get_block(const Hash&) const override { return std::nullopt; }
  std::vector<BlockHeader> get_headers_range(core_types::Height start, std::uint64_t count) const override {
    std::vector<BlockHeader> out;
    // The loop stops at the tip, at count headers, or at the first hole. A hole therefore cuts off
    // the rest of a range instead of being skipped.
    for (auto h = start; h <= tip_ && out.size() < count && !holes_.contains(h); ++h) out.push_back(header(h));
    return out;
  }
  support::Result<void, std::string> apply_block(const core_types::Block&) const override { return {}; }
  core_types::Height current_height() const override { return tip_; }
  std::optional<core_types::Height> resolve_locator(std::span<const Hash>) const override { return std::nullopt; }
  support::Result<consensus::SyncApplyOutcome, std::string> apply_block_sync(const core_types::Block&) const override {
    return consensus::SyncApplyOutcome::Applied;
  }
  bool stopping() const override { return false; }

 private:
  core_types::Height tip_;
  std::set<core_types::Height> holes_;
};

std::vector<Hash> hashes_of(const std::vector<core_types::Height>& heights) {
  std::vector<Hash> out;
  for (auto h : heights) out.push_back(crypto::block_hash(HeightOnlyView::header(h)));
  return out;
}

// Each entry after the tip is tip − 2^k for k = 0, 1, 2 and so on, until the next step would go
// below zero. Genesis is then added. For tip 100 this gives 99, 98, 96, 92, 84, 68, 36, then 0.
// For 2^20 it gives 20 steps between the tip and genesis, so 22 hashes.
TEST(Locator, DoublesItsStepsBackToGenesis) {
  const core_types::Height big = core_types::Height{1} << 20;
  std::vector<core_types::Height> big_heights{big};
  for (int k = 0; k < 20; ++k) big_heights.push_back(big - (core_types::Height{1} << k));
  big_heights.push_back(0);

  struct Case {
    core_types::Height tip;
    std::set<core_types::Height> holes;
    std::vector<core_types::Height> heights;
  };
  const std::vector<Case> cases{
      {0, {}, {0}},
      {1, {}, {1, 0}},
      {5, {}, {5, 4, 3, 1, 0}},
      {100, {}, {100, 99, 98, 96, 92, 84, 68, 36, 0}},
      {big, {}, big_heights},
      // Unreadable heights are left out, the rest still reaches genesis.
      {5, {3, 5}, {4, 1, 0}},
  };
  for (const auto& c : cases) {
    const auto locator = p2p::build_locator(c.tip, HeightOnlyView(c.tip, c.holes));
    EXPECT_EQ(locator, hashes_of(c.heights)) << "tip " << c.tip;
  }
  EXPECT_EQ(p2p::build_locator(big, HeightOnlyView(big)).size(), 22u);
  // The largest height still stops at 64 hashes.
  EXPECT_EQ(p2p::build_locator(UINT64_MAX, HeightOnlyView(UINT64_MAX)).size(), p2p::MAX_LOCATOR_HASHES);
}

// The behind chain holds heights 0..6, so steps of 1, 2, 4 and then genesis give 6, 5, 4, 2, 0.
// The fixture matches hash(6) first and answers from 7. Although 2,000 headers are allowed, tip 9
// ends the answer at three headers.
TEST_F(ServingFixture, ALocatorBuiltHereFindsTheForkPointOfAPeerThatIsBehind) {
  // A peer that stopped at height 6 sends its locator; we answer from 7.
  node_test::LiveChain behind_chain;
  behind_chain.connect_all(chain.blocks(), 7);
  const chain::ChainStoreAdapter behind(behind_chain.store, behind_chain.utxo, std::make_shared<std::mutex>(),
                                        std::make_shared<chain::GuardedMempool>(),
                                        std::make_shared<chain::ReorgValidationCtx>());
  auto locator = p2p::build_locator(6, behind);
  EXPECT_EQ(locator, (std::vector<Hash>{hash(6), hash(5), hash(4), hash(2), hash(0)}));
  EXPECT_EQ(ask(req::GetHeadersByLocator{std::move(locator), 2000}), BlockSyncResponse{headers(7, 9)});
}

}  // namespace
