#pragma once
// Gossip of the P2P node: the gossipsub settings and message id, the
// decoding of a received payload under its topic's size cap, the judgement
// of each received message (one verdict handed back to the router, score
// changes for the sender, the mempool and the announced-block fetch), and
// the announcement of a block this node accepted from its own submission
// route.
//
// Thread-safety: none of its own. Everything here runs on the task holding
// the P2P node; the mempool's own mutex is taken only around the single
// add_transaction call of a gossiped transaction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chain/handles.hpp"
#include "consensus/validation.hpp"
#include "core_types/records.hpp"
#include "libp2p/bytes.hpp"
#include "libp2p/gossipsub.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/error.hpp"
#include "p2p/events.hpp"
#include "p2p/node.hpp"
#include "profile/network_profile.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

// Largest payload accepted per topic.
inline constexpr std::size_t MAX_BLOCK_ANNOUNCE_BYTES = 5'000;
inline constexpr std::size_t MAX_GOSSIP_TX_BYTES = 100'000;
inline constexpr std::size_t MAX_GOSSIP_HEADER_BYTES = 4'096;
inline constexpr std::size_t GOSSIP_MESSAGE_ID_LEN = 20;
// Announced blocks being fetched at once. Announcements cost a peer
// nothing and an entry lives 30 to 90 s, so without a cap one peer could
// grow the map without bound; a full map makes an accepted announcement
// fetch nothing.
inline constexpr std::size_t MAX_PENDING_BLOCK_REQUESTS = 256;
// An announcement this far below a tip (of at least this height + 1) is
// old news.
inline constexpr std::uint64_t ANNOUNCE_BEHIND_MARGIN = 100;

// The router's settings: 1 s heartbeat, 60 s duplicate cache, mesh 6/4/12
// with 2 outbound, and gossip_message_id. Strict signing with the node's
// identity, the 2.5 MiB transmit cap and holding every message for the
// node's verdict are how the swarm always runs its router.
libp2p::SwarmGossipsub build_gossipsub();

// The first 20 bytes of BLAKE3(topic || data).
libp2p::MessageId gossip_message_id(std::string_view topic, libp2p::ByteView data);

namespace gossip_error {
CORVANE_STRUCT_VARIANT2(TooLarge, std::uint64_t, actual, std::uint64_t, limit)
CORVANE_TUPLE_VARIANT(Decode, std::string)
CORVANE_TUPLE_VARIANT(UnknownTopic, std::string)
}  // namespace gossip_error
using GossipError = std::variant<gossip_error::TooLarge, gossip_error::Decode, gossip_error::UnknownTopic>;

// The topic picks the record (blocks, transactions, headers, in that order
// of comparison); the cap is checked before anything is decoded.
support::Result<GossipMessage, GossipError> decode_gossip_message_for_topics(std::string_view topic,
                                                                            libp2p::ByteView payload,
                                                                            const profile::GossipTopics& topics);

namespace tx_outcome {
CORVANE_TUPLE_VARIANT(Accepted, core_types::Hash)
CORVANE_UNIT_VARIANT(Duplicate)
CORVANE_TUPLE_VARIANT(Rejected, std::string)
}  // namespace tx_outcome
using TxOutcome = std::variant<tx_outcome::Accepted, tx_outcome::Duplicate, tx_outcome::Rejected>;

// Offers a copy of the transaction to the mempool, holding the mempool's
// mutex for that call only.
TxOutcome validate_and_accept_tx(const core_types::Transaction& tx, chain::GuardedMempool& mempool,
                                 const consensus::UtxoView& utxos, std::uint64_t now);

// Judges one received message: exactly one verdict goes back to the router
// through the node's swarm, the sender's score changes as the message
// deserves, and an accepted message comes back as IncomingGossip (a rate
// limit as RateLimited). An accepted announcement in range fetches its
// block from the sender unless it is already being fetched.
std::optional<P2pEvent> handle_gossip_message(P2pNode& node, swarm_input::GossipReceived&& message);

// Makes handle_gossip_message the node's gossip hook.
void install_gossip(P2pNode& node);

// Publishes the announcement on the blocks topic: MessageTooLarge past
// 5,000 bytes, GossipPublish when the router refuses (no peer subscribed).
support::Result<void, P2pError> publish_block_announce(P2pNode& node, const core_types::BlockAnnounce& announce);

}  // namespace corvane::p2p
