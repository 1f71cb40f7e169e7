#pragma once
// The swarm: every connection of this peer, its listeners, the block list,
// the connection limits, and the ping and identify protocols served on each
// connection, reported to the application as a stream of SwarmEvent values.
//
// Two layers. Each connection has an actor on the connection's strand that
// does its I/O: it answers ping and identify itself from an immutable
// snapshot of our identify message, pings every ping_interval, identifies the
// peer on connecting and every identify_interval, and hands the application's
// inbound streams up as events. The swarm state (SwarmState: registry, block
// list, per-peer cap, idle clock) belongs to the owner, the single task that
// calls the Swarm's methods, and is changed only there; actors reach it
// through a bounded channel (SWARM_QUEUE) that next() drains. That is why
// dial(), block() and the others answer at once.
//
// Both sides of a connection learn each other's identify, however it ends.
// A connection we close first gets our identify out, if the peer speaks
// identify and has not had it: an answer under way is awaited, else ours is
// pushed; only then the GoAway. That wait is bounded by identify_timeout,
// and meanwhile the peer's new application and gossip streams are reset.
// What the peer sent before its end is still reported (an identify right
// before its GoAway) ahead of the ConnectionClosed event; events of a
// connection after its ConnectionClosed are dropped.
//
// Thread contract: every Swarm method, next() included, runs on the owner
// executor given at construction, which must not run handlers concurrently
// (an io_context run by one thread, or a strand). next(deadline) waits only on
// a timer, so abandoning it (its deadline, or the caller's cancellation)
// loses nothing: a message is taken from the queue only when its event is
// returned or it yields none.
//
// Limits: connection upgrades in progress (both directions) are capped at
// max_pending_upgrades, checked before a socket is upgraded, so a flood of
// half-open handshakes holds at most that many sockets. Of those, accepted
// sockets may take all but reserved_dial_upgrades (our own dials always find
// a slot) and one remote IPv4 address at most max_upgrades_per_address; an
// accepted socket that sends nothing within silent_timeout is closed, so an
// idle flood cannot hold even its share for long. A peer holds at most
// max_connections_per_peer connections; a connection with no application
// stream for idle_timeout is closed (ping and identify streams keep nothing
// alive). Nothing of any application lives here.
//
// Gossipsub, when SwarmConfig::gossipsub is set: the router lives here with
// the swarm state and is changed only by the owner. /meshsub/1.1.0 and
// /meshsub/1.0.0 are served (identify lists both). Each peer gets one
// long-lived outbound stream, opened on its first connection, that carries
// our subscriptions first and then the router's RPCs, each uvarint-prefixed;
// the peer's inbound stream (one per connection, a newer one replaces the
// older) is cut into RPCs of at most GOSSIP_MAX_RPC_LEN bytes, refused before
// allocation, and handed to the router through the owner's channel. The
// heartbeat is a deadline that next() serves. Gossip streams keep their
// connection from idling. A peer that reads slowly holds GOSSIP_WRITE_BACKLOG
// bytes in its connection and the router's capped queue beyond that; what
// does not fit is dropped. A reader stops reading while GOSSIP_READ_BACKLOG
// bytes of its RPCs wait for the owner, so Yamux flow control holds the peer.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "libp2p/gossipsub.hpp"
#include "libp2p/identify.hpp"
#include "libp2p/ping.hpp"
#include "libp2p/transport.hpp"

namespace corvane::libp2p {

using ConnectionId = std::uint64_t;
using SwarmClock = std::chrono::steady_clock;
// Messages from the actors that may wait for the owner before actors pause.
inline constexpr std::size_t SWARM_QUEUE = 1024;
// Gossip bytes handed to one connection's writer and not yet written.
inline constexpr std::size_t GOSSIP_WRITE_BACKLOG = 1024 * 1024;
// Gossip RPC bytes one connection has read that the owner has not yet taken.
inline constexpr std::size_t GOSSIP_READ_BACKLOG = 2 * GOSSIP_MAX_RPC_LEN;

// Gossipsub on the swarm: the router is built with the swarm's identity.
struct SwarmGossipsub {
  MessageIdFn message_id;
  GossipsubConfig config;
};

struct SwarmConfig {
  Ed25519Keypair identity;
  // The identify strings we advertise.
  std::string protocol_version;
  std::string agent_version;
  // Application protocols accepted on inbound streams (delivered as
  // InboundStream events) and listed by identify.
  std::vector<std::string> protocols;
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds ping_timeout{20'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds setup_timeout{10'000};
  std::chrono::milliseconds identify_interval{300'000};
  // One identify exchange; also how long a close waits for ours to go out.
  std::chrono::milliseconds identify_timeout{10'000};
  std::size_t max_pending_upgrades = 64;
  // Set-up slots that only our own dials may take.
  std::size_t reserved_dial_upgrades = 16;
  // Set-up slots one remote address may hold at once.
  std::size_t max_upgrades_per_address = 4;
  // An accepted socket must send its first byte within this.
  std::chrono::milliseconds silent_timeout{5'000};
  // A connection whose peer takes none of our output for this long is closed.
  std::chrono::milliseconds write_stall_timeout{20'000};
  // A peer may hold a second connection (both sides dialled at once).
  std::size_t max_connections_per_peer = 2;
  // Gossipsub served on every connection; nothing: not spoken.
  std::optional<SwarmGossipsub> gossipsub{};
};

// How a connection came about: we dialled `address`, or a peer reached our
// listener from `address` (its send-back address).
struct Endpoint {
  bool dialer = false;
  Multiaddr address;
  bool operator==(const Endpoint&) const = default;
};
void debug_fmt(support::DebugOut& out, const Endpoint& e);

namespace swarm_event {
struct NewListenAddr {
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Endpoint endpoint;
  std::size_t num_established;  // connections to the peer now open
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Endpoint endpoint;
  std::size_t num_established;  // connections to the peer left
  std::optional<std::string> cause;
};
struct IncomingConnectionError {
  Multiaddr local_addr;
  Multiaddr send_back_addr;
  std::string error;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
  // The address dialled; empty when the connection was refused after its set-up.
  Multiaddr address{};
};
struct PingSuccess {
  PeerId peer;
  ConnectionId connection;
  std::chrono::microseconds rtt;
};
struct PingFailure {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};
// The peer's identify message, asked for by us or pushed by it.
struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection;
  IdentifyInfo info;
  bool pushed = false;
};
struct IdentifyFailed {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};
// A stream the peer opened for one of SwarmConfig::protocols. The connection
// stays open (idle time-out) while `keep_alive` or a copy of it lives.
struct InboundStream {
  PeerId peer;
  ConnectionId connection;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<const void> keep_alive;
};
// A report of the gossipsub router: a message waiting for its verdict
// (Swarm::gossip_verdict), or a peer's subscription change.
struct Gossip {
  GossipsubEvent event;
};
}  // namespace swarm_event

using SwarmEvent =
    std::variant<swarm_event::NewListenAddr, swarm_event::ConnectionEstablished, swarm_event::ConnectionClosed,
                 swarm_event::IncomingConnectionError, swarm_event::OutgoingConnectionError,
                 swarm_event::PingSuccess, swarm_event::PingFailure, swarm_event::IdentifyReceived,
                 swarm_event::IdentifyFailed, swarm_event::InboundStream, swarm_event::Gossip>;

namespace dial_error {
// The peer is on the block list.
CORVANE_UNIT_VARIANT(Blocked)
// The peer already holds max_connections_per_peer connections.
CORVANE_UNIT_VARIANT(PeerLimit)
// max_pending_upgrades connections are being set up.
CORVANE_UNIT_VARIANT(TooManyUpgrades)
// Not an /ip4/…/tcp/… address.
CORVANE_TUPLE_VARIANT(Unsupported, std::string)
}  // namespace dial_error
using DialError = std::variant<dial_error::Blocked, dial_error::PeerLimit, dial_error::TooManyUpgrades,
                               dial_error::Unsupported>;

// The owner's bookkeeping, without I/O or clock of its own (the caller
// passes the time), so that its rules can be driven directly.
class SwarmState {
 public:
  SwarmState(std::size_t max_per_peer, SwarmClock::duration idle_timeout)
      : max_per_peer_(max_per_peer), idle_timeout_(idle_timeout) {}

  enum class Admission { Accepted, Blocked, PeerLimit };

  // Checks a dial to `peer` (when the address names one).
  support::Result<void, DialError> check_dial(const std::optional<PeerId>& peer) const;
  // A connection finished its set-up; registered only when Accepted.
  Admission admit(ConnectionId id, const PeerId& peer, const Endpoint& endpoint, SwarmClock::time_point now);
  // A registered connection ended: its closing event, else nothing.
  std::optional<swarm_event::ConnectionClosed> on_closed(ConnectionId id, std::optional<std::string> cause);

  // Blocks the peer; returns its connections, which the caller closes.
  std::vector<ConnectionId> block(const PeerId& peer);
  bool unblock(const PeerId& peer) { return blocked_.erase(peer) > 0; }
  bool is_blocked(const PeerId& peer) const { return blocked_.contains(peer); }

  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  std::size_t established(const PeerId& peer) const;
  std::optional<PeerId> peer_of(ConnectionId id) const;
  bool is_registered(ConnectionId id) const { return conns_.contains(id); }
  std::size_t connection_count() const { return conns_.size(); }

  // Whether the connection has application streams open at `now`.
  void note_activity(ConnectionId id, bool active, SwarmClock::time_point now);
  // Connections idle for idle_timeout, each returned once; the caller closes them.
  std::vector<ConnectionId> take_idle(SwarmClock::time_point now);

 private:
  struct Entry {
    PeerId peer;
    Endpoint endpoint;
    SwarmClock::time_point idle_since;
    bool active = false;
    bool closing = false;
  };
  std::size_t max_per_peer_;
  SwarmClock::duration idle_timeout_;
  std::map<ConnectionId, Entry> conns_;
  std::set<PeerId> blocked_;
};

class Swarm {
 public:
  Swarm(asio::any_io_executor owner, SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const { return local_id_; }

  // Binds a listener; its addresses come out as NewListenAddr events.
  TransportResult<std::vector<Multiaddr>> listen_on(const Multiaddr& address);
  // Starts a dial, or refuses it at once. The outcome is an event.
  support::Result<void, DialError> dial(const Multiaddr& address);
  // Closes every connection of the peer (once our identify is out, as
  // above); false when it has none.
  bool disconnect_peer(const PeerId& peer);
  // Closes the peer's connections and refuses it from now on.
  void block(const PeerId& peer);
  void unblock(const PeerId& peer);
  bool is_connected(const PeerId& peer) const { return state_.established(peer) > 0; }

  // A stream to the peer for the first of `protocols` it takes, on any of
  // its connections; holding `keep_alive` keeps the connection from idling.
  struct OpenedStream {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<const void> keep_alive;
  };
  asio::awaitable<TransportResult<OpenedStream>> open_stream(PeerId peer, std::vector<std::string> protocols);

  // The next event, or nothing once `deadline` passed or interrupt() was
  // called.
  asio::awaitable<std::optional<SwarmEvent>> next(SwarmClock::time_point deadline);
  // Makes next() return nothing at its next wait, once: a behaviour beside
  // the swarm has events of its own ready. Never racing two next() calls
  // means no event is taken that the loser would drop.
  void interrupt() {
    interrupted_ = true;
    wake_.cancel();
  }

  // Gossipsub. Without SwarmConfig::gossipsub these change nothing and
  // publishing fails with PublishNoPeers.
  void gossip_subscribe(const std::string& topic);
  void gossip_unsubscribe(const std::string& topic);
  // Fails at once when no connected peer is subscribed to the topic.
  support::Result<MessageId, PublishError> gossip_publish(const std::string& topic, ByteView data);
  // The application's verdict on a message of a Gossip event: only an
  // accepted one is forwarded and offered to others by gossip.
  void gossip_verdict(const MessageId& id, Verdict verdict);
  // The router, for status and tests; nothing without gossipsub.
  const GossipsubRouter* gossipsub() const { return gossip_.get(); }

  struct Shared;
  struct Actor;
  struct Message;

 private:
  std::optional<SwarmEvent> apply(Message& msg);
  void sweep_idle(SwarmClock::time_point now);
  void close_connection(ConnectionId id, std::string cause);
  void publish_identity();
  asio::awaitable<void> feed();
  void gossip_link(const PeerId& peer, ConnectionId connection);
  void gossip_closed(const PeerId& peer, ConnectionId connection);
  void flush_gossip();

  asio::any_io_executor owner_;
  std::shared_ptr<Shared> shared_;
  PeerId local_id_;
  SwarmState state_;
  std::map<ConnectionId, std::shared_ptr<Actor>> actors_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::deque<SwarmEvent> ready_;
  std::deque<std::unique_ptr<Message>> inbox_;
  asio::steady_timer wake_;
  asio::steady_timer space_;
  SwarmClock::time_point last_sweep_{};
  std::unique_ptr<GossipsubRouter> gossip_;
  // The connection carrying each gossip peer's outbound stream.
  std::map<PeerId, ConnectionId> gossip_links_;
  bool interrupted_ = false;
};

}  // namespace corvane::libp2p
