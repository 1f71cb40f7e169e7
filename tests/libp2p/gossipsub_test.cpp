// Gossipsub routers wired to each other in one process through their
// outputs (no sockets), and RPCs written by hand for what honest peers never send.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <map>
#include <memory>

#include "libp2p/gossipsub.hpp"
#include "libp2p/protobuf.hpp"
#include "libp2p/varint.hpp"

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;

const std::string TOPIC = "corvane/corvane-testnet/blocks/1";

// Message ids are the first 20 bytes of SHA-256 over the topic and then the data. Author and seqno
// play no part, so the same data on the same topic always gets the same id. The duplicate-publish
// check and the forged-copy check below both depend on this.
MessageId sha_id(std::string_view topic, ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(topic.data()), topic.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  return MessageId(reinterpret_cast<const char*>(out.data()), 20);
}

// Builds a deterministic keypair from a seed that differs only in its first byte. Equal `n` gives
// the same key and peer id; different `n` gives different ones. Node i of a Net uses `key_for(i +
// 1)`.
Ed25519Keypair key_for(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[1] = 0x5a;
  return Ed25519Keypair::from_seed(seed);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Node {
  std::unique_ptr<GossipsubRouter> router;
  // Verdict given to every message this node is asked to judge; nothing: held.
  std::optional<Verdict> policy = Verdict::Accept;
  // Every GossipMessageReceived event this router emitted, in order, including messages left held
  // because `policy` is empty.
  std::vector<GossipMessageReceived> received;
};

// N routers; pump() moves every queued RPC to its peer and answers
// validation events until everything is quiet.
struct Net {
  std::vector<Node> nodes;
  // Shared logical clock for all routers. It starts at the default Instant and moves only when
  // `heartbeats()` runs or a test adds to it directly.
  Instant now{};

  // `cfg` is taken by value so each router can get its own `rng_seed` (1, 2, …). Routers then
  // differ from each other while runs stay repeatable.
  explicit Net(std::size_t n, GossipsubConfig cfg = {}) {
    for (std::size_t i = 0; i < n; ++i) {
      cfg.rng_seed = i + 1;
      Node node;
      node.router = std::make_unique<GossipsubRouter>(key_for(static_cast<std::uint8_t>(i + 1)), sha_id, cfg, now);
      nodes.push_back(std::move(node));
    }
  }
  GossipsubRouter& r(std::size_t i) { return *nodes[i].router; }
  const PeerId& id(std::size_t i) { return nodes[i].router->local_peer_id(); }
  // Linear search. An unknown peer yields `nodes.size()`, which `pump()` treats as "drop the RPC".
  std::size_t index_of(const PeerId& p) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (id(i) == p) return i;
    return nodes.size();
  }

  // Both ends register each other on the v1.1 protocol. The third argument is true only on the
  // dialing side.
  void connect(std::size_t dialer, std::size_t listener) {
    r(dialer).add_peer(id(listener), MESHSUB_V11, true);
    r(listener).add_peer(id(dialer), MESHSUB_V11, false);
  }
  // Delivery is synchronous: `handle_rpc` on the receiver can queue new events and RPCs. The outer
  // loop therefore repeats until one full pass over every node finds neither an event nor an
  // outbound RPC. Each node's events are drained before its output, so verdicts given here shape
  // what gets forwarded in the same pass.
  void pump() {
    for (bool busy = true; busy;) {
      busy = false;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        while (auto e = r(i).next_event()) {
          busy = true;
          if (auto* m = std::get_if<GossipMessageReceived>(&*e)) {
            nodes[i].received.push_back(*m);
            // With a policy, the verdict is reported at once. Without one, the message stays held
            // in the router until a test reports a verdict itself.
            if (nodes[i].policy) r(i).report_verdict(m->id, *nodes[i].policy);
          }
        }
        for (const PeerId& p : r(i).peers_with_output()) {
          const std::size_t j = index_of(p);
          while (auto rpc = r(i).pop_outbound(p)) {
            busy = true;
            // RPCs for peers outside the net are still popped, so the queue empties and the loop
            // can end, but they go nowhere.
            if (j < nodes.size()) r(j).handle_rpc(id(i), *rpc, now);
          }
        }
      }
    }
  }
  // Each round moves the clock forward 1 s, then runs every router's heartbeat at that same
  // instant. It pumps before the next round so grafts and gossip settle between heartbeats.
  void heartbeats(int count) {
    for (int k = 0; k < count; ++k) {
      now += 1s;
      for (auto& n : nodes) n.router->heartbeat(now);
      pump();
    }
  }
  // Pumping spreads the subscription RPCs, so every router knows its peers' topics before any mesh
  // is built.
  void subscribe_all() {
    for (auto& n : nodes) n.router->subscribe(TOPIC);
    pump();
  }
};

TEST(GossipsubRpc, SignedMessageRoundTripsAndVerifies) {
  const auto key = key_for(1);
  const PeerId me = PeerId::from_public_key(key.public_key());
  const Bytes data = bytes_of("hello");
  const Bytes raw = encode_signed_message(key, me.bytes(), TOPIC, data, 0x0102030405060708);
  RpcWriter w;
  w.message(raw);
  w.subscription(TOPIC, true);
  w.graft(TOPIC);
  w.prune("other", 17);
  // Two ids of different lengths, used for both the IHAVE and the IWANT.
  std::vector<ByteView> ids{as_bytes("a"), as_bytes("bb")};
  w.ihave(TOPIC, ids);
  w.iwant(ids);
  const Bytes rpc = w.take();
  auto d = decode_rpc(rpc);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->messages.size(), 1u);
  const RpcMessage& m = d->messages[0];
  EXPECT_EQ(m.topic, TOPIC);
  EXPECT_EQ(Bytes(m.seqno->begin(), m.seqno->end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(m.key.has_value());
  // The signature checks out against the signing input rebuilt from the decoded fields. This shows
  // decoding kept exactly the bytes that were signed.
  EXPECT_TRUE(key.public_key().verify(signing_input(m), *m.signature));
  ASSERT_EQ(d->subscriptions.size(), 1u);
  EXPECT_TRUE(d->subscriptions[0].subscribe);
  ASSERT_EQ(d->graft.size(), 1u);
  ASSERT_EQ(d->prune.size(), 1u);
  EXPECT_EQ(d->prune[0].topic, "other");
  EXPECT_EQ(d->prune[0].backoff_secs, 17u);
  ASSERT_EQ(d->ihave.size(), 1u);
  EXPECT_EQ(d->ihave[0].ids.size(), 2u);
  // The decoded IWANT list holds one entry per id, so one IWANT carrying two ids counts as 2.
  EXPECT_EQ(d->iwant.size(), 2u);
}

TEST(GossipsubRpc, FramesAreCutAndOversizedLengthsRefusedBeforeTheBody) {
  const Bytes a = bytes_of("first"), b(300, 7);
  Bytes stream = frame_rpc(a);
  const Bytes fb = frame_rpc(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  RpcFrameReader reader;
  std::vector<Bytes> got;
  // Feeding one byte at a time makes the reader carry partial length prefixes and bodies across
  // calls. The 300-byte body needs a two-byte varint prefix because 300 > 127.
  for (std::uint8_t byte : stream) {  // one byte at a time
    ASSERT_TRUE(reader.feed(ByteView(&byte, 1)).ok());
    while (auto rpc = reader.next()) got.push_back(std::move(*rpc));
  }
  EXPECT_EQ(got, (std::vector<Bytes>{a, b}));

  // Only a length prefix is fed, with no body. A length equal to `GOSSIP_MAX_RPC_LEN` is accepted,
  // so the cap is inclusive.
  Bytes at_cap;
  put_uvarint(at_cap, GOSSIP_MAX_RPC_LEN);
  EXPECT_TRUE(RpcFrameReader().feed(at_cap).ok());
  Bytes three_mib;
  put_uvarint(three_mib, 3 * 1024 * 1024);
  RpcFrameReader hostile;
  // The refusal comes from the prefix alone, before any body byte arrives.
  EXPECT_EQ(hostile.feed(three_mib).error(), DecodeError::LengthTooLarge);
  EXPECT_FALSE(hostile.feed(frame_rpc(a)).ok());  // stays failed
}

TEST(Gossipsub, MeshStaysWithinBoundsAndEveryoneGetsOneCopy) {
  // Sixteen routers, each connected to all fifteen others.
  Net net(16);
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = i + 1; j < 16; ++j) net.connect(i, j);
  net.subscribe_all();
  net.heartbeats(5);
  for (std::size_t i = 0; i < 16; ++i) {
    const auto mesh = net.r(i).mesh_peers(TOPIC);
    // After five heartbeats every mesh must hold between 4 and 12 peers, even though each node has
    // 15 candidates.
    EXPECT_GE(mesh.size(), 4u) << i;
    EXPECT_LE(mesh.size(), 12u) << i;
  }
  ASSERT_TRUE(net.r(0).publish(TOPIC, bytes_of("block"), net.now).ok());
  net.pump();
  // The publisher gets no receive event for its own message.
  EXPECT_TRUE(net.nodes[0].received.empty());
  for (std::size_t i = 1; i < 16; ++i) {
    // Exactly one copy per node, even though copies arrive over several meshes; the rest are
    // caught as duplicates.
    ASSERT_EQ(net.nodes[i].received.size(), 1u) << i;
    EXPECT_EQ(net.nodes[i].received[0].data, bytes_of("block"));
    EXPECT_EQ(net.nodes[i].received[0].author, net.id(0));
  }
}

TEST(Gossipsub, OnlyAcceptedMessagesAreForwarded) {
  for (Verdict v : {Verdict::Reject, Verdict::Ignore, Verdict::Accept}) {
    // A fresh Net for each verdict, so seen and cached state from one case cannot affect the next.
    Net net(3);  // a line: 0 - 1 - 2
    net.connect(0, 1);
    net.connect(1, 2);
    net.subscribe_all();
    net.heartbeats(1);
    // Only node 1 changes its policy, and only after the meshes have formed. Node 2 still accepts
    // anything that reaches it.
    net.nodes[1].policy = v;
    ASSERT_TRUE(net.r(0).publish(TOPIC, bytes_of("tx"), net.now).ok());
    net.pump();
    EXPECT_EQ(net.nodes[1].received.size(), 1u);
    EXPECT_EQ(net.nodes[2].received.size(), v == Verdict::Accept ? 1u : 0u);
    // Any verdict, including Reject and Ignore, releases the held message.
    EXPECT_EQ(net.r(1).held_count(), 0u);
    // Only accepted messages can be asked for later.
    EXPECT_EQ(net.r(1).cached_count(), v == Verdict::Accept ? 1u : 0u);
  }
}

TEST(Gossipsub, PeerOutsideTheMeshGetsMessageThroughIhaveIwant) {
  GossipsubConfig narrow;
  // With D, D_lo and D_hi all 1, node 1 meshes with node 0 and has no room for anyone else.
  narrow.d = narrow.d_lo = narrow.d_hi = 1;
  narrow.d_out = 0;
  Net net(3, narrow);
  net.connect(0, 1);
  net.subscribe_all();
  net.heartbeats(1);
  ASSERT_EQ(net.r(1).mesh_peers(TOPIC).size(), 1u);
  ASSERT_TRUE(net.r(0).publish(TOPIC, bytes_of("late"), net.now).ok());
  net.pump();
  ASSERT_EQ(net.nodes[1].received.size(), 1u);

  // Node 2 joins later and does not graft anyone: only gossip can reach it.
  GossipsubConfig passive = narrow;
  // D and D_lo of 0 mean the new router never grafts. D_hi stays 1 from `narrow`.
  passive.d = passive.d_lo = 0;
  passive.rng_seed = 9;
  // Reuses `key_for(3)`, the key node index 2 was built with. `id(2)` and `index_of` therefore
  // still route to this replacement router.
  net.nodes[2].router = std::make_unique<GossipsubRouter>(key_for(3), sha_id, passive, net.now);
  net.r(2).subscribe(TOPIC);
  net.connect(2, 1);
  net.pump();
  // Node 1 already handled the message before node 2 connected, and connecting alone resends
  // nothing.
  EXPECT_TRUE(net.nodes[2].received.empty());
  net.now += 1s;
  // Only node 1 heartbeats. Its IHAVE to node 2, node 2's IWANT, and the reply all pass during the
  // next pump.
  net.r(1).heartbeat(net.now);
  net.pump();
  ASSERT_EQ(net.nodes[2].received.size(), 1u);
  EXPECT_EQ(net.nodes[2].received[0].data, bytes_of("late"));
  // `source` is the forwarding peer (node 1), not the author (node 0).
  EXPECT_EQ(net.nodes[2].received[0].source, net.id(1));
}

// The prunes among the RPCs a router queued for a peer.
std::vector<RpcPrune> prunes_to(GossipsubRouter& r, const PeerId& peer, std::vector<Bytes>& keep) {
  // Drains the whole queue for `peer`, so a later call sees only RPCs queued after this one. An
  // RPC that fails to decode is still kept but adds no prunes.
  std::vector<RpcPrune> out;
  while (auto rpc = r.pop_outbound(peer)) {
    keep.push_back(std::move(*rpc));
    auto d = decode_rpc(keep.back());
    if (d) out.insert(out.end(), d->prune.begin(), d->prune.end());
  }
  return out;
}

TEST(Gossipsub, PruneBackoffIsHonoured) {
  Net net(2);
  net.connect(0, 1);
  net.subscribe_all();
  net.heartbeats(1);
  ASSERT_EQ(net.r(0).mesh_peers(TOPIC).size(), 1u);

  // Peer 1 prunes us with the default backoff: no re-graft for 60 s.
  RpcWriter w;
  // A 60 s prune from peer 1, handled directly and not pumped.
  w.prune(TOPIC, 60);
  ASSERT_TRUE(net.r(0).handle_rpc(net.id(1), w.take(), net.now));
  EXPECT_TRUE(net.r(0).mesh_peers(TOPIC).empty());
  const Instant pruned_at = net.now;
  // Heartbeats at 1, 11, 21, 31, 41 and 51 s after the prune all fall inside the backoff, so none
  // of them may graft peer 1 again.
  for (int s = 1; s < 60; s += 10) {
    net.r(0).heartbeat(pruned_at + std::chrono::seconds(s));
    EXPECT_TRUE(net.r(0).mesh_peers(TOPIC).empty()) << s;
  }

  // A GRAFT during the backoff, or for a topic we lack, is answered with PRUNE.
  std::vector<Bytes> drained;
  // Throws away what earlier heartbeats queued, so only the answers to the GRAFTs below are
  // counted.
  prunes_to(net.r(0), net.id(1), drained);
  RpcWriter g;
  g.graft(TOPIC);
  g.graft("unknown/topic");
  ASSERT_TRUE(net.r(0).handle_rpc(net.id(1), g.take(), pruned_at + 30s));
  EXPECT_TRUE(net.r(0).mesh_peers(TOPIC).empty());
  const auto prunes = prunes_to(net.r(0), net.id(1), drained);
  // One PRUNE per refused GRAFT: the backed-off topic and the unknown one.
  ASSERT_EQ(prunes.size(), 2u);
  EXPECT_EQ(prunes[0].backoff_secs, 60u);

  // The refused GRAFT restarted the backoff; once it has run out the mesh heals.
  net.r(0).heartbeat(pruned_at + 85s);
  EXPECT_TRUE(net.r(0).mesh_peers(TOPIC).empty());
  net.r(0).heartbeat(pruned_at + 91s);
  EXPECT_EQ(net.r(0).mesh_peers(TOPIC).size(), 1u);
}

TEST(Gossipsub, DuplicateWithinSeenTimeIsDropped) {
  Net net(2);
  net.connect(0, 1);
  net.subscribe_all();
  net.heartbeats(1);
  // The author key (`key_for(7)`) belongs to no node. Node 0 only relays, which shows that author
  // and source are checked separately.
  const Bytes raw = encode_signed_message(key_for(7), PeerId::from_public_key(key_for(7).public_key()).bytes(),
                                          TOPIC, bytes_of("dup"), 1);
  RpcWriter w;
  w.message(raw);
  const Bytes rpc = w.take();
  ASSERT_TRUE(net.r(1).handle_rpc(net.id(0), rpc, net.now));
  net.pump();
  // At +59 s the message is still in the seen cache. It is counted as a duplicate and not
  // delivered again.
  ASSERT_TRUE(net.r(1).handle_rpc(net.id(0), rpc, net.now + 59s));
  net.pump();
  EXPECT_EQ(net.nodes[1].received.size(), 1u);
  EXPECT_EQ(net.r(1).stats().messages_duplicate, 1u);

  // The heartbeat at +61 s lets the seen entry expire. The identical RPC is then delivered as new.
  net.r(1).heartbeat(net.now + 61s);
  ASSERT_TRUE(net.r(1).handle_rpc(net.id(0), rpc, net.now + 61s));
  net.pump();
  EXPECT_EQ(net.nodes[1].received.size(), 2u);

  // Our own publish of data already seen fails instead of sending a copy nobody takes.
  ASSERT_TRUE(net.r(0).publish(TOPIC, bytes_of("once"), net.now).ok());
  auto again = net.r(0).publish(TOPIC, bytes_of("once"), net.now);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(std::holds_alternative<PublishDuplicate>(again.error()));
}

TEST(Gossipsub, PublishWithNoSubscribedPeerFails) {
  Net net(2);
  net.r(0).subscribe(TOPIC);
  auto alone = net.r(0).publish(TOPIC, bytes_of("x"), net.now);
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(std::holds_alternative<PublishNoPeers>(alone.error()));
  EXPECT_EQ(publish_error_text(alone.error()), "no peer is subscribed to the topic");

  net.connect(0, 1);  // connected, but not subscribed
  net.pump();
  EXPECT_FALSE(net.r(0).publish(TOPIC, bytes_of("x"), net.now).ok());
  net.r(1).subscribe(TOPIC);
  net.pump();
  EXPECT_TRUE(net.r(0).publish(TOPIC, bytes_of("x"), net.now).ok());

  // The data alone already equals the RPC length cap. With the rest of the message added, it
  // cannot fit in one RPC.
  auto big = net.r(0).publish(TOPIC, Bytes(GOSSIP_MAX_RPC_LEN, 1), net.now);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(std::holds_alternative<PublishTooLarge>(big.error()));
}

// Message bytes written by hand so every field can be wrong on its own.
Bytes message_bytes(std::optional<Bytes> from, Bytes data, std::optional<Bytes> seqno, std::string topic,
                    const Ed25519Keypair* signer, bool corrupt = false) {
  // The message fields are views into this function's parameters, which outlive every use below.
  RpcMessage m;
  if (from) m.from = ByteView(*from);
  m.data = ByteView(data);
  if (seqno) m.seqno = ByteView(*seqno);
  m.topic = topic;
  // The code relies on `signing_input` being the 14-byte "libp2p-pubsub:" prefix followed by the
  // encoded message fields. With the prefix cut off, the rest serves as the message body.
  Bytes out = signing_input(m);
  out.erase(out.begin(), out.begin() + 14);  // drop "libp2p-pubsub:"
  if (signer) {
    Bytes signed_part = signing_input(m);
    // Flipping one bit of the signed bytes, and not of the sent ones, produces a well-formed
    // signature that does not match the message.
    if (corrupt) signed_part.back() ^= 1;
    const auto sig = signer->sign(signed_part);
    ProtoWriter w;
    // The signature goes in as field 5, after the other fields.
    w.bytes(5, sig);
    out.insert(out.end(), w.data().begin(), w.data().end());
  }
  RpcWriter rpc;
  rpc.message(out);
  return rpc.take();
}

TEST(Gossipsub, HostileMessagesAreDroppedUnseen) {
  Net net(2);
  net.connect(0, 1);
  net.subscribe_all();
  const auto author = key_for(9);
  const Bytes from = PeerId::from_public_key(author.public_key()).bytes();
  // Node 0's id, which does not match the author key that signs.
  const Bytes other = net.id(0).bytes();
  const Bytes seq(8, 1);
  struct Case {
    const char* name;
    Bytes rpc;
  };
  const std::vector<Case> cases = {
      {"unsigned", message_bytes(from, bytes_of("a"), seq, TOPIC, nullptr)},
      {"no seqno", message_bytes(from, bytes_of("a"), std::nullopt, TOPIC, &author)},
      {"no from", message_bytes(std::nullopt, bytes_of("a"), seq, TOPIC, &author)},
      {"bad signature", message_bytes(from, bytes_of("a"), seq, TOPIC, &author, true)},
      {"wrong from", message_bytes(other, bytes_of("a"), seq, TOPIC, &author)},
      {"from not a peer id", message_bytes(Bytes{1, 2, 3}, bytes_of("a"), seq, TOPIC, &author)},
  };
  for (const auto& c : cases) {
    net.r(1).handle_rpc(net.id(0), c.rpc, net.now);
    net.pump();
    EXPECT_TRUE(net.nodes[1].received.empty()) << c.name;
    // A refused message never enters the seen cache. If it did, a forged copy could block the
    // genuine message with the same id.
    EXPECT_EQ(net.r(1).seen_count(), 0u) << c.name;
  }
  // A forged copy did not shadow the genuine message with the same id.
  net.r(1).handle_rpc(net.id(0), message_bytes(from, bytes_of("a"), seq, TOPIC, &author), net.now);
  net.pump();
  EXPECT_EQ(net.nodes[1].received.size(), 1u);
}

TEST(Gossipsub, OversizedRpcAndFloodsOfIdsStayBounded) {
  Net net(2);
  net.connect(0, 1);
  net.subscribe_all();
  net.heartbeats(1);

  const Bytes huge(3 * 1024 * 1024, 0);
  // Refused by size alone, and `handle_rpc` then reports failure for the same bytes.
  EXPECT_EQ(decode_rpc(huge).error(), DecodeError::LengthTooLarge);
  EXPECT_FALSE(net.r(1).handle_rpc(net.id(0), huge, net.now));

  // 100,000 IHAVE ids in one RPC, then ten more IHAVEs in the same heartbeat.
  auto ihave_rpc = [](std::size_t count, std::uint32_t salt) {
    std::vector<Bytes> ids;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes id(20, 0);
      // Ids are the index in little-endian order in bytes 0–3 and the salt in byte 4. They are
      // distinct within one RPC and across different salts.
      for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      id[4] = static_cast<std::uint8_t>(salt);
      ids.push_back(std::move(id));
    }
    std::vector<ByteView> views(ids.begin(), ids.end());
    RpcWriter w;
    w.ihave(TOPIC, views);
    return w.take();
  };
  const Bytes flood = ihave_rpc(100'000, 0);
  auto decoded = decode_rpc(flood);
  ASSERT_TRUE(decoded.ok());
  // The decoder keeps at most `GOSSIP_MAX_IDS_PER_RPC` ids out of the 100,000 sent.
  EXPECT_EQ(decoded->ihave[0].ids.size(), GOSSIP_MAX_IDS_PER_RPC);
  ASSERT_TRUE(net.r(1).handle_rpc(net.id(0), flood, net.now));
  for (std::uint32_t k = 1; k <= 10; ++k) net.r(1).handle_rpc(net.id(0), ihave_rpc(10, k), net.now);
  std::size_t asked = 0;
  while (auto rpc = net.r(1).pop_outbound(net.id(0))) {
    auto d = decode_rpc(*rpc);
    ASSERT_TRUE(d.ok());
    asked += d->iwant.size();
  }
  EXPECT_EQ(asked, 5'000u);  // the per-heartbeat budget went to the first IHAVE
  EXPECT_EQ(net.r(1).stats().ihave_ignored, 1u);
}

TEST(Gossipsub, HeldMessagesAndOutboundQueuesAreCapped) {
  GossipsubConfig cfg;
  cfg.max_held = 16;
  cfg.max_outbound_rpcs = 8;
  Net net(2, cfg);
  net.connect(0, 1);
  net.subscribe_all();
  net.heartbeats(1);
  net.nodes[1].policy.reset();  // node 1 never decides
  const auto author = key_for(9);
  const Bytes from = PeerId::from_public_key(author.public_key()).bytes();
  // Each message has its own data byte and seqno, so all 20 ids differ.
  for (std::uint8_t i = 0; i < 20; ++i)
    net.r(1).handle_rpc(net.id(0), message_bytes(from, Bytes{i}, Bytes(8, i), TOPIC, &author), net.now);
  net.pump();
  EXPECT_EQ(net.r(1).held_count(), 16u);
  // 20 messages against a cap of 16 evict 4.
  EXPECT_EQ(net.r(1).stats().held_evicted, 4u);
  // The evicted (oldest) message is gone; a verdict for it changes nothing.
  net.r(1).report_verdict(net.nodes[1].received[0].id, Verdict::Accept);
  EXPECT_EQ(net.r(1).cached_count(), 0u);

  // The byte cap holds as well: five of these messages fit in 800 bytes.
  GossipsubConfig by_bytes;
  by_bytes.max_held_bytes = 800;
  Net small(2, by_bytes);
  small.connect(0, 1);
  small.subscribe_all();
  small.nodes[1].policy.reset();
  for (std::uint8_t i = 0; i < 20; ++i)
    small.r(1).handle_rpc(small.id(0), message_bytes(from, Bytes{i}, Bytes(8, i), TOPIC, &author), small.now);
  // There is no pump here. Messages are held while `handle_rpc` runs, and the byte cap stops the
  // count at 5.
  EXPECT_EQ(small.r(1).held_count(), 5u);

  // Node 1 stops reading: node 0 keeps at most 8 RPCs for it.
  for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(net.r(0).publish(TOPIC, Bytes{i, 1}, net.now).ok());
  std::size_t queued = 0;
  while (net.r(0).pop_outbound(net.id(1))) ++queued;
  // 50 publishes minus the 8 kept leaves 42 dropped.
  EXPECT_EQ(queued, 8u);
  EXPECT_EQ(net.r(0).stats().outbound_dropped, 42u);
}

}  // namespace
}  // namespace corvane::libp2p
