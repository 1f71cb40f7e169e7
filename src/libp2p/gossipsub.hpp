#pragma once
// Gossipsub v1.1 router (meshes, gossip, flood publishing), without peer
// scoring and without peer exchange, as a state machine with no I/O and no
// clock of its own.
//
// Owner and threads: the router is changed only by its owner (the swarm's
// event pump); it takes no lock. Every input carries `now`, and the owner
// calls heartbeat() when next_heartbeat() is due. Inputs: peers coming and
// going with the protocol they speak, RPC bodies a peer sent, verdicts for
// held messages, publish and (un)subscribe. Outputs: RPC bodies to write to
// each peer (pop_outbound) and events (next_event).
//
// Messages are signed strictly: inbound ones need `from`, `seqno` and a valid
// Ed25519 signature by `from`, else they are dropped unseen. A valid message
// on a topic we joined is held until the owner's verdict; only accepted ones
// are forwarded to the mesh and enter the message cache for gossip.
//
// Bounds, each with its eviction rule beside its field below: held messages
// (by count and bytes; the oldest becomes "ignore"), the seen cache (by time
// and count), the message cache (by time, count and bytes), topics per peer, IHAVEs per peer per heartbeat, IWANT ids
// answered, each peer's outbound queue (a slow reader loses RPCs; memory
// never grows) and the event queue.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libp2p/bytes.hpp"
#include "libp2p/gossipsub_rpc.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view MESHSUB_V11 = "/meshsub/1.1.0";
inline constexpr std::string_view MESHSUB_V10 = "/meshsub/1.0.0";

using Instant = std::chrono::steady_clock::time_point;
using MessageId = std::string;  // opaque bytes, kept as a string for hashing

// The application's message identity, from a message's topic and data.
using MessageIdFn = std::function<MessageId(std::string_view topic, ByteView data)>;

struct GossipsubConfig {
  std::size_t d = 6, d_lo = 4, d_hi = 12, d_out = 2, d_lazy = 6;
  double gossip_factor = 0.25;
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::seconds prune_backoff{60};
  std::chrono::seconds unsubscribe_backoff{10};
  // A peer asking for a longer backoff gets this much: the table is bounded by time too.
  std::chrono::seconds max_backoff{3600};
  std::size_t mcache_windows = 5, mcache_gossip = 3;
  std::size_t max_ihave_len = 5'000;
  std::size_t max_ihave_per_heartbeat = 10;
  std::chrono::seconds iwant_followup{3};
  // How often one peer may ask for the same cached message.
  std::size_t gossip_retransmission = 3;
  std::chrono::seconds seen_ttl{60};
  std::size_t max_seen = 200'000;
  std::size_t max_cached_messages = 20'000;
  std::size_t max_cached_bytes = 64 * 1024 * 1024;
  std::size_t max_held = 1'024;
  std::size_t max_held_bytes = 64 * 1024 * 1024;
  std::size_t max_topics_per_peer = 64;
  std::size_t max_outbound_rpcs = 1'024;
  std::size_t max_outbound_bytes = 8 * 1024 * 1024;
  std::size_t max_events = 8'192;
  std::uint64_t rng_seed = 0;  // 0: from the operating system
};

enum class Verdict : std::uint8_t { Accept, Reject, Ignore };

struct GossipMessageReceived {
  PeerId source;  // the peer that delivered it
  MessageId id;
  std::string topic;
  Bytes data;
  PeerId author;
};
struct GossipPeerSubscribed {
  PeerId peer;
  std::string topic;
};
struct GossipPeerUnsubscribed {
  PeerId peer;
  std::string topic;
};
using GossipsubEvent = std::variant<GossipMessageReceived, GossipPeerSubscribed, GossipPeerUnsubscribed>;

struct PublishNoPeers {};           // no connected peer is subscribed to the topic
struct PublishDuplicate {};         // a message with this id was seen in the last seen_ttl
struct PublishTooLarge {            // the RPC would exceed GOSSIP_MAX_RPC_LEN
  std::size_t actual = 0, limit = 0;
};
using PublishError = std::variant<PublishNoPeers, PublishDuplicate, PublishTooLarge>;
std::string publish_error_text(const PublishError& e);

// Why an inbound RPC or message was dropped; counted, never fatal.
struct GossipsubStats {
  std::uint64_t rpcs_malformed = 0, messages_unsigned = 0, messages_bad_signature = 0,
                messages_duplicate = 0, messages_unsubscribed = 0, held_evicted = 0,
                outbound_dropped = 0, ihave_ignored = 0, events_dropped = 0;
};

class GossipsubRouter {
 public:
  GossipsubRouter(Ed25519Keypair key, MessageIdFn message_id, GossipsubConfig config, Instant now);

  const PeerId& local_peer_id() const { return local_id_; }

  // Connection life: `outbound` when we dialled the peer (mesh keeps at least
  // d_out of those). The peer gets our subscriptions as its first RPC.
  void add_peer(const PeerId& peer, std::string_view protocol, bool outbound);
  void remove_peer(const PeerId& peer);

  // One RPC body the peer sent (the stream layer has already capped its
  // length at GOSSIP_MAX_RPC_LEN). Problems are counted and the RPC, or the
  // offending message, dropped; false when the RPC did not decode.
  bool handle_rpc(const PeerId& peer, ByteView rpc, Instant now);

  // The verdict for a held message; ids not held (decided, or evicted) are ignored.
  void report_verdict(const MessageId& id, Verdict verdict);

  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic, Instant now);

  // Signs and sends the message to every connected peer subscribed to the topic.
  support::Result<MessageId, PublishError> publish(const std::string& topic, ByteView data, Instant now);

  Instant next_heartbeat() const { return next_heartbeat_; }
  void heartbeat(Instant now);

  std::optional<GossipsubEvent> next_event();
  // The next RPC body for this peer, oldest first.
  std::optional<Bytes> pop_outbound(const PeerId& peer);
  // Every peer with output waiting, for an owner that writes all of them.
  std::vector<PeerId> peers_with_output() const;

  // Introspection for the owner's status pages and tests.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::size_t held_count() const { return held_.size(); }
  std::size_t seen_count() const { return seen_.size(); }
  std::size_t cached_count() const { return mcache_.size(); }
  std::size_t outbound_bytes(const PeerId& peer) const;
  const GossipsubStats& stats() const { return stats_; }

 private:
  struct PeerState {
    bool outbound = false;
    bool v11 = true;
    std::set<std::string> topics;
    std::deque<Bytes> queue;  // capped by max_outbound_rpcs and max_outbound_bytes
    std::size_t queued_bytes = 0;
    RpcWriter control;        // flushed into `queue` at the end of each input
    std::size_t ihave_this_heartbeat = 0;
    std::size_t iwant_asked_this_heartbeat = 0;
  };
  struct Held {
    PeerId source;
    std::string topic;
    Bytes raw;
    PeerId author;
    std::uint64_t order = 0;
  };
  struct Cached {
    std::string topic;
    Bytes raw;
    std::unordered_map<PeerId, std::size_t> sent;  // IWANT answers per peer
  };

  void handle_message(const PeerId& source, const RpcMessage& m, Instant now);
  void forward(const MessageId& id, const std::string& topic, ByteView raw, const PeerId* skip1,
               const PeerId* skip2);
  void enqueue(PeerState& peer, Bytes rpc);
  void flush_control();
  void push_event(GossipsubEvent e);
  void mark_seen(const MessageId& id, Instant now);
  bool seen(const MessageId& id) const { return seen_.contains(id); }
  void cache(const MessageId& id, const std::string& topic, Bytes raw);
  bool in_backoff(const std::string& topic, const PeerId& peer, Instant now) const;
  void set_backoff(const std::string& topic, const PeerId& peer, Instant until);
  void maintain_mesh(const std::string& topic, Instant now);
  void emit_gossip(const std::string& topic);
  std::vector<PeerId> topic_peers(const std::string& topic) const;

  Ed25519Keypair key_;
  PeerId local_id_;
  MessageIdFn message_id_;
  GossipsubConfig cfg_;
  std::mt19937_64 rng_;
  std::uint64_t next_seqno_;
  Instant next_heartbeat_;

  std::unordered_map<PeerId, PeerState> peers_;
  std::set<std::string> topics_;                              // ours
  std::map<std::string, std::set<PeerId>> mesh_;              // one entry per topic of ours
  // (topic, peer) -> end of backoff; bounded by time (expired at heartbeat) and by peers x topics.
  std::map<std::pair<std::string, PeerId>, Instant> backoff_;

  // Seen cache: id -> expiry, with insertion order for expiry and the count cap.
  std::unordered_map<MessageId, Instant> seen_;
  std::deque<std::pair<Instant, MessageId>> seen_order_;

  // Message cache: windows of ids, newest first; entries leave with their window.
  std::unordered_map<MessageId, Cached> mcache_;
  std::deque<std::vector<MessageId>> windows_;

  // Held messages awaiting a verdict; the oldest is ignored past max_held.
  std::unordered_map<MessageId, Held> held_;
  std::map<std::uint64_t, MessageId> held_order_;
  std::uint64_t held_counter_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t cached_bytes_ = 0;

  std::deque<GossipsubEvent> events_;
  GossipsubStats stats_;
};

}  // namespace corvane::libp2p
