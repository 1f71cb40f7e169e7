// Gossipsub over real swarms on loopback: the router behind the streams the
// swarm opens and reads, driven by each swarm's pump as a program drives it.

#include <gtest/gtest.h>

#include <array>

#include "crypto/blake3.hpp"
#include "libp2p/varint.hpp"
#include "pumped_swarm.hpp"

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;
using testing::Pumped;
using testing::Runtime;

const std::string TOPIC = "corvane/corvane-testnet/blocks/1";

MessageId first20(std::string_view topic, ByteView data) {
  const auto h = crypto::Blake3().update(topic.data(), topic.size()).update(data).finalize();
  return MessageId(reinterpret_cast<const char*>(h.data()), 20);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

SwarmConfig gossip_config(GossipsubConfig g = {}) {
  SwarmConfig c{Ed25519Keypair::generate(), "corvane/test/1", "corvane-test/0.1.0", {}};
  c.gossipsub = SwarmGossipsub{first20, g};
  return c;
}

Multiaddr listen(Pumped& p) {
  Multiaddr a =
      p.call([](Swarm& s) { return s.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).value().at(0); });
  a.push(Component::p2p(p->local_peer_id()));
  return a;
}

void connect(Pumped& dialer, Pumped& listener) {
  const Multiaddr a = listen(listener);
  ASSERT_TRUE(dialer.call([&](Swarm& s) { return s.dial(a).ok(); }));
  ASSERT_TRUE(dialer.wait<swarm_event::ConnectionEstablished>(10s));
}

// The next gossip report of kind T; other gossip reports are passed over.
// Waits until `p` has seen `count` peers subscribe to TOPIC.
bool wait_subscribers(Pumped& p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!p.wait_gossip<GossipPeerSubscribed>(10s)) return false;
  return true;
}

void judge(Pumped& p, const MessageId& id, Verdict v) {
  p.call([&](Swarm& s) {
    s.gossip_verdict(id, v);
    return 0;
  });
}

TEST(GossipsubSwarm, MeshFormsAndEachPeerGetsThePublishedMessageOnce) {
  Runtime rt;
  std::vector<std::unique_ptr<Pumped>> n;
  for (int i = 0; i < 4; ++i) n.push_back(std::make_unique<Pumped>(rt, gossip_config()));
  for (auto& p : n)
    p->call([](Swarm& s) {
      s.gossip_subscribe(TOPIC);
      return 0;
    });
  for (std::size_t i = 0; i < n.size(); ++i)
    for (std::size_t j = i + 1; j < n.size(); ++j) connect(*n[i], *n[j]);

  // Identify lists both gossip protocols.
  auto info = n[0]->wait<swarm_event::IdentifyReceived>(10s);
  ASSERT_TRUE(info);
  for (std::string_view p : {MESHSUB_V11, MESHSUB_V10})
    EXPECT_NE(std::find(info->info.protocols.begin(), info->info.protocols.end(), p), info->info.protocols.end());

  // With three peers each (below D_lo) every heartbeat grafts all of them.
  const auto until = SwarmClock::now() + 10s;
  auto meshed = [&] {
    for (auto& p : n)
      if (p->call([](Swarm& s) { return s.gossipsub()->mesh_peers(TOPIC).size(); }) != 3) return false;
    return true;
  };
  while (!meshed() && SwarmClock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(meshed());

  const Bytes data = bytes_of("block announce 1");
  auto id = n[0]->call([&](Swarm& s) { return s.gossip_publish(TOPIC, data); });
  ASSERT_TRUE(id.ok()) << publish_error_text(id.error());
  for (std::size_t i = 1; i < n.size(); ++i) {
    auto got = n[i]->wait_gossip<GossipMessageReceived>();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->topic, TOPIC);
    EXPECT_EQ(got->id, *id);
    EXPECT_EQ(got->author, (*n[0])->local_peer_id());
    judge(*n[i], got->id, Verdict::Accept);
  }
  // Forwarded copies meet the seen cache: nobody is asked twice.
  for (std::size_t i = 1; i < n.size(); ++i) EXPECT_FALSE(n[i]->wait_gossip<GossipMessageReceived>(1500ms)) << i;
}

// A line A - B - C: only what B accepts reaches C, through B's mesh or gossip.
TEST(GossipsubSwarm, OnlyAcceptedMessagesAreForwarded) {
  Runtime rt;
  Pumped a(rt, gossip_config()), b(rt, gossip_config()), c(rt, gossip_config());
  for (Pumped* p : {&a, &b, &c})
    p->call([](Swarm& s) {
      s.gossip_subscribe(TOPIC);
      return 0;
    });
  connect(a, b);
  connect(b, c);
  ASSERT_TRUE(wait_subscribers(a, 1));
  ASSERT_TRUE(wait_subscribers(c, 1));

  struct Case {
    Verdict verdict;
    bool reaches_c;
  };
  int round = 0;
  for (const Case k : {Case{Verdict::Reject, false}, Case{Verdict::Ignore, false}, Case{Verdict::Accept, true}}) {
    SCOPED_TRACE(++round);
    const Bytes data = bytes_of("tx " + std::to_string(round));
    ASSERT_TRUE(a.call([&](Swarm& s) { return s.gossip_publish(TOPIC, data).ok(); }));
    auto at_b = b.wait_gossip<GossipMessageReceived>();
    ASSERT_TRUE(at_b);
    judge(b, at_b->id, k.verdict);
    // Long enough for a heartbeat's gossip to offer what B kept.
    auto at_c = c.wait_gossip<GossipMessageReceived>(k.reaches_c ? 5s : 2500ms);
    EXPECT_EQ(at_c.has_value(), k.reaches_c);
    if (at_c) {
      EXPECT_EQ(at_c->data, data);
      EXPECT_EQ(at_c->source, b->local_peer_id());
      EXPECT_EQ(at_c->author, a->local_peer_id());
    }
  }
}

TEST(GossipsubSwarm, LateJoinerGetsAMessageThroughIhaveAndIwant) {
  // No meshes at all (D 0): a message travels past its first hop only by gossip.
  GossipsubConfig lazy;
  lazy.d = lazy.d_lo = lazy.d_hi = lazy.d_out = 0;
  Runtime rt;
  Pumped a(rt, gossip_config(lazy)), b(rt, gossip_config(lazy)), late(rt, gossip_config(lazy));
  for (Pumped* p : {&a, &b, &late})
    p->call([](Swarm& s) {
      s.gossip_subscribe(TOPIC);
      return 0;
    });
  connect(a, b);
  ASSERT_TRUE(wait_subscribers(a, 1));
  const Bytes data = bytes_of("announced before the late peer came");
  ASSERT_TRUE(a.call([&](Swarm& s) { return s.gossip_publish(TOPIC, data).ok(); }));
  auto at_b = b.wait_gossip<GossipMessageReceived>();
  ASSERT_TRUE(at_b);
  judge(b, at_b->id, Verdict::Accept);

  connect(late, b);
  auto got = late.wait_gossip<GossipMessageReceived>(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, data);
  EXPECT_EQ(got->source, b->local_peer_id());
  EXPECT_GE(b.call([](Swarm& s) { return s.gossipsub()->cached_count(); }), 1u);
}

TEST(GossipsubSwarm, PublishFailsUntilAConnectedPeerSubscribes) {
  Runtime rt;
  Pumped a(rt, gossip_config()), b(rt, gossip_config());
  a.call([](Swarm& s) {
    s.gossip_subscribe(TOPIC);
    return 0;
  });
  auto alone = a.call([](Swarm& s) { return s.gossip_publish(TOPIC, bytes_of("x")); });
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(std::holds_alternative<PublishNoPeers>(alone.error()));

  connect(a, b);
  std::this_thread::sleep_for(300ms);
  auto unsubscribed = a.call([](Swarm& s) { return s.gossip_publish(TOPIC, bytes_of("y")); });
  ASSERT_FALSE(unsubscribed.ok());
  EXPECT_TRUE(std::holds_alternative<PublishNoPeers>(unsubscribed.error()));

  b.call([](Swarm& s) {
    s.gossip_subscribe(TOPIC);
    return 0;
  });
  auto sub = a.wait_gossip<GossipPeerSubscribed>();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->peer, b->local_peer_id());
  EXPECT_TRUE(a.call([](Swarm& s) { return s.gossip_publish(TOPIC, bytes_of("z")).ok(); }));
  auto got = b.wait_gossip<GossipMessageReceived>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytes_of("z"));

  // Without gossipsub the swarm refuses to publish and lists no gossip protocol.
  Pumped plain(rt, SwarmConfig{Ed25519Keypair::generate(), "corvane/test/1", "x", {}});
  EXPECT_FALSE(plain.call([](Swarm& s) { return s.gossip_publish(TOPIC, bytes_of("z")).ok(); }));
}

// A hand-driven peer: a swarm without gossipsub that takes the gossip
// protocol as a raw stream, to act as peers the router should survive.
struct RawPeer {
  RawPeer(Runtime& rt)
      : swarm(rt, SwarmConfig{Ed25519Keypair::generate(), "corvane/test/1", "raw", {std::string(MESHSUB_V11)}}) {}
  Pumped swarm;

  static asio::awaitable<std::shared_ptr<Stream>> open_on(Swarm& swarm, PeerId to) {
    std::vector<std::string> protocols(1, std::string(MESHSUB_V11));
    auto o = co_await swarm.open_stream(std::move(to), std::move(protocols));
    co_return o ? o->stream : nullptr;
  }
  std::shared_ptr<Stream> open(Runtime& rt, const PeerId& to) { return rt.run(open_on(*swarm, to)); }

  static asio::awaitable<bool> write_on(std::shared_ptr<Stream> s, Bytes b) { co_return (co_await s->write_all(b)).ok(); }
  static bool write(Runtime& rt, std::shared_ptr<Stream> s, Bytes b) { return rt.run(write_on(s, std::move(b))); }

  // True when the stream ended or was reset.
  static asio::awaitable<bool> ended_on(std::shared_ptr<Stream> s) {
    std::array<std::uint8_t, 16> buf;
    auto n = co_await s->read_some(buf);
    co_return !n || *n == 0;
  }
};

TEST(GossipsubSwarm, SlowReaderLosesMessagesAndMemoryStaysBounded) {
  Runtime rt;
  GossipsubConfig g;
  g.max_outbound_bytes = 2 * 1024 * 1024;
  Pumped ours(rt, gossip_config(g));
  RawPeer slow(rt);
  ours.call([](Swarm& s) {
    s.gossip_subscribe(TOPIC);
    return 0;
  });
  connect(slow.swarm, ours);
  auto stream = slow.open(rt, ours->local_peer_id());
  ASSERT_TRUE(stream);
  RpcWriter w;
  w.subscription(TOPIC, true);
  ASSERT_TRUE(RawPeer::write(rt, stream, frame_rpc(w.take())));
  ASSERT_TRUE(ours.wait_gossip<GossipPeerSubscribed>());
  // Our stream to it is opened and never read.
  auto theirs = slow.swarm.wait<swarm_event::InboundStream>(5s);
  ASSERT_TRUE(theirs);

  Bytes data(16 * 1024, 0x11);
  for (std::uint32_t i = 0; i < 600; ++i) {
    for (int b = 0; b < 4; ++b) data[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_TRUE(ours.call([&](Swarm& s) { return s.gossip_publish(TOPIC, data).ok(); })) << i;
  }
  const PeerId slow_id = slow.swarm->local_peer_id();
  const auto queued = ours.call([&](Swarm& s) { return s.gossipsub()->outbound_bytes(slow_id); });
  EXPECT_LE(queued, g.max_outbound_bytes);
  EXPECT_GT(ours.call([](Swarm& s) { return s.gossipsub()->stats().outbound_dropped; }), 0u);
  // The connection itself is fine.
  EXPECT_TRUE(ours.call([&](Swarm& s) { return s.is_connected(slow_id); }));
}

TEST(GossipsubSwarm, OversizedRpcLengthResetsTheStream) {
  Runtime rt;
  Pumped ours(rt, gossip_config());
  RawPeer hostile(rt);
  connect(hostile.swarm, ours);
  auto stream = hostile.open(rt, ours->local_peer_id());
  ASSERT_TRUE(stream);
  Bytes prefix;
  put_uvarint(prefix, 3 * 1024 * 1024);
  ASSERT_TRUE(RawPeer::write(rt, stream, prefix));
  // Our side resets the stream as soon as the prefix is read.
  const bool ended = rt.run(RawPeer::ended_on(stream));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ours.call([&](Swarm& s) { return s.is_connected(hostile.swarm->local_peer_id()); }));
}

}  // namespace
}  // namespace corvane::libp2p
