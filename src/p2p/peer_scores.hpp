#pragma once
// Reputation and rate limits for peers. A score lives in the peer's record
// in the peer table (so it is saved with peers.dat); penalties lower it, and
// at 0 or below the peer is banned for the ban duration and starts again at
// 100. Gossip is limited per peer and per whole second.
//
// No lock of its own: used only from the task that holds the P2P node.

#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "p2p/peer_table.hpp"

namespace corvane::p2p {

// Penalties (score deltas).
// A gossiped transaction the mempool already holds; an announcement of the
// node's own tip block.
inline constexpr std::int32_t PENALTY_DUPLICATE = -2;
// A gossip message over the peer's per-second limit or on a topic the node
// does not serve; a gossiped transaction the mempool refuses otherwise.
inline constexpr std::int32_t PENALTY_UNWANTED = -10;
// A gossip message larger than its topic's size cap.
inline constexpr std::int32_t PENALTY_OVERSIZED = -20;
// A gossip message that does not decode.
inline constexpr std::int32_t PENALTY_UNDECODABLE = -30;
// An error answer to a block-sync request while catching up; an invalid
// block, synchronised or gossiped; a download window that times out or whose
// headers fail the window checks.
inline constexpr std::int32_t PENALTY_INVALID = -50;

// Adds `delta` (saturating) to the peer's score. At 0 or below the peer is
// banned until now + ban_duration_secs (replacing any earlier ban), its
// score goes back to 100, and the answer is true. A peer without a record is
// not scored: false.
bool apply_score_delta(PeerTable& table, const PeerId& peer, std::int32_t delta, std::uint64_t ban_duration_secs,
                       std::uint64_t now);

// The peers of `records`, in order, whose ban runs past `now`; records whose
// id bytes do not parse are skipped.
std::vector<PeerId> load_persistent_bans(std::span<const PeerRecord> records, std::uint64_t now);

inline constexpr std::size_t TX_MESSAGES_PER_SECOND = 50;
inline constexpr std::size_t HEADER_MESSAGES_PER_SECOND = 100;

// Per peer and kind, the arrival seconds of the messages let through in the
// current second: at most the limit, refused messages not recorded. Peer ids
// cost nothing to mint, so a peer's queues go when its last connection
// closes (forget_peer), and queues left empty are pruned on the periodic
// tick (prune).
class RateLimiter {
 public:
  bool check_tx(const PeerId& peer, std::uint64_t now);
  bool check_header(const PeerId& peer, std::uint64_t now);
  void forget_peer(const PeerId& peer);
  // Drops entries of past seconds and the queues this leaves empty.
  void prune(std::uint64_t now);
  std::size_t tracked_queues() const { return tx_.size() + header_.size(); }

 private:
  using Queues = std::unordered_map<PeerId, std::deque<std::uint64_t>>;
  static bool check(Queues& queues, const PeerId& peer, std::uint64_t now, std::size_t limit);

  Queues tx_;
  Queues header_;
};

}  // namespace corvane::p2p
