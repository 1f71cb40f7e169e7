/*
 * Tracks a header-first block download split into per-peer height windows. assign_windows hands
 * each eligible peer a range in AwaitingHeaders. on_headers_received checks a header batch against
 * the validated headers below it, parking the batch while its parent is unknown, and turns the
 * window into DownloadingBlocks with the hashes to fetch and a cursor at its first height.
 * on_block_received buffers blocks that match a validated header; pop_ready_block and
 * mark_block_applied hand them out in height order, advance cursors and release finished windows.
 * A locator answer cuts every header, buffered block and parked batch above the fork, and
 * cooldowns, streaks and reported peer heights steer assignment and the switch to running.
 */
#include "p2p/sync_manager.hpp"

#include <algorithm>

#include "consensus/header_batch.hpp"
#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "support/checked.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace {

namespace ws = window_state;
namespace log = support_io::log;
using support::saturating_add;
using support::saturating_sub;

constexpr std::string_view LOG_TARGET = "p2p";

// A fresh window waits for headers; requested_at is stamped with now here and again when a window
// is handed over.
SyncWindow new_window(Height from, Height to, std::uint64_t now) {
  SyncWindow w;
  w.state = ws::AwaitingHeaders{};
  w.from_height = from;
  w.to_height = to;
  w.requested_at = now;
  return w;
}

// Last height of a window of SYNC_WINDOW_SPAN heights starting at from, both ends inclusive; near
// the top of the range it stops at U64_MAX instead of wrapping.
Height window_end(Height from) { return saturating_add(from, SYNC_WINDOW_SPAN - 1); }

}  // namespace

// Builds a manager from the chain parameters used to validate header batches and from the byte
// limit of the ready-block buffer.
SyncManager SyncManager::with_chain_params_profile(std::uint64_t block_time_target,
                                                   std::uint64_t genesis_difficulty,
                                                   bool tier_consensus_enabled,
                                                   std::size_t ready_buffer_limit) {
  return SyncManager(block_time_target, genesis_difficulty, tier_consensus_enabled, ready_buffer_limit);
}

// ---------------------------------------------------------------- windows

std::vector<WindowAssignment> SyncManager::assign_windows(std::span<const PeerId> peers, Height from,
                                                          Height target, std::uint64_t now) {
  // Ranges run from from + 1 up to target, so from is the last height already covered; nothing is
  // handed out once from has reached target or when no peer is given.
  std::vector<WindowAssignment> out;
  if (from >= target || peers.empty()) return out;

  std::vector<PeerId> eligible;
  for (const PeerId& p : peers) {
    // A peer already holding a window, or still resting, is skipped.
    if (windows_.contains(p) || is_in_cooldown(p, now)) continue;
    eligible.push_back(p);
  }
  // Sorting by id bytes and then unique drops duplicate peers; the stable sort after it puts peers
  // with fewer unanswered windows first, so they get the lowest ranges, with ties keeping byte
  // order.
  std::sort(eligible.begin(), eligible.end(), PeerIdBytesLess{});
  eligible.erase(std::unique(eligible.begin(), eligible.end()), eligible.end());
  std::stable_sort(eligible.begin(), eligible.end(), [&](const PeerId& a, const PeerId& b) {
    return unanswered_streak(a) < unanswered_streak(b);
  });
  const std::size_t n = std::min(eligible.size(), MAX_WINDOWS_PER_ASSIGNMENT);
  if (n == 0) return out;

  const std::uint64_t gap = target - from;
  // Size is the gap divided by n, rounded up, kept between 1 and SYNC_WINDOW_SPAN. Example: from
  // 100, target 250, three peers: size 50, giving 101..150, 151..200 and 201..250. With target 102
  // instead, size 1 gives 101..101 and 102..102, and the third pass stops at start 103.
  const std::uint64_t size = std::clamp<std::uint64_t>(gap / n + (gap % n != 0), 1, SYNC_WINDOW_SPAN);
  for (std::size_t i = 0; i < n; ++i) {
    const Height start = from + 1;  // from < target here, so no overflow
    // Earlier windows already reach target, so fewer than n windows can come out.
    if (start > target) break;
    const Height end = std::min(saturating_add(from, size), target);
    windows_.insert_or_assign(eligible[i], new_window(start, end, now));
    out.push_back({eligible[i], start, end});
    from = end;
  }
  return out;
}

void SyncManager::insert_discovery_window(const PeerId& peer, Height from, std::uint64_t now) {
  // A peer that already holds any window keeps it unchanged.
  if (windows_.contains(peer)) return;
  windows_.emplace(peer, new_window(from, window_end(from), now));
}

std::optional<std::pair<Height, Height>> SyncManager::window_range(const PeerId& peer) const {
  const auto it = windows_.find(peer);
  if (it == windows_.end()) return std::nullopt;
  return std::pair{it->second.from_height, it->second.to_height};
}

// Dropping a window also drops every buffered block in its inclusive range, whichever peer sent
// it. The peer's cursor is erased even when no window was held.
void SyncManager::free_window(const PeerId& peer) {
  if (const auto it = windows_.find(peer); it != windows_.end()) {
    const Height from = it->second.from_height;
    const Height to = it->second.to_height;
    windows_.erase(it);
    if (from <= to) {
      erase_ready(ready_blocks_.lower_bound(from), ready_blocks_.upper_bound(to));
    }
  }
  window_cursors_.erase(peer);
}

std::optional<std::vector<Hash>> SyncManager::hand_over_window(const PeerId& from, const PeerId& heir,
                                                               std::uint64_t now) {
  // Gives the missing hashes of one peer's DownloadingBlocks window to another, returned so the
  // caller can ask the heir for them. The heir takes the range as a new window, or, when its own
  // downloading window starts at exactly to_height + 1, has that window extended down with the
  // missing hashes put first. Every other case, including a peer handing to itself, returns
  // nothing and changes nothing.
  const auto it = windows_.find(from);
  if (it == windows_.end() || from == heir) return std::nullopt;
  const auto* dl = std::get_if<ws::DownloadingBlocks>(&it->second.state);
  if (dl == nullptr) return std::nullopt;
  const auto cursor = window_cursors_.find(from);
  // Resume at the old owner's cursor if it had one, else at the window's first height.
  const Height resume = cursor != window_cursors_.end() ? cursor->second : it->second.from_height;
  std::vector<Hash> missing = dl->value;

  const auto heirs = windows_.find(heir);
  if (heirs == windows_.end()) {
    SyncWindow moved = new_window(it->second.from_height, it->second.to_height, now);
    moved.state = ws::DownloadingBlocks{missing};
    windows_.emplace(heir, std::move(moved));
  } else {
    SyncWindow& above = heirs->second;
    auto* theirs = std::get_if<ws::DownloadingBlocks>(&above.state);
    // The U64_MAX test keeps to_height + 1 from wrapping.
    if (theirs == nullptr || it->second.to_height == support::U64_MAX || above.from_height != it->second.to_height + 1) {
      return std::nullopt;
    }
    theirs->value.insert(theirs->value.begin(), missing.begin(), missing.end());
    above.from_height = it->second.from_height;
    above.requested_at = now;
  }
  // The heir's cursor starts where the given-up window had got to; a cursor
  // it had above that is covered by the same window now.
  window_cursors_.insert_or_assign(heir, resume);
  windows_.erase(it);
  window_cursors_.erase(from);
  return missing;
}

std::uint32_t SyncManager::unanswered_streak(const PeerId& peer) const {
  // Windows in a row the peer left unanswered; 0 for a peer never noted.
  const auto it = unanswered_.find(peer);
  return it == unanswered_.end() ? 0 : it->second;
}

void SyncManager::remove_peer(const PeerId& peer) {
  // Everything held for the peer is cleared: window, buffered blocks in its range, cursor,
  // reported height, rest, both streaks and any header batches it parked.
  if (const auto range = window_range(peer)) {
    // Said once here: whatever it sent before leaving and is read later is
    // dropped without a word.
    CORVANE_LOG_INFO(LOG_TARGET, "sync: peer disconnected — its window is released", log::kv("peer", peer.to_base58()),
                     log::kv("range", std::to_string(range->first) + ".." + std::to_string(range->second)));
  }
  free_window(peer);
  peer_heights_.erase(peer);
  cooldowns_.erase(peer);
  unanswered_.erase(peer);
  early_refusals_.erase(peer);
  std::erase_if(deferred_windows_, [&](const auto& e) { return e.second.peer == peer; });
}

void SyncManager::set_window_failed(const PeerId& peer, std::string reason) {
  // No-op when the peer holds no window.
  const auto it = windows_.find(peer);
  if (it == windows_.end()) return;
  it->second.state = ws::Failed{std::move(reason)};
  it->second.failures = saturating_add(it->second.failures, std::uint32_t{1});
}

std::uint32_t SyncManager::peer_failure_count(const PeerId& peer) const {
  // The count lives on the window, so it reads 0 again once that window is freed.
  const auto it = windows_.find(peer);
  return it == windows_.end() ? 0 : it->second.failures;
}

// False with no windows at all, whereas no_window_outstanding is true then.
bool SyncManager::all_windows_complete() const { return !windows_.empty() && no_window_outstanding(); }

bool SyncManager::no_window_outstanding() const {
  return std::all_of(windows_.begin(), windows_.end(), [](const auto& e) {
    return std::holds_alternative<ws::Complete>(e.second.state);
  });
}

// ---------------------------------------------------------------- cooldowns

std::uint32_t SyncManager::note_unanswered(const PeerId& peer) {
  // Returns the streak after counting this one, so a first unanswered window gives 1; it saturates
  // instead of wrapping.
  auto& n = unanswered_[peer];
  n = saturating_add(n, std::uint32_t{1});
  return n;
}

std::uint32_t SyncManager::note_early_refusal(const PeerId& peer) {
  // Counted like note_unanswered, but kept apart, for refusals of a peer not yet identified.
  auto& n = early_refusals_[peer];
  n = saturating_add(n, std::uint32_t{1});
  return n;
}

void SyncManager::set_cooldown(const PeerId& peer, std::uint64_t until) { cooldowns_.insert_or_assign(peer, until); }

bool SyncManager::is_in_cooldown(const PeerId& peer, std::uint64_t now) const {
  const auto it = cooldowns_.find(peer);
  // A rest ends at until itself: at now == until the peer no longer rests, matching
  // clear_expired_cooldowns, which removes entries with until <= now.
  return it != cooldowns_.end() && now < it->second;
}

std::vector<PeerId> SyncManager::clear_expired_cooldowns(std::uint64_t now) {
  // Returns the peers whose rest ended, each removed so it is reported only once.
  std::vector<PeerId> out;
  for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = cooldowns_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void SyncManager::set_peer_height(const PeerId& peer, Height height) { peer_heights_.insert_or_assign(peer, height); }

// ---------------------------------------------------------------- ready blocks

std::optional<ReadyBlock> SyncManager::on_block_received(const PeerId& peer, Block block, Height tip) {
  // Only a block whose header hash equals the validated header stored at its height is kept; any
  // other is dropped, though still struck from the sender's missing list.
  const Height h = block.header.height;
  const Hash hash = crypto::block_hash(block.header);
  const auto validated = validated_headers_.find(h);
  if (validated == validated_headers_.end() || crypto::block_hash(validated->second) != hash) {
    // Most often a late copy of a height already applied from another
    // window over the same range: the peer did deliver what it was asked
    // for. Left on its list, the window would never complete, and would
    // hold up the switch to running until it timed out.
    if (const auto w = windows_.find(peer); w != windows_.end()) {
      if (auto* dl = std::get_if<ws::DownloadingBlocks>(&w->second.state);
          dl && std::erase(dl->value, hash) > 0) {
        release_complete_windows();
      }
    }
    return std::nullopt;
  }

  // The encoded size is what counts against ready_buffer_limit_.
  const std::size_t size = serialization::encoded_size(block);
  const bool occupied = ready_blocks_.contains(h);
  // The block at the next height to apply is always kept, even past the limit, so application
  // never stalls on a full buffer; a height already buffered skips the check as well.
  if (!occupied && next_height(tip) != h && ready_bytes_ + size > ready_buffer_limit_) {
    // Left on its window's missing list: the window times out and is fetched
    // again once the buffer has drained.
    CORVANE_LOG_DEBUG(LOG_TARGET, "sync: ready-block buffer full — block not kept", log::kv("height", h),
                      log::kv("peer", peer.to_base58()), log::kv("buffered_bytes", ready_bytes_));
    return pop_ready_block(tip);
  }
  // emptied is true only when this block removed the last missing hash of the sender's window.
  bool emptied = false;
  if (const auto w = windows_.find(peer); w != windows_.end()) {
    if (auto* dl = std::get_if<ws::DownloadingBlocks>(&w->second.state)) {
      emptied = std::erase(dl->value, hash) > 0 && dl->value.empty();
    }
  }
  // A height already buffered keeps its first copy; this one only clears its hash from the
  // sender's list.
  if (!occupied) insert_ready(h, peer, std::move(block), size);
  auto next = pop_ready_block(tip);
  // The last block of a window whose heights were all applied already.
  if (emptied) release_complete_windows();
  return next;
}

std::optional<Height> SyncManager::next_height(Height tip) const {
  // No height exists above U64_MAX, so a tip there yields none.
  const std::optional<Height> above_tip = tip == support::U64_MAX ? std::nullopt : std::optional<Height>(tip + 1);
  // A cursor past its window's end has applied all of it; the window only
  // waits for copies it was sent and another window applied first.
  std::optional<Height> lowest;
  // Lowest cursor among those still within their window; a cursor whose peer holds no window
  // counts too.
  for (const auto& [peer, cursor] : window_cursors_) {
    const auto w = windows_.find(peer);
    if (w != windows_.end() && cursor > w->second.to_height) continue;
    if (!lowest || cursor < *lowest) lowest = cursor;
  }
  // With no cursor in play, the next height is simply tip + 1.
  if (!lowest) return above_tip;
  // Every cursor above the tip: the window below them was released, and the
  // chain still goes on from the tip. Handing out the block at the lowest
  // cursor would only have it refused for its missing parent, again and
  // again, and would drop what is buffered for the heights in between.
  if (above_tip && *lowest > *above_tip) return above_tip;
  // Otherwise the lowest cursor, even at or below tip + 1. Example: tip 150 with cursors 201 and
  // 251 gives 151; tip 150 with cursors 151 and 201 gives 151 from the cursor.
  return lowest;
}

std::optional<ReadyBlock> SyncManager::pop_ready_block(Height tip) {
  // Buffered blocks below the next height can never be applied and are dropped first, with their
  // bytes; a block is returned only when the next height itself is buffered, and higher heights
  // stay waiting.
  const auto next = next_height(tip);
  if (!next) return std::nullopt;
  erase_ready(ready_blocks_.begin(), ready_blocks_.lower_bound(*next));
  const auto it = ready_blocks_.find(*next);
  if (it == ready_blocks_.end()) return std::nullopt;
  ReadyBlock out{std::move(it->second.block), std::move(it->second.peer), *next};
  ready_bytes_ -= it->second.bytes;
  ready_blocks_.erase(it);
  return out;
}

void SyncManager::rebuffer_block(const PeerId& peer, Block block) {
  // Puts a block back without the hash check or byte limit of on_block_received; a copy already
  // buffered at that height wins.
  const Height h = block.header.height;
  if (ready_blocks_.contains(h)) return;
  const std::size_t size = serialization::encoded_size(block);
  insert_ready(h, peer, std::move(block), size);
}

void SyncManager::insert_ready(Height h, const PeerId& peer, Block block, std::size_t bytes) {
  ready_blocks_.emplace(h, Buffered{std::move(block), peer, bytes});
  ready_bytes_ += bytes;
}

void SyncManager::erase_ready(ReadyMap::iterator first, ReadyMap::iterator last) {
  // Removals from the buffer in this file go through here or pop_ready_block, keeping ready_bytes_
  // equal to the bytes fields of what is buffered.
  for (auto it = first; it != last; ++it) ready_bytes_ -= it->second.bytes;
  ready_blocks_.erase(first, last);
}

std::optional<ReadyBlock> SyncManager::mark_block_applied(Height applied) {
  // A cursor moves up one only when it stood at exactly the applied height inside its window; a
  // block applied out of step moves no cursor.
  for (const auto& [peer, w] : windows_) {
    const auto c = window_cursors_.find(peer);
    if (c != window_cursors_.end() && c->second == applied && w.from_height <= applied &&
        applied <= w.to_height) {
      c->second = saturating_add(applied, Height{1});
    }
  }

  // Release first, so freed windows' cursors no longer hold back pruning, then hand out the next
  // block with applied as the new tip.
  release_complete_windows();
  prune_validated_headers(applied);
  return pop_ready_block(applied);
}

void SyncManager::release_unfinished_windows() {
  // Every window not in Failed is freed with its buffered blocks; failed windows stay, keeping
  // their failure counts.
  std::vector<PeerId> unfinished;
  for (const auto& [peer, w] : windows_) {
    if (!std::holds_alternative<ws::Failed>(w.state)) unfinished.push_back(peer);
  }
  for (const PeerId& peer : unfinished) free_window(peer);
}

void SyncManager::release_complete_windows() {
  std::vector<PeerId> completed;
  for (auto& [peer, w] : windows_) {
    // A window is complete when its missing list is empty, its cursor has passed to_height and
    // nothing in its range is still buffered; a window without a cursor is never released here.
    const auto* dl = std::get_if<ws::DownloadingBlocks>(&w.state);
    if (dl == nullptr || !dl->value.empty()) continue;
    const auto c = window_cursors_.find(peer);
    if (c == window_cursors_.end() || c->second <= w.to_height) continue;
    const auto buffered = ready_blocks_.lower_bound(w.from_height);
    if (buffered != ready_blocks_.end() && buffered->first <= w.to_height) continue;
    w.state = ws::Complete{};
    completed.push_back(peer);
  }
  // A complete window holds nothing more to fetch or apply; releasing it at
  // once lets its peer take the next range.
  for (const PeerId& peer : completed) free_window(peer);
}

void SyncManager::prune_validated_headers(Height applied) {
  // Headers are kept from SYNC_DIFFICULTY_HISTORY below the lowest cursor, or below applied when
  // no cursor exists, because try_validate_window reads that many headers below a batch as
  // difficulty history.
  Height base = applied;
  if (!window_cursors_.empty()) {
    base = support::U64_MAX;
    for (const auto& [peer, cursor] : window_cursors_) base = std::min(base, cursor);
  }
  const Height keep_from = saturating_sub(base, SYNC_DIFFICULTY_HISTORY);
  validated_headers_.erase(validated_headers_.begin(), validated_headers_.lower_bound(keep_from));
}

void SyncManager::requeue_orphan_block(const PeerId& peer, const Hash& hash) {
  // An orphaned block's hash goes back on the missing list once; a window already Complete is
  // reopened with just that hash, and windows awaiting headers or failed are left alone.
  const auto it = windows_.find(peer);
  if (it == windows_.end()) return;
  SyncWindow& w = it->second;
  if (auto* dl = std::get_if<ws::DownloadingBlocks>(&w.state)) {
    if (std::find(dl->value.begin(), dl->value.end(), hash) == dl->value.end()) dl->value.push_back(hash);
  } else if (std::holds_alternative<ws::Complete>(w.state)) {
    w.state = ws::DownloadingBlocks{{hash}};
  }
}

// ---------------------------------------------------------------- locators

void SyncManager::set_locator_pending(const PeerId& peer, Height from, Height tip_height, const Hash& tip_hash,
                                      std::uint64_t now) {
  // A peer without a window gets one of window_end's span first. The tip the locator was sent from
  // is recorded; locator_attempted stays set while the window lives, while locator_pending is
  // cleared by the answer.
  auto it = windows_.find(peer);
  if (it == windows_.end()) it = windows_.emplace(peer, new_window(from, window_end(from), now)).first;
  it->second.locator_sent_at_tip = std::pair{tip_height, tip_hash};
  it->second.locator_attempted = true;
  it->second.locator_pending = true;
}

void SyncManager::on_locator_response(const PeerId& peer, Height fork_height) {
  // Download restarts just above the fork; the window's to_height and state are left as they were.
  const Height restart = saturating_add(fork_height, Height{1});
  if (const auto it = windows_.find(peer); it != windows_.end()) {
    it->second.locator_pending = false;
    it->second.from_height = restart;
  }
  // The peer's own cursor is dropped so nothing is handed out from its old range.
  window_cursors_.erase(peer);
  // Another peer's window downloading above the fork loses its validated
  // headers here, so none of its blocks could be matched again: release it,
  // and its range is handed out anew, instead of leaving it to time out.
  std::vector<PeerId> unmatched;
  for (const auto& [other, w] : windows_) {
    if (other != peer && w.from_height > fork_height && std::holds_alternative<ws::DownloadingBlocks>(w.state)) {
      unmatched.push_back(other);
    }
  }
  for (const PeerId& other : unmatched) free_window(other);
  // Every header and buffered block above the fork is discarded, since the chain there may differ.
  // Of the parked batches only one starting at exactly fork + 1 survives, as it can still attach;
  // with fork U64_MAX none does.
  validated_headers_.erase(validated_headers_.upper_bound(fork_height), validated_headers_.end());
  erase_ready(ready_blocks_.upper_bound(fork_height), ready_blocks_.end());
  const bool restart_exists = fork_height != support::U64_MAX;
  std::erase_if(deferred_windows_, [&](const auto& e) { return !(restart_exists && e.first == restart); });
}

bool SyncManager::locator_attempted(const PeerId& peer) const {
  const auto it = windows_.find(peer);
  return it != windows_.end() && it->second.locator_attempted;
}

bool SyncManager::is_locator_pending(const PeerId& peer) const {
  const auto it = windows_.find(peer);
  return it != windows_.end() && it->second.locator_pending;
}

std::optional<std::pair<Height, Hash>> SyncManager::locator_sent_at_tip_for(const PeerId& peer) const {
  const auto it = windows_.find(peer);
  if (it == windows_.end()) return std::nullopt;
  return it->second.locator_sent_at_tip;
}

bool SyncManager::locator_attempted_without_progress(const PeerId& peer, Height tip_height,
                                                     const Hash& tip_hash) const {
  // True when a locator was tried and the local tip is still the one it was sent from.
  const auto it = windows_.find(peer);
  return it != windows_.end() && it->second.locator_attempted &&
         it->second.locator_sent_at_tip == std::pair{tip_height, tip_hash};
}

// ---------------------------------------------------------------- header windows

SyncWindow* SyncManager::window_for_batch(const PeerId& peer, Height start) {
  // Only a window starting at exactly start accepts the batch.
  const auto it = windows_.find(peer);
  if (it == windows_.end() || it->second.from_height != start) return nullptr;
  return &it->second;
}

support::Result<std::vector<BlocksToFetch>, std::string> SyncManager::on_headers_received(
    const PeerId& peer, std::vector<BlockHeader> headers, std::uint64_t now) {
  // A peer holding no window gets an empty result and its headers are ignored; a failure of its
  // own batch is returned as the error.
  std::vector<BlocksToFetch> out;
  const auto w = windows_.find(peer);
  if (w == windows_.end()) return out;

  auto own = try_validate_window(peer, w->second.from_height, std::move(headers), now);
  if (!own) return support::err(std::move(own).error());
  if (!own->empty()) out.push_back({peer, std::move(own).value()});

  // Starts are copied because validating changes the deferred map. The map visits starts lowest
  // first, so one release can enable the next in the same pass: own 101..200 validated, then
  // parked 201..300, then parked 301...
  std::vector<Height> starts;
  starts.reserve(deferred_windows_.size());
  for (const auto& [start, d] : deferred_windows_) starts.push_back(start);
  for (const Height start : starts) {
    // A parked batch is tried only once the header just below its start is validated; height 0
    // needs no parent.
    if (start != 0 && !validated_headers_.contains(start - 1)) continue;
    auto node = deferred_windows_.extract(start);
    if (node.empty()) continue;
    DeferredWindow d = std::move(node.mapped());
    // A failure marks that peer's window failed; it is not this caller's.
    auto released = try_validate_window(d.peer, start, std::move(d.headers), now);
    if (released && !released->empty()) out.push_back({d.peer, std::move(released).value()});
  }
  return out;
}

support::Result<std::vector<Hash>, std::string> SyncManager::try_validate_window(const PeerId& peer,
                                                                                Height start,
                                                                                std::vector<BlockHeader> headers,
                                                                                std::uint64_t now) {
  SyncWindow* window = window_for_batch(peer, start);
  // fail marks a window failed only when the batch matches one the peer still holds; otherwise the
  // error is only logged and returned.
  const auto fail = [&](std::string reason) -> support::Result<std::vector<Hash>, std::string> {
    if (window != nullptr) {
      window->state = ws::Failed{reason};
      window->failures = saturating_add(window->failures, std::uint32_t{1});
    }
    CORVANE_LOG_WARN(LOG_TARGET, "sync: window validation failed → Failed", log::kv("peer", peer.to_base58()),
                     log::kv("from_height", start), log::kv("reason", reason));
    return support::err(std::move(reason));
  };
  // A batch that does not start where it was asked for is refused before
  // it can be parked: parked, a far claim held its window, and the node out
  // of running, until the window timed out.
  if (!headers.empty() && headers.front().height != start) {
    return fail(support::debug_string(consensus::HeadersError(
        consensus::headers_error::NonConsecutive{start, headers.front().height})));
  }
  std::optional<BlockHeader> parent;
  // A batch above height 0 needs its parent header; without it the batch is parked and an empty
  // list returned, leaving the window awaiting headers.
  if (start > 0) {
    const auto p = validated_headers_.find(start - 1);
    if (p == validated_headers_.end()) {
      park(peer, start, std::move(headers), now);
      return std::vector<Hash>{};
    }
    parent = p->second;
  }

  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> tiers;
  // Timestamps and tiers of up to SYNC_DIFFICULTY_HISTORY validated headers just below start feed
  // the difficulty check.
  const Height history_from = saturating_sub(start, SYNC_DIFFICULTY_HISTORY);
  for (auto it = validated_headers_.lower_bound(history_from); it != validated_headers_.end() && it->first < start;
       ++it) {
    timestamps.push_back(it->second.timestamp);
    tiers.push_back(it->second.vporam_tier);
  }
  consensus::AncestorTiers history_tiers;
  // Tiers go in only with tier consensus enabled; otherwise AncestorTiers keeps its default value.
  if (tier_consensus_enabled_) history_tiers = std::span<const std::uint8_t>(tiers);

  auto checked = consensus::validate_headers_batch_with_tiers(headers, start, parent, timestamps, now,
                                                              block_time_target_, genesis_difficulty_,
                                                              history_tiers);
  if (!checked) return fail(support::debug_string(checked.error()));

  // Hashes are taken before the headers are moved into the map.
  std::vector<Hash> hashes;
  hashes.reserve(headers.size());
  for (const BlockHeader& h : headers) hashes.push_back(crypto::block_hash(h));
  for (BlockHeader& h : headers) {
    const Height height = h.height;
    validated_headers_.insert_or_assign(height, std::move(h));
  }
  // A batch released from the deferred set can belong to a window its peer
  // no longer holds; a cursor without that window would never advance and
  // would hold back every block above it.
  peer_heights_.insert_or_assign(peer, start + (hashes.size() - 1));
  // The window's end becomes the last header received, which may differ from the range first asked
  // for, and its cursor starts at start.
  if (window != nullptr) {
    window->to_height = start + (hashes.size() - 1);  // the batch is consecutive from `start`
    window->state = ws::DownloadingBlocks{hashes};
    window_cursors_.insert_or_assign(peer, start);
  }
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: window validated → DownloadingBlocks", log::kv("peer", peer.to_base58()),
                    log::kv("from_height", start), log::kv("n", hashes.size()));
  return hashes;
}

void SyncManager::park(const PeerId& peer, Height start, std::vector<BlockHeader> headers, std::uint64_t now) {
  // Stale batches go first; a batch at the same start, from any peer, is replaced; above
  // MAX_DEFERRED_WINDOWS the oldest are evicted.
  expire_deferred_windows(now);
  deferred_windows_.insert_or_assign(start, DeferredWindow{std::move(headers), peer, now});
  while (deferred_windows_.size() > MAX_DEFERRED_WINDOWS) {
    // Oldest first; among equals the lowest start, which the map visits first.
    auto oldest = deferred_windows_.begin();
    for (auto it = deferred_windows_.begin(); it != deferred_windows_.end(); ++it) {
      if (it->second.received_at < oldest->second.received_at) oldest = it;
    }
    deferred_windows_.erase(oldest);
  }
}

std::size_t SyncManager::expire_deferred_windows(std::uint64_t now) {
  // Age is measured saturating, so a clock that went back counts as zero; a batch exactly
  // DEFERRED_WINDOW_MAX_AGE_SECS old is still kept.
  return std::erase_if(deferred_windows_, [&](const auto& e) {
    return saturating_sub(now, e.second.received_at) > DEFERRED_WINDOW_MAX_AGE_SECS;
  });
}

void SyncManager::seed_validated_header(const BlockHeader& header) {
  // A header already stored at that height is not overwritten.
  validated_headers_.try_emplace(header.height, header);
}

bool SyncManager::should_transition_to_running(Height local, std::uint64_t threshold) const {
  // Peers are counted per exact reported height; from the highest height down, the first one
  // reported by at least threshold peers decides, and the node is ready once local reaches it.
  // Example: reports 500, 500 and 800 with threshold 2: 800 has one report, 500 has two, so true
  // for local 500 or more. No height with enough reports gives false.
  if (peer_heights_.empty()) return false;
  std::map<Height, std::uint64_t> reports;
  for (const auto& [peer, h] : peer_heights_) ++reports[h];
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    if (it->second >= threshold) return local >= it->first;
  }
  return false;
}

}  // namespace corvane::p2p
