/*
 * Scores a peer, reloads bans and rate-limits gossip. apply_score_delta edits a record in place
 * through the peer table, so the change is saved with peers.dat; load_persistent_bans only reads
 * records. RateLimiter keeps, per peer and kind, a queue of whole-second arrival times, trimmed on
 * each check and in bulk by prune.
 */
#include "p2p/peer_scores.hpp"

#include <algorithm>
#include <limits>

#include "support/checked.hpp"

namespace corvane::p2p {

bool apply_score_delta(PeerTable& table, const PeerId& peer, std::int32_t delta, std::uint64_t ban_duration_secs,
                       std::uint64_t now) {
  PeerRecord* record = table.get_mut(peer.bytes());
  if (record == nullptr) return false;
  // Summed in 64 bits so no int32 score plus delta can overflow; e.g. score 30 with
  // PENALTY_INVALID gives -20, which bans and resets to 100.
  const std::int64_t sum = std::int64_t{record->score} + delta;
  record->score = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  if (record->score > 0) return false;
  // Saturating, so a huge ban duration pins at the maximum second instead of wrapping into the
  // past.
  record->banned_until_secs = support::saturating_add(now, ban_duration_secs);
  record->score = INITIAL_PEER_SCORE;
  return true;
}

std::vector<PeerId> load_persistent_bans(std::span<const PeerRecord> records, std::uint64_t now) {
  std::vector<PeerId> out;
  for (const PeerRecord& r : records) {
    // A ban ending exactly at `now` counts as over.
    if (!r.banned_until_secs || *r.banned_until_secs <= now) continue;
    if (auto id = r.peer_id()) out.push_back(std::move(*id));
  }
  return out;
}

bool RateLimiter::check(Queues& queues, const PeerId& peer, std::uint64_t now, std::size_t limit) {
  auto& q = queues[peer];
  while (!q.empty() && q.front() < now) q.pop_front();
  // Entries of earlier seconds are gone, so the queue holds only this second: the 51st transaction
  // in second 7 is refused, and in second 8 the queue starts empty.
  if (q.size() >= limit) return false;
  q.push_back(now);
  return true;
}

bool RateLimiter::check_tx(const PeerId& peer, std::uint64_t now) {
  return check(tx_, peer, now, TX_MESSAGES_PER_SECOND);
}

bool RateLimiter::check_header(const PeerId& peer, std::uint64_t now) {
  return check(header_, peer, now, HEADER_MESSAGES_PER_SECOND);
}

void RateLimiter::forget_peer(const PeerId& peer) {
  tx_.erase(peer);
  header_.erase(peer);
}

void RateLimiter::prune(std::uint64_t now) {
  for (Queues* queues : {&tx_, &header_}) {
    for (auto it = queues->begin(); it != queues->end();) {
      auto& q = it->second;
      while (!q.empty() && q.front() < now) q.pop_front();
      // Empty queues are removed so peers that went quiet stop costing memory.
      it = q.empty() ? queues->erase(it) : std::next(it);
    }
  }
}

}  // namespace corvane::p2p
