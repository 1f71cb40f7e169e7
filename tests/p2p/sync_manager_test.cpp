#include "p2p/sync_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "consensus/difficulty.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "testkit/chain_builder.hpp"

namespace corvane::p2p {
namespace {

namespace ws = window_state;

constexpr std::uint64_t BLOCK_TIME = 30;
constexpr std::uint64_t GENESIS_TARGET = 0x2aaaaaaaaaaaaa9ULL;
constexpr std::uint64_t T0 = 1'750'000'000;

PeerId peer(std::uint8_t n) {
  std::vector<std::uint8_t> mh{0x12, 0x20};
  mh.resize(34, n);
  return libp2p::PeerId::from_bytes(mh).value();
}

// A header chain from height 0 that passes the header-batch checks: linked,
// steady 30-second spacing, the difficulty rule's targets (tier-scaled when
// `tiers` is set) and a nonce that meets them. No bodies.
std::vector<BlockHeader> make_chain(std::size_t n, bool tiers = false) {
  std::vector<BlockHeader> out;
  std::vector<std::uint64_t> ts;
  std::vector<std::uint8_t> tr;
  for (std::uint64_t h = 0; h < n; ++h) {
    BlockHeader hd;
    hd.version = 1;
    hd.height = h;
    hd.timestamp = T0 + h * BLOCK_TIME;
    hd.vporam_tier = static_cast<std::uint8_t>(2 + h % 3);
    hd.vporam_params_id = 2;
    if (h == 0) {
      hd.difficulty_target = GENESIS_TARGET;
    } else {
      hd.prev_hash = crypto::block_hash(out.back());
      const std::size_t k = std::min<std::size_t>(ts.size(), 91);
      std::optional<std::span<const std::uint8_t>> t;
      if (tiers) t = std::span<const std::uint8_t>(tr).last(k);
      hd.difficulty_target = consensus::next_difficulty_target_adjusted(
          std::span<const std::uint64_t>(ts).last(k), t, out.back().difficulty_target, h, BLOCK_TIME,
          GENESIS_TARGET);
    }
    testkit::grind_nonce(hd);
    out.push_back(hd);
    ts.push_back(hd.timestamp);
    tr.push_back(hd.vporam_tier);
  }
  return out;
}

const std::vector<BlockHeader>& chain() {
  static const std::vector<BlockHeader> c = make_chain(5'001);
  return c;
}

// Well after the chain's last timestamp, so no header is in the future.
constexpr std::uint64_t NOW = T0 + 5'001 * BLOCK_TIME;

std::vector<BlockHeader> slice(Height from, Height to) {
  return {chain().begin() + static_cast<std::ptrdiff_t>(from), chain().begin() + static_cast<std::ptrdiff_t>(to) + 1};
}

Block block_at(Height h) {
  Block b;
  b.header = chain().at(h);
  return b;
}

SyncManager manager(bool tiers = false, std::size_t ready_limit = MAX_READY_BUFFER_BYTES) {
  return SyncManager::with_chain_params_profile(BLOCK_TIME, GENESIS_TARGET, tiers, ready_limit);
}

template <class S>
bool in_state(const SyncManager& m, const PeerId& p) {
  const auto it = m.windows().find(p);
  return it != m.windows().end() && std::holds_alternative<S>(it->second.state);
}

// ---------------------------------------------------------------- assignment

TEST(SyncManagerAssign, WindowTable) {
  std::vector<PeerId> ten;
  for (std::uint8_t i = 10; i > 0; --i) ten.push_back(peer(i));  // deliberately out of order
  using WA = WindowAssignment;
  const struct {
    const char* name;
    std::vector<PeerId> peers;
    Height from, target;
    std::vector<WA> expected;
  } cases[] = {
      {"three peers", {peer(3), peer(1), peer(2)}, 100, 5'100,
       {{peer(1), 101, 1'767}, {peer(2), 1'768, 3'434}, {peer(3), 3'435, 5'100}}},
      {"one height, three peers", {peer(1), peer(2), peer(3)}, 7, 8, {{peer(1), 8, 8}}},
      {"ten peers get four windows", ten, 0, 20'000,
       {{peer(1), 1, 2'000}, {peer(2), 2'001, 4'000}, {peer(3), 4'001, 6'000}, {peer(4), 6'001, 8'000}}},
      {"one peer, gap 5000", {peer(1)}, 0, 5'000, {{peer(1), 1, 2'000}}},
      {"uneven split", {peer(1), peer(2), peer(3)}, 0, 10, {{peer(1), 1, 4}, {peer(2), 5, 8}, {peer(3), 9, 10}}},
      {"from equals target", {peer(1)}, 50, 50, {}},
      {"no peers", {}, 0, 50, {}},
      {"same peer twice", {peer(1), peer(1)}, 0, 10, {{peer(1), 1, 10}}},
      {"near the top of the height range", {peer(1)}, UINT64_MAX - 3, UINT64_MAX, {{peer(1), UINT64_MAX - 2, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManager m = manager();
    EXPECT_EQ(m.assign_windows(c.peers, c.from, c.target, 1'000), c.expected);
    EXPECT_EQ(m.windows().size(), c.expected.size());
    for (const auto& a : c.expected) {
      const SyncWindow& w = m.windows().at(a.peer);
      EXPECT_TRUE(std::holds_alternative<ws::AwaitingHeaders>(w.state));
      EXPECT_EQ(w.requested_at, 1'000u);
      EXPECT_EQ(w.failures, 0u);
      EXPECT_FALSE(w.locator_attempted || w.locator_pending || w.locator_sent_at_tip);
    }
  }
}

TEST(SyncManagerAssign, CooldownsAndHeldWindowsExcludePeers) {
  SyncManager m = manager();
  m.set_cooldown(peer(1), 500);  // ends exactly now: eligible
  m.set_cooldown(peer(2), 501);  // one second left: not eligible
  m.insert_discovery_window(peer(3), 1, 400);
  const std::vector<PeerId> all{peer(1), peer(2), peer(3), peer(4)};
  EXPECT_EQ(m.assign_windows(all, 0, 100, 500),
            (std::vector<WindowAssignment>{{peer(1), 1, 50}, {peer(4), 51, 100}}));
  EXPECT_TRUE(m.is_in_cooldown(peer(2), 500));
  EXPECT_FALSE(m.is_in_cooldown(peer(2), 501));
  EXPECT_EQ(m.clear_expired_cooldowns(501), (std::vector<PeerId>{peer(1), peer(2)}));
  EXPECT_TRUE(m.cooldowns().empty());
  // Peer 2's rest is over; the others hold windows.
  EXPECT_EQ(m.assign_windows(all, 100, 200, 502), (std::vector<WindowAssignment>{{peer(2), 101, 200}}));
  EXPECT_TRUE(m.assign_windows(all, 200, 300, 503).empty());
}

// The range everything above waits for goes to the peer that left the fewest
// windows unserved, whatever its id: here the ids sort the other way round.
TEST(SyncManagerAssign, TheLowestRangeGoesToThePeerThatLeftFewestWindowsUnserved) {
  SyncManager m = manager();
  for (int i = 0; i < 2; ++i) m.note_unanswered(peer(1));
  m.note_unanswered(peer(2));
  const std::vector<PeerId> peers{peer(1), peer(2), peer(3), peer(4)};
  // Peers 3 and 4 never failed: their tie goes by id.
  EXPECT_EQ(m.assign_windows(peers, 0, 40, NOW),
            (std::vector<WindowAssignment>{{peer(3), 1, 10}, {peer(4), 11, 20}, {peer(2), 21, 30}, {peer(1), 31, 40}}));
  // A delivered block ends the streak, and the id decides again.
  for (const PeerId& p : peers) m.free_window(p);
  m.note_delivered(peer(1));
  EXPECT_EQ(m.assign_windows(std::vector<PeerId>{peer(1), peer(2)}, 0, 20, NOW),
            (std::vector<WindowAssignment>{{peer(1), 1, 10}, {peer(2), 11, 20}}));
}

// ---------------------------------------------------------------- ready blocks

// Peer 1 holds a validated window over heights 1..20 on top of genesis.
SyncManager downloading_1_to_20(std::size_t ready_limit = MAX_READY_BUFFER_BYTES) {
  SyncManager m = manager(false, ready_limit);
  m.seed_validated_header(chain()[0]);
  m.insert_discovery_window(peer(1), 1, NOW);
  auto r = m.on_headers_received(peer(1), slice(1, 20), NOW);
  EXPECT_TRUE(r.ok());
  return m;
}

TEST(SyncManagerBuffer, OutOfOrderArrivalIsHandedOutInHeightOrder) {
  SyncManager m = downloading_1_to_20();
  ASSERT_EQ(m.window_range(peer(1)), (std::pair<Height, Height>{1, 20}));
  ASSERT_EQ(m.window_cursors().at(peer(1)), 1u);

  EXPECT_FALSE(m.on_block_received(peer(1), block_at(3), 0));
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(2), 0));
  Block forged = block_at(1);
  forged.header.nonce ^= 1;
  EXPECT_FALSE(m.on_block_received(peer(1), forged, 0));  // wrong hash: dropped
  EXPECT_EQ(m.ready_block_count(), 2u);
  Block unheaded = block_at(30);                          // no validated header there
  EXPECT_FALSE(m.on_block_received(peer(1), unheaded, 0));
  EXPECT_EQ(m.ready_block_count(), 2u);

  auto first = m.on_block_received(peer(1), block_at(1), 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->height, 1u);
  EXPECT_EQ(first->peer, peer(1));
  EXPECT_EQ(first->block, block_at(1));
  auto second = m.mark_block_applied(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->height, 2u);
  auto third = m.mark_block_applied(2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->height, 3u);
  EXPECT_FALSE(m.mark_block_applied(3));
  EXPECT_EQ(m.window_cursors().at(peer(1)), 4u);

  const auto& missing = std::get<ws::DownloadingBlocks>(m.windows().at(peer(1)).state).value;
  EXPECT_EQ(missing.size(), 17u);
  EXPECT_EQ(missing.front(), crypto::block_hash(chain()[4]));
}

TEST(SyncManagerBuffer, FirstCopyWinsAndStaleCopiesAreDropped) {
  SyncManager m = downloading_1_to_20();
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(5), 0));
  EXPECT_FALSE(m.on_block_received(peer(2), block_at(5), 0));  // duplicate from another peer
  EXPECT_EQ(m.ready_block_count(), 1u);
  for (Height h : {2, 3, 4}) EXPECT_FALSE(m.on_block_received(peer(1), block_at(h), 0));
  auto r = m.on_block_received(peer(1), block_at(1), 0);
  for (Height h = 1; h <= 5; ++h) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->height, h);
    EXPECT_EQ(r->peer, peer(1));  // the first copy
    r = m.mark_block_applied(h);
  }
  EXPECT_FALSE(r);
  // A late copy of an applied height sits below the next height and goes.
  EXPECT_FALSE(m.on_block_received(peer(2), block_at(3), 5));
  EXPECT_EQ(m.ready_block_count(), 0u);
}

// A peer can attach up to 2 MiB to every validated header; the buffer stops
// at its byte limit but always takes the block that is applied next.
TEST(SyncManagerBuffer, ByteLimitKeepsTheNextBlockFlowing) {
  const std::size_t one = serialization::encoded_size(block_at(1));
  SyncManager m = downloading_1_to_20(2 * one);
  const auto missing = [&] { return std::get<ws::DownloadingBlocks>(m.windows().at(peer(1)).state).value.size(); };
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(5), 0));
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(6), 0));
  EXPECT_EQ(m.ready_block_bytes(), 2 * one);
  EXPECT_EQ(missing(), 18u);
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(7), 0));  // over the limit: not kept
  EXPECT_EQ(m.ready_block_count(), 2u);
  EXPECT_EQ(missing(), 18u);  // still wanted
  auto next = m.on_block_received(peer(1), block_at(1), 0);  // the next height always gets in
  ASSERT_TRUE(next);
  EXPECT_EQ(next->height, 1u);
  EXPECT_EQ(m.ready_block_bytes(), 2 * one);
  m.free_window(peer(1));
  EXPECT_EQ(m.ready_block_bytes(), 0u);
}

TEST(SyncManagerBuffer, WithoutCursorTheTipDecides) {
  SyncManager m = manager();
  for (Height h = 40; h <= 43; ++h) m.seed_validated_header(chain()[h]);
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(43), 50));  // tip 50: 43 is stale
  EXPECT_EQ(m.ready_block_count(), 0u);
  EXPECT_FALSE(m.on_block_received(peer(1), block_at(43), 10));
  auto r = m.on_block_received(peer(1), block_at(42), 41);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height, 42u);
  EXPECT_EQ(m.ready_block_count(), 1u);  // 43 stays for the next call
  EXPECT_FALSE(m.pop_ready_block(UINT64_MAX));
}

TEST(SyncManagerBuffer, CursorsAboveTheTipLeaveTheTipToDecide) {
  // Peer 1's window 1..20 is released; peer 2 holds 21..30 above the hole.
  SyncManager m = downloading_1_to_20();
  m.insert_discovery_window(peer(2), 21, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(21, 30), NOW).ok());
  m.free_window(peer(1));
  ASSERT_EQ(m.window_cursors().at(peer(2)), 21u);
  EXPECT_FALSE(m.on_block_received(peer(2), block_at(21), 0));  // parent 20 not applied: kept
  EXPECT_EQ(m.ready_block_count(), 1u);
  // The hole's first block comes from the tip, 21 stays buffered.
  m.seed_validated_header(chain()[1]);
  auto r = m.on_block_received(peer(3), block_at(1), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height, 1u);
  EXPECT_EQ(m.ready_block_count(), 1u);
  // A fork's blocks come below the tip: a cursor under it still decides.
  auto fork = m.pop_ready_block(40);
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->height, 21u);
}

// A side branch no longer than the local chain: its window ends at or below
// the local tip, which stays where it is while the branch's blocks are
// stored beside it. Every block of it, the last included, arriving after the
// one before was applied, is handed out, and the window then completes.
TEST(SyncManagerBuffer, AWindowEndingAtOrBelowTheTipHandsOutItsLastBlockAndCompletes) {
  for (const Height tip : {25u, 30u}) {
    SCOPED_TRACE(tip);
    SyncManager m = manager();
    for (Height h = 0; h <= 20; ++h) m.seed_validated_header(chain()[h]);
    m.insert_discovery_window(peer(1), 21, NOW);
    ASSERT_TRUE(m.on_headers_received(peer(1), slice(21, 25), NOW).ok());
    for (Height h = 21; h <= 25; ++h) {
      auto r = m.on_block_received(peer(1), block_at(h), tip);
      ASSERT_TRUE(r) << h;
      EXPECT_EQ(r->height, h);
      EXPECT_FALSE(m.mark_block_applied(h));
    }
    EXPECT_TRUE(m.windows().empty());
    EXPECT_TRUE(m.window_cursors().empty());
  }
}

TEST(SyncManagerBuffer, AWindowOverAnAppliedRangeNeitherHoldsTheNextHeightNorStays) {
  // Peers 1 and 2 were both asked for 1..20 (two discovery requests); peer
  // 1's copies are applied first, peer 3 then holds 21..30.
  SyncManager m = downloading_1_to_20();
  m.insert_discovery_window(peer(2), 1, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(1, 20), NOW).ok());
  for (Height h = 1; h <= 20; ++h) {
    auto r = m.on_block_received(peer(1), block_at(h), h - 1);
    ASSERT_TRUE(r);
    m.mark_block_applied(h);
  }
  m.insert_discovery_window(peer(3), 21, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(3), slice(21, 30), NOW).ok());
  ASSERT_TRUE(m.on_block_received(peer(3), block_at(21), 20));
  EXPECT_FALSE(m.mark_block_applied(21));
  // Peer 2's window, applied to its end by peer 1's copies, does not hold
  // the next height back at 21.
  auto next = m.on_block_received(peer(3), block_at(22), 21);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->height, 22u);
  // Its own late copies complete and release it.
  ASSERT_TRUE(m.window_range(peer(2)));
  for (Height h = 1; h <= 20; ++h) EXPECT_FALSE(m.on_block_received(peer(2), block_at(h), 22));
  EXPECT_FALSE(m.window_range(peer(2)));
  EXPECT_TRUE(m.window_range(peer(3)));
}

TEST(SyncManagerBuffer, CompleteWindowIsReleasedAndItsPeerAssignableAgain) {
  SyncManager m = downloading_1_to_20();
  std::vector<Height> order;
  for (Height h = 20; h >= 1; --h) order.push_back(h);
  std::optional<ReadyBlock> ready;
  for (Height h : order) {
    auto r = m.on_block_received(peer(1), block_at(h), 0);
    if (r) ready = std::move(r);
  }
  ASSERT_TRUE(ready);
  EXPECT_FALSE(m.no_window_outstanding());
  for (Height expect = 1; ready; ++expect) {
    EXPECT_EQ(ready->height, expect);
    const Height h = ready->height;
    ready = m.mark_block_applied(h);
    if (h < 20) {
      EXPECT_TRUE(in_state<ws::DownloadingBlocks>(m, peer(1)));
    }
  }
  EXPECT_TRUE(m.windows().empty());
  EXPECT_TRUE(m.window_cursors().empty());
  EXPECT_TRUE(m.no_window_outstanding());
  EXPECT_FALSE(m.all_windows_complete());  // its own definition: needs a window
  // An orphan that would have reopened the window finds nothing to reopen.
  m.requeue_orphan_block(peer(1), crypto::block_hash(chain()[7]));
  EXPECT_TRUE(m.windows().empty());
  const std::vector<PeerId> one{peer(1)};
  EXPECT_EQ(m.assign_windows(one, 20, 40, NOW), (std::vector<WindowAssignment>{{peer(1), 21, 40}}));
}

// Two peers were asked for the same range (as after a locator exchange with
// both); the faster one's blocks were applied, the slower one's arrive
// afterwards. Its window is then finished and must not hold back the next
// range, which another window is downloading.
TEST(SyncManagerBuffer, WindowWhoseBlocksCameAfterTheirApplicationCompletesOnArrival) {
  SyncManager m = downloading_1_to_20();
  m.insert_discovery_window(peer(2), 1, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(1, 19), NOW).ok());
  for (Height h = 1; h <= 20; ++h) {
    auto ready = m.on_block_received(peer(1), block_at(h), h - 1);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->height, h);
    EXPECT_FALSE(m.mark_block_applied(h));
  }
  ASSERT_TRUE(in_state<ws::DownloadingBlocks>(m, peer(2)));  // its blocks are still on their way
  for (Height h = 1; h <= 19; ++h) EXPECT_FALSE(m.on_block_received(peer(2), block_at(h), 20));
  EXPECT_TRUE(m.windows().empty());
  EXPECT_TRUE(m.window_cursors().empty());
  EXPECT_EQ(m.ready_block_count(), 0u);

  m.insert_discovery_window(peer(1), 21, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(1), slice(21, 30), NOW).ok());
  const auto next = m.on_block_received(peer(1), block_at(21), 20);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->height, 21u);
}

TEST(SyncManagerBuffer, RequeueOrphanAndFreeWindow) {
  SyncManager m = downloading_1_to_20();
  const Hash h3 = crypto::block_hash(chain()[3]);
  m.on_block_received(peer(1), block_at(3), 0);
  m.requeue_orphan_block(peer(1), h3);
  m.requeue_orphan_block(peer(1), h3);  // listed once
  const auto& missing = std::get<ws::DownloadingBlocks>(m.windows().at(peer(1)).state).value;
  EXPECT_EQ(std::count(missing.begin(), missing.end(), h3), 1);

  m.set_window_failed(peer(1), "x");
  m.requeue_orphan_block(peer(1), h3);  // a failed window is left alone
  EXPECT_EQ(std::get<ws::Failed>(m.windows().at(peer(1)).state).value, "x");
  EXPECT_EQ(m.peer_failure_count(peer(1)), 1u);
  m.set_window_failed(peer(2), "no window");
  EXPECT_EQ(m.peer_failure_count(peer(2)), 0u);

  m.on_block_received(peer(1), block_at(20), 0);
  m.free_window(peer(1));
  EXPECT_EQ(m.ready_block_count(), 0u);
  EXPECT_TRUE(m.window_cursors().empty());
}

TEST(SyncManagerBuffer, RemovePeerForgetsEverythingOfIt) {
  SyncManager m = manager();
  m.seed_validated_header(chain()[0]);
  m.insert_discovery_window(peer(1), 1, NOW);
  m.set_peer_height(peer(1), 77);
  m.set_cooldown(peer(1), NOW + 10);
  m.insert_discovery_window(peer(2), 101, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(101, 110), NOW).ok());  // parked
  m.insert_discovery_window(peer(3), 201, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(3), slice(201, 210), NOW).ok());  // parked
  ASSERT_EQ(m.deferred_windows().size(), 2u);
  m.remove_peer(peer(2));
  EXPECT_EQ(m.deferred_windows().size(), 1u);
  EXPECT_EQ(m.deferred_windows().begin()->second.peer, peer(3));
  m.remove_peer(peer(1));
  EXPECT_TRUE(m.peer_heights().empty());
  EXPECT_TRUE(m.cooldowns().empty());
  EXPECT_FALSE(m.window_range(peer(1)));
}

// ---------------------------------------------------------------- header windows

TEST(SyncManagerHeaders, BatchFromGenesisNeedsNoParent) {
  SyncManager m = manager();
  m.insert_discovery_window(peer(1), 0, NOW);
  auto r = m.on_headers_received(peer(1), slice(0, 99), NOW);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].hashes.size(), 100u);
  EXPECT_EQ((*r)[0].hashes[99], crypto::block_hash(chain()[99]));
  EXPECT_EQ(m.window_range(peer(1)), (std::pair<Height, Height>{0, 99}));
  EXPECT_EQ(m.validated_headers().size(), 100u);
}

TEST(SyncManagerHeaders, NoWindowDropsTheBatch) {
  SyncManager m = manager();
  auto r = m.on_headers_received(peer(1), slice(0, 9), NOW);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(m.validated_headers().empty());
}

TEST(SyncManagerHeaders, FailureMarksTheWindowAndReturnsTheReason) {
  const struct {
    const char* name;
    std::vector<BlockHeader> batch;
    const char* reason_prefix;
  } cases[] = {
      {"empty", {}, "EmptyBatch"},
      {"gap", [] { auto b = slice(1, 10); b.erase(b.begin() + 4); return b; }(), "NonConsecutive"},
      {"broken link", [] { auto b = slice(1, 10); b[3].prev_hash = Hash{}; return b; }(), "InvalidHeader"},
      // The caller releases such a window without blaming the peer, on this word.
      {"missing history", slice(200, 210), "InvalidHeader { index: 0, error: InsufficientDifficultyHistory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManager m = manager();
    const Height start = c.batch.empty() ? 1 : c.batch.front().height;
    m.seed_validated_header(chain()[start - 1]);
    m.insert_discovery_window(peer(1), start, NOW);
    auto r = m.on_headers_received(peer(1), c.batch, NOW);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.reason_prefix, 0), 0u) << r.error();
    EXPECT_EQ(std::get<ws::Failed>(m.windows().at(peer(1)).state).value, r.error());
    EXPECT_EQ(m.peer_failure_count(peer(1)), 1u);
    EXPECT_TRUE(m.window_cursors().empty());
  }
}

TEST(SyncManagerHeaders, TiersTakePartOnlyUnderTierConsensus) {
  const auto tiered = make_chain(130, true);
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    SyncManager m = manager(flag);
    m.insert_discovery_window(peer(1), 0, NOW);
    // Up to height 90 every target is the parent's, whatever the rule.
    auto first = m.on_headers_received(peer(1), {tiered.begin(), tiered.begin() + 91}, NOW);
    ASSERT_TRUE(first.ok()) << first.error();
    // The second batch's difficulty reads the tiers of the validated history.
    m.free_window(peer(1));
    m.insert_discovery_window(peer(1), 91, NOW);
    auto second = m.on_headers_received(peer(1), {tiered.begin() + 91, tiered.end()}, NOW);
    EXPECT_EQ(second.ok(), flag);
  }
}

TEST(SyncManagerHeaders, ParkedChainIsReleasedInOneCall) {
  SyncManager m = manager();
  m.seed_validated_header(chain()[0]);
  const std::vector<PeerId> peers{peer(1), peer(2), peer(3), peer(4)};
  ASSERT_EQ(m.assign_windows(peers, 0, 400, NOW).size(), 4u);
  for (std::uint8_t p : {4, 2, 3}) {
    const Height from = (p - 1) * 100 + 1;
    auto r = m.on_headers_received(peer(p), slice(from, from + 99), NOW);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(in_state<ws::AwaitingHeaders>(m, peer(p)));
  }
  EXPECT_EQ(m.deferred_windows().size(), 3u);

  auto r = m.on_headers_received(peer(1), slice(1, 100), NOW);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  for (std::uint8_t p = 1; p <= 4; ++p) {
    const Height from = (p - 1) * 100 + 1;
    EXPECT_EQ((*r)[p - 1].peer, peer(p));
    EXPECT_EQ((*r)[p - 1].hashes.front(), crypto::block_hash(chain()[from]));
    EXPECT_TRUE(in_state<ws::DownloadingBlocks>(m, peer(p)));
    EXPECT_EQ(m.window_cursors().at(peer(p)), from);
  }
  EXPECT_TRUE(m.deferred_windows().empty());
  EXPECT_EQ(m.validated_headers().size(), 401u);
}

// A parked batch released after its peer's window moved on must not touch
// the new window: its cursor would never advance and would stall the sync.
TEST(SyncManagerHeaders, ReleasedBatchLeavesAnUnrelatedWindowAlone) {
  SyncManager m = manager();
  m.seed_validated_header(chain()[0]);
  m.insert_discovery_window(peer(2), 101, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(101, 200), NOW).ok());  // parked
  m.free_window(peer(2));
  m.insert_discovery_window(peer(2), 401, NOW);
  m.insert_discovery_window(peer(1), 1, NOW);
  auto r = m.on_headers_received(peer(1), slice(1, 100), NOW);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].peer, peer(2));
  EXPECT_EQ((*r)[1].hashes.size(), 100u);
  EXPECT_TRUE(in_state<ws::AwaitingHeaders>(m, peer(2)));
  EXPECT_EQ(m.window_range(peer(2)), (std::pair<Height, Height>{401, 2'400}));
  EXPECT_FALSE(m.window_cursors().contains(peer(2)));
}

TEST(SyncManagerHeaders, ParkingBoundsAgeAndCount) {
  auto batch = [](Height h) { return std::vector<BlockHeader>{chain()[h]}; };
  {
    // Parked, a far claim held its window until it timed out.
    SCOPED_TRACE("a batch that does not start where asked is refused, not parked");
    SyncManager m = manager();
    const auto refused = m.try_validate_window(peer(1), 10, batch(4'000), 100);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("NonConsecutive"), std::string::npos) << refused.error();
    EXPECT_TRUE(m.deferred_windows().empty());
    EXPECT_TRUE(m.peer_heights().empty());
  }
  {
    SCOPED_TRACE("age");
    SyncManager m = manager();
    ASSERT_TRUE(m.try_validate_window(peer(1), 10, batch(10), 1'000).ok());
    ASSERT_TRUE(m.try_validate_window(peer(1), 20, batch(20), 1'899).ok());
    EXPECT_EQ(m.deferred_windows().size(), 2u);  // 899 seconds old: kept
    ASSERT_TRUE(m.try_validate_window(peer(1), 30, batch(30), 1'900).ok());
    EXPECT_FALSE(m.deferred_windows().contains(10));  // 900: gone
    EXPECT_EQ(m.expire_deferred_windows(2'798), 0u);
    EXPECT_EQ(m.expire_deferred_windows(2'800), 2u);
    // A clock that went backwards ages nothing.
    ASSERT_TRUE(m.try_validate_window(peer(1), 40, batch(40), 5'000).ok());
    EXPECT_EQ(m.expire_deferred_windows(10), 0u);
  }
  {
    SCOPED_TRACE("replacement");
    SyncManager m = manager();
    auto other = batch(10);
    other.front().nonce ^= 1;
    ASSERT_TRUE(m.try_validate_window(peer(1), 10, batch(10), 100).ok());
    ASSERT_TRUE(m.try_validate_window(peer(2), 10, other, 101).ok());
    ASSERT_EQ(m.deferred_windows().size(), 1u);
    EXPECT_EQ(m.deferred_windows().at(10).peer, peer(2));
    EXPECT_EQ(m.deferred_windows().at(10).headers, other);
  }
  {
    SCOPED_TRACE("eviction of the oldest");
    SyncManager m = manager();
    for (Height i = 1; i <= 9; ++i) {
      // Start heights descend while age order ascends: the oldest sits highest.
      ASSERT_TRUE(m.try_validate_window(peer(1), 100 - i, batch(100 - i), 100 + i).ok());
    }
    EXPECT_EQ(m.deferred_windows().size(), 8u);
    EXPECT_FALSE(m.deferred_windows().contains(99));
  }
  {
    SCOPED_TRACE("eviction among equals: lowest start");
    SyncManager m = manager();
    for (Height i = 1; i <= 9; ++i) ASSERT_TRUE(m.try_validate_window(peer(1), 10 * i, batch(10 * i), 100).ok());
    EXPECT_EQ(m.deferred_windows().size(), 8u);
    EXPECT_FALSE(m.deferred_windows().contains(10));
  }
}

// ---------------------------------------------------------------- locators

TEST(SyncManagerLocator, ResponseKeepsTheForkAndDropsWhatLiesAbove) {
  SyncManager m = manager();
  // Parked while nothing below them is validated.
  ASSERT_TRUE(m.try_validate_window(peer(4), 501, slice(501, 510), NOW).ok());
  ASSERT_TRUE(m.try_validate_window(peer(4), 700, slice(700, 710), NOW).ok());
  ASSERT_EQ(m.deferred_windows().size(), 2u);
  for (Height h = 400; h <= 600; ++h) m.seed_validated_header(chain()[h]);
  for (Height h : {499, 500, 501, 502}) m.on_block_received(peer(2), block_at(h), 0);
  ASSERT_EQ(m.ready_block_count(), 4u);
  m.set_locator_pending(peer(1), 451, 450, Hash{}, NOW);
  ASSERT_TRUE(m.is_locator_pending(peer(1)));

  m.on_locator_response(peer(1), 500);
  EXPECT_EQ(m.validated_headers().begin()->first, 400u);
  EXPECT_EQ(m.validated_headers().rbegin()->first, 500u);
  EXPECT_EQ(m.ready_block_count(), 2u);  // 499 and 500
  ASSERT_EQ(m.deferred_windows().size(), 1u);
  EXPECT_TRUE(m.deferred_windows().contains(501));
  const SyncWindow& w = m.windows().at(peer(1));
  EXPECT_EQ(w.from_height, 501u);
  EXPECT_FALSE(w.locator_pending);
  EXPECT_TRUE(w.locator_attempted);
  EXPECT_FALSE(m.is_locator_pending(peer(1)));
}

// Two peers' locator answers to the same fork: the later one drops the
// headers the earlier one validated above the fork, so that window's blocks
// could no longer be matched. It is released (its range is handed out again)
// instead of waiting out its time-out; a window below the fork stays.
TEST(SyncManagerLocator, AWindowWhoseHeadersASecondAnswerDroppedIsReleased) {
  SyncManager m = manager();
  for (Height h = 0; h <= 10; ++h) m.seed_validated_header(chain()[h]);
  m.set_locator_pending(peer(1), 11, 12, Hash{}, NOW);
  m.set_locator_pending(peer(2), 11, 12, Hash{}, NOW);
  m.on_locator_response(peer(1), 10);
  ASSERT_TRUE(m.on_headers_received(peer(1), slice(11, 30), NOW).ok());
  ASSERT_TRUE(in_state<ws::DownloadingBlocks>(m, peer(1)));
  m.insert_discovery_window(peer(3), 1, NOW);
  ASSERT_TRUE(m.on_headers_received(peer(3), slice(1, 5), NOW).ok());

  m.on_locator_response(peer(2), 10);
  EXPECT_FALSE(m.windows().contains(peer(1)));
  EXPECT_FALSE(m.window_cursors().contains(peer(1)));
  EXPECT_TRUE(in_state<ws::DownloadingBlocks>(m, peer(3)));
  ASSERT_TRUE(m.on_headers_received(peer(2), slice(11, 29), NOW).ok());
  const std::vector<PeerId> one{peer(1)};
  EXPECT_EQ(m.assign_windows(one, 29, 30, NOW), (std::vector<WindowAssignment>{{peer(1), 30, 30}}));
}

TEST(SyncManagerLocator, AntiLoopFollowsTheTip) {
  SyncManager m = manager();
  Hash tip;
  tip.bytes[0] = 7;
  Hash other = tip;
  other.bytes[31] = 1;
  EXPECT_FALSE(m.locator_attempted_without_progress(peer(1), 10, tip));
  m.set_locator_pending(peer(1), 11, 10, tip, NOW);
  const SyncWindow& w = m.windows().at(peer(1));
  EXPECT_EQ(w.from_height, 11u);
  EXPECT_EQ(w.to_height, 2'010u);
  EXPECT_TRUE(m.locator_attempted(peer(1)));
  EXPECT_EQ(m.locator_sent_at_tip_for(peer(1)), (std::pair<Height, Hash>{10, tip}));
  EXPECT_TRUE(m.locator_attempted_without_progress(peer(1), 10, tip));
  EXPECT_FALSE(m.locator_attempted_without_progress(peer(1), 10, other));  // same height, new tip
  EXPECT_FALSE(m.locator_attempted_without_progress(peer(1), 11, tip));
  // With a window in place the range and state stay; only the record moves.
  m.set_locator_pending(peer(1), 500, 12, other, NOW + 5);
  EXPECT_EQ(m.windows().at(peer(1)).from_height, 11u);
  EXPECT_TRUE(m.locator_attempted_without_progress(peer(1), 12, other));
  m.free_window(peer(1));
  EXPECT_FALSE(m.locator_attempted_without_progress(peer(1), 12, other));
  EXPECT_FALSE(m.locator_sent_at_tip_for(peer(1)));
}

// ---------------------------------------------------------------- running

TEST(SyncManagerRunning, MajorityRule) {
  const struct {
    const char* name;
    std::vector<Height> reports;
    std::uint64_t threshold;
    Height local;
    bool expected;
  } cases[] = {
      {"no reports", {}, 1, 1'000'000, false},
      {"three equal reach three", {120, 120, 120, 150}, 3, 120, true},
      {"below the majority", {120, 120, 120, 150}, 3, 119, false},
      {"threshold one takes the highest", {120, 120, 120, 150}, 1, 120, false},
      {"threshold one reached", {120, 120, 120, 150}, 1, 150, true},
      {"two equal do not reach three", {300, 300, 310}, 3, 1'000, false},
      {"two equal reach two", {300, 300, 310}, 2, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncManager m = manager();
    for (std::size_t i = 0; i < c.reports.size(); ++i) m.set_peer_height(peer(static_cast<std::uint8_t>(i + 1)), c.reports[i]);
    EXPECT_EQ(m.should_transition_to_running(c.local, c.threshold), c.expected);
  }
  EXPECT_EQ(consensus::sync_majority_threshold_for_chain("corvane-testnet"), 1u);
}

// ---------------------------------------------------------------- a whole episode

// Three peers sync heights 1..5000 with headers and blocks arriving in
// scrambled order. Validated headers never reach more than 91 below the
// lowest cursor, every window is released as it completes, and the next
// range can be handed to the same peers.
TEST(SyncManagerEpisode, FiveThousandHeightsWithPruning) {
  SyncManager m = manager();
  m.seed_validated_header(chain()[0]);
  const std::vector<PeerId> peers{peer(1), peer(2), peer(3)};
  const auto windows = m.assign_windows(peers, 0, 5'000, NOW);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[2].to_height, 5'000u);

  std::vector<std::pair<PeerId, Hash>> wanted;
  for (std::size_t i : {2, 1, 0}) {
    auto r = m.on_headers_received(windows[i].peer, slice(windows[i].from_height, windows[i].to_height), NOW);
    ASSERT_TRUE(r.ok()) << r.error();
    for (auto& fetch : *r) {
      for (const Hash& h : fetch.hashes) wanted.emplace_back(fetch.peer, h);
    }
  }
  ASSERT_EQ(wanted.size(), 5'000u);
  std::mt19937 rng(7);
  std::shuffle(wanted.begin(), wanted.end(), rng);

  auto below_lowest_cursor = [&] {
    if (m.window_cursors().empty()) return std::size_t{0};
    Height low = UINT64_MAX;
    for (const auto& [p, c] : m.window_cursors()) low = std::min(low, c);
    return static_cast<std::size_t>(std::distance(m.validated_headers().begin(), m.validated_headers().lower_bound(low)));
  };

  std::map<Hash, Height> height_of;
  for (Height h = 1; h <= 5'000; ++h) height_of[crypto::block_hash(chain()[h])] = h;
  Height applied = 0;
  std::size_t worst = 0;
  for (const auto& [p, hash] : wanted) {
    auto ready = m.on_block_received(p, block_at(height_of.at(hash)), applied);
    while (ready) {
      ASSERT_EQ(ready->height, applied + 1);
      applied = ready->height;
      ready = m.mark_block_applied(applied);
      worst = std::max(worst, below_lowest_cursor());
    }
  }
  EXPECT_EQ(applied, 5'000u);
  EXPECT_LE(worst, 91u);
  EXPECT_GT(worst, 0u);
  EXPECT_TRUE(m.windows().empty());
  EXPECT_TRUE(m.no_window_outstanding());
  EXPECT_EQ(m.ready_block_count(), 0u);
  // With no cursor left, the applied height is the base: 91 below it remain.
  EXPECT_EQ(m.validated_headers().begin()->first, 5'000u - 91);
  EXPECT_EQ(m.validated_headers().size(), 92u);
  EXPECT_EQ(m.assign_windows(peers, 5'000, 5'100, NOW).size(), 3u);
  m.clear_validated_headers();
  EXPECT_TRUE(m.validated_headers().empty());
}

}  // namespace
}  // namespace corvane::p2p
