#pragma once
// Punishment and the periodic ban check: a penalty that brings a peer's
// score to 0 or below bans it in the peer table and blocks it in the
// network's block list (which closes its connections and refuses new ones);
// the check lifts bans that have run out, bans records that came from
// peers.dat with a score of 0 or below, and expires runtime block requests.
//
// Written against a small block-list interface so that it does not depend on
// the swarm. No lock of its own: called only from the task that holds the
// P2P node. A banned peer whose record later leaves the table is never
// unblocked by the check; it stays blocked until the node restarts.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core_types/hash.hpp"
#include "p2p/peer_table.hpp"

namespace corvane::p2p {

class BlockList {
 public:
  virtual ~BlockList() = default;
  virtual void block(const PeerId& peer) = 0;
  virtual void unblock(const PeerId& peer) = 0;
};

// A runtime GetBlock in flight: the peer asked and the second it was asked.
struct PendingBlockRequest {
  PeerId peer;
  std::uint64_t requested_at = 0;
};
using PendingBlockRequests = std::unordered_map<core_types::Hash, PendingBlockRequest, core_types::HashHasher>;

// A runtime block request this old or older is given up.
inline constexpr std::uint64_t BLOCK_REQUEST_EXPIRY_SECS = 30;

// Applies the penalty; when it bans the peer, blocks it and answers true, and
// the caller queues PeerBanned for it.
bool punish_peer(PeerTable& table, BlockList& block_list, const PeerId& peer, std::int32_t delta,
                 std::uint64_t ban_duration_secs, std::uint64_t now);

struct UnbanReport {
  std::vector<PeerId> unblocked;
  // Banned by the check (score 0 or below); the caller queues PeerBanned.
  std::vector<PeerId> banned;
  std::size_t expired_requests = 0;
};

// The periodic check, in three steps, each collecting first and changing
// after: lift bans whose time is at or before now (unblocking the peer when
// its id parses; the score stays); ban records with a score of 0 or below
// that are not banned now (score back to 100, blocked when the id parses);
// drop block requests made at or before now - 30 s.
UnbanReport do_check_unbans(PeerTable& table, BlockList& block_list, PendingBlockRequests& pending,
                            std::uint64_t ban_duration_secs, std::uint64_t now);

}  // namespace corvane::p2p
