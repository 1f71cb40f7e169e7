// The sync engine driven in-process: a P2P node over a real chain store,
// validator and tip, talking to scripted peers whose answers come from their
// own real stores through the node's serving rules. Requests go out through
// a fake sender and come back, answered or not, as the swarm would report
// them; the clock is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/block_validator.hpp"
#include "chain/log_capture.hpp"
#include "chain/reorg_fixture.hpp"
#include "p2p/block_sync_server.hpp"
#include "p2p/locator.hpp"
#include "p2p/sync_engine.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {
namespace {

namespace in = swarm_input;
namespace ev = p2p_event;
namespace act = sync_action;
namespace resp = block_sync_response;
namespace log = support_io::log;
using node_test::chains;
using node_test::hash_of;
using node_test::kChain;
using testkit::TestChain;

PeerId peer(std::uint8_t n) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return PeerId::from_bytes(mh).value();
}
Multiaddr addr_of(std::uint8_t n) { return Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n)).value(); }

struct FakeSwarm : SwarmControl {
  std::vector<PeerId> blocked;
  support::Result<void, std::string> dial(const Multiaddr&) override { return {}; }
  void disconnect_peer(const PeerId&) override {}
  void block(const PeerId& p) override { blocked.push_back(p); }
  void unblock(const PeerId&) override {}
};

struct Sent {
  PeerId peer;
  BlockSyncRequest request;
};
struct FakeSender : BlockSyncRequestSender {
  std::deque<Sent> queue;
  void send_request(const PeerId& p, BlockSyncRequest r) override { queue.push_back({p, std::move(r)}); }
};

using node_test::LogCapture;

std::size_t count_lines(const LogCapture& logs, std::string_view text) {
  return std::count_if(logs.lines().begin(), logs.lines().end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A chain store, the view the engine uses of it (behind an application gate
// shutdown may close), and the node's validator.
struct Chain {
  node_test::Node db;
  chain::SharedApplyGate gate = std::make_shared<chain::ApplyGate>();
  std::shared_ptr<chain::ChainStoreAdapter> view = std::make_shared<chain::ChainStoreAdapter>(
      db.store, db.utxo, db.apply_lock, db.mempool, std::make_shared<chain::ReorgValidationCtx>(db.ctx), gate);
  std::shared_ptr<chain::ChainTipAdapter> tip = std::make_shared<chain::ChainTipAdapter>(db.store);
  std::shared_ptr<chain::NodeBlockValidator> validator = std::make_shared<chain::NodeBlockValidator>(
      kChain, db.utxo, db.store, db.ctx.verifier, db.ctx.root_cache, db.ctx.vporam_params, 2, false);

  Chain(const TestChain& chain, std::uint64_t to) { db.extend(chain, 0, to); }
  Height height() const { return view->current_height(); }
  Hash tip_hash() const { return tip->tip().second; }
};

// The node's validator, counting the blocks it is asked to check and the
// header batches it is handed to prepare for.
struct CountingValidator final : chain::BlockValidationHook {
  explicit CountingValidator(std::shared_ptr<const chain::BlockValidationHook> inner) : inner(std::move(inner)) {}
  support::Result<void, chain::BlockValidationError> validate_block(const core_types::Block& block,
                                                                    Height height) const override {
    ++validated;
    return inner->validate_block(block, height);
  }
  void prepare_for_headers(std::span<const BlockHeader> headers) const override {
    ++prepared;
    inner->prepare_for_headers(headers);
  }

  std::shared_ptr<const chain::BlockValidationHook> inner;
  // Atomic: validation may run off the engine's thread.
  mutable std::atomic<std::size_t> validated{0};
  mutable std::atomic<std::size_t> prepared{0};
};

// How a scripted peer answers.
// HeadersOnly leaves block requests unanswered, Withholding answers them
// NotFound; both serve headers truthfully. FarClaim answers every header
// request with one header claiming height 10^9.
enum class Mode { Honest, Silent, GarbageHeaders, Refuse, HeadersOnly, Withholding, NotFound, FarClaim };

struct Remote {
  std::unique_ptr<Chain> chain;
  Mode mode = Mode::Honest;
  std::size_t answered = 0;
  // Requests refused first as by a peer that has not taken our identify yet.
  std::size_t early_refusals = 0;
};

std::uint64_t clock_start() { return chains().trunk.tip().header.timestamp + 600; }

struct Engine : ::testing::Test {
  std::uint64_t now = clock_start();
  std::unique_ptr<Chain> local;
  std::shared_ptr<CountingValidator> validator;
  std::shared_ptr<FakeSwarm> swarm = std::make_shared<FakeSwarm>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::unique_ptr<P2pNode> node;
  PeerMap<Remote> remotes;
  std::vector<P2pEvent> events;

  // The local node at `height` of `chain`, in its start-up state.
  void start(const TestChain& chain, std::uint64_t height, std::uint64_t threshold = 1) {
    local = std::make_unique<Chain>(chain, height);
    validator = std::make_shared<CountingValidator>(local->validator);
    P2pConfig config;
    config.profile = profile::NetworkProfile::for_chain(kChain);
    config.store_view = local->view;
    config.chain_tip = local->tip;
    config.block_validation_hook = validator;
    config.sync_majority_threshold = threshold;
    config.block_time_target_secs = local->db.ctx.block_time_target;
    config.genesis_difficulty = local->db.ctx.genesis_difficulty;
    node = std::make_unique<P2pNode>(config, swarm, PeerTable(1024, 604'800), [this] { return now; });
    install_sync_engine(*node);
    node->request_sender = sender;
  }

  // The local node at `height`, running, with peer 1 connected (serving
  // only the genesis): the base of the unit cases.
  void start_with_idle_peer(std::uint64_t height) {
    start(chains().trunk, height);
    node->sync_state = sync_state::Running{height};
    connect(1, chains().trunk, 0);
  }

  // A peer serving `chain` up to `height`; connected and identified, which
  // kicks the sync tick while the node is not running.
  void connect(std::uint8_t n, const TestChain& chain, std::uint64_t height, Mode mode = Mode::Honest) {
    remotes[peer(n)] = Remote{std::make_unique<Chain>(chain, height), mode};
    record(node->handle_swarm_event(in::ConnectionEstablished{peer(n), Endpoint{true, addr_of(n)}, 1}));
    record(node->handle_swarm_event(
        in::IdentifyReceived{peer(n), node->profile.identify_protocol(), "agent", {addr_of(n)}}));
    // The peer-table notices are of no interest here.
    for (auto& e : node->pending_events) {
      if (!std::holds_alternative<ev::PeerAddedToTable>(e)) events.push_back(std::move(e));
    }
    node->pending_events.clear();
  }

  void record(std::optional<P2pEvent> e) {
    if (e) events.push_back(std::move(*e));
  }

  std::optional<BlockSyncResponse> answer(const Sent& s) {
    Remote& r = remotes.at(s.peer);
    if (r.mode == Mode::Silent) return std::nullopt;
    if (r.early_refusals > 0) {
      --r.early_refusals;
      return resp::Error{std::string(PROFILE_NOT_VERIFIED_REASON)};
    }
    if ((r.mode == Mode::HeadersOnly || r.mode == Mode::Withholding) &&
        std::holds_alternative<block_sync_request::GetBlock>(s.request)) {
      if (r.mode == Mode::HeadersOnly) return std::nullopt;
      return resp::NotFound{};
    }
    if (r.mode == Mode::Refuse) return resp::Error{"nope"};
    if (r.mode == Mode::NotFound) return resp::NotFound{};
    if (r.mode == Mode::FarClaim && !std::holds_alternative<block_sync_request::GetBlock>(s.request)) {
      auto far = chains().trunk.blocks()[1].header;
      far.height = 1'000'000'000;
      return resp::Headers{{far}};
    }
    BlockSyncServing serving{kChain, false, [](const PeerId&) { return true; }, r.chain->view, r.chain->tip};
    BlockSyncResponse a = answer_block_sync_request(serving, s.peer, s.request);
    if (r.mode == Mode::GarbageHeaders) {
      if (auto* h = std::get_if<resp::Headers>(&a); h && !h->headers.empty()) h->headers.front().nonce ^= 1;
    }
    ++r.answered;
    return a;
  }

  // Runs the pump until nothing is queued: events out, actions executed,
  // requests answered (newest first when `lifo`), banned peers dropped.
  void run(bool lifo = false) {
    for (int guard = 0; guard < 100'000; ++guard) {
      while (auto e = next_pending_event(*node)) events.push_back(std::move(*e));
      for (const PeerId& p : swarm->blocked) {
        if (node->outbound_peers.contains(p)) {
          record(node->handle_swarm_event(in::ConnectionClosed{p, Endpoint{true, addr_of(0)}, 0, std::nullopt}));
        }
      }
      if (sender->queue.empty()) return;
      Sent s = std::move(lifo ? sender->queue.back() : sender->queue.front());
      if (lifo) {
        sender->queue.pop_back();
      } else {
        sender->queue.pop_front();
      }
      if (!node->outbound_peers.contains(s.peer)) continue;
      if (auto a = answer(s)) {
        record(node->handle_swarm_event(in::RequestResponse{s.peer, std::nullopt, {}, support::Result<BlockSyncResponse, std::string>(std::move(*a))}));
      }
    }
    FAIL() << "the pump did not settle";
  }

  void tick(std::uint64_t advance = 5) {
    now += advance;
    for (auto& a : node->sync_tick(now)) node->pending_sync_actions.push_back(std::move(a));
    run();
  }

  std::size_t count_events(auto pred) const {
    std::size_t n = 0;
    for (const auto& e : events) n += pred(e);
    return n;
  }
  template <class E>
  const E& first() const {
    for (const auto& e : events) {
      if (const auto* v = std::get_if<E>(&e)) return *v;
    }
    throw std::runtime_error("no such event");
  }
  template <class E>
  std::size_t count() const {
    return count_events([](const P2pEvent& e) { return std::holds_alternative<E>(e); });
  }
  std::int32_t score(std::uint8_t n) const { return node->score_record(peer(n))->score; }
  bool running_at(Height h) const {
    const auto* r = std::get_if<sync_state::Running>(&node->sync_state);
    return r && r->tip == h;
  }
};

// ---------------------------------------------------------------- catching up

TEST_F(Engine, AFreshNodeDiscoversAPeerAheadAndCatchesUpInOrder) {
  start(chains().trunk, 0);
  connect(1, chains().trunk, 40);
  run();
  EXPECT_EQ(local->height(), 40u);
  EXPECT_EQ(local->tip_hash(), hash_of(chains().trunk.blocks()[40]));
  EXPECT_TRUE(running_at(40));
  EXPECT_EQ(count<ev::SyncComplete>(), 1u);
  EXPECT_EQ(std::get<ev::SyncProgress>(events[events.size() - 2]),
            (ev::SyncProgress{40, 40, 100}));
  // The catch-up leaves nothing behind.
  EXPECT_TRUE(node->sync.windows().empty());
  EXPECT_EQ(node->sync.ready_block_count(), 0u);
  local->db.expect_set_matches_store();
}

TEST_F(Engine, WindowsSpreadOverSeveralPeersAndArrivingOutOfOrderStillApplyInOrder) {
  start(chains().trunk, 0);
  node->sync_state = sync_state::Running{0};  // no discovery kicks while connecting
  for (std::uint8_t n = 1; n <= 3; ++n) connect(n, chains().trunk, 30);
  node->sync_state = sync_state::Syncing{30};
  now += 5;
  auto actions = node->sync_tick(now);
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(std::get<act::RequestHeaders>(actions[0]), (act::RequestHeaders{peer(1), 1, 10}));
  EXPECT_EQ(std::get<act::RequestHeaders>(actions[1]), (act::RequestHeaders{peer(2), 11, 10}));
  EXPECT_EQ(std::get<act::RequestHeaders>(actions[2]), (act::RequestHeaders{peer(3), 21, 10}));
  for (auto& a : actions) node->pending_sync_actions.push_back(std::move(a));
  // Newest request first: the windows above are parked until 1..10 validates.
  run(/*lifo=*/true);
  EXPECT_EQ(local->height(), 30u);
  EXPECT_EQ(local->tip_hash(), hash_of(chains().trunk.blocks()[30]));
  EXPECT_TRUE(running_at(30));
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(remotes[peer(n)].answered, 11u) << int(n);  // headers + 10 blocks
}

// A peer whose branch forks off at 95 and ends at the local tip's height,
// heavier for its faster blocks (past height 90 they lower its targets).
// The probe finds it; its window ends at the local tip, so every block of it
// comes below or at the tip, and the last one turns the chain over.
TEST_F(Engine, AHeavierBranchNoLongerThanTheLocalChainIsFetchedToItsLastBlock) {
  static const TestChain branch = [] {
    TestChain b = chains().trunk.prefix(95);
    while (b.height() < 101) b.extend({.txs = {}, .spacing = 1});
    return b;
  }();
  ASSERT_LT(branch.tip().header.difficulty_target, chains().trunk.tip().header.difficulty_target);
  start(chains().trunk, 101, /*threshold=*/9);
  node->sync_state = sync_state::Running{101};
  connect(1, branch, 101);
  tick();
  EXPECT_EQ(local->height(), 101u);
  EXPECT_EQ(local->tip_hash(), hash_of(branch.tip()));
  EXPECT_TRUE(running_at(101));
  EXPECT_TRUE(node->sync.windows().empty());
  EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
  local->db.expect_set_matches_store();
}

// A peer that served the headers of the lowest window and then does not
// serve its blocks (no answer, or NotFound) gives the window up at once, to
// the peer downloading the range right above, or to a free peer: the blocks
// above never wait for its rest to end.
TEST_F(Engine, AWindowGivenUpBelowOthersGoesOnAtOnceWithAnotherPeer) {
  struct Case {
    const char* name;
    Mode mode;
    bool free_peer;  // a fourth peer, connected late, is free to take it
    std::uint8_t heir;
  } cases[] = {{"silent, taken in by the window above", Mode::HeadersOnly, false, 2},
               {"NotFound, taken in by the window above", Mode::Withholding, false, 2},
               {"NotFound, taken whole by a free peer", Mode::Withholding, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remotes.clear();
    events.clear();
    sender->queue.clear();
    start(chains().trunk, 0, /*threshold=*/9);
    node->sync_state = sync_state::Running{0};  // no discovery kicks while connecting
    connect(1, chains().trunk, 30, c.mode);
    for (std::uint8_t n = 2; n <= 3; ++n) connect(n, chains().trunk, 30);
    node->sync_state = sync_state::Syncing{30};
    now += 5;
    for (auto& a : node->sync_tick(now)) node->pending_sync_actions.push_back(std::move(a));
    if (c.free_peer) connect(4, chains().trunk, 30);
    run();
    if (c.mode == Mode::HeadersOnly) {
      // Peers 2 and 3 delivered 11..30, which wait for 1..10; peer 1's
      // requests then fail.
      ASSERT_EQ(local->height(), 0u);
      record(node->handle_swarm_event(in::RequestResponse{
          peer(1), std::nullopt, {}, support::Result<BlockSyncResponse, std::string>(support::err(std::string("t")))}));
      run();
    }
    EXPECT_EQ(local->height(), 30u);
    EXPECT_TRUE(running_at(30));
    EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));
    EXPECT_EQ(remotes[peer(c.heir)].answered, c.heir == 4 ? 10u : 21u);  // (headers) + blocks
    EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
  }
}

// Peer 1 takes the whole range, serves its headers and withholds every
// block. Of the two free peers, its window goes to the one that left fewer
// windows unserved, though that one's id sorts after the other's.
TEST_F(Engine, AWindowGivenUpGoesToTheFreePeerThatLeftFewestWindowsUnserved) {
  start(chains().trunk, 0, /*threshold=*/9);
  node->sync_state = sync_state::Running{0};  // no discovery kicks while connecting
  connect(1, chains().trunk, 30, Mode::Withholding);
  node->sync_state = sync_state::Syncing{30};
  now += 5;
  for (auto& a : node->sync_tick(now)) node->pending_sync_actions.push_back(std::move(a));
  connect(2, chains().trunk, 30);
  connect(3, chains().trunk, 30);
  node->sync.note_unanswered(peer(2));
  run();
  EXPECT_EQ(local->height(), 30u);
  EXPECT_EQ(remotes[peer(3)].answered, 30u);  // every block
  EXPECT_EQ(remotes[peer(2)].answered, 0u);
}

// A peer that serves headers truthfully and answers NotFound to every block
// request, its id sorting below or above the honest peer's: it loses the
// range it took at once, every block comes from the honest peer, and the
// withholding one rests longer after each window it does not serve. Once,
// with the lower id, it took the lowest range again after every 10 s rest
// (its header answers reset its rest) while the blocks above waited.
TEST_F(Engine, AWithholdingPeerNeverHoldsTheCatchUpBack) {
  for (const std::uint8_t withholding : {1, 3}) {
    SCOPED_TRACE(int(withholding));
    remotes.clear();
    events.clear();
    sender->queue.clear();
    start(chains().trunk, 0, /*threshold=*/9);
    node->sync_state = sync_state::Running{0};  // no discovery kicks while connecting
    connect(withholding, chains().trunk, 101, Mode::Withholding);
    connect(2, chains().trunk, 101);
    node->sync_state = sync_state::Syncing{101};
    const std::uint64_t began = now;
    while (local->height() < 101 && now - began < 60) tick();
    EXPECT_EQ(local->height(), 101u);
    EXPECT_TRUE(running_at(101));
    EXPECT_GE(node->sync.unanswered_streak(peer(withholding)), 1u);
    EXPECT_TRUE(node->sync.is_in_cooldown(peer(withholding), now));
    EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
    EXPECT_EQ(score(withholding), 100);
  }
}

TEST_F(Engine, APeerThatKeepsFailingRestsLongerUntilItAnswers) {
  start_with_idle_peer(0);
  node->sync_state = sync_state::Syncing{100};
  using R = support::Result<BlockSyncResponse, std::string>;
  const auto fail_window = [&](R answer) {
    node->sync.insert_discovery_window(peer(1), 1, now);
    record(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, std::move(answer)}));
    // Its other requests of that window fail too: one rest per window.
    record(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, R(support::err(std::string("t")))}));
    return node->sync.cooldowns().at(peer(1)) - now;
  };
  EXPECT_EQ(fail_window(R(support::err(std::string("t")))), 10u);
  EXPECT_EQ(fail_window(R(resp::NotFound{})), 20u);
  EXPECT_EQ(fail_window(R(support::err(std::string("t")))), 40u);
  for (int i = 0; i < 4; ++i) fail_window(R(resp::NotFound{}));
  EXPECT_EQ(fail_window(R(resp::NotFound{})), 320u);
  // Headers cost nothing to send: only a delivered block ends the streak.
  node->sync.insert_discovery_window(peer(1), 1, now);
  record(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, R(resp::Headers{})}));
  EXPECT_EQ(fail_window(R(support::err(std::string("t")))), 320u);
  record(node->handle_swarm_event(
      in::RequestResponse{peer(1), std::nullopt, {}, R(resp::Block{chains().trunk.blocks()[1]})}));
  EXPECT_EQ(fail_window(R(support::err(std::string("t")))), 10u);
}

TEST_F(Engine, GarbageHeadersArePunishedAndTheWindowGoesToAnotherPeer) {
  // No majority: peer 1's 1..10 alone would end the episode at 10.
  start(chains().trunk, 0, /*threshold=*/9);
  node->sync_state = sync_state::Running{0};
  connect(1, chains().trunk, 20);
  connect(2, chains().trunk, 20, Mode::GarbageHeaders);
  node->sync_state = sync_state::Syncing{20};
  tick();
  // Peer 2's window (11..20) failed: reported and punished.
  ASSERT_EQ(count<ev::SyncWindowFailed>(), 1u);
  const auto failed = first<ev::SyncWindowFailed>();
  EXPECT_EQ(failed.peer_id, peer(2));
  EXPECT_EQ(failed.window, (std::pair<std::uint64_t, std::uint64_t>{11, 20}));
  EXPECT_EQ(score(2), 50);
  EXPECT_EQ(local->height(), 10u);

  // The next tick releases it with a cooldown and hands 11..20 to peer 1.
  tick();
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(2), now));
  EXPECT_EQ(local->height(), 20u);
  EXPECT_TRUE(running_at(20));
  EXPECT_EQ(score(1), 100);
}

TEST_F(Engine, AnErrorAnswerWhileSyncingCostsFiftyAndTheSecondBans) {
  start(chains().trunk, 0);
  node->sync_state = sync_state::Running{0};
  connect(1, chains().trunk, 20, Mode::Refuse);
  node->sync_state = sync_state::Syncing{20};
  tick();
  EXPECT_EQ(score(1), 50);
  EXPECT_EQ(first<ev::SyncWindowFailed>().reason, "nope");
  tick(11);  // released with its cooldown, then asked again once it ended
  tick(11);
  EXPECT_EQ(count<ev::PeerBanned>(), 1u);
  EXPECT_EQ(swarm->blocked, std::vector<PeerId>{peer(1)});
  EXPECT_FALSE(node->outbound_peers.contains(peer(1)));
}

TEST_F(Engine, ASilentPeerTimesOutAtSixtySecondsAndTheCatchUpFinishesElsewhere) {
  start(chains().trunk, 0, /*threshold=*/3);  // two peers never make a majority
  connect(1, chains().trunk, 20, Mode::Silent);
  connect(2, chains().trunk, 20);
  run();
  // One discovery at a time: peer 2 is asked once peer 1 has left its own
  // unanswered for 10 s; it answers and serves everything.
  EXPECT_EQ(local->height(), 0u);
  tick(PROBE_ANSWER_LIMIT_SECS);
  EXPECT_EQ(local->height(), 20u);
  ASSERT_TRUE(node->sync.window_range(peer(1)));
  EXPECT_FALSE(running_at(20));  // an outstanding window holds the switch back

  tick(59 - PROBE_ANSWER_LIMIT_SECS);
  EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
  tick(1);
  ASSERT_EQ(count<ev::SyncWindowFailed>(), 1u);
  EXPECT_EQ(first<ev::SyncWindowFailed>().reason, "sync window timeout");
  EXPECT_FALSE(node->sync.window_range(peer(1)));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));
  EXPECT_EQ(score(1), 100);  // a first time-out costs nothing
  EXPECT_TRUE(running_at(20));  // nothing outstanding any more
}

// ---------------------------------------------------------------- tick rules

struct TickCase {
  const char* name;
  std::uint64_t age;
  int earlier_failures;
  bool times_out;
  bool punished;
};

TEST_F(Engine, WindowTimeOutsTable) {
  const TickCase cases[] = {
      {"59 s survives", 59, 0, false, false},
      {"60 s fails", 60, 0, true, false},
      {"second failure costs nothing", 60, 1, true, false},
      {"third failure punishes", 60, 2, true, true},
  };
  start_with_idle_peer(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->sync.remove_peer(peer(1));
    node->pending_events.clear();
    node->sync_state = sync_state::Syncing{1000};
    node->sync_height = 0;
    node->sync.insert_discovery_window(peer(1), 0, now);
    if (c.earlier_failures > 0) {
      // Failures counted on this very window, which is then back at work.
      for (int i = 0; i < c.earlier_failures; ++i) node->sync.set_window_failed(peer(1), "earlier");
      auto valid = node->sync.on_headers_received(
          peer(1), {chains().trunk.blocks()[0].header, chains().trunk.blocks()[1].header}, now);
      ASSERT_TRUE(valid.ok());
    }
    const auto actions = node->sync_tick(now + c.age);
    EXPECT_EQ(node->pending_events.size(), c.times_out ? 1u : 0u);
    EXPECT_EQ(node->sync.window_range(peer(1)).has_value(), !c.times_out);
    const bool punished = std::any_of(actions.begin(), actions.end(), [](const SyncAction& a) {
      return std::holds_alternative<act::Punish>(a);
    });
    EXPECT_EQ(punished, c.punished);
  }
}

TEST_F(Engine, SyncingEntersRunningOnlyWhenNoWindowIsOutstanding) {
  start(chains().trunk, 5, /*threshold=*/3);
  node->sync_state = sync_state::Running{5};
  connect(1, chains().trunk, 5);
  node->sync_state = sync_state::Syncing{5};
  node->sync_height = 5;
  node->sync.insert_discovery_window(peer(1), 6, now);
  auto actions = node->sync_tick(now + 1);
  EXPECT_TRUE(actions.empty());
  node->sync.free_window(peer(1));
  actions = node->sync_tick(now + 2);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<act::EnterRunning>(actions[0]).tip, 5u);
  // Executing it answers at once with SyncComplete, whatever else is queued.
  node->pending_sync_actions.push_back(act::Punish{peer(1), -1});
  node->pending_sync_actions.push_front(std::move(actions[0]));
  EXPECT_EQ(next_pending_event(*node), P2pEvent(ev::SyncComplete{5}));
  EXPECT_EQ(node->pending_sync_actions.size(), 1u);
}

// A sync episode can end (here by the majority rule) while a window still
// waits for a block; answers to it now go to the runtime intake, which drops
// them. Left in place, that window's cursor would hold back every block of
// the next catch-up.
TEST_F(Engine, EnteringRunningDropsTheUnfinishedWindowsSoTheNextCatchUpIsNotHeldBack) {
  start(chains().trunk, 0);
  node->sync_state = sync_state::Running{0};
  connect(1, chains().trunk, 0);
  connect(2, chains().trunk, 0);
  node->sync_state = sync_state::Discovering{};
  node->sync_height = 0;
  node->sync.insert_discovery_window(peer(2), 0, now);
  // Peer 2's genesis header is validated; the block it then asks for never comes.
  ASSERT_EQ(handle_headers_for_sync(*node, peer(2), {chains().trunk.blocks()[0].header}, now).size(), 1u);
  tick();
  ASSERT_TRUE(running_at(0));
  EXPECT_TRUE(node->sync.windows().empty());
  EXPECT_TRUE(node->sync.window_cursors().empty());

  remotes[peer(1)].chain = std::make_unique<Chain>(chains().trunk, 10);
  for (int i = 0; i < 6 && local->height() < 10; ++i) tick();
  EXPECT_EQ(local->height(), 10u);
}

TEST_F(Engine, TheRunningWatchdogProbesOnlyVerifiedIdlePeers) {
  start(chains().trunk, 3);
  node->sync_state = sync_state::Running{3};
  // Peer 1 is connected but its profile is not verified.
  record(node->handle_swarm_event(in::ConnectionEstablished{peer(1), Endpoint{true, addr_of(1)}, 1}));
  EXPECT_TRUE(node->sync_tick(now).empty());
  EXPECT_TRUE(running_at(3));

  connect(2, chains().trunk, 3);
  auto actions = node->sync_tick(now);
  ASSERT_EQ(actions.size(), 1u);
  const auto& probe = std::get<act::RequestHeadersByLocator>(actions[0]);
  EXPECT_EQ(probe.peer, peer(2));
  EXPECT_EQ(probe.max_count, 2000u);
  EXPECT_TRUE(std::holds_alternative<sync_state::Discovering>(node->sync_state));
  // Nothing newer there: back to running, peer 2 resting.
  node->pending_sync_actions.push_back(std::move(actions[0]));
  run();
  EXPECT_TRUE(running_at(3));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(2), now));
}

// A peer that takes the watchdog's probe and never answers keeps the node
// out of running (gossip ignored) for 10 s, not for the request time-out,
// and rests longer after each probe it leaves unanswered.
TEST_F(Engine, AnUnansweredProbeKeepsTheNodeOutOfRunningForTenSecondsAtMost) {
  start(chains().trunk, 3);
  node->sync_state = sync_state::Running{3};
  connect(1, chains().trunk, 3, Mode::Silent);
  for (const std::uint64_t rest : {10u, 20u}) {
    SCOPED_TRACE(rest);
    while (node->is_running()) tick();  // waits out the previous rest
    const std::uint64_t probed = now;
    ASSERT_TRUE(node->sync.is_locator_pending(peer(1)));
    tick();
    EXPECT_FALSE(node->is_running());
    tick();
    EXPECT_TRUE(running_at(3));
    EXPECT_EQ(now - probed, PROBE_ANSWER_LIMIT_SECS);
    EXPECT_EQ(node->sync.cooldowns().at(peer(1)) - now, rest);
  }
}

// A synced node probing a peer that answers with a header claiming a height
// far above: no validated header backs it, so the node is running again
// after that answer and its status does not say "behind"; the peer rests.
// Once, the claim was parked as a window and recorded as the peer's height,
// which kept the status saying syncing for as long as the peer stayed.
TEST_F(Engine, AFarClaimWithoutValidatedHeadersLeavesASyncedNodeRunning) {
  start(chains().trunk, 3);
  node->sync_state = sync_state::Running{3};
  connect(1, chains().trunk, 3, Mode::FarClaim);
  tick();  // the watchdog's probe, answered at once
  EXPECT_TRUE(running_at(3));
  EXPECT_FALSE(node->is_behind_network(3, ANNOUNCE_AHEAD_MARGIN));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));
  EXPECT_TRUE(node->sync.windows().empty());
  EXPECT_TRUE(node->sync.deferred_windows().empty());
  // Discovering from start-up, its discovery answered the same way.
  start(chains().trunk, 3);
  connect(1, chains().trunk, 3, Mode::FarClaim);
  run();
  EXPECT_FALSE(node->is_behind_network(3, ANNOUNCE_AHEAD_MARGIN));
}

TEST_F(Engine, IsBehindNetworkUsesTheMarginSaturating) {
  start(chains().trunk, 0);
  EXPECT_FALSE(is_behind_network(*node, 100, 10));
  node->sync.set_peer_height(peer(1), 110);
  EXPECT_FALSE(is_behind_network(*node, 100, 10));
  node->sync.set_peer_height(peer(2), 111);
  EXPECT_TRUE(is_behind_network(*node, 100, 10));
  EXPECT_FALSE(is_behind_network(*node, 100, UINT64_MAX));
}

// ---------------------------------------------------------------- answer routing

struct RouteCase {
  const char* name;
  bool running;
  std::function<support::Result<BlockSyncResponse, std::string>()> answer;
  std::optional<P2pEvent> returned;
  bool window_kept;
  bool failed_event;
  bool punish_queued;
  bool cooldown;
};

TEST_F(Engine, AnswerRoutingTable) {
  using R = support::Result<BlockSyncResponse, std::string>;
  const std::vector<RouteCase> cases = {
      {"NotFound while syncing frees the window and rests the peer", false, [] { return R(resp::NotFound{}); },
       std::nullopt, false, false, false, true},
      {"NotFound while running is reported", true, [] { return R(resp::NotFound{}); },
       ev::BlockSyncResponse{peer(1), std::nullopt}, true, false, false, false},
      {"headers while running are reported", true, [] { return R(resp::Headers{}); },
       ev::HeaderSyncResponse{peer(1), {std::vector<core_types::BlockHeader>{}}}, true, false, false, false},
      {"error while running is reported", true, [] { return R(resp::Error{"x"}); },
       ev::HeaderSyncResponse{peer(1), {std::string("x")}}, true, false, false, false},
      {"error while syncing fails the window and punishes", false, [] { return R(resp::Error{"x"}); }, std::nullopt,
       true, true, true, false},
      {"not-yet-verified refusal rests the peer without blame", false,
       [] { return R(resp::Error{"peer profile not verified"}); }, std::nullopt, false, false, false, true},
      {"outbound failure while syncing frees the window and rests the peer", false,
       [] { return R(support::err(std::string("t"))); }, std::nullopt, false, false, false, true},
      {"outbound failure while running is reported", true, [] { return R(support::err(std::string("t"))); },
       ev::BlockSyncResponse{peer(1), std::nullopt}, true, false, false, false},
  };
  start_with_idle_peer(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->sync.remove_peer(peer(1));
    node->pending_events.clear();
    node->pending_sync_actions.clear();
    node->sync.insert_discovery_window(peer(1), 1, now);
    node->sync_state = c.running ? SyncState(sync_state::Running{0}) : SyncState(sync_state::Syncing{10});
    auto out = node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, c.answer()});
    EXPECT_EQ(out, c.returned);
    EXPECT_EQ(node->sync.window_range(peer(1)).has_value(), c.window_kept);
    EXPECT_EQ(node->pending_events.size(), c.failed_event ? 1u : 0u);
    EXPECT_EQ(node->pending_sync_actions.size(), c.punish_queued ? 1u : 0u);
    EXPECT_EQ(node->sync.is_in_cooldown(peer(1), now), c.cooldown);
  }
}

// Both sides push their identify as a connection opens, and the fresh
// node's discovery can overtake its own: the peer refuses it as from a peer
// it has not verified. That is no fault: the node asks again a second later
// (an extra sync tick, well before the periodic one), blames nobody, and is
// running as soon as the peer answers. Once, the peer rested 10 s and the
// node stayed discovering, deaf to gossip, all that time. A peer that keeps
// refusing rests as for an empty answer after a few refusals in a row.
TEST_F(Engine, AnEarlyRefusalIsAskedAgainWithinASecondAndOnlyARunOfThemRestsThePeer) {
  const auto steady = libp2p::SwarmClock::now();
  // A fresh node and peer 1, 12 blocks ahead, refusing its first requests.
  auto connect_refusing = [&](std::size_t refusals) {
    start(chains().trunk, 0);
    node->steady_now = [steady] { return steady; };
    remotes[peer(1)] = Remote{std::make_unique<Chain>(chains().trunk, 12), Mode::Honest, 0, refusals};
    record(node->handle_swarm_event(in::ConnectionEstablished{peer(1), Endpoint{true, addr_of(1)}, 1}));
    record(node->handle_swarm_event(
        in::IdentifyReceived{peer(1), node->profile.identify_protocol(), "agent", {addr_of(1)}}));
    node->pending_events.clear();
    run();
  };

  connect_refusing(1);
  EXPECT_EQ(remotes.at(peer(1)).early_refusals, 0u);
  EXPECT_TRUE(std::holds_alternative<sync_state::Discovering>(node->sync_state));
  ASSERT_TRUE(node->next_extra_sync);
  EXPECT_GT(*node->next_extra_sync, steady + std::chrono::seconds(EARLY_REFUSAL_RETRY_SECS));
  EXPECT_LT(*node->next_extra_sync, steady + std::chrono::seconds(EARLY_REFUSAL_RETRY_SECS + 1));
  EXPECT_TRUE(node->sync_tick(now).empty());  // not before the second is over
  tick(EARLY_REFUSAL_RETRY_SECS);
  EXPECT_EQ(local->height(), 12u);
  EXPECT_TRUE(running_at(12));
  EXPECT_EQ(score(1), INITIAL_PEER_SCORE);

  // Refusing on: asked again after each of the first refusals, then resting
  // the usual 10 s, and asked again after it.
  connect_refusing(MAX_EARLY_REFUSAL_RETRIES + 1);
  for (std::uint32_t retry = 1; retry <= MAX_EARLY_REFUSAL_RETRIES; ++retry) {
    SCOPED_TRACE(retry);
    EXPECT_FALSE(node->sync.is_in_cooldown(peer(1), now + EARLY_REFUSAL_RETRY_SECS));
    tick(EARLY_REFUSAL_RETRY_SECS);
  }
  EXPECT_EQ(remotes.at(peer(1)).early_refusals, 0u);
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now + EMPTY_RESPONSE_COOLDOWN_SECS - 1));
  tick(EMPTY_RESPONSE_COOLDOWN_SECS);
  EXPECT_TRUE(running_at(12));
  EXPECT_EQ(score(1), INITIAL_PEER_SCORE);
  EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
}

// A peer answering NotFound to everything: once freed without a rest, it was
// the free peer of every discovery tick and kept the node out of running.
TEST_F(Engine, APeerAnsweringNotFoundRestsAndEndsTheDiscovery) {
  start(chains().trunk, 3);
  connect(1, chains().trunk, 3, Mode::NotFound);
  run();
  EXPECT_EQ(remotes.at(peer(1)).answered, 0u);  // no real answer, only NotFound
  EXPECT_TRUE(running_at(3));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));

  // The watchdog then asks the honest peer while the other one rests, and
  // the node stays running whoever it asks.
  connect(2, chains().trunk, 3);
  sender->queue.clear();
  for (int i = 0; i < 4; ++i) {
    now += 5;
    auto actions = node->sync_tick(now);
    if (i == 0) {
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(std::get<act::RequestHeadersByLocator>(actions[0]).peer, peer(2));
    }
    for (auto& a : actions) node->pending_sync_actions.push_back(std::move(a));
    run();
    EXPECT_TRUE(running_at(3)) << i;
  }
}

TEST_F(Engine, AnAnswerFromAnUnverifiedPeerDropsItsQueuedWorkButNotEnterRunning) {
  start(chains().trunk, 0);
  node->sync_state = sync_state::Syncing{10};
  record(node->handle_swarm_event(in::ConnectionEstablished{peer(1), Endpoint{true, addr_of(1)}, 1}));
  node->sync.insert_discovery_window(peer(1), 1, now);
  node->pending_block_requests.insert_or_assign(Hash{}, PendingBlockRequest{peer(1), now});
  node->pending_sync_actions = {act::RequestBlock{peer(1), Hash{}}, act::Punish{peer(1), -1},
                                act::EnterRunning{3}, act::RequestHeaders{peer(2), 0, 1}};
  LogCapture logs;
  EXPECT_EQ(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, BlockSyncResponse(resp::NotFound{})}),
            std::nullopt);
  EXPECT_EQ(count_lines(logs, "block-sync response ignored: peer profile not verified"), 1u);
  EXPECT_FALSE(node->sync.window_range(peer(1)));
  EXPECT_TRUE(node->pending_block_requests.empty());
  ASSERT_EQ(node->pending_sync_actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<act::EnterRunning>(node->pending_sync_actions[0]));
}

// A serving peer that leaves mid-download: the answers it sent before
// leaving, read after its connection closed, are dropped quietly; one line
// says it left. Once each of them logged that the peer was not verified.
TEST_F(Engine, AnswersReadAfterTheServingPeerLeftAreDroppedWithOneLine) {
  start(chains().trunk, 0);
  connect(1, chains().trunk, 40);
  while (auto e = next_pending_event(*node)) events.push_back(std::move(*e));
  ASSERT_EQ(sender->queue.size(), 1u);  // the discovery
  auto headers = answer(sender->queue.front());
  sender->queue.pop_front();
  record(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, std::move(*headers)}));
  while (auto e = next_pending_event(*node)) events.push_back(std::move(*e));
  ASSERT_EQ(sender->queue.size(), 41u);  // the blocks, on their way

  LogCapture logs;
  record(node->handle_swarm_event(in::ConnectionClosed{peer(1), Endpoint{true, addr_of(1)}, 0, std::nullopt}));
  for (const Sent& s : sender->queue) {
    record(node->handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, *answer(s)}));
  }
  EXPECT_EQ(count_lines(logs, "peer profile not verified"), 0u);
  EXPECT_EQ(count_lines(logs, "sync: peer disconnected — its window is released"), 1u);
  EXPECT_EQ(local->height(), 0u);
  EXPECT_EQ(node->sync.ready_block_count(), 0u);
}

// ---------------------------------------------------------------- header intake

struct Fork : Engine {
  // The local node at trunk height 101, peer 1 connected and holding a
  // locator sent at that tip.
  void SetUp() override {
    start(chains().trunk, 101);
    node->sync_state = sync_state::Running{101};
    connect(1, chains().trunk, 0);
    node->sync_state = sync_state::Discovering{};
    node->sync_height = 101;
    node->sync.set_locator_pending(peer(1), 102, 101, local->tip_hash(), now);
  }
  std::vector<core_types::BlockHeader> headers(const TestChain& c, Height from, Height to) {
    std::vector<core_types::BlockHeader> out;
    for (Height h = from; h <= to; ++h) out.push_back(c.blocks()[h].header);
    return out;
  }
};

TEST_F(Fork, ALocatorAnswerOneHundredDeepIsFollowed) {
  // R2 .. R4 on T1: fork point 1, depth 100.
  auto actions = handle_headers_for_sync(*node, peer(1), headers(chains().r, 2, 4), now);
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<act::RequestBlock>(actions.at(0)));
  EXPECT_EQ(node->sync.window_range(peer(1)), (std::pair<Height, Height>{2, 4}));
  EXPECT_TRUE(node->pending_events.empty());
}

TEST_F(Fork, ALocatorAnswerOneHundredAndOneDeepIsRefusedAndTheLocalChainKept) {
  LogCapture logs;
  // a1 on the genesis: fork point 0, depth 101.
  auto actions = handle_headers_for_sync(*node, peer(1), {chains().a1.header}, now);
  EXPECT_TRUE(actions.empty());
  ASSERT_EQ(node->pending_events.size(), 1u);
  EXPECT_EQ(std::get<ev::ReorgTooDeep>(node->pending_events[0]), (ev::ReorgTooDeep{peer(1), 0, 101, 101}));
  EXPECT_TRUE(running_at(101));
  EXPECT_EQ(count_lines(logs, "MAX_REORG_DEPTH=100"), 1u);
  EXPECT_EQ(score(1), 100);
}

TEST_F(Fork, ALocatorAnswerIsMeasuredFromTheLastBlockBothChainsHold) {
  // The peer found the genesis in the locator and answered from T1, which
  // the local chain holds too: the fork is at 1 (depth 100), not at 0.
  auto actions = handle_headers_for_sync(*node, peer(1), headers(chains().r, 1, 4), now);
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_EQ(node->sync.window_range(peer(1)), (std::pair<Height, Height>{2, 4}));
  EXPECT_TRUE(node->pending_events.empty());
  EXPECT_TRUE(std::holds_alternative<sync_state::Syncing>(node->sync_state));

  // Only blocks the local chain holds: nothing new, as an empty answer.
  node->sync.free_window(peer(1));
  node->sync_state = sync_state::Discovering{};
  node->sync.set_locator_pending(peer(1), 102, 101, local->tip_hash(), now);
  EXPECT_TRUE(handle_headers_for_sync(*node, peer(1), headers(chains().trunk, 60, 101), now).empty());
  EXPECT_FALSE(node->sync.window_range(peer(1)));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));
  EXPECT_TRUE(running_at(101));
}

// Nothing usable came: the probe ends as with an empty answer, no blame.
TEST_F(Fork, ALocatorAnswerThatDoesNotLinkToTheLocalChainIsDroppedWithoutBlame) {
  // Headers from height 3 whose parent is not the local block at 2.
  auto actions = handle_headers_for_sync(*node, peer(1), headers(chains().r, 3, 4), now);
  EXPECT_TRUE(actions.empty());
  EXPECT_FALSE(node->sync.window_range(peer(1)));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now));
  EXPECT_TRUE(node->pending_events.empty());
  EXPECT_TRUE(node->sync.peer_heights().empty());
  EXPECT_TRUE(running_at(101));
}

TEST_F(Fork, HeadersThatDivergeBelowTheBatchStartALocatorExchangeOnceThenArePunished) {
  node->sync.free_window(peer(1));
  node->sync_state = sync_state::Syncing{200};
  node->sync.insert_discovery_window(peer(1), 3, now);
  // R3, R4 do not follow the local T2.
  auto actions = handle_headers_for_sync(*node, peer(1), headers(chains().r, 3, 4), now);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<act::RequestHeadersByLocator>(actions[0]).max_count, 2000u);
  EXPECT_TRUE(node->pending_events.empty());
  // The same again at the same tip: the anti-loop rule punishes instead.
  node->sync.on_locator_response(peer(1), 2);
  actions = handle_headers_for_sync(*node, peer(1), headers(chains().r, 3, 4), now);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<act::Punish>(actions[0]).delta, -50);
  EXPECT_EQ(node->pending_events.size(), 1u);
}

TEST_F(Engine, AnEmptyAnswerReturnsADiscoveringNodeToRunningButLeavesSyncingAlone) {
  start(chains().trunk, 7);
  node->sync_state = sync_state::Running{7};
  connect(1, chains().trunk, 0);
  node->sync_state = sync_state::Discovering{};
  node->sync_height = 7;
  EXPECT_TRUE(handle_headers_for_sync(*node, peer(1), {}, now).empty());
  EXPECT_TRUE(running_at(7));
  EXPECT_TRUE(node->sync.is_in_cooldown(peer(1), now + 9));
  EXPECT_FALSE(node->sync.is_in_cooldown(peer(1), now + 10));
  node->sync_state = sync_state::Syncing{50};
  EXPECT_TRUE(handle_headers_for_sync(*node, peer(1), {}, now).empty());
  EXPECT_EQ(std::get<sync_state::Syncing>(node->sync_state).target, 50u);
}

// A claimed height counts once headers back it: one answer claiming a
// height far above kept a synced node reporting "syncing" for as long as
// its sender stayed connected.
TEST_F(Engine, ARefusedBatchNeitherRecordsThePeerHeightNorRaisesTheTarget) {
  start_with_idle_peer(0);
  node->sync_state = sync_state::Discovering{};
  node->sync.insert_discovery_window(peer(1), 0, now);
  auto forged = std::vector<core_types::BlockHeader>{chains().trunk.blocks()[0].header,
                                                     chains().trunk.blocks()[1].header};
  forged[1].height = 1'000'000;
  auto actions = handle_headers_for_sync(*node, peer(1), forged, now);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<act::Punish>(actions[0]));
  EXPECT_FALSE(node->sync.peer_heights().contains(peer(1)));
  EXPECT_FALSE(node->is_behind_network(0, ANNOUNCE_AHEAD_MARGIN));
  EXPECT_TRUE(std::holds_alternative<sync_state::Discovering>(node->sync_state));
}

// ---------------------------------------------------------------- ordered application

TEST_F(Engine, AnInvalidSyncedBlockFailsItsWindowAndCostsFifty) {
  start(chains().trunk, 2);
  node->sync_state = sync_state::Running{2};
  connect(1, chains().trunk, 0);
  node->sync_state = sync_state::Syncing{3};
  node->sync.insert_discovery_window(peer(1), 3, now);
  execute_sync_action(*node, act::ApplyBlock{peer(1), 3, chains().t3_invalid});
  ASSERT_EQ(node->pending_events.size(), 1u);
  const auto failed = std::get<ev::SyncWindowFailed>(node->pending_events[0]);
  EXPECT_EQ(failed.window, (std::pair<std::uint64_t, std::uint64_t>{3, 2002}));
  EXPECT_EQ(score(1), 50);
  EXPECT_EQ(local->height(), 2u);
  // A second one bans: PeerBanned follows SyncWindowFailed.
  node->sync.insert_discovery_window(peer(1), 3, now);
  execute_sync_action(*node, act::ApplyBlock{peer(1), 3, chains().t3_invalid});
  ASSERT_EQ(node->pending_events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ev::PeerBanned>(node->pending_events[2]));
}

TEST_F(Engine, ABlockWhoseAncestorIsMissingIsBufferedAgainWithoutBlame) {
  start(chains().trunk, 2);
  node->sync_state = sync_state::Syncing{10};
  execute_sync_action(*node, act::ApplyBlock{peer(1), 5, chains().trunk.blocks()[5]});
  EXPECT_EQ(node->sync.ready_block_count(), 1u);
  EXPECT_TRUE(node->pending_events.empty());
  EXPECT_EQ(local->height(), 2u);
}

// Once shutdown has closed the gate, a block downloaded in order is dropped
// before it is checked (checking an epoch's first block alone generates a
// dataset the stop would wait for), and no dataset is prepared for the
// blocks still to come. Nothing is stored and nobody is blamed.
TEST_F(Engine, OnceTheGateClosesNoSyncedBlockIsValidatedNorPreparedFor) {
  start(chains().trunk, 0);
  local->gate->close();
  connect(1, chains().trunk, 40);
  run();
  EXPECT_GT(remotes[peer(1)].answered, 1u);  // blocks were served, not only headers
  EXPECT_EQ(validator->validated, 0u);
  EXPECT_EQ(validator->prepared, 0u);
  EXPECT_EQ(local->height(), 0u);
  EXPECT_EQ(score(1), 100);
  EXPECT_EQ(count<ev::SyncWindowFailed>(), 0u);
}

// ---------------------------------------------------------------- runtime intake

struct Runtime : Engine {
  void SetUp() override {
    start(chains().trunk, 30);
    node->sync_state = sync_state::Running{30};
  }
  void request(const core_types::Block& b, std::uint8_t from) {
    node->pending_block_requests.insert_or_assign(hash_of(b), PendingBlockRequest{peer(from), now});
  }
  void deliver(std::uint8_t from, const core_types::Block& b) {
    record(node->handle_swarm_event(in::RequestResponse{peer(from), std::nullopt, {}, BlockSyncResponse(resp::Block{b})}));
  }
};

TEST_F(Runtime, TheNextBlockIsAppliedEvenFromAnotherPeerThanTheOneAsked) {
  connect(1, chains().trunk, 31);
  connect(2, chains().trunk, 31);
  request(chains().trunk.blocks()[31], 1);
  deliver(2, chains().trunk.blocks()[31]);
  EXPECT_EQ(local->height(), 31u);
  EXPECT_TRUE(node->pending_block_requests.empty());
  EXPECT_TRUE(events.size() == 2u);  // only the two connections
  // Delivered again: unsolicited, dropped.
  log::set_filter("debug");
  {
    LogCapture logs;
    deliver(2, chains().trunk.blocks()[31]);
    EXPECT_EQ(count_lines(logs, "runtime: unsolicited block response, ignoring"), 1u);
  }
  log::set_filter("info");
}

TEST_F(Runtime, AnOrphanFetchesItsAncestorsThroughALocatorAndComesBackToRunning) {
  connect(1, chains().trunk, 36);
  request(chains().trunk.blocks()[36], 1);
  deliver(1, chains().trunk.blocks()[36]);
  EXPECT_TRUE(std::holds_alternative<sync_state::Discovering>(node->sync_state));
  ASSERT_EQ(node->pending_sync_actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<act::RequestHeadersByLocator>(node->pending_sync_actions[0]));
  // Delivered again while discovering: the ordered download has no header
  // for it yet, so it is dropped and nothing more is asked.
  request(chains().trunk.blocks()[36], 1);
  deliver(1, chains().trunk.blocks()[36]);
  EXPECT_EQ(node->pending_sync_actions.size(), 1u);
  run();
  EXPECT_EQ(local->height(), 36u);
  EXPECT_TRUE(running_at(36));
}

TEST_F(Runtime, AGapFromAPeerAlreadyProbedAtThisTipIsDiscardedByTheAntiLoopRule) {
  connect(1, chains().trunk, 36);
  node->sync.set_locator_pending(peer(1), 31, 30, local->tip_hash(), now);
  LogCapture logs;
  request(chains().trunk.blocks()[36], 1);
  deliver(1, chains().trunk.blocks()[36]);
  EXPECT_EQ(count_lines(logs, "anti-loop, discarding"), 1u);
  EXPECT_TRUE(node->pending_sync_actions.empty());
  EXPECT_TRUE(running_at(30));
}

TEST_F(Runtime, AHeavierForkReorganisesTheChainWithTheUtxoSetInStep) {
  static const TestChain branch = [] {
    TestChain b = chains().trunk.prefix(27);
    for (int i = 0; i < 6; ++i) b.extend({.txs = {}, .spacing = 31});
    return b;
  }();
  connect(1, branch, 33);
  request(branch.blocks()[33], 1);
  deliver(1, branch.blocks()[33]);
  run();
  EXPECT_EQ(local->height(), 33u);
  EXPECT_EQ(local->tip_hash(), hash_of(branch.blocks()[33]));
  EXPECT_TRUE(running_at(33));
  EXPECT_EQ(score(1), 100);
  local->db.expect_set_matches_store();
}

TEST_F(Runtime, AnInvalidBlockCostsFiftyAndBansAPeerAtFifty) {
  static const core_types::Block bad = chains().trunk.prefix(30).build({.txs = {node_test::spend_of_nothing()}});
  connect(1, chains().trunk, 30);
  request(bad, 1);
  deliver(1, bad);
  EXPECT_EQ(score(1), 50);
  EXPECT_TRUE(node->pending_events.empty());
  request(bad, 1);
  deliver(1, bad);
  ASSERT_EQ(node->pending_events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::PeerBanned>(node->pending_events[0]));
  EXPECT_EQ(local->height(), 30u);
  EXPECT_TRUE(running_at(30));
}

// The same for a block fetched after an announcement: dropped unchecked
// once the gate is closed, the request settled, the sender not blamed.
TEST_F(Runtime, OnceTheGateClosesAnAnnouncedBlockIsDroppedUnvalidated) {
  connect(1, chains().trunk, 31);
  local->gate->close();
  request(chains().trunk.blocks()[31], 1);
  deliver(1, chains().trunk.blocks()[31]);
  EXPECT_EQ(validator->validated, 0u);
  EXPECT_EQ(local->height(), 30u);
  EXPECT_TRUE(node->pending_block_requests.empty());
  EXPECT_TRUE(node->pending_sync_actions.empty());
  EXPECT_TRUE(node->pending_events.empty());
  EXPECT_EQ(score(1), 100);
  EXPECT_TRUE(running_at(30));
}

TEST_F(Runtime, AFarAnnouncementEntersSyncWithALocatorOnceUntilTheTipMoves) {
  connect(1, chains().trunk, 45);
  trigger_locator_sync_from_announce(*node, peer(1), 45, now);
  EXPECT_TRUE(std::holds_alternative<sync_state::Discovering>(node->sync_state));
  EXPECT_EQ(node->pending_sync_actions.size(), 1u);
  trigger_locator_sync_from_announce(*node, peer(1), 45, now);
  EXPECT_EQ(node->pending_sync_actions.size(), 1u);
  run();
  EXPECT_EQ(local->height(), 45u);
  EXPECT_TRUE(running_at(45));
}

// The announced height is only a claim: when the announcer's answer brings
// nothing, the node is running again at its own tip, not syncing toward a
// height nobody will deliver (gossip ignored all the while).
TEST_F(Runtime, AFarAnnouncementThatBringsNothingLeavesTheNodeRunning) {
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {{"NotFound", Mode::NotFound}, {"no headers", Mode::Honest}};
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(n, chains().trunk, 30, c.mode);
    trigger_locator_sync_from_announce(*node, peer(n), 500, now);
    ASSERT_EQ(node->pending_sync_actions.size(), 1u);
    run();
    EXPECT_TRUE(running_at(30));
    // Later ticks probe, and find the node where it is.
    tick(11);
    tick(11);
    EXPECT_TRUE(running_at(30));
    EXPECT_EQ(local->height(), 30u);
    ++n;
  }
}

}  // namespace
}  // namespace corvane::p2p
