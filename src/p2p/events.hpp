#pragma once
// What the P2P node tells the node application: one P2pEvent per report,
// each owning its data. An event is a report, never a command; the
// application only logs it. Every variant has a debug rendering (variant
// name, then its fields in declaration order) that the event log prints.
//
// Plain values: no shared state, safe to move between threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core_types/records.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"
#include "support/debug.hpp"
#include "support/error_variant.hpp"

namespace corvane::p2p {

using libp2p::Multiaddr;
using libp2p::PeerId;

namespace gossip_message {
CORVANE_TUPLE_VARIANT(BlockAnnounce, core_types::BlockAnnounce)
CORVANE_TUPLE_VARIANT(Tx, core_types::Transaction)
CORVANE_TUPLE_VARIANT(HeaderOnly, core_types::BlockHeader)
}  // namespace gossip_message

using GossipMessage = std::variant<gossip_message::BlockAnnounce, gossip_message::Tx, gossip_message::HeaderOnly>;
void debug_fmt(support::DebugOut& out, const GossipMessage& m);

// A round-trip time as whole and fractional units: "250µs", "1.5ms", "2s".
void debug_fmt_duration(support::DebugOut& out, std::chrono::microseconds d);

namespace p2p_event {
CORVANE_TUPLE_VARIANT(PeerConnected, PeerId)
CORVANE_TUPLE_VARIANT(PeerDisconnected, PeerId)
struct PingSuccess {
  PeerId peer_id;
  std::chrono::microseconds rtt{0};
  bool operator==(const PingSuccess&) const = default;
};
void debug_fmt(support::DebugOut& out, const PingSuccess& v);
CORVANE_STRUCT_VARIANT1(PingFailure, PeerId, peer_id)
CORVANE_TUPLE_VARIANT(ListenAddressAdded, Multiaddr)
CORVANE_STRUCT_VARIANT1(HandshakeFailed, std::optional<PeerId>, peer_id)
CORVANE_STRUCT_VARIANT1(PeerAddedToTable, PeerId, peer_id)
CORVANE_STRUCT_VARIANT1(PeerEvictedFromTable, PeerId, peer_id)
CORVANE_STRUCT_VARIANT1(PeerBanned, PeerId, peer_id)
CORVANE_STRUCT_VARIANT1(BootstrapStarted, std::size_t, count)
CORVANE_UNIT_VARIANT(BootstrapNoNodes)
CORVANE_STRUCT_VARIANT2(GossipSubscribed, PeerId, peer_id, std::string, topic)
CORVANE_STRUCT_VARIANT2(GossipUnsubscribed, PeerId, peer_id, std::string, topic)
CORVANE_STRUCT_VARIANT2(IncomingGossip, PeerId, peer_id, GossipMessage, message)
CORVANE_STRUCT_VARIANT1(RateLimited, PeerId, peer_id)
CORVANE_STRUCT_VARIANT2(BlockSyncResponse, PeerId, peer_id, std::optional<core_types::Block>, block)

// The headers a peer answered with, or the error text it answered with.
struct HeadersOrError {
  std::variant<std::vector<core_types::BlockHeader>, std::string> value;
  bool operator==(const HeadersOrError&) const = default;
};
void debug_fmt(support::DebugOut& out, const HeadersOrError& v);
CORVANE_STRUCT_VARIANT2(HeaderSyncResponse, PeerId, peer_id, HeadersOrError, result)

CORVANE_STRUCT_VARIANT3(SyncProgress, std::uint64_t, local_tip, std::uint64_t, target_tip, std::uint8_t, percent)
CORVANE_STRUCT_VARIANT1(SyncComplete, std::uint64_t, tip)
struct SyncWindowFailed {
  PeerId peer_id;
  std::pair<std::uint64_t, std::uint64_t> window;
  std::string reason;
  bool operator==(const SyncWindowFailed&) const = default;
};
void debug_fmt(support::DebugOut& out, const SyncWindowFailed& v);
struct ReorgTooDeep {
  PeerId peer_id;
  std::uint64_t fork_point = 0;
  std::uint64_t local_tip = 0;
  std::uint64_t depth = 0;
  bool operator==(const ReorgTooDeep&) const = default;
};
void debug_fmt(support::DebugOut& out, const ReorgTooDeep& v);
CORVANE_STRUCT_VARIANT3(PeerRejectedProfileMismatch, PeerId, peer_id, std::string, expected, std::string, received)
}  // namespace p2p_event

// The variant index is part of the contract: the order never changes.
using P2pEvent = std::variant<
    p2p_event::PeerConnected, p2p_event::PeerDisconnected, p2p_event::PingSuccess, p2p_event::PingFailure,
    p2p_event::ListenAddressAdded, p2p_event::HandshakeFailed, p2p_event::PeerAddedToTable,
    p2p_event::PeerEvictedFromTable, p2p_event::PeerBanned, p2p_event::BootstrapStarted,
    p2p_event::BootstrapNoNodes, p2p_event::GossipSubscribed, p2p_event::GossipUnsubscribed,
    p2p_event::IncomingGossip, p2p_event::RateLimited, p2p_event::BlockSyncResponse,
    p2p_event::HeaderSyncResponse, p2p_event::SyncProgress, p2p_event::SyncComplete, p2p_event::SyncWindowFailed,
    p2p_event::ReorgTooDeep, p2p_event::PeerRejectedProfileMismatch>;
void debug_fmt(support::DebugOut& out, const P2pEvent& e);

}  // namespace corvane::p2p
