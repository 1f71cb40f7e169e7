/*
 * Decides the fate of each gossip message the swarm delivers, and publishes this node's block
 * announcements. handle_gossip_message is the installed hook: it checks that the node is running,
 * then judge walks peer verification, per-topic rate limits, capped decoding and a per-record
 * check. Transactions go to the mempool; announcements are checked for tip distance and fetch
 * bookkeeping; headers get nothing further. The resulting Judgement carries the router verdict, an
 * optional penalty and an optional event, applied in that order.
 */
#include "p2p/gossip.hpp"

#include <algorithm>
#include <utility>

#include "crypto/blake3.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"
#include "support_io/log.hpp"
#include "p2p/sync_engine.hpp"

namespace corvane::p2p {

namespace log = support_io::log;
using core_types::BlockAnnounce;
using core_types::Hash;
using libp2p::Verdict;

libp2p::SwarmGossipsub build_gossipsub() {
  libp2p::GossipsubConfig config;
  config.d = 6;
  config.d_lo = 4;
  config.d_hi = 12;
  config.d_out = 2;
  config.heartbeat = std::chrono::milliseconds(1'000);
  config.seen_ttl = std::chrono::seconds(60);
  // Message ids, and with them the duplicate cache, depend only on topic and payload bytes: the
  // same payload relayed by another peer on the same topic has the same id.
  return libp2p::SwarmGossipsub{gossip_message_id, config};
}

libp2p::MessageId gossip_message_id(std::string_view topic, libp2p::ByteView data) {
  crypto::Blake3 hasher;
  hasher.update(topic.data(), topic.size());
  // Hashing the topic before the payload gives identical bytes on two topics different ids. The
  // extendable output is cut to exactly 20 bytes.
  hasher.update(data);
  std::array<std::uint8_t, GOSSIP_MESSAGE_ID_LEN> id{};
  hasher.finalize_xof(id);
  return libp2p::MessageId(reinterpret_cast<const char*>(id.data()), id.size());
}

namespace {

template <class T, class Wrap>
support::Result<GossipMessage, GossipError> decode_capped(libp2p::ByteView payload, std::size_t limit) {
  // The size cap is checked before decoding, so an oversized payload is never parsed.
  if (payload.size() > limit) return support::err(GossipError{gossip_error::TooLarge{payload.size(), limit}});
  auto decoded = serialization::decode<T>(payload);
  if (!decoded) return support::err(GossipError{gossip_error::Decode{decoded.error().display()}});
  return GossipMessage{Wrap{std::move(decoded).value()}};
}

std::string peer_text(const PeerId& peer) { return peer.to_base58(); }

}  // namespace

support::Result<GossipMessage, GossipError> decode_gossip_message_for_topics(std::string_view topic,
                                                                            libp2p::ByteView payload,
                                                                            const profile::GossipTopics& topics) {
  if (topic == topics.blocks) {
    return decode_capped<BlockAnnounce, gossip_message::BlockAnnounce>(payload, MAX_BLOCK_ANNOUNCE_BYTES);
  }
  if (topic == topics.txs) {
    return decode_capped<core_types::Transaction, gossip_message::Tx>(payload, MAX_GOSSIP_TX_BYTES);
  }
  if (topic == topics.headers) {
    return decode_capped<core_types::BlockHeader, gossip_message::HeaderOnly>(payload, MAX_GOSSIP_HEADER_BYTES);
  }
  return support::err(GossipError{gossip_error::UnknownTopic{std::string(topic)}});
}

TxOutcome validate_and_accept_tx(const core_types::Transaction& tx, chain::GuardedMempool& mempool,
                                 const consensus::UtxoView& utxos, std::uint64_t now) {
  // The lambda scopes the mempool lock to the add_transaction call; the lock is released before
  // the outcome is classified.
  auto added = [&] {
    auto pool = mempool.lock();
    return pool->add_transaction(tx, now, utxos);
  }();
  if (added) return tx_outcome::Accepted{*added};
  // Only a DuplicateTx error maps to Duplicate; every other mempool error becomes Rejected with
  // its debug text.
  if (std::holds_alternative<mempool::mempool_error::DuplicateTx>(added.error())) return tx_outcome::Duplicate{};
  return tx_outcome::Rejected{support::debug_string(added.error())};
}

namespace {

// What the message earned: the verdict, the penalty (0: none) and the event.
struct Judgement {
  Judgement(Verdict v, std::int32_t p = 0, std::optional<P2pEvent> e = std::nullopt)
      : verdict(v), penalty(p), event(std::move(e)) {}
  Verdict verdict;
  std::int32_t penalty;
  std::optional<P2pEvent> event;
};

Judgement judge_tx(P2pNode& node, const core_types::Transaction& tx, std::uint64_t now) {
  // Without a mempool or UTXO view, the transaction is accepted for relay unchecked.
  if (!node.mempool || !node.utxo_view) return {Verdict::Accept};
  return std::visit(
      [](auto&& outcome) -> Judgement {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, tx_outcome::Accepted>) return {Verdict::Accept};
        else if constexpr (std::is_same_v<O, tx_outcome::Duplicate>) return {Verdict::Ignore, PENALTY_DUPLICATE};
        else return {Verdict::Reject, PENALTY_UNWANTED};
      },
      validate_and_accept_tx(tx, *node.mempool, *node.utxo_view, now));
}

Judgement judge_announce(P2pNode& node, const PeerId& source, const BlockAnnounce& announce, std::uint64_t now) {
  // Without a tip provider, every announcement is accepted and no block is fetched.
  if (!node.chain_tip) return {Verdict::Accept};
  const auto [tip_height, tip_hash] = node.chain_tip->tip();
  if (announce.block_hash == tip_hash) return {Verdict::Ignore, PENALTY_DUPLICATE};
  // With a tip at height 500, announcements below 400 are ignored. A tip of 100 or less never
  // counts anything as behind, which keeps the subtraction from wrapping.
  if (tip_height > ANNOUNCE_BEHIND_MARGIN && announce.height < tip_height - ANNOUNCE_BEHIND_MARGIN) {
    return {Verdict::Ignore};
  }
  const std::uint64_t ahead_limit =
      tip_height > UINT64_MAX - ANNOUNCE_AHEAD_MARGIN ? UINT64_MAX : tip_height + ANNOUNCE_AHEAD_MARGIN;
  if (announce.height > ahead_limit) {
    // An announcement far ahead starts a locator sync with the announcer instead of fetching that
    // single block.
    trigger_locator_sync_from_announce(node, source, announce.height, now);
    return {Verdict::Ignore};
  }
  // A block already being fetched is accepted and relayed with no second request.
  if (node.pending_block_requests.contains(announce.block_hash)) return {Verdict::Accept};
  if (node.pending_block_requests.size() >= MAX_PENDING_BLOCK_REQUESTS) {
    CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "runtime: block requests full, announced block not fetched",
                      log::kv("peer", peer_text(source)), log::kv("hash", announce.block_hash.to_hex()));
    return {Verdict::Accept};
  }
  // The pending entry is recorded before sending, and stays recorded even when no request sender
  // exists.
  node.pending_block_requests.emplace(announce.block_hash, PendingBlockRequest{source, now});
  CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "runtime: fetching announced block", log::kv("peer", peer_text(source)),
                    log::kv("hash", announce.block_hash.to_hex()));
  if (node.request_sender) {
    node.request_sender->send_request(source, block_sync_request::GetBlock{announce.block_hash});
  } else {
    CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "runtime: no request sender — request dropped",
                      log::kv("peer", peer_text(source)));
  }
  return {Verdict::Accept};
}

Judgement judge(P2pNode& node, const swarm_input::GossipReceived& message, std::uint64_t now) {
  const PeerId& source = message.propagation_source;
  // An unverified sender's message is rejected without a penalty; note_unverified_message decides
  // whether this one is logged.
  if (!node.profile.legacy && !node.verified_peers.contains(source)) {
    if (node.note_unverified_message(source))
      CORVANE_LOG_WARN(P2P_LOG_TARGET, "gossip rejected: peer profile not verified",
                       log::kv("propagation_source", peer_text(source)),
                       log::kv("chain_id", node.profile.chain_id));
    return {Verdict::Reject};
  }
  const auto& topics = node.topics;
  // Transactions and headers pass through the per-peer rate limiter, and blocks are never limited.
  // A topic matching none of the three counts as over the limit.
  const bool within_limit = message.topic == topics.txs       ? node.rate_limiter.check_tx(source, now)
                            : message.topic == topics.headers ? node.rate_limiter.check_header(source, now)
                                                              : message.topic == topics.blocks;
  if (!within_limit) return {Verdict::Ignore, PENALTY_UNWANTED, p2p_event::RateLimited{source}};

  auto decoded = decode_gossip_message_for_topics(message.topic, message.data, topics);
  if (!decoded) {
    const bool too_large = std::holds_alternative<gossip_error::TooLarge>(decoded.error());
    // A failed decode is rejected, with the oversized penalty for a payload past its cap and the
    // undecodable penalty otherwise.
    return {Verdict::Reject, too_large ? PENALTY_OVERSIZED : PENALTY_UNDECODABLE};
  }
  Judgement verdict = std::visit(
      [&](const auto& m) -> Judgement {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, gossip_message::Tx>) return judge_tx(node, m.value, now);
        else if constexpr (std::is_same_v<M, gossip_message::HeaderOnly>) return {Verdict::Accept};
        else return judge_announce(node, source, m.value, now);
      },
      *decoded);
  // Only accepted messages become IncomingGossip. decoded is moved out here, after the visitor has
  // finished reading it.
  if (verdict.verdict == Verdict::Accept) verdict.event = p2p_event::IncomingGossip{source, std::move(*decoded)};
  return verdict;
}

}  // namespace

std::optional<P2pEvent> handle_gossip_message(P2pNode& node, swarm_input::GossipReceived&& message) {
  // While the node is not running, the message still gets its one verdict, Ignore, but no penalty
  // and no event.
  if (!node.is_running()) {
    CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "gossip ignored: node is syncing",
                      log::kv("propagation_source", peer_text(message.propagation_source)),
                      log::kv("topic", message.topic));
    node.swarm->gossip_verdict(message.message_id, Verdict::Ignore);
    return std::nullopt;
  }
  // One timestamp serves the rate limiter, mempool, fetch bookkeeping and penalty for this
  // message.
  const std::uint64_t now = node.effective_now_secs();
  Judgement judgement = judge(node, message, now);
  node.swarm->gossip_verdict(message.message_id, judgement.verdict);
  if (judgement.penalty != 0) node.punish_peer(message.propagation_source, judgement.penalty, now);
  return std::move(judgement.event);
}

void install_gossip(P2pNode& node) { node.gossip_fn = handle_gossip_message; }

support::Result<void, P2pError> publish_block_announce(P2pNode& node, const BlockAnnounce& announce) {
  const auto bytes = serialization::encode(announce);
  // The encoded size is checked against the same cap that receivers apply on the blocks topic,
  // before anything is handed to the router.
  if (bytes.size() > MAX_BLOCK_ANNOUNCE_BYTES) {
    return support::err(P2pError{p2p_error::MessageTooLarge{bytes.size(), MAX_BLOCK_ANNOUNCE_BYTES}});
  }
  auto published = node.swarm->gossip_publish(node.topics.blocks, bytes);
  if (!published) return support::err(P2pError{p2p_error::GossipPublish{std::move(published).error()}});
  return {};
}

}  // namespace corvane::p2p
