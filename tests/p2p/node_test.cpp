// The P2P node's bookkeeping against a fake swarm and a fake clock:
// connection limits, the /16 rule, closing, identify, the sync kick,
// outbound maintenance, bans, and the debug texts of the events.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "p2p/node.hpp"
#include "p2p/swarm_adapter.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {
namespace {

namespace in = swarm_input;
namespace ev = p2p_event;
namespace log = support_io::log;

// Two fixed prefix bytes then thirty-two copies of n: one distinct peer id per n.
PeerId peer(std::uint8_t n) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return PeerId::from_bytes(mh).value();
}
Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

// Refused addresses return an error and are left out of dials, so dials lists only the dials that
// were accepted.
struct FakeSwarm : SwarmControl {
  std::vector<std::string> dials;
  std::set<std::string> refuse;
  std::vector<PeerId> disconnected;
  std::set<Bytes, BytesLess> blocked;
  support::Result<void, std::string> dial(const Multiaddr& a) override {
    if (refuse.contains(a.to_string())) return support::err(std::string("refused"));
    dials.push_back(a.to_string());
    return {};
  }
  void disconnect_peer(const PeerId& p) override { disconnected.push_back(p); }
  // Blocking also disconnects, so a ban shows up in disconnected as well as in blocked.
  void block(const PeerId& p) override {
    blocked.insert(p.bytes());
    disconnect_peer(p);
  }
  void unblock(const PeerId& p) override { blocked.erase(p.bytes()); }
};

// Lowers the log filter to debug and collects every line; the destructor restores the sink and the
// info filter, so captures do not leak into later tests.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::set_filter("debug");
    log::set_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() {
    log::reset_sink();
    log::set_filter("info");
  }
  // Returns the captured lines that contain the given text, in order.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

struct Fixture : ::testing::Test {
  std::uint64_t now = 1'000'000;
  // Declared before node because make() passes swarm to the node's constructor during member
  // initialisation.
  std::shared_ptr<FakeSwarm> swarm = std::make_shared<FakeSwarm>();
  P2pNode node = make();
  int ticks = 0;

  P2pNode make() {
    P2pConfig config;
    config.profile = profile::NetworkProfile::for_chain("corvane-test");
    P2pNode n(config, swarm, PeerTable(1024, 604'800), [this] { return now; });
    // Discovering, so connecting verified peers kicks the sync; in Running no kick happens.
    n.sync_state = sync_state::Discovering{};
    // Counts the kicks and queues a RequestHeaders for peer 200, a peer that never connects, so
    // that action outlives any disconnect in these tests.
    n.sync_tick_fn = [this](P2pNode&, std::uint64_t) {
      ++ticks;
      return std::vector<SyncAction>{sync_action::RequestHeaders{peer(200), 0, 10}};
    };
    return n;
  }
  std::optional<P2pEvent> inbound(std::uint8_t p, const std::string& a = "/ip4/10.0.0.1/tcp/1") {
    // A false dialer flag marks the connection as inbound.
    return node.handle_swarm_event(in::ConnectionEstablished{peer(p), Endpoint{false, addr(a)}, 1});
  }
  std::optional<P2pEvent> outbound(std::uint8_t p, const std::string& a) {
    return node.handle_swarm_event(in::ConnectionEstablished{peer(p), Endpoint{true, addr(a)}, 1});
  }
  std::optional<P2pEvent> closed(std::uint8_t p, bool dialer, const std::string& a, std::size_t left = 0) {
    // left is the number of connections still open to the peer; 0 means this was the last one.
    return node.handle_swarm_event(in::ConnectionClosed{peer(p), Endpoint{dialer, addr(a)}, left, std::nullopt});
  }
  // The node compares the protocol string with its profile's identify protocol; the listen
  // addresses are offered for its peer table.
  std::optional<P2pEvent> identify(std::uint8_t p, std::string protocol, std::vector<Multiaddr> listen = {}) {
    return node.handle_swarm_event(in::IdentifyReceived{peer(p), std::move(protocol), "agent", std::move(listen)});
  }
};

TEST_F(Fixture, InboundLimitComesFirstEvenForAConnectedPeer) {
  // 32 inbound connections are allowed.
  for (std::uint8_t i = 0; i < 32; ++i) EXPECT_EQ(inbound(i), P2pEvent(ev::PeerConnected{peer(i)}));
  // A second connection from an already connected peer at the limit.
  EXPECT_EQ(inbound(0), std::nullopt);
  EXPECT_EQ(inbound(40), std::nullopt);
  EXPECT_EQ(swarm->disconnected, (std::vector<PeerId>{peer(0), peer(40)}));
  EXPECT_FALSE(node.inbound_peers.contains(peer(40)));
}

TEST_F(Fixture, OutboundLimitAndSubnetRule) {
  LogCapture logs;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // Each peer sits in its own 10.i /16, so only the count of 8 applies.
    EXPECT_TRUE(outbound(i, "/ip4/10." + std::to_string(i) + ".0.1/tcp/1")) << int(i);
  }
  EXPECT_EQ(outbound(8, "/ip4/11.0.0.1/tcp/1"), std::nullopt);
  node.max_outbound = 20;
  EXPECT_EQ(outbound(9, "/ip4/10.3.9.9/tcp/2"), std::nullopt);  // /16 taken
  EXPECT_TRUE(outbound(10, "/ip4/127.0.0.1/tcp/3"));
  EXPECT_TRUE(outbound(11, "/ip4/127.0.0.1/tcp/4"));  // loopback exempt
  EXPECT_EQ(swarm->disconnected, (std::vector<PeerId>{peer(8), peer(9)}));
  auto warns = logs.with("p2p connection rejected by local outbound policy");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[1].find("addr=\"/ip4/10.3.9.9/tcp/2\" outbound=8 max_outbound=20 subnet_ok=false"),
            std::string::npos)
      << warns[1];
  // Loopback peers are not counted under any /16, so closing one leaves the count at 8.
  EXPECT_EQ(node.outbound_subnets.size(), 8u);
  EXPECT_FALSE(node.outbound_subnets.contains(127));
  closed(10, true, "/ip4/127.0.0.1/tcp/3");
  EXPECT_EQ(node.outbound_subnets.size(), 8u);
}

TEST_F(Fixture, OutboundToInboundPeerSkipsPolicyAndCountsSubnet) {
  outbound(1, "/ip4/10.5.0.1/tcp/1");
  inbound(2, "/ip4/10.5.0.2/tcp/9");
  // An outbound connection to a peer already connected inbound skips the policy and gives no
  // event, yet its /16 is still counted.
  EXPECT_EQ(outbound(2, "/ip4/10.5.0.2/tcp/1"), std::nullopt);  // already connected: no event
  EXPECT_TRUE(swarm->disconnected.empty());
  // The first octet is the low byte and the second the high byte: 10 + 256 × 5 = 1290 for
  // 10.5.x.x.
  const std::uint16_t key = 10 + 256 * 5;
  EXPECT_EQ(node.outbound_subnets.at(key), 2u);
  closed(1, true, "/ip4/10.5.0.1/tcp/1");
  EXPECT_EQ(node.outbound_subnets.at(key), 1u);
  closed(2, true, "/ip4/10.5.0.2/tcp/1");
  // The subnet entry goes once its count reaches zero.
  EXPECT_FALSE(node.outbound_subnets.contains(key));
}

TEST_F(Fixture, OnlyTheLastClosedConnectionForgetsThePeer) {
  LogCapture logs;
  identify(3, node.profile.identify_protocol());
  inbound(3);
  node.pending_block_requests.emplace(core_types::Hash{}, PendingBlockRequest{peer(3), now});
  node.pending_sync_actions.push_back(sync_action::Punish{peer(3), -50});
  node.pending_sync_actions.push_back(sync_action::EnterRunning{});
  // With one connection left, the peer stays and nothing is emitted; the close is still logged.
  EXPECT_EQ(closed(3, false, "/ip4/10.0.0.1/tcp/1", 1), std::nullopt);
  EXPECT_TRUE(node.inbound_peers.contains(peer(3)));
  EXPECT_EQ(logs.with("p2p connection closed").size(), 1u);
  EXPECT_EQ(closed(3, false, "/ip4/10.0.0.1/tcp/1", 0), P2pEvent(ev::PeerDisconnected{peer(3)}));
  EXPECT_FALSE(node.inbound_peers.contains(peer(3)));
  EXPECT_FALSE(node.verified_peers.contains(peer(3)));
  EXPECT_TRUE(node.inbound_addrs.empty());
  // The peer's pending block request is dropped when its last connection closes.
  EXPECT_TRUE(node.pending_block_requests.empty());
  // The kick's RequestHeaders names peer 200 and stays, as does EnterRunning.
  EXPECT_EQ(node.pending_sync_actions.size(), 3u);
  auto cleared = logs.with("cleared disconnected peer runtime sync state");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_NE(cleared[0].find("removed_inflight=1 removed_actions=1"), std::string::npos) << cleared[0];
  // A peer in neither set: nothing.
  EXPECT_EQ(closed(3, false, "/ip4/10.0.0.1/tcp/1", 0), std::nullopt);
}

TEST_F(Fixture, APeerGoneWhileRunningTakesItsSyncStateWithIt) {
  inbound(4);
  inbound(5);
  // Peer 4 is given a discovery window, a height of 5,000 and a cooldown, which should all go when
  // it leaves.
  node.sync.insert_discovery_window(peer(4), 10, now);
  node.sync.set_peer_height(peer(4), 5'000);
  node.sync.set_peer_height(peer(5), 100);
  node.sync.set_cooldown(peer(4), now + 10);
  node.sync_state = sync_state::Running{100};
  ASSERT_TRUE(node.is_behind_network(100, 10));

  closed(4, false, "/ip4/10.0.0.1/tcp/1");
  EXPECT_FALSE(node.sync.window_range(peer(4)));
  EXPECT_FALSE(node.sync.peer_heights().contains(peer(4)));
  EXPECT_FALSE(node.sync.cooldowns().contains(peer(4)));
  // With only peer 5's height of 100 left, a node at 100 is no longer behind.
  EXPECT_FALSE(node.is_behind_network(100, 10));
  EXPECT_TRUE(node.sync.peer_heights().contains(peer(5)));
}

TEST_F(Fixture, IdentifyMismatchIsEscapedAndDisconnects) {
  LogCapture logs;
  inbound(4);
  // The received protocol carries a newline meant to forge a log line.
  auto got = identify(4, "/forged\nINFO fake line");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, P2pEvent(ev::PeerRejectedProfileMismatch{peer(4), node.profile.identify_protocol(),
                                                           "/forged\nINFO fake line"}));
  EXPECT_EQ(swarm->disconnected, std::vector<PeerId>{peer(4)});
  EXPECT_FALSE(node.verified_peers.contains(peer(4)));
  auto warns = logs.with("p2p profile mismatch");
  ASSERT_EQ(warns.size(), 1u);
  // The logged line has no raw newline; the newline appears as \n inside the quoted field.
  EXPECT_EQ(warns[0].find('\n'), std::string::npos);
  EXPECT_NE(warns[0].find("received=\"/forged\\nINFO fake line\""), std::string::npos) << warns[0];
  // A rejected peer never kicks the sync.
  EXPECT_EQ(ticks, 0);
}

TEST_F(Fixture, FirstVerificationKicksTheSyncOnceAndRefreshesTheRecord) {
  inbound(5);
  EXPECT_EQ(ticks, 0);  // not verified yet
  const auto proto = node.profile.identify_protocol();
  // The IPv6 listen address is passed over and the IPv4 one becomes the record's address.
  identify(5, proto, {addr("/ip6/::1/tcp/1"), addr("/ip4/1.2.3.4/tcp/30333")});
  EXPECT_EQ(ticks, 1);
  ASSERT_NE(node.peer_table.get(peer(5).bytes()), nullptr);
  EXPECT_EQ(node.peer_table.get(peer(5).bytes())->addr(), addr("/ip4/1.2.3.4/tcp/30333"));
  node.peer_table.get_mut(peer(5).bytes())->score = 40;
  now += 10;
  // A second identify keeps the record's score of 40 and refreshes only last_seen_secs to the new
  // clock.
  identify(5, proto, {addr("/ip4/1.2.3.4/tcp/30333")});
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(node.peer_table.get(peer(5).bytes())->score, 40);
  EXPECT_EQ(node.peer_table.get(peer(5).bytes())->last_seen_secs, now);
  EXPECT_EQ(node.pending_events.size(), 2u);
  // Verified, so a further connection kicks again; while running, never.
  inbound(5);
  EXPECT_EQ(ticks, 2);
  node.sync_state = sync_state::Running{7};
  inbound(6);
  identify(6, proto);
  EXPECT_EQ(ticks, 2);
}

TEST_F(Fixture, LegacyProfileCountsEveryPeerAsVerified) {
  // The legacy profile needs no identify, so each new connection, inbound or outbound, kicks the
  // sync: two ticks.
  node.profile = profile::NetworkProfile::legacy_profile();
  inbound(1);
  outbound(2, "/ip4/9.9.9.9/tcp/1");
  EXPECT_EQ(ticks, 2);
}

TEST_F(Fixture, PenaltiesReachAVerifiedPeerWithoutAnAddress) {
  inbound(7);
  identify(7, node.profile.identify_protocol());
  // The peer sent no usable listen address, so it has no table record, yet scoring still reaches
  // it.
  EXPECT_EQ(node.peer_table.size(), 0u);
  node.punish_peer(peer(7), -50, now);
  node.punish_peer(peer(7), -50, now);
  // Two −50 penalties from the starting 100 ban the peer: it is blocked and PeerBanned is queued.
  EXPECT_TRUE(swarm->blocked.contains(peer(7).bytes()));
  EXPECT_EQ(node.pending_events.back(), P2pEvent(ev::PeerBanned{peer(7)}));
  // The ban outlives the connection, then goes with its expiry.
  closed(7, false, "/ip4/10.0.0.1/tcp/1");
  // The score record outlives the connection while the ban lasts.
  ASSERT_NE(node.score_record(peer(7)), nullptr);
  now += 3'600;
  // After 3,600 s the ban expires: the peer is unblocked and, being disconnected, its score record
  // is dropped.
  node.do_check_unbans();
  EXPECT_FALSE(swarm->blocked.contains(peer(7).bytes()));
  EXPECT_EQ(node.score_record(peer(7)), nullptr);
  // Unbanned and gone: no score kept for a disconnected peer.
  inbound(8);
  identify(8, node.profile.identify_protocol());
  closed(8, false, "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(node.score_record(peer(8)), nullptr);
}

TEST_F(Fixture, BanClosesThePeerAndItIsNotRedialled) {
  node.peer_table.upsert(PeerRecord::make(peer(9), addr("/ip4/20.0.0.1/tcp/1"), now));
  node.punish_peer(peer(9), -100, now);
  EXPECT_EQ(swarm->disconnected, std::vector<PeerId>{peer(9)});
  EXPECT_EQ(node.pending_events.back(), P2pEvent(ev::PeerBanned{peer(9)}));
  // A banned peer's address is not dialled while the ban lasts.
  EXPECT_FALSE(node.maintain_outbound_connections());
  now += 3'600;  // ban time reached: a candidate again
  EXPECT_TRUE(node.maintain_outbound_connections());
  EXPECT_EQ(swarm->dials, std::vector<std::string>{"/ip4/20.0.0.1/tcp/1"});
  // A failed dial clears every pending dial.
  node.handle_swarm_event(in::OutgoingConnectionError{std::nullopt, "boom", {}});
  EXPECT_TRUE(node.pending_dials.empty());
}

TEST_F(Fixture, OutboundMaintenanceOrderAndSkips) {
  // Skipped in order: a dial the swarm refuses, an address whose peer is already connected, and a
  // /16 already used by an outbound peer; only the loopback address is dialled, one dial per call.
  node.bootstrap_addrs = {
      addr("/ip4/30.0.0.1/tcp/1"),  // refused by the swarm
      addr("/ip4/40.0.0.1/tcp/1/p2p/" + peer(50).to_base58()),  // that peer is connected inbound
      addr("/ip4/10.1.0.9/tcp/1"),  // /16 of an outbound peer
      addr("/ip4/127.0.0.1/tcp/5"),
  };
  swarm->refuse.insert("/ip4/30.0.0.1/tcp/1");
  inbound(50, "/ip4/41.0.0.1/tcp/7");
  outbound(51, "/ip4/10.1.0.1/tcp/1");
  EXPECT_TRUE(node.maintain_outbound_connections());
  EXPECT_EQ(swarm->dials, std::vector<std::string>{"/ip4/127.0.0.1/tcp/5"});
  // One dial in flight holds back the next until it is more than 30 s old.
  now += 30;
  // Exactly 30 s old still holds the next dial back; 31 s lets it through.
  EXPECT_FALSE(node.maintain_outbound_connections());
  now += 1;
  node.peer_table.upsert(PeerRecord::make(peer(52), addr("/ip4/50.0.0.1/tcp/1"), now));
  EXPECT_TRUE(node.maintain_outbound_connections());
  EXPECT_EQ(swarm->dials.back(), "/ip4/127.0.0.1/tcp/5");  // the bootstrap list comes first
  // The dial completes: its key leaves pending_dials and is excluded after.
  outbound(53, "/ip4/127.0.0.1/tcp/5/p2p/" + peer(53).to_base58());
  EXPECT_TRUE(node.pending_dials.empty());
  EXPECT_TRUE(node.maintain_outbound_connections());
  // The bootstrap address is now connected and excluded, so the table's peer 52 is dialled.
  EXPECT_EQ(swarm->dials.back(), "/ip4/50.0.0.1/tcp/1");
  // At the target, nothing.
  node.max_outbound = 2;
  // Outbound peers 51 and 53 fill a target of 2, so nothing is dialled even with no dial pending.
  node.pending_dials.clear();
  EXPECT_FALSE(node.maintain_outbound_connections());
}

TEST_F(Fixture, AFailedBootstrapAddressBacksOffSoTheNextOneIsDialled) {
  // Every 5 s tick dials at most one address and each failure is reported straight away; ticks 3
  // and 4 dial nothing while the tcp/2 dial is pending.
  node.bootstrap_addrs = {addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/2")};
  auto fail = [&](const std::string& a) {
    node.handle_swarm_event(in::OutgoingConnectionError{std::nullopt, "Io(\"refused\")", addr(a)});
  };
  // Each tick dials one candidate; the dead first one fails every time.
  std::vector<std::string> dialled;
  for (int tick = 0; tick < 4; ++tick) {
    if (node.maintain_outbound_connections()) {
      // The failure of tcp/1 clears the pending dial, so the next tick can move on to tcp/2, which
      // is skipped while tcp/1 backs off.
      dialled.push_back(swarm->dials.back());
      if (swarm->dials.back() == "/ip4/127.0.0.1/tcp/1") fail("/ip4/127.0.0.1/tcp/1");
    }
    now += 5;
  }
  EXPECT_EQ(dialled, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}));
  // The second dial fails too: each waits out its back-off, doubling.
  fail("/ip4/127.0.0.1/tcp/2");
  const auto& first = node.dial_backoff.at(dial_addr_key(addr("/ip4/127.0.0.1/tcp/1")));
  EXPECT_EQ(first.failures, 1u);
  // The first failure sets the retry time to the failure time plus the base; the failure count is
  // 1.
  EXPECT_EQ(first.retry_at_secs, 1'000'000u + DIAL_BACKOFF_BASE_SECS);
  swarm->dials.clear();
  EXPECT_TRUE(node.maintain_outbound_connections());  // the first one's back-off has passed
  fail("/ip4/127.0.0.1/tcp/1");
  EXPECT_EQ(node.dial_backoff.at(dial_addr_key(addr("/ip4/127.0.0.1/tcp/1"))).retry_at_secs,
            now + 2 * DIAL_BACKOFF_BASE_SECS);
  // A connection through an address forgets its failures.
  outbound(5, "/ip4/127.0.0.1/tcp/2/p2p/" + peer(5).to_base58());
  // The connection's dial key drops the /p2p suffix, so it matches the failed plain address and
  // its back-off record is removed.
  EXPECT_FALSE(node.dial_backoff.contains(dial_addr_key(addr("/ip4/127.0.0.1/tcp/2"))));
}

TEST_F(Fixture, AnUnverifiedPeerIsLoggedSparinglyAndDisconnectedPastTheBound) {
  LogCapture logs;
  inbound(1);
  // Each request comes from a peer that is connected but not verified; the responder discards the
  // answer.
  auto request = [&](std::uint8_t from = 1) {
    node.handle_swarm_event(in::RequestResponse{peer(from), BlockSyncRequest{block_sync_request::GetHeaders{0, 2000}},
                                                [](BlockSyncResponse) {}, std::nullopt});
  };
  for (std::uint32_t i = 0; i < MAX_UNVERIFIED_MESSAGES; ++i) request();
  // MAX_UNVERIFIED_MESSAGES requests are logged only once and do not disconnect.
  EXPECT_EQ(logs.with("block-sync request rejected: peer profile not verified").size(), 1u);
  EXPECT_TRUE(swarm->disconnected.empty());
  now += UNVERIFIED_LOG_INTERVAL_SECS;
  // Even after the log interval has passed, the request over the bound leads to a disconnect log,
  // not a second rejection log.
  request();  // one over the bound: disconnected, not logged again
  EXPECT_EQ(swarm->disconnected, std::vector<PeerId>{peer(1)});
  EXPECT_EQ(logs.with("p2p: disconnecting peer that keeps sending before its profile is verified").size(), 1u);
  EXPECT_EQ(logs.with("block-sync request rejected").size(), 1u);
  for (int i = 0; i < 100; ++i) request();
  // Later requests do not disconnect the peer again.
  EXPECT_EQ(swarm->disconnected.size(), 1u);

  // Verification forgets a peer's earlier messages, and so does its leaving.
  inbound(2);
  request(2);
  EXPECT_TRUE(node.unverified_traffic.contains(peer(2)));
  identify(2, node.profile.identify_protocol());
  // Verification clears the peer's count of unverified messages.
  EXPECT_FALSE(node.unverified_traffic.contains(peer(2)));
  closed(1, false, "/ip4/10.0.0.1/tcp/1");
  // Closing the last connection clears the count too.
  EXPECT_FALSE(node.unverified_traffic.contains(peer(1)));
}

TEST_F(Fixture, InboundBlockRequestsAreAnsweredAndAnswersWithoutIntakeDropped) {
  std::optional<BlockSyncResponse> sent;
  auto respond = [&](BlockSyncResponse r) { sent = std::move(r); };
  // Not verified: refused in-band.
  EXPECT_EQ(node.handle_swarm_event(in::RequestResponse{
                peer(1), BlockSyncRequest{block_sync_request::GetBlock{core_types::Hash{}}}, respond, std::nullopt}),
            std::nullopt);
  ASSERT_TRUE(sent);
  // The refusal is sent in-band as NotFound through the responder, and no event is emitted.
  EXPECT_TRUE(std::holds_alternative<block_sync_response::NotFound>(*sent));
  // An input that carries no request and no responder gives no event.
  EXPECT_EQ(node.handle_swarm_event(in::RequestResponse{peer(1), std::nullopt, {}, std::nullopt}), std::nullopt);
}

TEST(SwarmAdapter, ReportsKeepTheirPeerEndpointAndCount) {
  libp2p::SwarmEvent closed = libp2p::swarm_event::ConnectionClosed{
      peer(2), 7, libp2p::Endpoint{true, addr("/ip4/1.2.3.4/tcp/5")}, 1, std::string("eof")};
  auto input = to_swarm_input(std::move(closed));
  const auto* c = std::get_if<in::ConnectionClosed>(&input);
  ASSERT_NE(c, nullptr);
  // The peer, the dialer flag, the remaining count and the close cause are all carried over from
  // the swarm event.
  EXPECT_EQ(c->peer, peer(2));
  EXPECT_TRUE(c->endpoint.dialer);
  EXPECT_EQ(c->num_established, 1u);
  EXPECT_EQ(c->cause, std::optional<std::string>("eof"));
}

TEST(P2pNodeStart, SyncStateStartsFromTheChainTip) {
  struct Tip : chain::ChainTipProvider {
    std::pair<core_types::Height, core_types::Hash> tip() const override { return {42, {}}; }
  };
  P2pConfig config;
  auto swarm = std::make_shared<FakeSwarm>();
  P2pNode without(config, swarm, PeerTable(8, 60));
  // Without a chain tip the node starts Running at height 0.
  EXPECT_EQ(without.sync_state, SyncState(sync_state::Running{0}));
  config.chain_tip = std::make_shared<Tip>();
  P2pNode with(config, swarm, PeerTable(8, 60));
  // With a tip, the node starts Discovering, with its sync height taken from the tip, 42 here.
  EXPECT_EQ(with.sync_state, SyncState(sync_state::Discovering{}));
  EXPECT_EQ(with.sync_height, 42u);
}

TEST(P2pEventDebug, EveryVariantRendersItsNameAndFields) {
  const PeerId p = peer(1);
  const std::string id = "PeerId(\"" + p.to_base58() + "\")";
  core_types::BlockHeader header{};
  const std::string header_text = support::debug_string(header);
  // Strings are quoted with their quotes and newlines escaped; absent values show as None, and
  // results as Ok(…) or Err(…).
  const std::vector<std::pair<P2pEvent, std::string>> cases = {
      {ev::PeerConnected{p}, "PeerConnected(" + id + ")"},
      {ev::PeerDisconnected{p}, "PeerDisconnected(" + id + ")"},
      {ev::PingSuccess{p, std::chrono::microseconds(1'500)}, "PingSuccess { peer_id: " + id + ", rtt: 1.5ms }"},
      {ev::PingFailure{p}, "PingFailure { peer_id: " + id + " }"},
      {ev::ListenAddressAdded{addr("/ip4/0.0.0.0/tcp/30333")}, "ListenAddressAdded(\"/ip4/0.0.0.0/tcp/30333\")"},
      {ev::HandshakeFailed{std::nullopt}, "HandshakeFailed { peer_id: None }"},
      {ev::PeerAddedToTable{p}, "PeerAddedToTable { peer_id: " + id + " }"},
      {ev::PeerEvictedFromTable{p}, "PeerEvictedFromTable { peer_id: " + id + " }"},
      {ev::PeerBanned{p}, "PeerBanned { peer_id: " + id + " }"},
      {ev::BootstrapStarted{3}, "BootstrapStarted { count: 3 }"},
      {ev::BootstrapNoNodes{}, "BootstrapNoNodes"},
      {ev::GossipSubscribed{p, "t\"x"}, "GossipSubscribed { peer_id: " + id + ", topic: \"t\\\"x\" }"},
      {ev::GossipUnsubscribed{p, "t"}, "GossipUnsubscribed { peer_id: " + id + ", topic: \"t\" }"},
      {ev::IncomingGossip{p, gossip_message::HeaderOnly{header}},
       "IncomingGossip { peer_id: " + id + ", message: HeaderOnly(" + header_text + ") }"},
      {ev::RateLimited{p}, "RateLimited { peer_id: " + id + " }"},
      {ev::BlockSyncResponse{p, std::nullopt}, "BlockSyncResponse { peer_id: " + id + ", block: None }"},
      {ev::HeaderSyncResponse{p, {std::string("no")}},
       "HeaderSyncResponse { peer_id: " + id + ", result: Err(\"no\") }"},
      {ev::HeaderSyncResponse{p, {std::vector<core_types::BlockHeader>{}}},
       "HeaderSyncResponse { peer_id: " + id + ", result: Ok([]) }"},
      {ev::SyncProgress{5, 10, 50}, "SyncProgress { local_tip: 5, target_tip: 10, percent: 50 }"},
      {ev::SyncComplete{9}, "SyncComplete { tip: 9 }"},
      {ev::SyncWindowFailed{p, {1, 2000}, "timeout"},
       "SyncWindowFailed { peer_id: " + id + ", window: (1, 2000), reason: \"timeout\" }"},
      {ev::ReorgTooDeep{p, 10, 160, 150},
       "ReorgTooDeep { peer_id: " + id + ", fork_point: 10, local_tip: 160, depth: 150 }"},
      {ev::PeerRejectedProfileMismatch{p, "/a", "/b\n"},
       "PeerRejectedProfileMismatch { peer_id: " + id + ", expected: \"/a\", received: \"/b\\n\" }"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(support::debug_string(event), text);
  // The variant count and the indices tie this table to P2pEvent: adding or moving a variant makes
  // this test fail.
  EXPECT_EQ(std::variant_size_v<P2pEvent>, 22u);
  EXPECT_EQ(P2pEvent(ev::PeerRejectedProfileMismatch{p, "", ""}).index(), 21u);
  EXPECT_EQ(P2pEvent(ev::ReorgTooDeep{p, 0, 0, 0}).index(), 20u);
}

TEST(P2pEventDebug, DurationsInTheirLargestWholeUnit) {
  auto text = [](std::int64_t us) {
    std::string s;
    support::DebugOut out(s);
    debug_fmt_duration(out, std::chrono::microseconds(us));
    return s;
  };
  // Each value uses its largest whole unit, with a decimal fraction when it is not whole:
  // 2,050,000 µs shows as 2.05s.
  EXPECT_EQ(text(250), "250µs");
  EXPECT_EQ(text(1'000), "1ms");
  EXPECT_EQ(text(2'000'000), "2s");
  EXPECT_EQ(text(2'050'000), "2.05s");
}

}  // namespace
}  // namespace corvane::p2p
