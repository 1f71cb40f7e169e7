#pragma once
// The pubsub RPC of /meshsub/1.1.0 and /meshsub/1.0.0, encoded and decoded
// by hand, and the signature rule of signed messages.
//
//   RPC            { repeated SubOpts subscriptions = 1; repeated Message publish = 2;
//                    optional ControlMessage control = 3; }
//   SubOpts        { optional bool subscribe = 1; optional string topicid = 2; }
//   Message        { from = 1; data = 2; seqno = 3; topic = 4; signature = 5; key = 6 }
//   ControlMessage { repeated IHave ihave = 1; IWant iwant = 2; Graft graft = 3; Prune prune = 4 }
//   IHave { topicID = 1; repeated messageIDs = 2 }   IWant { repeated messageIDs = 1 }
//   Graft { topicID = 1 }   Prune { topicID = 1; repeated PeerInfo peers = 2; uint64 backoff = 3 }
//
// Decoding never copies: a decoded RPC points into the caller's buffer and
// lives no longer than it. Every repeated entry has a cap (below); entries
// past a cap are skipped while the rest of the RPC is still checked, so an
// RPC with 100,000 ids costs a walk over its bytes and no memory. Peer lists
// inside PRUNE are skipped unread. Pure functions, no shared state.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libp2p/bytes.hpp"
#include "libp2p/keys.hpp"

namespace corvane::libp2p {

// Largest RPC read from or written to a peer; checked against the length
// prefix before anything is allocated.
inline constexpr std::size_t GOSSIP_MAX_RPC_LEN = 2'621'440;
// A peer has no reason to carry more than a few topic subscriptions in one
// RPC (the node speaks three topics); the rest are ignored.
inline constexpr std::size_t GOSSIP_MAX_SUBSCRIPTIONS_PER_RPC = 64;
inline constexpr std::size_t GOSSIP_MAX_MESSAGES_PER_RPC = 256;
// Ids kept from all IHAVE (and, separately, all IWANT) entries of one RPC:
// the most one IHAVE may carry.
inline constexpr std::size_t GOSSIP_MAX_IDS_PER_RPC = 5'000;
inline constexpr std::size_t GOSSIP_MAX_GRAFT_PRUNE_PER_RPC = 64;
inline constexpr std::size_t GOSSIP_MAX_TOPIC_LEN = 256;
inline constexpr std::size_t GOSSIP_MAX_MESSAGE_ID_LEN = 128;
inline constexpr std::size_t GOSSIP_MAX_SEQNO_LEN = 64;

struct RpcSubscription {
  bool subscribe = false;
  std::string_view topic;
};

struct RpcMessage {
  std::optional<ByteView> from, data, seqno, signature, key;
  std::string_view topic;
  ByteView raw;  // the whole encoded Message, forwarded verbatim
};

struct RpcIHave {
  std::string_view topic;
  std::vector<ByteView> ids;
};

struct RpcPrune {
  std::string_view topic;
  std::optional<std::uint64_t> backoff_secs;
};

struct DecodedRpc {
  std::vector<RpcSubscription> subscriptions;
  std::vector<RpcMessage> messages;
  std::vector<RpcIHave> ihave;
  std::vector<ByteView> iwant;  // the ids of every IWANT entry, flattened
  std::vector<std::string_view> graft;
  std::vector<RpcPrune> prune;
};

// One RPC body (without its length prefix), at most GOSSIP_MAX_RPC_LEN bytes.
DecodeResult<DecodedRpc> decode_rpc(ByteView rpc);

// The bytes a signature covers: "libp2p-pubsub:" followed by the Message with
// only from, data, seqno and topic, in field order, as they were present.
Bytes signing_input(const RpcMessage& message);

// Builds and signs a Message of ours: from = our peer id, 8-byte big-endian
// seqno, key omitted (the peer id inlines the Ed25519 key).
Bytes encode_signed_message(const Ed25519Keypair& key, ByteView our_peer_id, std::string_view topic,
                            ByteView data, std::uint64_t seqno);

// Writers for the RPC pieces the router sends. A publish RPC wraps encoded
// Messages (as encode_signed_message or the peer produced them).
class RpcWriter {
 public:
  void subscription(std::string_view topic, bool subscribe);
  void message(ByteView encoded_message);
  void ihave(std::string_view topic, const std::vector<ByteView>& ids);
  void iwant(const std::vector<ByteView>& ids);
  void graft(std::string_view topic);
  void prune(std::string_view topic, std::uint64_t backoff_secs);
  bool empty() const { return top_.empty() && control_.empty(); }
  std::size_t size() const { return top_.size() + control_.size(); }
  // The RPC body; the writer is empty afterwards.
  Bytes take();

 private:
  Bytes top_;
  Bytes control_;
};

// The stream framing: each RPC is preceded by its length as a uvarint.
Bytes frame_rpc(ByteView body);

// Cuts a peer's inbound stream into RPC bodies. A length prefix above
// GOSSIP_MAX_RPC_LEN is refused as soon as the prefix is read, before any of
// the body is buffered; after an error the reader stays failed and the owner
// closes the stream. The owner takes every ready RPC after each feed, so the
// reader holds at most one partial RPC plus one read.
class RpcFrameReader {
 public:
  DecodeResult<void> feed(ByteView bytes);
  // The next complete RPC body, oldest first.
  std::optional<Bytes> next();

 private:
  DecodeResult<void> cut();
  Bytes buffer_;
  std::vector<Bytes> ready_;
  std::size_t ready_pos_ = 0;
  bool failed_ = false;
};

}  // namespace corvane::libp2p
