// Noise: the framework's published XX vectors, a libp2p handshake between
// two of our state machines, and every way a handshake must fail.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "libp2p/noise.hpp"
#include "libp2p/protobuf.hpp"
#include "support/hex.hpp"

namespace corvane::libp2p {
namespace {

// Dereferences the parse result without a check, so it suits only valid hex literals.
Bytes hex(std::string_view h) { return *support::from_hex(h); }

Key32 key32(std::string_view h) {
  Key32 k{};
  // On a bad or wrong-length string, the expectation fails, but the all-zero `k` is still
  // returned.
  EXPECT_TRUE(support::from_hex_exact(h, k));
  return k;
}

// Reads blocks of "key=value" lines separated by blank lines and skips lines starting with '#'.
// Each block becomes one map.
std::vector<std::map<std::string, std::string>> read_noise_vectors() {
  std::ifstream in(std::string(CORVANE_LIBP2P_TEST_DATA) + "/noise_xx_vectors.txt");
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      // Several blank lines in a row add no empty maps.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const auto eq = line.find('=');
    cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A last block with no blank line after it is still kept.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

TEST(NoiseXx, PublishedVectors) {
  const auto vectors = read_noise_vectors();
  ASSERT_EQ(vectors.size(), 4u);
  // Each vector is taken by value because map::operator[] needs a non-const map. Looking up a
  // missing key inserts an empty string.
  for (auto v : vectors) {
    ASSERT_EQ(v["handshake"], "Noise_XX_25519_ChaChaPoly_SHA256");
    const Bytes prologue = hex(v["prologue"]);
    // Ephemeral keys fixed by the vector make the handshake deterministic, so ciphertexts can be
    // compared byte for byte.
    XxHandshake init(true, X25519Keypair::from_secret(key32(v["init_static"])), prologue,
                     X25519Keypair::from_secret(key32(v["gen_init_ephemeral"])));
    XxHandshake resp(false, X25519Keypair::from_secret(key32(v["resp_static"])), prologue,
                     X25519Keypair::from_secret(key32(v["gen_resp_ephemeral"])));
    // The XX pattern has three messages: 0 and 2 from the initiator, 1 from the responder.
    for (int i = 0; i < 3; ++i) {
      const std::string n = "msg_" + std::to_string(i) + "_";
      XxHandshake& writer = i % 2 == 0 ? init : resp;
      XxHandshake& reader = i % 2 == 0 ? resp : init;
      auto msg = writer.write_message(hex(v[n + "payload"]));
      ASSERT_TRUE(msg.ok());
      EXPECT_EQ(support::to_hex(*msg), v[n + "ciphertext"]) << n;
      auto payload = reader.read_message(*msg);
      ASSERT_TRUE(payload.ok());
      EXPECT_EQ(support::to_hex(*payload), v[n + "payload"]);
    }
    ASSERT_TRUE(init.complete() && resp.complete());
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    // split() yields a (send, receive) pair per side. The initiator's send state pairs with the
    // responder's receive state, and the reverse.
    auto [i_send, i_recv] = init.split();
    auto [r_send, r_recv] = resp.split();
    // msg_3 and msg_4 are transport messages with empty associated data, one in each direction.
    auto c3 = i_send.encrypt({}, hex(v["msg_3_payload"]));
    EXPECT_EQ(support::to_hex(*c3), v["msg_3_ciphertext"]);
    EXPECT_EQ(support::to_hex(*r_recv.decrypt({}, *c3)), v["msg_3_payload"]);
    auto c4 = r_send.encrypt({}, hex(v["msg_4_payload"]));
    EXPECT_EQ(support::to_hex(*c4), v["msg_4_ciphertext"]);
    EXPECT_EQ(support::to_hex(*i_recv.decrypt({}, *c4)), v["msg_4_payload"]);
  }
}

TEST(NoiseXx, LowOrderEphemeralAborts) {
  XxHandshake resp(false, X25519Keypair::generate(), {});
  Bytes msg1(32, 0);  // the all-zero point gives an all-zero shared secret
  // Reading the all-zero ephemeral succeeds. The check fires only when the responder's write
  // performs the Diffie-Hellman.
  ASSERT_TRUE(resp.read_message(msg1).ok());
  auto msg2 = resp.write_message({});
  ASSERT_FALSE(msg2.ok());
  EXPECT_EQ(msg2.error(), NoiseError{noise_error::WeakKey{}});
  // After a WeakKey failure the handshake stays failed, so a second write is refused too.
  EXPECT_FALSE(resp.write_message({}).ok());
}

// `id` is initialised from `identity`, so `identity` must stay declared first. Each Peer gets a
// freshly generated identity.
struct Peer {
  Ed25519Keypair identity = Ed25519Keypair::generate();
  PeerId id = PeerId::from_public_key(identity.public_key());
};

// Runs the three messages; `tamper` may alter message i (0-based) in flight.
struct Outcome {
  // Both results start as success. Only the side that failed is set.
  NoiseResult<void> initiator = {};
  NoiseResult<void> responder = {};
};
// Alternates the writer and reader over three messages and stops at the first failure. A write
// failure is charged to the writer and a read failure to the reader. `tamper` runs between the
// write and the read.
Outcome run(NoiseHandshake& init, NoiseHandshake& resp, const std::function<void(int, Bytes&)>& tamper = {}) {
  Outcome o;
  for (int i = 0; i < 3; ++i) {
    NoiseHandshake& writer = i % 2 == 0 ? init : resp;
    NoiseHandshake& reader = i % 2 == 0 ? resp : init;
    auto msg = writer.write_message();
    if (!msg) {
      (i % 2 == 0 ? o.initiator : o.responder) = support::err(msg.error());
      return o;
    }
    if (tamper) tamper(i, *msg);
    auto r = reader.read_message(*msg);
    if (!r) {
      (i % 2 == 0 ? o.responder : o.initiator) = support::err(r.error());
      return o;
    }
  }
  return o;
}

TEST(NoiseHandshake, TwoPeersAgreeOnIdentitiesAndKeys) {
  Peer a, b;
  auto init = NoiseHandshake::initiator(a.identity, b.id);
  auto resp = NoiseHandshake::responder(b.identity);
  // The initiator writes first; the responder must read before it may write.
  EXPECT_TRUE(init.wants_write());
  EXPECT_FALSE(resp.wants_write());
  auto o = run(init, resp);
  ASSERT_TRUE(o.initiator.ok() && o.responder.ok());
  // finish() yields the remote peer id and the transport cipher for the session.
  auto si = init.finish();
  auto sr = resp.finish();
  ASSERT_TRUE(si.ok() && sr.ok());
  EXPECT_EQ(si->remote, b.id);
  EXPECT_EQ(sr->remote, a.id);

  // A 100 000-byte write becomes two frames that the other side opens in order.
  Bytes data(100'000);
  // i * 7 is truncated to a byte, which gives a non-constant pattern whose corruption would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes frames;
  // Each frame is a 2-byte big-endian length followed by the ciphertext. Exactly two frames for
  // 100 000 bytes means one frame's plaintext limit lies between 50 000 and 99 999 bytes.
  ASSERT_TRUE(si->transport.append_frames(frames, data).ok());
  Bytes back;
  ByteReader in(frames);
  int count = 0;
  while (!in.empty()) {
    auto len = in.take(2);
    ASSERT_TRUE(len.ok());
    // Big-endian 16-bit length, read from the two prefix bytes.
    const std::size_t n = ((*len)[0] << 8) | (*len)[1];
    EXPECT_LE(n, NOISE_MAX_MESSAGE);
    auto pt = sr->transport.decrypt(*in.take(n));
    ASSERT_TRUE(pt.ok());
    back.insert(back.end(), pt->begin(), pt->end());
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(back, data);
  // encrypt() refuses plaintext over the limit rather than splitting it; splitting is left to
  // append_frames.
  EXPECT_FALSE(si->transport.encrypt(Bytes(NOISE_MAX_PLAINTEXT + 1)).ok());
  // Replaying a frame fails: the receiving nonce has moved on.
  auto ct = sr->transport.encrypt(as_bytes("x"));
  ASSERT_TRUE(si->transport.decrypt(*ct).ok());
  EXPECT_FALSE(si->transport.decrypt(*ct).ok());
}

// True only for a failure holding alternative E; a success gives false.
template <class E>
bool is(const NoiseResult<void>& r) {
  return !r.ok() && std::holds_alternative<E>(r.error());
}

TEST(NoiseHandshake, TamperedMessagesEndTheHandshake) {
  for (int msg = 0; msg < 3; ++msg) {
    Peer a, b;
    auto init = NoiseHandshake::initiator(a.identity, std::nullopt);
    auto resp = NoiseHandshake::responder(b.identity);
    auto o = run(init, resp, [&](int i, Bytes& m) {
      // Flips the lowest bit of the last byte of message `msg` only.
      if (i == msg) m.back() ^= 1;
    });
    if (msg == 0) {
      // Message 1 is plaintext; the flipped byte is in the payload that both
      // sides hash, so the next message no longer decrypts.
      EXPECT_TRUE(is<noise_error::Decrypt>(o.initiator)) << msg;
    } else {
      // A tampered message 1 fails when the initiator reads it; a tampered message 2 fails when
      // the responder reads it.
      EXPECT_TRUE(is<noise_error::Decrypt>(msg == 1 ? o.initiator : o.responder)) << msg;
    }
    // The initiator cannot know that its last message was altered; the
    // responder refuses it and no session starts.
    if (msg < 2) {
      EXPECT_FALSE(init.finish().ok());
    }
    EXPECT_FALSE(resp.finish().ok());
  }
}

TEST(NoiseHandshake, WrongExpectedPeerAndOwnIdAreRefused) {
  Peer a, b, c;
  {
    // The initiator expects `c` but reaches `b`. The error names the actual peer as base58 text.
    auto init = NoiseHandshake::initiator(a.identity, c.id);
    auto resp = NoiseHandshake::responder(b.identity);
    auto o = run(init, resp);
    ASSERT_TRUE(is<noise_error::UnexpectedPeer>(o.initiator));
    EXPECT_EQ(std::get<noise_error::UnexpectedPeer>(o.initiator.error()).actual, b.id.to_base58());
    EXPECT_FALSE(init.write_message().ok());  // failed stays failed
  }
  {
    auto init = NoiseHandshake::initiator(a.identity, std::nullopt);
    // Both ends share one identity, so the initiator sees its own peer id in message 2.
    auto resp = NoiseHandshake::responder(a.identity);
    auto o = run(init, resp);
    EXPECT_TRUE(is<noise_error::OwnPeerId>(o.initiator));
  }
}

// A responder whose payload is built by hand, to send what an honest peer never would.
Bytes forged_message2(XxHandshake& xx, const Bytes& payload) { return *xx.write_message(payload); }

// Signs NOISE_STATIC_KEY_PREFIX followed by `signed_key`, and writes the key as field 1 and the
// signature as field 2. `signed_key` may differ from the static key in use, so a mismatched
// signature can be built.
Bytes payload_of(const Ed25519Keypair& identity, ByteView key_proto, ByteView signed_key) {
  Bytes msg(NOISE_STATIC_KEY_PREFIX.begin(), NOISE_STATIC_KEY_PREFIX.end());
  msg.insert(msg.end(), signed_key.begin(), signed_key.end());
  ProtoWriter w;
  w.bytes(1, key_proto);
  w.bytes(2, identity.sign(msg));
  return w.take();
}

TEST(NoiseHandshake, BadPayloadsFromTheResponderAreRefused) {
  Peer a, b;
  // `s` is the static key of the hand-driven responder. `other` is a second key whose signature
  // must not be accepted for `s`.
  const auto s = X25519Keypair::generate();
  const auto other = X25519Keypair::generate();
  const Bytes good_key = b.identity.public_key().to_protobuf();
  struct Case {
    const char* name;
    Bytes payload;
    std::function<bool(const NoiseResult<void>&)> expect;
  };
  // The secp256k1 case is signed correctly, so the refusal comes from the key type. The truncated
  // case declares a field longer than the bytes that follow.
  const Case cases[] = {
      {"signature over another static key", payload_of(b.identity, good_key, other.public_key),
       is<noise_error::BadSignature>},
      {"empty payload", Bytes{}, is<noise_error::Malformed>},
      {"secp256k1 key", payload_of(b.identity, encode_public_key_proto(KeyType::Secp256k1, Bytes(33, 2)), s.public_key),
       is<noise_error::UnsupportedKey>},
      {"truncated protobuf", Bytes{0x0a, 0x40, 0x01}, is<noise_error::Malformed>},
      {"key field twice", [&] {
         Bytes p = payload_of(b.identity, good_key, s.public_key);
         ProtoWriter w;
         w.bytes(1, good_key);
         p.insert(p.end(), w.data().begin(), w.data().end());
         return p;
       }(), is<noise_error::Malformed>},
  };
  for (const auto& c : cases) {
    auto init = NoiseHandshake::initiator(a.identity, std::nullopt);
    // The raw responder uses `s` and an empty prologue. Message 2 is written by hand with each
    // case's payload.
    XxHandshake resp(false, s, {});
    auto m1 = init.write_message();
    ASSERT_TRUE(resp.read_message(*m1).ok());
    auto r = init.read_message(forged_message2(resp, c.payload));
    // Prints the case name and either "ok" or the error, to show which payload got the wrong
    // result.
    EXPECT_TRUE(c.expect(r)) << c.name << ": " << (r.ok() ? "ok" : support::debug_string(r.error()));
  }
  // Fields 3 and 4 are read past: with them the same handshake succeeds.
  {
    // The initiator expects `b`, so success also proves that the signed key maps to b's peer id.
    auto init = NoiseHandshake::initiator(a.identity, b.id);
    XxHandshake resp(false, s, {});
    ASSERT_TRUE(resp.read_message(*init.write_message()).ok());
    Bytes p = payload_of(b.identity, good_key, s.public_key);
    ProtoWriter w;
    w.bytes(3, as_bytes("early data"));
    w.bytes(4, Bytes{0x0a, 0x02, 0x01, 0x02});
    p.insert(p.end(), w.data().begin(), w.data().end());
    EXPECT_TRUE(init.read_message(forged_message2(resp, p)).ok());
  }
}

TEST(NoiseHandshake, OutOfTurnAndOversizedMessages) {
  Peer a, b;
  auto init = NoiseHandshake::initiator(a.identity, std::nullopt);
  auto resp = NoiseHandshake::responder(b.identity);
  // A responder that has not yet read message 1 may not write, and an unfinished handshake cannot
  // finish.
  EXPECT_FALSE(resp.write_message().ok());
  EXPECT_FALSE(init.finish().ok());
  auto r = NoiseHandshake::responder(b.identity).read_message(Bytes(NOISE_MAX_MESSAGE + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<noise_error::TooLarge>(r.error()));
  // 31 bytes are too few to hold the 32-byte ephemeral key of message 1, so the result is
  // Malformed, not TooLarge.
  EXPECT_TRUE(is<noise_error::Malformed>(NoiseHandshake::responder(b.identity).read_message(Bytes(31))));
}

}  // namespace
}  // namespace corvane::libp2p
