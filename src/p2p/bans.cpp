/*
 * Applies peer penalties and runs the periodic ban sweep over the peer table, mirroring each ban
 * or lift into the block list. In each of the sweep's three passes, ids are collected while
 * iterating records() and changed only afterwards, so the table is never modified mid-iteration.
 * The report lists what was unblocked, what was banned and how many requests expired.
 */
#include "p2p/bans.hpp"

#include "p2p/peer_scores.hpp"
#include "support/checked.hpp"

namespace corvane::p2p {

bool punish_peer(PeerTable& table, BlockList& block_list, const PeerId& peer, std::int32_t delta,
                 std::uint64_t ban_duration_secs, std::uint64_t now) {
  // apply_score_delta both decides and records the ban; only the block-list step is done here.
  if (!apply_score_delta(table, peer, delta, ban_duration_secs, now)) return false;
  block_list.block(peer);
  return true;
}

UnbanReport do_check_unbans(PeerTable& table, BlockList& block_list, PendingBlockRequests& pending,
                            std::uint64_t ban_duration_secs, std::uint64_t now) {
  UnbanReport report;

  std::vector<Bytes> due;
  for (const auto& [id, r] : table.records()) {
    if (r.banned_until_secs && *r.banned_until_secs <= now) due.push_back(id);
  }
  for (const Bytes& id : due) {
    // get_mut is dereferenced without a check because each id was just read from the table.
    PeerRecord* r = table.get_mut(id);
    r->banned_until_secs.reset();
    // When the stored id does not parse, the ban is still lifted, but nothing is unblocked or
    // reported.
    if (auto peer = r->peer_id()) {
      block_list.unblock(*peer);
      report.unblocked.push_back(std::move(*peer));
    }
  }

  std::vector<Bytes> non_positive;
  for (const auto& [id, r] : table.records()) {
    // A record unbanned by the first pass counts as not banned here, so if its score is still 0 or
    // below it is banned again at once for a fresh duration.
    const bool banned = r.banned_until_secs && *r.banned_until_secs > now;
    if (r.score <= 0 && !banned) non_positive.push_back(id);
  }
  for (const Bytes& id : non_positive) {
    PeerRecord* r = table.get_mut(id);
    r->banned_until_secs = support::saturating_add(now, ban_duration_secs);
    r->score = INITIAL_PEER_SCORE;
    if (auto peer = r->peer_id()) {
      block_list.block(*peer);
      report.banned.push_back(std::move(*peer));
    }
  }

  // Example: now = 100 gives a cutoff of 70, so a request made at 70 or earlier is dropped. When
  // now is below 30, the cutoff saturates at 0.
  const std::uint64_t cutoff = support::saturating_sub(now, BLOCK_REQUEST_EXPIRY_SECS);
  report.expired_requests = std::erase_if(pending, [&](const auto& e) { return e.second.requested_at <= cutoff; });
  return report;
}

}  // namespace corvane::p2p
