// The swarm: its bookkeeping driven with a hand-set clock, the identify
// message, and two swarms talking over loopback (identify, ping, blocking,
// an oversized identify, a flood of half-open handshakes, identify on both
// sides of a connection that one of them ends).

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "libp2p/protobuf.hpp"
#include "libp2p/swarm.hpp"
#include "libp2p/varint.hpp"
#include "pumped_swarm.hpp"
#include "testkit/raw_peer.hpp"

namespace corvane::libp2p {
namespace {
using testing::Pumped;
using testing::Runtime;

using namespace std::chrono_literals;

PeerId peer_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return PeerId::from_public_key(Ed25519Keypair::from_seed(seed).public_key());
}

Endpoint dialer(const char* a) { return Endpoint{true, *Multiaddr::parse(a)}; }

// --- bookkeeping, fake clock ---

TEST(SwarmState, BlockListLimitsAndClosingCounts) {
  const auto t0 = SwarmClock::time_point{} + 1000s;
  const PeerId a = peer_of_seed(1), b = peer_of_seed(2);
  SwarmState s(2, 30s);
  using A = SwarmState::Admission;

  EXPECT_TRUE(s.check_dial(a).ok());
  EXPECT_EQ(s.admit(1, a, dialer("/ip4/1.2.3.4/tcp/1"), t0), A::Accepted);
  EXPECT_EQ(s.admit(2, a, Endpoint{false, *Multiaddr::parse("/ip4/1.2.3.4/tcp/9")}, t0), A::Accepted);
  // A third connection of the same peer, either way, is over the cap.
  EXPECT_EQ(s.admit(3, a, dialer("/ip4/1.2.3.4/tcp/1"), t0), A::PeerLimit);
  EXPECT_TRUE(std::holds_alternative<dial_error::PeerLimit>(s.check_dial(a).error()));
  EXPECT_EQ(s.admit(4, b, dialer("/ip4/5.6.7.8/tcp/1"), t0), A::Accepted);

  // Blocking names both connections of the peer for closing and refuses
  // dials and new connections from then on.
  EXPECT_EQ(s.block(a), (std::vector<ConnectionId>{1, 2}));
  EXPECT_TRUE(std::holds_alternative<dial_error::Blocked>(s.check_dial(a).error()));
  auto first = s.on_closed(1, "blocked");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->num_established, 1u);
  EXPECT_EQ(first->peer, a);
  EXPECT_TRUE(first->endpoint.dialer);
  auto second = s.on_closed(2, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->num_established, 0u);
  EXPECT_FALSE(s.on_closed(2, std::nullopt));  // reported once
  EXPECT_EQ(s.admit(5, a, dialer("/ip4/1.2.3.4/tcp/1"), t0), A::Blocked);
  EXPECT_FALSE(s.is_registered(5));
  EXPECT_TRUE(s.unblock(a));
  EXPECT_TRUE(s.check_dial(a).ok());
  EXPECT_TRUE(s.check_dial(std::nullopt).ok());
  EXPECT_EQ(s.established(b), 1u);
}

TEST(SwarmState, IdleConnectionsCloseAfterTheTimeOut) {
  const auto t0 = SwarmClock::time_point{} + 1000s;
  const PeerId a = peer_of_seed(1), b = peer_of_seed(2);
  SwarmState s(2, 30s);
  s.admit(1, a, dialer("/ip4/1.2.3.4/tcp/1"), t0);
  s.admit(2, b, dialer("/ip4/1.2.3.5/tcp/1"), t0);
  s.note_activity(2, true, t0 + 10s);  // b has a stream open
  EXPECT_TRUE(s.take_idle(t0 + 29s).empty());
  EXPECT_EQ(s.take_idle(t0 + 30s), std::vector<ConnectionId>{1});
  EXPECT_TRUE(s.take_idle(t0 + 31s).empty());  // returned once
  // b's stream closes at t0+40s; its idle clock starts there.
  s.note_activity(2, false, t0 + 40s);
  EXPECT_TRUE(s.take_idle(t0 + 69s).empty());
  EXPECT_EQ(s.take_idle(t0 + 70s), std::vector<ConnectionId>{2});
}

// --- identify message ---

TEST(Identify, RoundTripAndRefusals) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(3);
  const auto key = Ed25519Keypair::from_seed(seed);
  const PeerId id = PeerId::from_public_key(key.public_key());
  IdentifyInfo info;
  info.protocol_version = {'p', 0xff, 'v'};  // not valid UTF-8: kept as bytes
  info.agent_version = "agent/1";
  info.public_key = key.public_key();
  info.listen_addrs = {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001"), *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
  info.observed_addr = *Multiaddr::parse("/ip4/1.1.1.1/tcp/5");
  info.protocols = {"/ipfs/ping/1.0.0", "/meshsub/1.1.0"};
  auto back = decode_identify(encode_identify(info), id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, info);

  // Someone else's key, a non-Ed25519 key, and a broken message.
  EXPECT_TRUE(std::holds_alternative<identify_error::BadKey>(
      decode_identify(encode_identify(info), peer_of_seed(9)).error()));
  ProtoWriter rsa;
  rsa.bytes(1, encode_public_key_proto(KeyType::Rsa, Bytes(270, 1)));
  EXPECT_TRUE(std::holds_alternative<identify_error::BadKey>(decode_identify(rsa.data(), id).error()));
  const Bytes cut = {0x2a, 0x05, 'a'};
  EXPECT_TRUE(std::holds_alternative<identify_error::Malformed>(decode_identify(cut, id).error()));
}

// --- loopback ---

SwarmConfig config_with(std::uint8_t seed_fill, std::string version) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(seed_fill);
  SwarmConfig c{Ed25519Keypair::from_seed(seed), std::move(version), "agent-" + std::to_string(seed_fill),
                {"/meshsub/1.1.0", "/meshsub/1.0.0"}};
  c.ping_interval = 200ms;
  return c;
}

Multiaddr listen(Pumped& s) {
  return s.call([](Swarm& sw) { return sw.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).value().at(0); });
}

TEST(SwarmLoopback, IdentifyPingAndBlock) {
  Runtime rt;
  Pumped a(rt, config_with(1, "proto/a"));
  Pumped b(rt, config_with(2, "proto/b"));
  const Multiaddr b_addr = listen(b);
  EXPECT_TRUE(b.wait<swarm_event::NewListenAddr>());
  Multiaddr target = b_addr;
  target.push(Component::p2p(b->local_peer_id()));
  ASSERT_TRUE(a.call([&](Swarm& s) { return s.dial(target).ok(); }));

  auto est = a.wait<swarm_event::ConnectionEstablished>();
  ASSERT_TRUE(est);
  EXPECT_EQ(est->peer, b->local_peer_id());
  EXPECT_TRUE(est->endpoint.dialer);
  EXPECT_EQ(est->num_established, 1u);
  auto est_b = b.wait<swarm_event::ConnectionEstablished>();
  ASSERT_TRUE(est_b);
  EXPECT_FALSE(est_b->endpoint.dialer);

  auto id_ab = a.wait<swarm_event::IdentifyReceived>();
  ASSERT_TRUE(id_ab);
  EXPECT_EQ(id_ab->info.protocol_version, Bytes({'p', 'r', 'o', 't', 'o', '/', 'b'}));
  EXPECT_EQ(id_ab->info.agent_version, "agent-2");
  EXPECT_EQ(id_ab->info.listen_addrs, std::vector<Multiaddr>{b_addr});
  EXPECT_EQ(id_ab->info.protocols, (std::vector<std::string>{"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0",
                                                             "/ipfs/id/push/1.0.0", "/meshsub/1.1.0",
                                                             "/meshsub/1.0.0"}));
  auto id_ba = b.wait<swarm_event::IdentifyReceived>();
  ASSERT_TRUE(id_ba);
  EXPECT_EQ(id_ba->info.agent_version, "agent-1");
  EXPECT_TRUE(id_ba->info.listen_addrs.empty());  // a does not listen
  EXPECT_EQ(id_ba->info.observed_addr, b_addr);  // where a sees b
  EXPECT_EQ(id_ab->info.observed_addr, est_b->endpoint.address);

  // Pings go both ways, several rounds on a reused stream.
  for (int round = 0; round < 3; ++round) {
    auto p = a.wait<swarm_event::PingSuccess>();
    ASSERT_TRUE(p) << round;
    EXPECT_LT(p->rtt, 1s);
  }
  EXPECT_TRUE(b.wait<swarm_event::PingSuccess>());

  // Blocking closes the connection; the close is reported with the count.
  a.call([&](Swarm& s) {
    s.block(b->local_peer_id());
    return 0;
  });
  auto closed = a.wait<swarm_event::ConnectionClosed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->num_established, 0u);
  EXPECT_EQ(closed->cause, "blocked");
  EXPECT_TRUE(b.wait<swarm_event::ConnectionClosed>());
  auto refused = a.call([&](Swarm& s) { return s.dial(target); });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::holds_alternative<dial_error::Blocked>(refused.error()));
}

TEST(SwarmLoopback, NextLosesNothingAtItsDeadline) {
  Runtime rt;
  auto a = std::make_unique<Swarm>(rt.io.get_executor(), config_with(1, "a"));
  Pumped b(rt, config_with(2, "b"));
  Multiaddr target = listen(b);
  ASSERT_TRUE(rt.call([&] { return a->dial(target).ok(); }));
  // Many short waits, each possibly abandoned just as a message arrives:
  // the connection is still reported exactly once.
  int established = 0;
  for (int i = 0; i < 400 && established == 0; ++i) {
    auto ev = rt.run(a->next(SwarmClock::now() + 1ms));
    if (ev && std::holds_alternative<swarm_event::ConnectionEstablished>(*ev)) ++established;
    if (!ev) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(established, 1);
  rt.call([&] {
    a.reset();
    return 0;
  });
  std::this_thread::sleep_for(200ms);
}

TEST(SwarmLoopback, IdleConnectionIsClosed) {
  Runtime rt;
  auto ca = config_with(1, "a");
  ca.idle_timeout = 1500ms;
  Pumped a(rt, ca);
  Pumped b(rt, config_with(2, "b"));
  Multiaddr target = listen(b);
  ASSERT_TRUE(a.call([&](Swarm& s) { return s.dial(target).ok(); }));
  // Pings run meanwhile and keep nothing alive.
  auto closed = a.wait<swarm_event::ConnectionClosed>(6s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, "idle");
}

// A listener peer built from the bare transport that answers identify with
// a length prefix of 70 KiB and then keeps sending.
TEST(SwarmLoopback, OversizedIdentifyIsCutOff) {
  Runtime rt;
  Pumped a(rt, config_with(1, "a"));
  std::array<std::uint8_t, 32> seed;
  seed.fill(8);
  TransportConfig raw_config{Ed25519Keypair::from_seed(seed), 10s, {std::string(IDENTIFY_PROTOCOL)}};
  auto listener = Listener::bind(asio::make_strand(rt.io), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.ok());
  auto evil = [](Listener& l, TransportConfig config) -> asio::awaitable<void> {
    auto socket = co_await l.accept();
    if (!socket) co_return;
    auto conn = co_await upgrade(std::move(*socket), config, false, std::nullopt);
    if (!conn) co_return;
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) co_return;
    Bytes msg;
    put_uvarint(msg, 70 * 1024);
    msg.resize(msg.size() + 70 * 1024, 0x0a);
    (void)co_await (*stream)->write_all(msg);
    asio::steady_timer hold(co_await asio::this_coro::executor, 3s);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(rt.io, evil(**listener, raw_config), asio::detached);
  const Multiaddr evil_addr = (*listener)->listen_addrs().at(0);
  ASSERT_TRUE(a.call([&](Swarm& s) { return s.dial(evil_addr).ok(); }));
  auto failed = a.wait<swarm_event::IdentifyFailed>();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->error.find("TooLarge(71680)"), std::string::npos) << failed->error;
  (*listener)->close();
}

// A peer's identify and its GoAway come in one read: whether it answered our
// ask or pushed its own, its identify is reported, and before the close.
TEST(SwarmLoopback, IdentifyRightBeforeThePeersGoAwayIsReportedBeforeTheClose) {
  auto check = [](bool pushed) {
    Runtime rt;
    Pumped b(rt, config_with(2, "proto/b"));
    const auto port = *listen(b).components()[1].as_port();
    auto raw = testkit::RawPeer::connect("127.0.0.1", port, Ed25519Keypair::generate());
    ASSERT_TRUE(raw) << raw.error();
    auto frames = pushed ? std::optional<Bytes>((*raw)->identify_push("proto/other"))
                         : (*raw)->identify_answer("proto/other", 30s);
    ASSERT_TRUE(frames) << "no identify ask came";
    const Bytes go_away = testkit::RawPeer::go_away();
    frames->insert(frames->end(), go_away.begin(), go_away.end());
    ASSERT_TRUE((*raw)->send(*frames));

    auto closed = b.wait_keeping_others<swarm_event::ConnectionClosed>(30s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->cause, std::optional<std::string>("Mux(\"GoAway from the peer, code 0\")"));
    // The swarm drops what a connection reports after its close: one that
    // is there came before it.
    auto identified = b.wait<swarm_event::IdentifyReceived>(100ms);
    ASSERT_TRUE(identified);
    const ByteView other = as_bytes("proto/other");
    EXPECT_EQ(identified->info.protocol_version, Bytes(other.begin(), other.end()));
    EXPECT_EQ(identified->pushed, pushed);
  };
  for (const bool pushed : {false, true}) {
    SCOPED_TRACE(pushed ? "pushed" : "answered");
    check(pushed);
  }
}

// What a peer built from the bare transport learnt on its connection to a
// swarm: the identify pushed to it, and how the connection ended.
struct Heard {
  std::optional<support::Result<IdentifyInfo, IdentifyError>> pushed;
  std::optional<TransportError> end;
};

// Dials `target`, answers its identify asks, takes its pushes, and never
// asks for its identify itself.
asio::awaitable<Heard> listen_without_asking(TransportConfig config, Multiaddr target, PeerId remote) {
  Heard heard;
  auto conn = co_await dial(co_await asio::this_coro::executor, config, target);
  if (!conn) co_return heard;
  IdentifyInfo ours;
  ours.protocol_version = Bytes{'p', 'r', 'o', 't', 'o', '/', 'q'};
  ours.public_key = config.identity.public_key();
  for (;;) {
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) break;
    if ((*stream)->protocol() == IDENTIFY_PROTOCOL) {
      // Held until the asker closes its side: a reset could overtake the answer.
      if (co_await send_identify(**stream, ours)) {
        Bytes buf(64);
        for (;;) {
          auto n = co_await (*stream)->read_some(buf);
          if (!n || *n == 0) break;
        }
      }
    } else if ((*stream)->protocol() == IDENTIFY_PUSH_PROTOCOL) {
      heard.pushed = co_await receive_identify(**stream, remote, 10'000ms);
    }
  }
  co_await asio::post((*conn)->strand(), asio::use_awaitable);
  heard.end = (*conn)->end_cause();
  co_return heard;
}

// The swarm decides to close before the peer asked for its identify (here
// the peer never asks): the peer still hears it, before the GoAway.
TEST(SwarmLoopback, APeerClosedBeforeItAskedStillHearsOurIdentify) {
  Runtime rt;
  Pumped b(rt, config_with(2, "proto/b"));
  Multiaddr target = listen(b);
  target.push(Component::p2p(b->local_peer_id()));
  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  TransportConfig config{Ed25519Keypair::from_seed(seed), 10s,
                         {std::string(IDENTIFY_PROTOCOL), std::string(IDENTIFY_PUSH_PROTOCOL)}};
  const PeerId q = PeerId::from_public_key(config.identity.public_key());
  auto heard = asio::co_spawn(asio::make_strand(rt.io), listen_without_asking(config, target, b->local_peer_id()),
                              asio::use_future);

  auto identified = b.wait<swarm_event::IdentifyReceived>(30s);
  ASSERT_TRUE(identified);
  EXPECT_EQ(identified->peer, q);
  ASSERT_TRUE(b.call([&](Swarm& s) { return s.disconnect_peer(q); }));
  ASSERT_EQ(heard.wait_for(60s), std::future_status::ready);
  const Heard h = heard.get();
  ASSERT_TRUE(h.pushed) << "the swarm closed without a word";
  ASSERT_TRUE(h.pushed->ok()) << support::debug_string(h.pushed->error());
  EXPECT_EQ((*h.pushed)->protocol_version, Bytes({'p', 'r', 'o', 't', 'o', '/', 'b'}));
  ASSERT_TRUE(h.end);
  EXPECT_EQ(support::debug_string(*h.end),
            support::debug_string(TransportError{transport_error::Mux{"GoAway from the peer, code 0"}}));
  auto closed = b.wait<swarm_event::ConnectionClosed>(30s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, std::optional<std::string>("disconnected"));
}

// A peer that speaks identify and then reads nothing: our identify cannot go
// out, and the close comes when identify's time-out has passed, not later.
// Meanwhile the peer is served nothing.
TEST(SwarmLoopback, APeerThatReadsNothingHoldsOurCloseOnlyForTheIdentifyTimeOutAndIsServedNothingMeanwhile) {
  Runtime rt;
  auto config = config_with(2, "proto/b");
  config.identify_timeout = 1s;
  Pumped b(rt, config);
  const auto port = *listen(b).components()[1].as_port();
  const auto key = Ed25519Keypair::generate();
  const PeerId raw_id = PeerId::from_public_key(key.public_key());
  auto raw = testkit::RawPeer::connect("127.0.0.1", port, key);
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE((*raw)->push_identify("proto/other"));
  ASSERT_TRUE(b.wait<swarm_event::IdentifyReceived>(30s));

  const auto asked = SwarmClock::now();
  ASSERT_TRUE(b.call([&](Swarm& s) { return s.disconnect_peer(raw_id); }));
  ASSERT_TRUE((*raw)->send_on_new_stream("/meshsub/1.1.0", as_bytes("request")));
  // An upper limit only, for a loaded machine (the close itself is a timer),
  // and below the stream negotiation time-out, which would end our push too.
  auto closed = b.wait_keeping_others<swarm_event::ConnectionClosed>(STREAM_NEGOTIATION_TIMEOUT - 1s);
  const auto took = SwarmClock::now() - asked;
  ASSERT_TRUE(closed) << "still open";
  EXPECT_EQ(closed->cause, std::optional<std::string>("disconnected"));
  // It did wait for our identify to go out.
  EXPECT_GE(took, config.identify_timeout);
  EXPECT_FALSE(b.wait<swarm_event::InboundStream>(100ms));
  EXPECT_TRUE((*raw)->wait_closed(10s));
}

// Silent sockets: `count` from each of `sources`, each connected and mute.
std::vector<asio::ip::tcp::socket> silent_sockets(asio::io_context& io, std::uint16_t port,
                                                   const std::vector<std::string>& sources, int count) {
  std::vector<asio::ip::tcp::socket> sockets;
  for (const auto& source : sources) {
    for (int i = 0; i < count; ++i) {
      sockets.emplace_back(io);
      sockets.back().open(asio::ip::tcp::v4());
      sockets.back().bind({asio::ip::make_address_v4(source), 0});
      sockets.back().connect({asio::ip::make_address_v4("127.0.0.1"), port});
    }
  }
  return sockets;
}

// Whether the other side closed the socket (reading and dropping what it sent).
bool closed_by_peer(asio::ip::tcp::socket& s) {
  s.non_blocking(true);
  std::array<char, 64> buf;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
  }
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Silent sockets, and when each was first seen closed by the other side.
// A time seen is never earlier than the close itself, and `opened` is
// taken before the first connect, so never later than any accept: a socket
// seen closed before `opened + T` was closed less than T after its accept,
// however slowly the machine ran.
struct SilentSockets {
  SwarmClock::time_point opened = SwarmClock::now();
  std::vector<asio::ip::tcp::socket> sockets;
  std::vector<std::optional<SwarmClock::time_point>> seen_closed;

  SilentSockets(asio::io_context& io, std::uint16_t port, const std::vector<std::string>& sources, int count)
      : sockets(silent_sockets(io, port, sources, count)), seen_closed(sockets.size()) {}
  int size() const { return static_cast<int>(sockets.size()); }
  // Looks until `want` are seen closed or `limit` passes; how many are.
  int wait_closed(int want, SwarmClock::time_point limit) {
    for (;;) {
      int n = 0;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (!seen_closed[i] && closed_by_peer(sockets[i])) seen_closed[i] = SwarmClock::now();
        n += seen_closed[i] ? 1 : 0;
      }
      if (n >= want || SwarmClock::now() >= limit) return n;
      std::this_thread::sleep_for(20ms);
    }
  }
  int seen_closed_before(SwarmClock::time_point t) const {
    return static_cast<int>(
        std::count_if(seen_closed.begin(), seen_closed.end(), [&](const auto& at) { return at && *at < t; }));
  }
};

TEST(SwarmLoopback, IdleSocketsTakeOnlyTheirAddressesShareOfSetUpSlotsAndAreDroppedWhenSilent) {
  Runtime rt;
  auto config = config_with(2, "b");
  // Three times the transport's default, and far below the set-up time-out,
  // so that only the configured silent time-out can close a silent socket
  // between its bounds below.
  config.silent_timeout = 15s;
  config.setup_timeout = 300s;
  const auto silent = SwarmClock::duration(config.silent_timeout);
  // An upper limit only, for a loaded machine; well within the set-up time-out.
  const auto late = 60s;
  Pumped b(rt, config);
  const Multiaddr addr = listen(b);
  const auto port = *addr.components()[1].as_port();
  asio::io_context client;

  // 100 silent sockets from one address: all but its share are closed at
  // once, before the share could have been closed for its silence.
  SilentSockets flood(client, port, {"127.0.0.2"}, 100);
  const int over_share = flood.size() - static_cast<int>(config.max_upgrades_per_address);
  EXPECT_EQ(flood.wait_closed(over_share, flood.opened + silent), over_share);

  // Every inbound slot taken from many addresses: another peer is refused,
  // but our own dial still goes out.
  std::vector<std::string> sources;
  for (int i = 3; i < 3 + 20; ++i) sources.push_back("127.0.0." + std::to_string(i));
  SilentSockets wide(client, port, sources, 4);
  Pumped c(rt, config_with(3, "c"));
  const Multiaddr c_addr = listen(c);
  ASSERT_TRUE(b.call([&](Swarm& s) { return s.dial(c_addr).ok(); }));
  auto out = b.wait<swarm_event::ConnectionEstablished>(30s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->endpoint.dialer);

  // The share is closed for its silence: still open until the silent
  // time-out has passed, closed soon after it.
  EXPECT_EQ(flood.wait_closed(flood.size(), flood.opened + silent + late), flood.size());
  EXPECT_LE(flood.seen_closed_before(flood.opened + silent), over_share) << "closed before their silent time-out";
  // Silent sockets lose their slots: afterwards a peer gets in again.
  EXPECT_EQ(wide.wait_closed(wide.size(), wide.opened + silent + late), wide.size());
  Pumped d(rt, config_with(4, "d"));
  ASSERT_TRUE(d.call([&](Swarm& s) { return s.dial(addr).ok(); }));
  EXPECT_TRUE(d.wait<swarm_event::ConnectionEstablished>(30s));
}

// Writes `size` bytes on the stream and closes it, counting what completed.
asio::awaitable<void> answer_big(std::shared_ptr<Stream> stream, std::size_t size, std::atomic<std::size_t>& done) {
  Bytes answer(size, 0x5a);
  if (co_await stream->write_all(answer)) done += size;
  co_await stream->close();
}

TEST(SwarmLoopback, APeerThatStopsReadingGetsNoMoreWorkAndIsDisconnectedWhileOthersAreServed) {
  Runtime rt;
  auto config = config_with(2, "b");
  config.protocols.push_back("/flood/1");
  config.write_stall_timeout = 2s;
  Pumped b(rt, config);
  const Multiaddr addr = listen(b);
  const auto port = *addr.components()[1].as_port();

  const auto raw_key = Ed25519Keypair::generate();
  const PeerId raw_id = PeerId::from_public_key(raw_key.public_key());
  auto raw = testkit::RawPeer::connect("127.0.0.1", port, raw_key);
  ASSERT_TRUE(raw) << raw.error();
  // 300 requests, each answered with 200 kB, and not one byte read: 60 MB
  // of answers if every write completed.
  constexpr std::size_t ANSWER = 200'000;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE((*raw)->send_on_new_stream("/flood/1", as_bytes("req")));
  std::atomic<std::size_t> written{0};
  int served = 0;
  // An honest peer is still served meanwhile.
  Pumped c(rt, config_with(3, "c"));
  ASSERT_TRUE(c.call([&](Swarm& s) { return s.dial(addr).ok(); }));

  // Every request that comes is answered, however slowly they come, until
  // the reader that never drains is cut off.
  std::optional<swarm_event::ConnectionClosed> closed;
  for (auto until = SwarmClock::now() + 120s; SwarmClock::now() < until && !closed;) {
    while (auto in = b.wait_keeping_others<swarm_event::InboundStream>(100ms)) {
      ++served;
      asio::co_spawn(rt.io, answer_big(in->stream, ANSWER, written), asio::detached);
    }
    while (auto ev = b.wait_keeping_others<swarm_event::ConnectionClosed>(10ms)) {
      if (ev->peer == raw_id) closed = ev;
    }
  }
  EXPECT_TRUE(c.wait<swarm_event::PingSuccess>(30s));
  // What completed is what the backlog and the kernel's socket buffers hold.
  EXPECT_LT(written.load(), 24u * 1024 * 1024) << served << " streams served";
  // The cause says why.
  ASSERT_TRUE(closed) << served << " streams served";
  EXPECT_EQ(closed->cause, std::optional<std::string>("WriteStalled"));
}

}  // namespace
}  // namespace corvane::libp2p
