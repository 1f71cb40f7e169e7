#pragma once
// The bookkeeping of block synchronisation: which peer downloads which height
// range (its window), which headers of those ranges passed the header-chain
// checks, which downloaded blocks wait to be applied in height order, which
// peers rest in a cooldown, and how far each peer's locator exchange went.
//
// No network handle, no store, no clock and no lock of its own: the P2P node
// owns one SyncManager and calls it only from its own methods, which all run
// with the node's P2P mutex held. Time comes in as Unix seconds; an age
// computed against a clock that went backwards counts as 0.
//
// Memory, bounded by construction:
//   - a block is buffered only at a height whose header was validated as a
//     chain (links, difficulty, work), first copy per height, so the buffer
//     spans at most the heights of the validated windows: 2,000 per window,
//     one window per peer, at most 4 handed out per assignment (8,000
//     heights). At the 2 MiB block limit that would be 4 GiB per window, so
//     the buffer also stops taking blocks other than the next one to apply
//     at 256 MiB of encoded blocks;
//   - validated headers: those of the outstanding windows plus the 91 below
//     the lowest cursor (the difficulty history of the next batch); older
//     ones are dropped after each applied block, and all of them on entering
//     running (8,000 + 91 headers of 216 bytes in memory: about 1.7 MB);
//   - deferred batches: at most 8 of at most 2,000 headers, none older than
//     899 seconds (16,000 x 216 bytes: about 3.5 MB);
//   - one window, cursor, height, cooldown, unanswered count and early
//     refusal count per peer, dropped by remove_peer when the peer
//     disconnects.
//
// Heights reported by peers count only once their headers validated.
//
// A window is released as soon as it completes, so its peer can be handed
// the next range; "no window outstanding" (none left, or every one complete)
// is what the switch to running waits for.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core_types/records.hpp"
#include "libp2p/peer_id.hpp"
#include "p2p/byte_order.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

using core_types::Block;
using core_types::BlockHeader;
using core_types::Hash;
using core_types::Height;
using libp2p::PeerId;

// Peers in the order of their id bytes: the order windows are handed out in.
template <class V>
using PeerMap = std::map<PeerId, V, PeerIdBytesLess>;

// Heights in one window: the header-answer cap of the block-sync protocol.
inline constexpr std::uint64_t SYNC_WINDOW_SPAN = 2'000;
// Windows handed out by one assign_windows call.
inline constexpr std::size_t MAX_WINDOWS_PER_ASSIGNMENT = 4;
inline constexpr std::size_t MAX_DEFERRED_WINDOWS = 8;
// A deferred batch older than this (900 seconds or more) is discarded.
inline constexpr std::uint64_t DEFERRED_WINDOW_MAX_AGE_SECS = 899;
// Blocks waiting for their turn are held up to this many encoded bytes (the
// block at the next height always gets in). The windows alone would allow
// 2,000 blocks of up to 2 MiB each per window.
inline constexpr std::size_t MAX_READY_BUFFER_BYTES = 256 * 1024 * 1024;
// Validated headers below a batch that feed its difficulty rule; also how far
// below the lowest cursor validated headers are kept.
inline constexpr std::uint64_t SYNC_DIFFICULTY_HISTORY = 91;

namespace window_state {
// Assigned; its headers are requested or awaited.
CORVANE_UNIT_VARIANT(AwaitingHeaders)
// Headers validated; hashes of the blocks not received yet.
CORVANE_TUPLE_VARIANT(DownloadingBlocks, std::vector<Hash>)
// Every block received and applied.
CORVANE_UNIT_VARIANT(Complete)
// Failed; the reason stays for logs and events.
CORVANE_TUPLE_VARIANT(Failed, std::string)
}  // namespace window_state

using WindowState = std::variant<window_state::AwaitingHeaders, window_state::DownloadingBlocks,
                                 window_state::Complete, window_state::Failed>;

struct SyncWindow {
  // Local tip (height, hash) when the last locator was sent to this peer.
  std::optional<std::pair<Height, Hash>> locator_sent_at_tip;
  WindowState state;
  Height from_height = 0;
  Height to_height = 0;  // inclusive
  std::uint64_t requested_at = 0;
  std::uint32_t failures = 0;
  bool locator_attempted = false;  // a locator was sent for this window
  bool locator_pending = false;    // and its answer has not come yet
};

// A block handed out for application, in height order.
struct ReadyBlock {
  Block block;
  PeerId peer;
  Height height = 0;
};

// A header batch that arrived before the header below its start was validated.
struct DeferredWindow {
  std::vector<BlockHeader> headers;
  PeerId peer;
  std::uint64_t received_at = 0;
};

struct WindowAssignment {
  PeerId peer;
  Height from_height = 0;
  Height to_height = 0;
  bool operator==(const WindowAssignment&) const = default;
};

// A window whose headers validated: the blocks to fetch from its peer.
struct BlocksToFetch {
  PeerId peer;
  std::vector<Hash> hashes;
  bool operator==(const BlocksToFetch&) const = default;
};

class SyncManager {
 public:
  static SyncManager with_chain_params_profile(std::uint64_t block_time_target,
                                               std::uint64_t genesis_difficulty,
                                               bool tier_consensus_enabled,
                                               std::size_t ready_buffer_limit = MAX_READY_BUFFER_BYTES);

  // ---- windows

  // Splits (from, target] among at most 4 eligible peers (no window, no
  // running cooldown) in windows of ceil((target - from) / n) heights
  // clamped to 1..2,000. The lowest range goes to the peer that left the
  // fewest windows unanswered in a row, ties in ascending order of id
  // bytes: the range everything above waits for goes to the peer most
  // likely to serve it.
  std::vector<WindowAssignment> assign_windows(std::span<const PeerId> peers, Height from, Height target,
                                               std::uint64_t now);
  // A 2,000-height window from `from`, only for a peer without one.
  void insert_discovery_window(const PeerId& peer, Height from, std::uint64_t now);
  std::optional<std::pair<Height, Height>> window_range(const PeerId& peer) const;
  // Removes the window, the blocks buffered in its range and the peer's cursor.
  void free_window(const PeerId& peer);
  // A peer gives up a window whose headers validated: the blocks it did not
  // deliver go to `heir`, as the whole window when the heir holds none, or
  // added below the heir's window when that one is downloading and starts
  // right above. Blocks already buffered stay. Returns the hashes the heir
  // is now to fetch; none (nothing moved) when neither case applies.
  std::optional<std::vector<Hash>> hand_over_window(const PeerId& from, const PeerId& heir, std::uint64_t now);
  // Releases every window but the failed ones: the end of a sync episode,
  // after which nothing answers the others.
  void release_unfinished_windows();
  // The peer disconnected: its window, height, cooldown, counts and
  // deferred batches go.
  void remove_peer(const PeerId& peer);
  // Failed(reason) and one more failure; nothing without a window.
  void set_window_failed(const PeerId& peer, std::string reason);
  std::uint32_t peer_failure_count(const PeerId& peer) const;
  // At least one window, and every one Complete.
  bool all_windows_complete() const;
  // No window, or every one Complete: nothing is still being fetched.
  bool no_window_outstanding() const;

  // ---- cooldowns and reported heights

  void set_cooldown(const PeerId& peer, std::uint64_t until);
  bool is_in_cooldown(const PeerId& peer, std::uint64_t now) const;
  // Removes and returns every peer whose cooldown ended at or before `now`.
  std::vector<PeerId> clear_expired_cooldowns(std::uint64_t now);
  // Written when a batch of the peer's headers validates (to its last
  // height): a bare claim in an answer would otherwise keep the status
  // saying "behind" for as long as its sender stays connected.
  void set_peer_height(const PeerId& peer, Height height);
  // Windows in a row the peer gave up without serving them: counts one more
  // and returns the count. Only a delivered block clears it: headers alone
  // cost a peer nothing, and a peer advertising them and then withholding
  // the blocks would otherwise rest 10 s at most, and take the lowest range
  // again after each rest.
  std::uint32_t note_unanswered(const PeerId& peer);
  void note_delivered(const PeerId& peer) { unanswered_.erase(peer); }
  std::uint32_t unanswered_streak(const PeerId& peer) const;
  // Requests in a row the peer refused because it had not taken our
  // identify yet: counts one more and returns the count. Any other answer
  // of the peer clears it.
  std::uint32_t note_early_refusal(const PeerId& peer);
  void clear_early_refusals(const PeerId& peer) { early_refusals_.erase(peer); }

  // ---- the ready-block buffer

  // Buffers a block that matches the validated header at its height (first
  // copy wins), takes it off its peer's missing list, releases a window this
  // finishes (its blocks all applied, the last copy arriving late), then
  // hands out the next block in order for local tip `tip`, if any. A block
  // that would take the buffer past its byte limit is not kept (nor taken
  // off the list) unless it is the next one to apply.
  std::optional<ReadyBlock> on_block_received(const PeerId& peer, Block block, Height tip);
  // The block at the next height: the lowest cursor of a window not yet
  // applied to its end (a fork's blocks come below the tip), or tip + 1
  // without one or when every such cursor lies above it. Buffered blocks
  // below that height are dropped.
  std::optional<ReadyBlock> pop_ready_block(Height tip);
  // Puts a block back after its application was deferred; kept only when no
  // block is buffered at its height.
  void rebuffer_block(const PeerId& peer, Block block);
  // Advances the cursors past `applied`, releases the windows this completes,
  // drops validated headers more than 91 below the lowest cursor, then hands
  // out the next block.
  std::optional<ReadyBlock> mark_block_applied(Height applied);
  // Puts an orphan's hash back on its window's missing list; a window already
  // released (or any other state) is left alone, and the caller takes the
  // locator path.
  void requeue_orphan_block(const PeerId& peer, const Hash& hash);

  // ---- locators

  void set_locator_pending(const PeerId& peer, Height from, Height tip_height, const Hash& tip_hash,
                           std::uint64_t now);
  // The answer arrived: the window restarts above the fork, and everything
  // validated, buffered or deferred above the fork is dropped; so are other
  // peers' windows downloading above it, whose blocks could no longer be
  // matched to a validated header.
  void on_locator_response(const PeerId& peer, Height fork_height);
  bool locator_attempted(const PeerId& peer) const;
  bool is_locator_pending(const PeerId& peer) const;
  std::optional<std::pair<Height, Hash>> locator_sent_at_tip_for(const PeerId& peer) const;
  // A locator was already sent to this peer at this very local tip.
  bool locator_attempted_without_progress(const PeerId& peer, Height tip_height, const Hash& tip_hash) const;

  // ---- header windows

  // Validates a batch as the peer's window and then every deferred batch
  // whose parent is now validated, in ascending start order. The result
  // lists, per window that became ready, the hashes to fetch; a failure of
  // the peer's own batch is its reason text. Without a window the batch is
  // dropped.
  support::Result<std::vector<BlocksToFetch>, std::string> on_headers_received(const PeerId& peer,
                                                                             std::vector<BlockHeader> headers,
                                                                             std::uint64_t now);
  // Validates a batch starting at `start` against the validated headers below
  // it, or parks it when its parent is not validated yet (empty result).
  // Success or failure is recorded on the peer's window, and its cursor set,
  // only when that window is the one the batch was asked for (it starts at
  // `start`): a parked batch can be released after its peer has moved on to
  // another range.
  support::Result<std::vector<Hash>, std::string> try_validate_window(const PeerId& peer, Height start,
                                                                      std::vector<BlockHeader> headers,
                                                                      std::uint64_t now);
  // The largest height reported by at least `threshold` peers is reached.
  bool should_transition_to_running(Height local, std::uint64_t threshold) const;
  // Drops deferred batches 900 seconds old or more; returns how many.
  std::size_t expire_deferred_windows(std::uint64_t now);
  // A local header for the difficulty history; an existing entry is kept.
  void seed_validated_header(const BlockHeader& header);
  // Entering running: the next episode seeds its own history.
  void clear_validated_headers() { validated_headers_.clear(); }
  // The last height of the highest header answer that filled its request:
  // its sender likely has more above. None once an answer came short.
  std::optional<Height> open_end() const { return open_end_; }
  void set_open_end(std::optional<Height> end) { open_end_ = end; }

  // ---- read access for the node's sync steps and for tests

  const PeerMap<SyncWindow>& windows() const { return windows_; }
  const PeerMap<Height>& peer_heights() const { return peer_heights_; }
  const PeerMap<Height>& window_cursors() const { return window_cursors_; }
  const PeerMap<std::uint64_t>& cooldowns() const { return cooldowns_; }
  const std::map<Height, BlockHeader>& validated_headers() const { return validated_headers_; }
  const std::map<Height, DeferredWindow>& deferred_windows() const { return deferred_windows_; }
  std::size_t ready_block_count() const { return ready_blocks_.size(); }
  std::size_t ready_block_bytes() const { return ready_bytes_; }

 private:
  struct Buffered {
    Block block;
    PeerId peer;
    std::size_t bytes = 0;  // encoded size, counted in ready_bytes_
  };
  using ReadyMap = std::map<Height, Buffered>;

  SyncManager(std::uint64_t block_time_target, std::uint64_t genesis_difficulty, bool tier_consensus_enabled,
              std::size_t ready_buffer_limit)
      : block_time_target_(block_time_target),
        genesis_difficulty_(genesis_difficulty),
        tier_consensus_enabled_(tier_consensus_enabled),
        ready_buffer_limit_(ready_buffer_limit) {}

  // The lowest cursor, or tip + 1 without one (none past the last height).
  std::optional<Height> next_height(Height tip) const;
  void insert_ready(Height h, const PeerId& peer, Block block, std::size_t bytes);
  void erase_ready(ReadyMap::iterator first, ReadyMap::iterator last);

  // The peer's window when the batch starting at `start` was requested for it.
  SyncWindow* window_for_batch(const PeerId& peer, Height start);
  void park(const PeerId& peer, Height start, std::vector<BlockHeader> headers, std::uint64_t now);
  void prune_validated_headers(Height applied);
  // Marks Complete, and releases, every downloading window with nothing left
  // to fetch, its cursor past its end and nothing of it still buffered.
  void release_complete_windows();

  PeerMap<SyncWindow> windows_;
  PeerMap<Height> peer_heights_;
  PeerMap<Height> window_cursors_;
  PeerMap<std::uint64_t> cooldowns_;
  PeerMap<std::uint32_t> unanswered_;
  PeerMap<std::uint32_t> early_refusals_;
  std::map<Height, BlockHeader> validated_headers_;
  std::map<Height, DeferredWindow> deferred_windows_;
  ReadyMap ready_blocks_;
  std::size_t ready_bytes_ = 0;
  std::optional<Height> open_end_;
  std::uint64_t block_time_target_;
  std::uint64_t genesis_difficulty_;
  bool tier_consensus_enabled_;
  std::size_t ready_buffer_limit_;
};

}  // namespace corvane::p2p
