#pragma once
// The P2P node: its configuration, its record (connection sets, address
// maps, pending dials, subnet counts, peer table, sync bookkeeping, event
// and action queues) and the operations that keep that record in step with
// the swarm: swarm-event handling, outbound maintenance, punishment and the
// periodic ban check.
//
// The swarm is reached only through SwarmControl (dial, disconnect, block
// list) and reports through SwarmInput, so the rules here run against a fake
// swarm and a fake clock in tests. Gossip, the block-sync request-response
// traffic and the sync tick are reached through hooks installed by their
// owners; without one, gossip and answers are dropped and the tick yields
// no action.
//
// The event pump (next_event) is the node's only waiting point: it hands out
// queued events, runs queued sync actions, and otherwise waits on a
// SwarmSource and its three timers (peers.dat save 300 s, maintenance 60 s,
// sync tick 5 s, with an extra sync tick when the sync engine asks for one).
//
// Thread-safety: none of its own. The node is owned behind one asynchronous
// mutex and every operation runs on the task holding it; operations that
// reach the live swarm (the pump, dials, bans) run on the swarm's executor.
// Nothing but the pump waits.

#include <chrono>
#include <cstdint>
#include <random>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chain/adapters.hpp"
#include "chain/block_validation_hook.hpp"
#include "chain/handles.hpp"
#include "consensus/validation.hpp"
#include "libp2p/gossipsub.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/bans.hpp"
#include "p2p/bootstrap.hpp"
#include "p2p/byte_order.hpp"
#include "p2p/events.hpp"
#include "p2p/peer_scores.hpp"
#include "p2p/peer_table.hpp"
#include "p2p/reqresp.hpp"
#include "p2p/sync_manager.hpp"
#include "profile/network_profile.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

inline constexpr std::string_view P2P_LOG_TARGET = "p2p";
// The peer table's file in the node's P2P directory.
inline constexpr std::string_view PEERS_FILE_NAME = "peers.dat";
// A dial in flight this long (more than 30 s) no longer holds back the next.
inline constexpr std::uint64_t PENDING_DIAL_EXPIRY_SECS = 30;
// Scores of verified peers without a dialable address; one per connected or
// banned peer, so this is only a backstop.
inline constexpr std::size_t TRANSIENT_SCORE_CAPACITY = 4096;
// A failed dial keeps its address out of outbound maintenance for this long,
// doubled with each further failure up to DIAL_BACKOFF_MAX_SECS, so that the
// next candidates get their turn.
inline constexpr std::uint64_t DIAL_BACKOFF_BASE_SECS = 10;
inline constexpr std::uint64_t DIAL_BACKOFF_MAX_SECS = 600;
// Addresses whose failures are remembered (they come from the bootstrap list
// and the peer table, so this is only a backstop).
inline constexpr std::size_t DIAL_BACKOFF_CAPACITY = 4096;
// Gossip messages and requests a peer may send before identify has verified
// its profile; one more and it is disconnected. Identify runs as soon as a
// connection opens, so an honest peer sends few if any.
inline constexpr std::uint32_t MAX_UNVERIFIED_MESSAGES = 32;
// The WARN line for an unverified peer's message is written at most once in
// this many seconds per peer.
inline constexpr std::uint64_t UNVERIFIED_LOG_INTERVAL_SECS = 10;

struct P2pConfig {
  std::string agent_version{profile::AGENT_VERSION};
  profile::NetworkProfile profile = profile::NetworkProfile::legacy_profile();
  std::optional<std::filesystem::path> p2p_dir;
  std::chrono::milliseconds connection_timeout{10'000};
  std::chrono::milliseconds ping_interval{30'000};
  Multiaddr listen_addr = Multiaddr::parse("/ip4/0.0.0.0/tcp/30333").value();
  std::size_t max_outbound = 8;
  std::size_t max_inbound = 32;
  std::uint64_t ban_duration_secs = 3600;
  std::size_t peer_table_capacity = 1024;
  std::uint64_t peer_max_age_secs = 604'800;
  std::shared_ptr<const consensus::UtxoView> utxo_view;
  chain::SharedMempool mempool;
  std::shared_ptr<const chain::ChainTipProvider> chain_tip;
  std::shared_ptr<const chain::StoreView> store_view;
  std::shared_ptr<const chain::BlockValidationHook> block_validation_hook;
  std::uint64_t sync_majority_threshold = 3;
  std::uint64_t block_time_target_secs = 120;
  std::uint64_t genesis_difficulty = 0xFFFF'FFFF'FFFFULL;
  bool tier_consensus_enabled = false;
};

namespace sync_state {
CORVANE_UNIT_VARIANT(Discovering)
CORVANE_STRUCT_VARIANT1(Syncing, std::uint64_t, target)
CORVANE_STRUCT_VARIANT1(Running, std::uint64_t, tip)
}  // namespace sync_state
using SyncState = std::variant<sync_state::Discovering, sync_state::Syncing, sync_state::Running>;

namespace sync_action {
CORVANE_STRUCT_VARIANT3(RequestHeaders, PeerId, peer, std::uint64_t, from_height, std::uint32_t, count)
CORVANE_STRUCT_VARIANT2(RequestBlock, PeerId, peer, core_types::Hash, hash)
CORVANE_STRUCT_VARIANT3(ApplyBlock, PeerId, peer, std::uint64_t, height, core_types::Block, block)
CORVANE_STRUCT_VARIANT2(Punish, PeerId, peer, std::int32_t, delta)
CORVANE_STRUCT_VARIANT1(EnterRunning, std::uint64_t, tip)
CORVANE_STRUCT_VARIANT3(RequestHeadersByLocator, PeerId, peer, std::vector<core_types::Hash>, locator,
                        std::uint32_t, max_count)
}  // namespace sync_action
using SyncAction =
    std::variant<sync_action::RequestHeaders, sync_action::RequestBlock, sync_action::ApplyBlock,
                 sync_action::Punish, sync_action::EnterRunning, sync_action::RequestHeadersByLocator>;
// The peer an action names; none only for EnterRunning.
std::optional<PeerId> action_peer(const SyncAction& action);

// What the node asks of the swarm. Blocking (BlockList) closes the peer's
// connections and refuses new ones both ways until it is unblocked.
class SwarmControl : public BlockList {
 public:
  // Starts a dial; an error when the swarm refuses it at once.
  virtual support::Result<void, std::string> dial(const Multiaddr& address) = 0;
  // Closes every connection to the peer.
  virtual void disconnect_peer(const PeerId& peer) = 0;
  // Gossipsub: the verdict on a received message (only an accepted one is
  // forwarded), and publishing (the library's refusal as text). A swarm
  // without gossipsub takes no verdict and publishes nothing.
  virtual void gossip_verdict(const std::string& /*message_id*/, libp2p::Verdict /*verdict*/) {}
  virtual support::Result<void, std::string> gossip_publish(const std::string& /*topic*/, libp2p::ByteView /*data*/) {
    return support::err(std::string("gossipsub not composed"));
  }
};

using libp2p::Endpoint;

// The swarm's reports, tagged by origin (connection bookkeeping or one of
// the composed protocols, in member order).
namespace swarm_input {
struct NewListenAddr {
  Multiaddr address;
};
struct ConnectionEstablished {
  PeerId peer;
  Endpoint endpoint;
  std::size_t num_established = 1;
};
struct ConnectionClosed {
  PeerId peer;
  Endpoint endpoint;
  std::size_t num_established = 0;  // connections to the peer left
  std::optional<std::string> cause;
};
struct IncomingConnectionError {
  Multiaddr local_addr;
  std::string error;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
  // The address dialled; empty when the dial is not to blame.
  Multiaddr address{};
};
struct PingSuccess {
  PeerId peer;
  std::chrono::microseconds rtt{0};
};
struct PingFailure {
  PeerId peer;
  std::string error;
};
struct IdentifyReceived {
  PeerId peer;
  std::string protocol_version;  // raw bytes as the peer sent them
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
};
struct IdentifyOther {
  std::string description;  // debug rendering of the report
};
struct GossipReceived {
  PeerId propagation_source;
  std::string message_id;
  std::string topic;
  std::vector<std::uint8_t> data;
};
struct GossipSubscribed {
  PeerId peer;
  std::string topic;
};
struct GossipUnsubscribed {
  PeerId peer;
  std::string topic;
};
struct GossipOther {
  std::string description;
};
// A block-sync exchange: an inbound request with the means to answer it, or
// an answer or failure of one of our own requests (`answer`).
struct RequestResponse {
  PeerId peer;
  std::optional<BlockSyncRequest> inbound_request;
  std::function<void(BlockSyncResponse)> respond;
  std::optional<support::Result<BlockSyncResponse, std::string>> answer;
};
struct Other {
  std::string description;  // debug rendering of the whole swarm event
};
}  // namespace swarm_input
using SwarmInput =
    std::variant<swarm_input::NewListenAddr, swarm_input::ConnectionEstablished, swarm_input::ConnectionClosed,
                 swarm_input::IncomingConnectionError, swarm_input::OutgoingConnectionError,
                 swarm_input::PingSuccess, swarm_input::PingFailure, swarm_input::IdentifyReceived,
                 swarm_input::IdentifyOther, swarm_input::GossipReceived, swarm_input::GossipSubscribed,
                 swarm_input::GossipUnsubscribed, swarm_input::GossipOther, swarm_input::RequestResponse,
                 swarm_input::Other>;

// Sends the node's own block-sync requests. The answer, or the failure, of
// each comes back later as a RequestResponse report for that peer; nothing
// is reported synchronously.
class BlockSyncRequestSender {
 public:
  virtual ~BlockSyncRequestSender() = default;
  virtual void send_request(const PeerId& peer, BlockSyncRequest request) = 0;
};

class CorvaneBehaviour;

// One look at the swarm: a report, or none (the deadline passed, or the
// stream `ended`).
struct SwarmNext {
  std::optional<SwarmInput> input;
  bool ended = false;
};

// Where the event pump waits: the composed behaviour over the live swarm,
// or a scripted source in tests.
class SwarmSource {
 public:
  virtual ~SwarmSource() = default;
  // The next report, or none once `deadline` passed; a deadline already
  // passed looks without waiting.
  virtual boost::asio::awaitable<SwarmNext> next(libp2p::SwarmClock::time_point deadline) = 0;
};

// What one call of the event pump produced.
struct PumpOutcome {
  enum class Kind { Event, TimedOut, StreamEnded };
  Kind kind = Kind::TimedOut;
  std::optional<P2pEvent> event;  // with Kind::Event
};

class P2pNode {
 public:
  using Clock = std::function<std::uint64_t()>;
  using SyncTickFn = std::function<std::vector<SyncAction>(P2pNode&, std::uint64_t now)>;
  using GossipFn = std::function<std::optional<P2pEvent>(P2pNode&, swarm_input::GossipReceived&&)>;
  using RequestResponseFn = std::function<std::optional<P2pEvent>(P2pNode&, swarm_input::RequestResponse&&)>;
  using ExecuteSyncActionFn = std::function<std::optional<P2pEvent>(P2pNode&, SyncAction&&)>;
  using SteadyClock = std::function<libp2p::SwarmClock::time_point()>;

  P2pNode(const P2pConfig& config, std::shared_ptr<SwarmControl> swarm, PeerTable peer_table,
          Clock clock = {});

  // Handles one swarm report; at most one event for the application,
  // further ones go to pending_events.
  std::optional<P2pEvent> handle_swarm_event(SwarmInput event);
  // Starts at most one outbound dial; true when one was started.
  bool maintain_outbound_connections();
  bool outbound_subnet_ok(const Multiaddr& address) const;
  // Applies a penalty to the peer's score (peer table, else the transient
  // score of a verified peer without an address); a ban blocks the peer and
  // queues PeerBanned. Unknown peers are not scored.
  void punish_peer(const PeerId& peer, std::int32_t delta, std::uint64_t now);
  // Lifts expired bans, bans non-positive scores, expires block requests.
  void do_check_unbans();
  std::vector<SyncAction> sync_tick(std::uint64_t now);
  // Performs one queued sync step through the sync engine's hook; nothing
  // without one.
  std::optional<P2pEvent> execute_sync_action(SyncAction action);

  // The event pump. Queued events first, then queued sync actions (an
  // action's event is returned at once, later actions stay queued), then
  // one wait over the swarm source and the three timers, looked at from a
  // random start each round so none starves. Returns TimedOut once
  // `deadline` passes with nothing to hand out: everything taken before
  // that was handled, so abandoning the wait loses nothing. Runs on the
  // swarm's executor.
  boost::asio::awaitable<PumpOutcome> next_event(libp2p::SwarmClock::time_point deadline);
  // Starts the three timers, each first due one period from now.
  void start_timers();
  // One extra sync tick `delay` from now, for a step that cannot wait for
  // the next periodic one; the periodic ticks keep their times. Asked for
  // again before it came, it comes at the later of the two times, so that
  // whatever each caller waits for has happened by then.
  void sync_tick_after(libp2p::SwarmClock::duration delay);
  // Writes peers.dat in p2p_dir; nothing to do without one.
  support::Result<void, std::string> save_peers() const;
  // The 300 s timer: save_peers, a failure logged at WARN.
  void do_save() const;
  std::vector<PeerRecord> known_peers() const { return peer_table.all_records(); }
  std::uint64_t effective_now_secs() const;
  bool is_running() const { return std::holds_alternative<sync_state::Running>(sync_state); }
  // True when some peer reported a tip above `height` + `margin`.
  bool is_behind_network(std::uint64_t height, std::uint64_t margin) const;
  // The score record of a peer, from the table or the transient scores.
  const PeerRecord* score_record(const PeerId& peer) const;
  // Counts a gossip message or request from a peer whose profile is not
  // verified, disconnecting it past MAX_UNVERIFIED_MESSAGES; true when the
  // WARN line for this one is due (at most one per
  // UNVERIFIED_LOG_INTERVAL_SECS per peer).
  bool note_unverified_message(const PeerId& peer);

  std::shared_ptr<SwarmControl> swarm;
  SyncState sync_state;
  std::uint64_t sync_height = 0;
  profile::NetworkProfile profile;
  profile::GossipTopics topics;
  std::vector<Multiaddr> listen_addrs;
  std::vector<Multiaddr> bootstrap_addrs;
  std::deque<P2pEvent> pending_events;
  std::deque<SyncAction> pending_sync_actions;
  std::optional<std::filesystem::path> p2p_dir;
  std::chrono::seconds save_interval{300};
  std::chrono::seconds maintenance_interval{60};
  std::chrono::seconds sync_interval{5};
  libp2p::SwarmClock::time_point next_save{};
  libp2p::SwarmClock::time_point next_maintenance{};
  libp2p::SwarmClock::time_point next_sync{};
  // The extra sync tick asked for by sync_tick_after, if any.
  std::optional<libp2p::SwarmClock::time_point> next_extra_sync;
  // Null until start_node attaches the live swarm (or a test its script).
  std::shared_ptr<SwarmSource> source;
  // The live behaviour (the same object as `source`), for the members'
  // owners: sending requests, publishing. Null in tests.
  std::shared_ptr<CorvaneBehaviour> behaviour;
  std::optional<PeerId> local_peer_id;
  SyncManager sync;
  PeerTable peer_table;
  // Scores of verified connected peers that gave no dialable address: never
  // saved, never dialled; kept past the last connection only while banned.
  PeerTable transient_scores{TRANSIENT_SCORE_CAPACITY, UINT64_MAX};
  std::set<PeerId, PeerIdBytesLess> outbound_peers;
  std::set<PeerId, PeerIdBytesLess> inbound_peers;
  std::set<PeerId, PeerIdBytesLess> verified_peers;
  PeerMap<Multiaddr> outbound_addrs;
  PeerMap<Multiaddr> inbound_addrs;
  std::map<Bytes, std::uint64_t, BytesLess> pending_dials;
  // Recent dial failures by dial key: how many in a row, and the second
  // before which maintenance passes the address over.
  struct DialBackoff {
    std::uint32_t failures = 0;
    std::uint64_t retry_at_secs = 0;
  };
  std::map<Bytes, DialBackoff, BytesLess> dial_backoff;
  // Messages of connected peers not yet verified, and when each was last logged.
  struct UnverifiedTraffic {
    std::uint32_t messages = 0;
    std::optional<std::uint64_t> logged_at_secs;
  };
  PeerMap<UnverifiedTraffic> unverified_traffic;
  SubnetCounts outbound_subnets;
  RateLimiter rate_limiter;
  PendingBlockRequests pending_block_requests;
  std::size_t max_outbound;
  std::size_t max_inbound;
  std::uint64_t ban_duration_secs;
  SubnetKeyFn subnet_key_fn;
  std::shared_ptr<const consensus::UtxoView> utxo_view;
  chain::SharedMempool mempool;
  std::shared_ptr<const chain::ChainTipProvider> chain_tip;
  std::shared_ptr<const chain::StoreView> store_view;
  std::shared_ptr<const chain::BlockValidationHook> block_validation_hook;
  std::uint64_t sync_majority_threshold;

  // Installed by the sync engine and gossip; request_response_fn takes the
  // answers to our own requests (inbound requests are served here).
  SyncTickFn sync_tick_fn;
  GossipFn gossip_fn;
  RequestResponseFn request_response_fn;
  // The request-response member's sending side; without one, requests are
  // dropped (logged) and their windows time out.
  std::shared_ptr<BlockSyncRequestSender> request_sender;
  // Installed by the sync engine: performs one queued action.
  ExecuteSyncActionFn execute_sync_action_fn;
  // The pump's timer clock; the steady clock unless a test replaces it.
  SteadyClock steady_now = [] { return libp2p::SwarmClock::now(); };

 private:
  bool counts_as_verified(const PeerId& peer) const;
  void sync_kick(const PeerId& peer, std::uint64_t now);
  // Drops the peer's block requests and queued actions: (requests, actions).
  std::pair<std::size_t, std::size_t> runtime_cleanup(const PeerId& peer);
  std::optional<std::uint16_t> subnet_key(const Multiaddr& address) const;
  void note_dial_failure(const Multiaddr& address, std::uint64_t now);

  std::optional<P2pEvent> on_established(swarm_input::ConnectionEstablished&& ev);
  std::optional<P2pEvent> on_closed(swarm_input::ConnectionClosed&& ev);
  std::optional<P2pEvent> on_identify(swarm_input::IdentifyReceived&& ev);

  // One timer source of the pump: true when it was due (and has run).
  bool run_timer_if_due(int which, libp2p::SwarmClock::time_point now);

  Clock clock_;
  std::minstd_rand pump_rng_{std::random_device{}()};
};

}  // namespace corvane::p2p
