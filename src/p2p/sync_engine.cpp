#include "p2p/sync_engine.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/hash.hpp"
#include "p2p/locator.hpp"
#include "p2p/peer_scores.hpp"
#include "support/checked.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace {

namespace log = support_io::log;
namespace ws = window_state;
namespace act = sync_action;
namespace resp = block_sync_response;
using core_types::Block;
using core_types::BlockHeader;
using core_types::Hash;
using core_types::Height;
using support::saturating_add;
using support::saturating_mul;

constexpr std::string_view LOG_TARGET = P2P_LOG_TARGET;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string peer_text(const PeerId& peer) { return peer.to_base58(); }

Height local_height(const P2pNode& node) { return node.store_view ? node.store_view->current_height() : 0; }

Hash local_tip_hash(const P2pNode& node) { return node.chain_tip ? node.chain_tip->tip().second : Hash::zero(); }

// The tip the running steps measure from: the provider's, else the store's.
Height running_tip_height(const P2pNode& node) {
  if (node.chain_tip) return node.chain_tip->tip().first;
  return local_height(node);
}

std::vector<Hash> locator_for(const P2pNode& node, Height tip) {
  if (!node.store_view) return {};
  return build_locator(tip, *node.store_view);
}

std::pair<Height, Height> range_or_zero(const P2pNode& node, const PeerId& peer) {
  return node.sync.window_range(peer).value_or(std::pair<Height, Height>{0, 0});
}

std::string range_text(std::pair<Height, Height> range) {
  return std::to_string(range.first) + ".." + std::to_string(range.second);
}

bool counts_as_verified(const P2pNode& node, const PeerId& peer) {
  return node.profile.legacy || node.verified_peers.contains(peer);
}

// Outbound peers first, then inbound ones, each set in its own order.
template <class Keep>
std::vector<PeerId> connected_peers(const P2pNode& node, Keep keep) {
  std::vector<PeerId> out;
  for (const auto* set : {&node.outbound_peers, &node.inbound_peers}) {
    for (const PeerId& p : *set) {
      if (keep(p)) out.push_back(p);
    }
  }
  return out;
}

std::optional<Height> highest_validated(const SyncManager& sync) {
  const auto& headers = sync.validated_headers();
  if (headers.empty()) return std::nullopt;
  return headers.rbegin()->first;
}

void send(P2pNode& node, const PeerId& peer, BlockSyncRequest request) {
  if (!node.request_sender) {
    CORVANE_LOG_DEBUG(LOG_TARGET, "sync: no request sender — request dropped", log::kv("peer", peer_text(peer)));
    return;
  }
  node.request_sender->send_request(peer, std::move(request));
}

// The window fails with `window_reason`; the event carries `event_reason`.
void fail_window(P2pNode& node, const PeerId& peer, std::string window_reason, std::string event_reason) {
  const auto range = range_or_zero(node, peer);
  node.sync.set_window_failed(peer, std::move(window_reason));
  node.pending_events.push_back(p2p_event::SyncWindowFailed{peer, range, std::move(event_reason)});
}

// Runs the validation hook on the calling thread. The pump's thread is one
// of several serving the runtime, so the HTTP handlers go on meanwhile on
// the others; only what needs the P2P mutex waits.
support::Result<void, chain::BlockValidationError> validate_block_without_starving_runtime(const P2pNode& node,
                                                                                           const Block& block,
                                                                                           Height height) {
  return node.block_validation_hook->validate_block(block, height);
}

// Once the node is shutting down the chain takes no block, so none is
// validated, nor anything prepared for one: the first block of an epoch
// alone generates a dataset, and the stop would wait seconds for work it
// throws away. A validation already under way may still end; the store
// view then answers Stopping.
bool stopping(const P2pNode& node) { return node.store_view && node.store_view->stopping(); }

void queue_actions(P2pNode& node, std::vector<SyncAction> actions) {
  for (auto& a : actions) node.pending_sync_actions.push_back(std::move(a));
}

std::vector<SyncAction> continue_sync(P2pNode& node, std::uint64_t now);

// ---------------------------------------------------------------- ordered application

void after_applied(P2pNode& node, Height h) {
  if (auto next = node.sync.mark_block_applied(h)) {
    node.pending_sync_actions.push_back(act::ApplyBlock{std::move(next->peer), next->height, std::move(next->block)});
  }
  if (node.is_running()) return;
  node.sync_height = std::max(node.sync_height, h);
  if (const auto* syncing = std::get_if<sync_state::Syncing>(&node.sync_state)) {
    const Height recorded = node.sync_height;
    const Height target = syncing->target;
    const std::uint64_t percent =
        std::min<std::uint64_t>(saturating_mul(recorded, std::uint64_t{100}) / std::max<Height>(target, 1), 100);
    node.pending_events.push_back(p2p_event::SyncProgress{recorded, target, static_cast<std::uint8_t>(percent)});
    // A completed window freed its peer for the next range, at once.
    queue_actions(node, continue_sync(node, node.effective_now_secs()));
  }
}

void on_sync_orphan(P2pNode& node, const PeerId& peer, Height h, const Block& block) {
  const Height local = local_height(node);
  const Hash tip_hash = local_tip_hash(node);
  SyncManager& sync = node.sync;
  if (sync.locator_attempted(peer)) {
    if (!sync.is_locator_pending(peer)) {
      // The locator exchange is over: this block merely came before its parent.
      CORVANE_LOG_DEBUG(LOG_TARGET, "sync: bloco fora de ordem durante download — re-requis", log::kv("height", h),
                        log::kv("local_tip", local));
      const Hash hash = crypto::block_hash(block.header);
      sync.requeue_orphan_block(peer, hash);
      node.pending_sync_actions.push_back(act::RequestBlock{peer, hash});
      return;
    }
    if (sync.locator_attempted_without_progress(peer, local, tip_hash)) {
      constexpr std::string_view reason = "orphan: locator já tentado sem progresso, chain local pode ser a melhor";
      CORVANE_LOG_WARN(LOG_TARGET, reason, log::kv("height", h), log::kv("local_tip", local),
                       log::kv("peer", peer_text(peer)));
      fail_window(node, peer, std::string(reason), std::string(reason));
      return;
    }
    const Height prev = sync.locator_sent_at_tip_for(peer).value_or(std::pair<Height, Hash>{0, {}}).first;
    CORVANE_LOG_INFO(LOG_TARGET,
                     "sync: progress since last locator (tip " + std::to_string(prev) + "->" + std::to_string(local) +
                         "), allowing new locator",
                     log::kv("local_tip", local), log::kv("prev_tip", prev), log::kv("peer", peer_text(peer)));
  }
  const std::uint64_t now = node.effective_now_secs();
  std::vector<Hash> locator = locator_for(node, local);
  CORVANE_LOG_WARN(LOG_TARGET, "sync: bloco órfão detectado (pai desconhecido) → GetHeadersByLocator",
                   log::kv("height", h), log::kv("local_tip", local), log::kv("peer", peer_text(peer)));
  if (locator.empty()) {
    sync.set_window_failed(peer, "orphan: locator vazio");
    return;
  }
  sync.set_locator_pending(peer, saturating_add(local, Height{1}), local, tip_hash, now);
  node.pending_sync_actions.push_back(act::RequestHeadersByLocator{peer, std::move(locator), LOCATOR_ANSWER_SIZE});
}

void apply_sync_block(P2pNode& node, const PeerId& peer, Height h, Block block) {
  // Dropped unvalidated, as a Stopping application would drop it.
  if (stopping(node)) return;
  if (node.block_validation_hook) {
    auto checked = validate_block_without_starving_runtime(node, block, h);
    if (!checked) {
      if (std::holds_alternative<chain::block_validation_error::MissingAncestor>(checked.error())) {
        CORVANE_LOG_WARN(LOG_TARGET, "sync: missing ancestor during ordered sync — buffering block",
                         log::kv("height", h), log::kv("peer", peer_text(peer)));
        node.sync.rebuffer_block(peer, std::move(block));
        return;
      }
      std::string reason = std::get<chain::block_validation_error::Invalid>(checked.error()).value;
      CORVANE_LOG_WARN(LOG_TARGET, "sync: block validation failed", log::kv("height", h), log::kv("reason", reason),
                       log::kv("peer", peer_text(peer)));
      fail_window(node, peer, "block validation failed at height " + std::to_string(h), std::move(reason));
      node.punish_peer(peer, PENALTY_INVALID, node.effective_now_secs());
      return;
    }
  }
  if (!node.store_view) {
    after_applied(node, h);
    return;
  }
  auto applied = node.store_view->apply_block_sync(block);
  if (!applied) {
    const std::string& e = applied.error();
    CORVANE_LOG_ERROR(LOG_TARGET, "sync: apply_block failed", log::kv("height", h), log::kv("error", e),
                      log::kv("peer", peer_text(peer)));
    fail_window(node, peer, e, e);
    return;
  }
  switch (*applied) {
    case consensus::SyncApplyOutcome::Applied:
    case consensus::SyncApplyOutcome::Competing:
      after_applied(node, h);
      return;
    case consensus::SyncApplyOutcome::SideStoreFull: {
      constexpr std::string_view reason = "side-store local cheio; candidato descartado sem penalidade";
      CORVANE_LOG_WARN(LOG_TARGET, reason, log::kv("height", h), log::kv("peer", peer_text(peer)));
      fail_window(node, peer, std::string(reason), std::string(reason));
      return;
    }
    case consensus::SyncApplyOutcome::Orphan:
      on_sync_orphan(node, peer, h, block);
      return;
    case consensus::SyncApplyOutcome::Stopping:
      // The node is shutting down: the block is simply not applied.
      return;
  }
}

// The first heights above `recorded` no window covers: (covered, upto].
// A window released below others (a failure, a refusal, a peer gone)
// leaves a hole that the heights above cannot be applied past; measured
// from the highest window alone, the hole would wait for every window
// above it to time out.
std::pair<Height, Height> uncovered_range(const SyncManager& sync, Height recorded, Height target) {
  std::vector<std::pair<Height, Height>> ranges;
  for (const auto& [peer, w] : sync.windows()) ranges.emplace_back(w.from_height, w.to_height);
  std::sort(ranges.begin(), ranges.end());
  Height covered = recorded;
  for (const auto& [from, to] : ranges) {
    if (from > saturating_add(covered, Height{1})) return {covered, std::min(target, from - 1)};
    covered = std::max(covered, to);
  }
  return {covered, target};
}

bool enter_running_queued(const P2pNode& node) {
  return std::any_of(node.pending_sync_actions.begin(), node.pending_sync_actions.end(),
                     [](const SyncAction& a) { return std::holds_alternative<act::EnterRunning>(a); });
}

// Keeps a syncing node's peers busy: ends the episode once everything up to
// the target is applied and no window is out, hands out the first range no
// window covers, or, when the highest headers came in a full answer (their
// sender likely has more), asks free peers for the headers above the
// target. Run by the tick and as soon as an answer or an applied block
// frees a peer or raises the target: a round waiting for the next tick left
// the download idle for up to 5 s at a time.
std::vector<SyncAction> continue_sync(P2pNode& node, std::uint64_t now) {
  const auto* syncing = std::get_if<sync_state::Syncing>(&node.sync_state);
  if (syncing == nullptr) return {};
  SyncManager& sync = node.sync;
  const Height recorded = node.sync_height;
  const Height target = syncing->target;
  if (recorded >= target && sync.no_window_outstanding()) {
    if (enter_running_queued(node)) return {};
    return {act::EnterRunning{recorded}};
  }
  const auto usable = connected_peers(node, [&](const PeerId& p) { return counts_as_verified(node, p); });
  if (usable.empty()) return {};
  auto [covered, upto] = uncovered_range(sync, recorded, target);
  if (covered >= upto) {
    if (covered != target || sync.open_end() != target) return {};
    upto = saturating_add(target, SYNC_WINDOW_SPAN);
  }
  std::vector<SyncAction> out;
  for (const auto& w : sync.assign_windows(usable, covered, upto, now)) {
    out.push_back(act::RequestHeaders{w.peer, w.from_height, static_cast<std::uint32_t>(w.to_height - w.from_height + 1)});
  }
  return out;
}

// Ends a sync episode. From now on its answers go to the runtime paths (a
// block to the runtime intake, which drops it as unsolicited), so a window
// still waiting for headers or blocks would only hold back the next
// episode: its cursor sets the next height to apply. Failed windows stay,
// for the next non-running tick to release with their cooldown.
void enter_running(P2pNode& node, Height tip) {
  node.sync_state = sync_state::Running{tip};
  node.sync.release_unfinished_windows();
  node.sync.set_open_end(std::nullopt);
}

// ---------------------------------------------------------------- running watchdog

std::vector<SyncAction> running_catchup_tick(P2pNode& node, std::uint64_t now) {
  if (!node.store_view) return {};
  const Height local = running_tip_height(node);
  const Hash tip_hash = local_tip_hash(node);
  // Only a peer whose answers the intake will take: an unverified one's are
  // dropped, which would leave running on every tick for nothing.
  const auto idle = connected_peers(node, [&](const PeerId& p) {
    return counts_as_verified(node, p) && !node.sync.window_range(p) && !node.sync.is_in_cooldown(p, now);
  });
  if (idle.empty()) return {};
  std::vector<Hash> locator = locator_for(node, local);
  if (locator.empty()) return {};
  const PeerId& peer = idle.front();
  CORVANE_LOG_INFO(LOG_TARGET, "running watchdog: probing peer tip with locator", log::kv("local_tip", local),
                   log::kv("peer", peer_text(peer)));
  node.sync_state = sync_state::Discovering{};
  node.sync_height = local;
  node.sync.set_locator_pending(peer, saturating_add(local, Height{1}), local, tip_hash, now);
  return {act::RequestHeadersByLocator{peer, std::move(locator), LOCATOR_ANSWER_SIZE}};
}

// ---------------------------------------------------------------- header intake steps

// Whether a locator answer links to the local chain below its first header.
// A locator answer starts right above a block both chains hold; one that
// does not would otherwise wipe every peer's validated headers, or fake a
// fork too deep to follow.
bool locator_answer_links(const P2pNode& node, const BlockHeader& first) {
  if (first.height == 0 || !node.store_view) return true;
  // A locator names only blocks we hold, so an answer starting above our
  // tip + 1 answers none of them: parked as a batch with no parent, its
  // claim held the node out of running until the window timed out.
  const auto below = node.store_view->get_headers_range(first.height - 1, 1);
  return !below.empty() && crypto::block_hash(below.front()) == first.prev_hash;
}

// How many leading headers of a locator answer the local chain holds at
// their heights. A locator thins out with depth, so the fork point the
// peer finds can lie far below the real one; counted from that estimate, a
// fork 65 blocks deep would look like one of 128 and be refused.
std::size_t leading_local_headers(const P2pNode& node, const std::vector<BlockHeader>& headers) {
  if (!node.store_view || headers.empty()) return 0;
  const auto local = node.store_view->get_headers_range(headers.front().height, headers.size());
  std::size_t n = 0;
  while (n < local.size() && n < headers.size() && headers[n].height == local[n].height &&
         crypto::block_hash(headers[n]) == crypto::block_hash(local[n])) {
    ++n;
  }
  return n;
}

void seed_sync_difficulty_history(P2pNode& node, Height first_height) {
  if (first_height == 0 || !node.store_view) return;
  const Height start = first_height > SYNC_DIFFICULTY_HISTORY ? first_height - SYNC_DIFFICULTY_HISTORY : 0;
  const std::uint64_t requested = first_height - start;
  const auto headers = node.store_view->get_headers_range(start, requested);
  for (const BlockHeader& h : headers) node.sync.seed_validated_header(h);
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: seeded difficulty history from local store", log::kv("first_height", first_height),
                    log::kv("start", start), log::kv("requested", requested), log::kv("got", headers.size()));
}

// Raised only from headers that passed the window checks: a bare claim in
// an answer could otherwise hold the target out of reach for good.
void raise_sync_target(P2pNode& node) {
  if (node.is_running()) return;
  const Height highest = highest_validated(node.sync).value_or(0);
  Height target = highest;
  if (const auto* syncing = std::get_if<sync_state::Syncing>(&node.sync_state)) {
    target = std::max(syncing->target, highest);
  }
  node.sync_state = sync_state::Syncing{target};
}

// The validator may prepare, meanwhile, what checking these blocks will
// need (an epoch's dataset takes seconds to build).
void prepare_for_blocks(const P2pNode& node, const std::vector<BlocksToFetch>& ready) {
  if (!node.block_validation_hook || stopping(node)) return;
  const auto& validated = node.sync.validated_headers();
  for (const auto& fetch : ready) {
    const auto range = node.sync.window_range(fetch.peer);
    if (!range) continue;
    std::vector<BlockHeader> headers;
    for (auto it = validated.lower_bound(range->first); it != validated.end() && it->first <= range->second; ++it) {
      headers.push_back(it->second);
    }
    node.block_validation_hook->prepare_for_headers(headers);
  }
}

std::vector<SyncAction> blocks_to_request(std::vector<BlocksToFetch> ready) {
  std::vector<SyncAction> out;
  for (auto& fetch : ready) {
    for (const Hash& hash : fetch.hashes) out.push_back(act::RequestBlock{fetch.peer, hash});
  }
  return out;
}

// The peer gets no new window for a while; no blame.
void release_with_cooldown(SyncManager& sync, const PeerId& peer, std::uint64_t until) {
  sync.free_window(peer);
  sync.set_cooldown(peer, until);
}

// A peer that failed to answer (a failed exchange, NotFound) gives up its
// window and rests, without blame: 10 s, doubled for each further window in
// a row it left unanswered, up to 320 s. Released without a rest, the
// window would go straight back to it at the next tick, and with a short
// one the lowest range would still go to it again and again, since ranges
// are handed out in peer order: a stalled peer, whose connection stays
// open while every request to it fails, would hold the catch-up at the
// same height for as long as it stays connected.
//
// A window whose headers validated goes on at once with another peer: a
// free one takes it whole, else the peer downloading the range right above
// takes it in below its own. Left as a hole, the range would hold back every
// block above it until the rest ended, and then go back to the same peer.
void rest_unanswering_peer(P2pNode& node, const PeerId& peer, std::string_view message, const std::string& cause) {
  SyncManager& sync = node.sync;
  const auto range = sync.window_range(peer);
  if (!range) {
    // Another failure of a window already given up (its requests all fail
    // together): the rest it got stands.
    return;
  }
  const std::uint64_t now = node.effective_now_secs();
  const std::uint32_t streak = sync.note_unanswered(peer);
  const std::uint64_t rest = EMPTY_RESPONSE_COOLDOWN_SECS << std::min<std::uint32_t>(streak - 1, MAX_REST_DOUBLINGS);
  std::optional<PeerId> heir;
  std::vector<Hash> handed;
  const auto candidates = connected_peers(node, [&](const PeerId& p) {
    return p != peer && counts_as_verified(node, p) && !sync.is_in_cooldown(p, now);
  });
  std::vector<PeerId> free;
  for (const PeerId& p : candidates) {
    if (!sync.window_range(p)) free.push_back(p);
  }
  std::stable_sort(free.begin(), free.end(), [&](const PeerId& a, const PeerId& b) {
    return sync.unanswered_streak(a) < sync.unanswered_streak(b);
  });
  for (const std::vector<PeerId>* pool : {&std::as_const(free), &candidates}) {
    for (const PeerId& p : *pool) {
      if (auto moved = sync.hand_over_window(peer, p, now)) {
        heir = p;
        handed = std::move(*moved);
        break;
      }
    }
    if (heir) break;
  }
  release_with_cooldown(sync, peer, saturating_add(now, rest));
  CORVANE_LOG_INFO(LOG_TARGET, message, log::kv("peer", peer_text(peer)), log::kv("cause", cause),
                   log::kv("range", range_text(*range)), log::kv("cooldown_secs", rest),
                   log::kv("unserved_windows", streak),
                   log::kv("handed_to", heir ? peer_text(*heir) : std::string("none")));
  if (heir) {
    for (const Hash& h : handed) node.pending_sync_actions.push_back(act::RequestBlock{*heir, h});
  }
}

void drop_peer_runtime_state(P2pNode& node, const PeerId& peer) {
  std::erase_if(node.pending_block_requests, [&](const auto& e) { return e.second.peer == peer; });
  std::erase_if(node.pending_sync_actions, [&](const SyncAction& a) { return action_peer(a) == peer; });
}

}  // namespace

// ---------------------------------------------------------------- wiring and draining

void install_sync_engine(P2pNode& node) {
  node.sync_tick_fn = [](P2pNode& n, std::uint64_t now) { return sync_tick(n, now); };
  node.request_response_fn = [](P2pNode& n, swarm_input::RequestResponse&& ev) {
    return route_block_sync_answer(n, std::move(ev));
  };
}

std::optional<P2pEvent> next_pending_event(P2pNode& node) {
  auto take_front = [&] {
    P2pEvent event = std::move(node.pending_events.front());
    node.pending_events.pop_front();
    return event;
  };
  if (!node.pending_events.empty()) return take_front();
  while (!node.pending_sync_actions.empty()) {
    SyncAction action = std::move(node.pending_sync_actions.front());
    node.pending_sync_actions.pop_front();
    auto returned = execute_sync_action(node, std::move(action));
    // Events leave in the order they arose, and the next call goes on with
    // the actions: the P2P mutex is given up between applied blocks.
    if (node.pending_events.empty()) {
      if (returned) return returned;
      continue;
    }
    if (returned) node.pending_events.push_back(std::move(*returned));
    return take_front();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- actions

std::optional<P2pEvent> execute_sync_action(P2pNode& node, SyncAction action) {
  return std::visit(
      Overloaded{
          [&](act::RequestHeaders&& a) -> std::optional<P2pEvent> {
            send(node, a.peer, block_sync_request::GetHeaders{a.from_height, a.count});
            return std::nullopt;
          },
          [&](act::RequestBlock&& a) -> std::optional<P2pEvent> {
            send(node, a.peer, block_sync_request::GetBlock{a.hash});
            return std::nullopt;
          },
          [&](act::RequestHeadersByLocator&& a) -> std::optional<P2pEvent> {
            send(node, a.peer, block_sync_request::GetHeadersByLocator{std::move(a.locator), a.max_count});
            return std::nullopt;
          },
          [&](act::Punish&& a) -> std::optional<P2pEvent> {
            node.punish_peer(a.peer, a.delta, node.effective_now_secs());
            return std::nullopt;
          },
          [&](act::EnterRunning&& a) -> std::optional<P2pEvent> {
            enter_running(node, a.tip);
            // The next episode seeds its own difficulty history.
            node.sync.clear_validated_headers();
            return p2p_event::SyncComplete{a.tip};
          },
          [&](act::ApplyBlock&& a) -> std::optional<P2pEvent> {
            apply_sync_block(node, a.peer, a.height, std::move(a.block));
            return std::nullopt;
          },
      },
      std::move(action));
}

std::vector<SyncAction> handle_block_for_sync(P2pNode& node, const PeerId& peer, Block block) {
  const Height tip = local_height(node);
  auto ready = node.sync.on_block_received(peer, std::move(block), tip);
  if (!ready) return {};
  std::vector<SyncAction> out;
  out.push_back(act::ApplyBlock{std::move(ready->peer), ready->height, std::move(ready->block)});
  return out;
}

// ---------------------------------------------------------------- answers

// A discovery answered with nothing ends: there is no sign of anything to fetch.
void end_empty_discovery(P2pNode& node, const PeerId& peer) {
  if (!std::holds_alternative<sync_state::Discovering>(node.sync_state)) return;
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: empty discovery response - returning to Running",
                    log::kv("local_tip", node.sync_height), log::kv("peer", peer_text(peer)));
  enter_running(node, node.sync_height);
}

// NotFound or no answer at all to a window's request rests the peer and ends
// a discovery as an empty header list does. Otherwise a peer answering so
// left a lone node discovering for good, gossip ignored.
void rest_and_end_discovery(P2pNode& node, const PeerId& peer, std::string_view message, const std::string& cause) {
  const bool had_window = node.sync.window_range(peer).has_value();
  rest_unanswering_peer(node, peer, message, cause);
  if (had_window) end_empty_discovery(node, peer);
}

std::vector<SyncAction> handle_headers_for_sync(P2pNode& node, const PeerId& peer, std::vector<BlockHeader> headers,
                                                std::uint64_t now) {
  SyncManager& sync = node.sync;
  // Asked for heights above the known chain, an answer that fills the
  // request suggests its sender has more; one that comes short, that it
  // has no more.
  const auto asked = sync.window_range(peer);
  const auto* syncing = std::get_if<sync_state::Syncing>(&node.sync_state);
  const bool beyond = asked && asked->first <= asked->second && (syncing == nullptr || asked->second > syncing->target);
  const bool full =
      beyond && headers.size() >= std::min<std::uint64_t>(asked->second - asked->first + 1, SYNC_WINDOW_SPAN);
  if (sync.is_locator_pending(peer)) {
    // Measured from the last block both chains hold; a peer that sent only
    // blocks we hold has nothing new for us, as with an empty answer.
    if (const std::size_t known = leading_local_headers(node, headers); known > 0) {
      CORVANE_LOG_DEBUG(LOG_TARGET, "sync: locator answer starts below the fork — skipping headers held locally",
                        log::kv("peer", peer_text(peer)), log::kv("first_height", headers.front().height),
                        log::kv("skipped", known));
      headers.erase(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(known));
    }
  }
  if (headers.empty()) {
    CORVANE_LOG_WARN(LOG_TARGET,
                     "sync: empty headers from peer — releasing window, cooldown=" +
                         std::to_string(EMPTY_RESPONSE_COOLDOWN_SECS) + "s",
                     log::kv("peer", peer_text(peer)), log::kv("cooldown_secs", EMPTY_RESPONSE_COOLDOWN_SECS));
    release_with_cooldown(sync, peer, saturating_add(now, EMPTY_RESPONSE_COOLDOWN_SECS));
    if (beyond) sync.set_open_end(std::nullopt);
    end_empty_discovery(node, peer);
    return {};
  }

  const Height first = headers.front().height;
  const Height last = headers.back().height;
  const Hash first_prev = headers.front().prev_hash;
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: headers received", log::kv("peer", peer_text(peer)), log::kv("n", headers.size()),
                    log::kv("first_height", first), log::kv("last_height", last));

  if (sync.is_locator_pending(peer)) {
    if (!locator_answer_links(node, headers.front())) {
      // Nothing usable came: the peer rests as for an unserved window, and a
      // probe from running ends as with an empty answer.
      rest_and_end_discovery(node, peer, "sync: locator answer does not link to the local chain — window given up, peer resting",
                             "first_height=" + std::to_string(first));
      return {};
    }
    const Height fork = first > 0 ? first - 1 : 0;
    const Height local = local_height(node);
    const std::uint64_t depth = fork > local ? 0 : local - fork;
    if (depth > MAX_REORG_DEPTH) {
      CORVANE_LOG_ERROR(LOG_TARGET,
                        "sync: fork " + std::to_string(depth) + " blocos abaixo do tip (> MAX_REORG_DEPTH=" +
                            std::to_string(MAX_REORG_DEPTH) +
                            ") — nó NÃO convergiu com este peer; cadeia local preservada; re-sync from zero "
                            "necessário (R6d)",
                        log::kv("fork_point", fork), log::kv("local_tip", local), log::kv("depth", depth));
      sync.set_window_failed(peer, "fork_point_too_deep: fork@" + std::to_string(fork) + " depth=" +
                                       std::to_string(depth) + " > MAX_REORG_DEPTH=" + std::to_string(MAX_REORG_DEPTH));
      node.pending_events.push_back(p2p_event::ReorgTooDeep{peer, fork, local, depth});
      enter_running(node, local);
      return {};
    }
    CORVANE_LOG_INFO(LOG_TARGET, "sync: locator response — fork point encontrado, baixando headers do peer",
                     log::kv("fork_point", fork), log::kv("depth", depth), log::kv("peer", peer_text(peer)));
    sync.on_locator_response(peer, fork);
    if (!sync.validated_headers().contains(fork) && node.store_view) {
      const auto at_fork = node.store_view->get_headers_range(fork, 1);
      if (!at_fork.empty()) sync.seed_validated_header(at_fork.front());
    }
  }

  seed_sync_difficulty_history(node, first);

  auto received = sync.on_headers_received(peer, std::move(headers), now);
  if (received) {
    if (full && last > sync.open_end().value_or(0)) {
      sync.set_open_end(last);
    } else if (beyond && !full && last >= sync.open_end().value_or(0)) {
      sync.set_open_end(std::nullopt);
    }
    raise_sync_target(node);
    prepare_for_blocks(node, *received);
    return blocks_to_request(std::move(received).value());
  }
  const std::string reason = std::move(received).error();

  if (reason.find(INSUFFICIENT_HISTORY_MARKER) != std::string::npos) {
    CORVANE_LOG_WARN(LOG_TARGET,
                     "sync: insufficient difficulty history during headers validation — releasing window without "
                     "peer penalty",
                     log::kv("peer", peer_text(peer)), log::kv("reason", reason));
    release_with_cooldown(sync, peer, saturating_add(now, EMPTY_RESPONSE_COOLDOWN_SECS));
    return {};
  }

  if (first > 0 && node.store_view) {
    const auto below = node.store_view->get_headers_range(first - 1, 1);
    if (!below.empty() && crypto::block_hash(below.front()) != first_prev) {
      const Height local = local_height(node);
      const Hash tip_hash = local_tip_hash(node);
      if (!sync.locator_attempted_without_progress(peer, local, tip_hash)) {
        std::vector<Hash> locator = locator_for(node, local);
        if (!locator.empty()) {
          CORVANE_LOG_WARN(LOG_TARGET,
                           "sync: headers divergem da cadeia local (fork concorrente?) → GetHeadersByLocator para "
                           "achar ancestral comum (sem penalidade)",
                           log::kv("peer", peer_text(peer)), log::kv("reason", reason), log::kv("first_height", first),
                           log::kv("local_tip", local));
          sync.set_locator_pending(peer, saturating_add(local, Height{1}), local, tip_hash, node.effective_now_secs());
          return {act::RequestHeadersByLocator{peer, std::move(locator), LOCATOR_ANSWER_SIZE}};
        }
      }
    }
  }

  node.pending_events.push_back(p2p_event::SyncWindowFailed{peer, range_or_zero(node, peer), reason});
  return {act::Punish{peer, PENALTY_INVALID}};
}

namespace {

bool is_early_refusal(const BlockSyncResponse& answer) {
  const auto* error = std::get_if<resp::Error>(&answer);
  return error != nullptr && error->message == PROFILE_NOT_VERIFIED_REASON;
}

// The peer has not taken our identify yet: both sides push theirs as the
// connection opens, and our request can simply overtake ours. Blame nobody;
// ask again in a moment rather than rest it 10 s, which left a node whose
// only peer this was discovering, gossip ignored, all that time. A peer
// that keeps refusing rests as usual.
void rest_early_refusing_peer(P2pNode& node, const PeerId& peer) {
  const std::uint64_t now = node.effective_now_secs();
  const std::uint32_t refusals = node.sync.note_early_refusal(peer);
  const bool again_soon = refusals <= MAX_EARLY_REFUSAL_RETRIES;
  const std::uint64_t rest = again_soon ? EARLY_REFUSAL_RETRY_SECS : EMPTY_RESPONSE_COOLDOWN_SECS;
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: peer has not verified our profile yet — releasing window",
                    log::kv("peer", peer_text(peer)), log::kv("cooldown_secs", rest),
                    log::kv("refusals_in_a_row", refusals));
  release_with_cooldown(node.sync, peer, saturating_add(now, rest));
  // The 5 s tick alone would often come only after the short rest has
  // long ended. The rest is counted in whole seconds of the wall clock, the
  // tick on the steady one: a little past it, the rest is surely over.
  if (again_soon) {
    node.sync_tick_after(std::chrono::seconds(EARLY_REFUSAL_RETRY_SECS) + std::chrono::milliseconds(100));
  }
}

std::optional<P2pEvent> route_answer(P2pNode& node, swarm_input::RequestResponse&& ev) {
  const PeerId& peer = ev.peer;
  if (!*ev.answer) {
    if (node.is_running()) return p2p_event::BlockSyncResponse{peer, std::nullopt};
    rest_and_end_discovery(node, peer, "sync: block-sync request failed — window given up, peer resting",
                           ev.answer->error());
    return std::nullopt;
  }
  if (!node.outbound_peers.contains(peer) && !node.inbound_peers.contains(peer)) {
    // Answers the peer sent before it left, read after its connection
    // closed: its window and requests went with it, and one line said so.
    return std::nullopt;
  }
  if (!counts_as_verified(node, peer)) {
    CORVANE_LOG_WARN(LOG_TARGET, "block-sync response ignored: peer profile not verified",
                     log::kv("peer", peer_text(peer)), log::kv("chain_id", node.profile.chain_id));
    node.sync.free_window(peer);
    drop_peer_runtime_state(node, peer);
    return std::nullopt;
  }
  const bool running = node.is_running();
  if (std::holds_alternative<resp::Block>(ev.answer->value())) node.sync.note_delivered(peer);
  if (!is_early_refusal(ev.answer->value())) node.sync.clear_early_refusals(peer);
  return std::visit(
      Overloaded{
          [&](resp::Block&& b) -> std::optional<P2pEvent> {
            if (running) {
              apply_runtime_block(node, peer, std::move(b.block));
              return std::nullopt;
            }
            for (auto& a : handle_block_for_sync(node, peer, std::move(b.block))) {
              node.pending_sync_actions.push_back(std::move(a));
            }
            return std::nullopt;
          },
          [&](resp::NotFound&&) -> std::optional<P2pEvent> {
            if (running) return p2p_event::BlockSyncResponse{peer, std::nullopt};
            rest_and_end_discovery(node, peer, "sync: peer does not have a requested block — window given up, peer resting",
                                   "NotFound");
            return std::nullopt;
          },
          [&](resp::Headers&& h) -> std::optional<P2pEvent> {
            if (running) return p2p_event::HeaderSyncResponse{peer, {std::move(h.headers)}};
            for (auto& a : handle_headers_for_sync(node, peer, std::move(h.headers), node.effective_now_secs())) {
              node.pending_sync_actions.push_back(std::move(a));
            }
            return std::nullopt;
          },
          [&](resp::Error&& e) -> std::optional<P2pEvent> {
            if (running) return p2p_event::HeaderSyncResponse{peer, {std::move(e.message)}};
            if (e.message == PROFILE_NOT_VERIFIED_REASON) {
              rest_early_refusing_peer(node, peer);
              return std::nullopt;
            }
            fail_window(node, peer, e.message, e.message);
            node.pending_sync_actions.push_back(act::Punish{peer, PENALTY_INVALID});
            return std::nullopt;
          },
      },
      std::move(*ev.answer).value());
}

}  // namespace

std::optional<P2pEvent> route_block_sync_answer(P2pNode& node, swarm_input::RequestResponse&& ev) {
  // Inbound failures and "answer sent" notices carry nothing for us.
  if (!ev.answer) return std::nullopt;
  // A block only moves the download on once applied, which continues it.
  const bool block = *ev.answer && std::holds_alternative<resp::Block>(ev.answer->value());
  auto out = route_answer(node, std::move(ev));
  if (!block) queue_actions(node, continue_sync(node, node.effective_now_secs()));
  return out;
}

// ---------------------------------------------------------------- runtime intake

void apply_runtime_block(P2pNode& node, const PeerId& peer, Block block) {
  const Hash hash = crypto::block_hash(block.header);
  const Height h = block.header.height;
  const auto pending = node.pending_block_requests.find(hash);
  if (pending == node.pending_block_requests.end()) {
    CORVANE_LOG_DEBUG(LOG_TARGET, "runtime: unsolicited block response, ignoring", log::kv("hash", hash.to_hex()));
    return;
  }
  // Matched by hash alone: another peer than the one asked may deliver it.
  node.pending_block_requests.erase(pending);
  if (!node.block_validation_hook && !node.store_view) return;
  if (stopping(node)) return;

  enum class Recovery { None, Gap, Orphan };
  Recovery recovery = Recovery::None;
  std::uint64_t now = 0;
  if (node.block_validation_hook) {
    auto checked = validate_block_without_starving_runtime(node, block, h);
    if (!checked) {
      if (const auto* invalid = std::get_if<chain::block_validation_error::Invalid>(&checked.error())) {
        CORVANE_LOG_WARN(LOG_TARGET, "runtime: block validation failed", log::kv("height", h),
                         log::kv("reason", invalid->value), log::kv("peer", peer_text(peer)));
        node.punish_peer(peer, PENALTY_INVALID, node.effective_now_secs());
        return;
      }
      recovery = Recovery::Gap;
    }
  }
  if (recovery == Recovery::None) {
    if (!node.store_view) return;
    now = node.effective_now_secs();
    auto applied = node.store_view->apply_block_sync(block);
    if (!applied) {
      CORVANE_LOG_DEBUG(LOG_TARGET, "runtime: apply_block_sync returned error", log::kv("height", h),
                        log::kv("e", applied.error()));
      return;
    }
    switch (*applied) {
      case consensus::SyncApplyOutcome::Applied:
      case consensus::SyncApplyOutcome::Competing:
        CORVANE_LOG_INFO(LOG_TARGET, "runtime: block applied", log::kv("height", h));
        return;
      case consensus::SyncApplyOutcome::SideStoreFull:
        CORVANE_LOG_WARN(LOG_TARGET, "runtime: side-store local cheio; candidato descartado sem penalidade",
                         log::kv("height", h), log::kv("peer", peer_text(peer)));
        return;
      case consensus::SyncApplyOutcome::Orphan:
        recovery = Recovery::Orphan;
        break;
      case consensus::SyncApplyOutcome::Stopping:
        return;
    }
  }

  // The block's ancestry is missing: fetch it through a locator exchange,
  // unless this peer already had one at this very tip.
  const bool gap = recovery == Recovery::Gap;
  const Height local = local_height(node);
  const Hash tip_hash = local_tip_hash(node);
  SyncManager& sync = node.sync;
  if (sync.locator_attempted_without_progress(peer, local, tip_hash)) {
    CORVANE_LOG_WARN(LOG_TARGET,
                     gap ? "runtime: block gap with no progress since last locator — anti-loop, discarding"
                         : "runtime: orphan with no progress since last locator — anti-loop, ignoring",
                     log::kv("height", h), log::kv("local_tip", local), log::kv("peer", peer_text(peer)));
    return;
  }
  if (sync.locator_attempted(peer)) {
    const Height prev = sync.locator_sent_at_tip_for(peer).value_or(std::pair<Height, Hash>{0, {}}).first;
    CORVANE_LOG_INFO(LOG_TARGET,
                     "runtime: progress since last locator (tip " + std::to_string(prev) + "->" +
                         std::to_string(local) + "), allowing new locator",
                     log::kv("local_tip", local), log::kv("prev_tip", prev), log::kv("peer", peer_text(peer)));
  }
  if (gap && !node.store_view) {
    CORVANE_LOG_WARN(LOG_TARGET, "runtime: block gap but no store_view — cannot recover", log::kv("height", h));
    return;
  }
  std::vector<Hash> locator = locator_for(node, local);
  if (locator.empty()) {
    CORVANE_LOG_WARN(LOG_TARGET,
                     gap ? "runtime: block gap but locator empty — cannot recover" : "runtime: orphan mas locator vazio",
                     log::kv("height", h), log::kv("local_tip", local));
    return;
  }
  if (gap) {
    now = node.effective_now_secs();
    CORVANE_LOG_INFO(LOG_TARGET, "runtime: block gap detected — re-entering sync to fetch missing ancestors",
                     log::kv("height", h), log::kv("local_tip", local), log::kv("peer", peer_text(peer)));
  } else {
    CORVANE_LOG_WARN(LOG_TARGET, "runtime: bloco órfão detectado → transicionar pra Syncing + GetHeadersByLocator",
                     log::kv("height", h), log::kv("local_tip", local), log::kv("peer", peer_text(peer)));
  }
  node.sync_state = sync_state::Discovering{};
  node.sync_height = local;
  sync.set_locator_pending(peer, saturating_add(local, Height{1}), local, tip_hash, now);
  node.pending_sync_actions.push_back(act::RequestHeadersByLocator{peer, std::move(locator), LOCATOR_ANSWER_SIZE});
}

// ---------------------------------------------------------------- tick

std::vector<SyncAction> sync_tick(P2pNode& node, std::uint64_t now) {
  if (node.is_running()) return running_catchup_tick(node, now);
  SyncManager& sync = node.sync;
  std::vector<SyncAction> out;

  if (const std::size_t expired = sync.expire_deferred_windows(now); expired > 0) {
    CORVANE_LOG_WARN(LOG_TARGET, "sync: pending header validation entries expired", log::kv("expired_pending", expired));
  }

  // A locator sent from running (the watchdog's probe, a block gap, a far
  // announcement) keeps gossip out until it is answered: a peer that takes
  // the request and never answers would keep the node deaf for the whole
  // request time-out, again at every probe. Past a short wait the peer
  // rests as for any unanswered window, and the node is running again.
  if (std::holds_alternative<sync_state::Discovering>(node.sync_state)) {
    std::vector<PeerId> unanswered;
    for (const auto& [peer, w] : sync.windows()) {
      if (w.locator_pending && support::saturating_sub(now, w.requested_at) >= PROBE_ANSWER_LIMIT_SECS) {
        unanswered.push_back(peer);
      }
    }
    for (const PeerId& peer : unanswered) {
      rest_and_end_discovery(node, peer, "sync: locator probe unanswered — peer resting, back to running",
                             "no answer in " + std::to_string(PROBE_ANSWER_LIMIT_SECS) + " s");
    }
    if (node.is_running()) return out;
  }

  std::vector<PeerId> timed_out;
  for (const auto& [peer, w] : sync.windows()) {
    const bool active = std::holds_alternative<ws::AwaitingHeaders>(w.state) ||
                        std::holds_alternative<ws::DownloadingBlocks>(w.state);
    if (active && support::saturating_sub(now, w.requested_at) >= WINDOW_TIMEOUT_SECS) timed_out.push_back(peer);
  }
  for (const PeerId& peer : timed_out) {
    const auto range = range_or_zero(node, peer);
    const std::uint32_t earlier_failures = sync.peer_failure_count(peer);
    sync.set_window_failed(peer, std::string(TIMED_OUT_REASON));
    CORVANE_LOG_WARN(LOG_TARGET, "sync window timed out", log::kv("peer", peer_text(peer)),
                     log::kv("range", range_text(range)));
    node.pending_events.push_back(p2p_event::SyncWindowFailed{peer, range, std::string(TIMED_OUT_REASON)});
    if (earlier_failures >= 2) out.push_back(act::Punish{peer, PENALTY_INVALID});
  }

  std::vector<PeerId> failed;
  for (const auto& [peer, w] : sync.windows()) {
    if (std::holds_alternative<ws::Failed>(w.state)) failed.push_back(peer);
  }
  for (const PeerId& peer : failed) {
    CORVANE_LOG_WARN(LOG_TARGET, "sync: releasing failed window with cooldown", log::kv("peer", peer_text(peer)),
                     log::kv("range", range_text(range_or_zero(node, peer))));
    release_with_cooldown(sync, peer, saturating_add(now, FAILED_WINDOW_COOLDOWN_SECS));
  }

  const auto usable = connected_peers(node, [&](const PeerId& p) { return counts_as_verified(node, p); });
  if (usable.empty()) return out;

  for (const PeerId& p : sync.clear_expired_cooldowns(now)) {
    CORVANE_LOG_DEBUG(LOG_TARGET, "sync: empty-response cooldown expired — peer eligible for re-discovery",
                      log::kv("p", peer_text(p)));
  }

  const Height recorded = node.sync_height;
  if (const auto* syncing = std::get_if<sync_state::Syncing>(&node.sync_state)) {
    const Height target = syncing->target;
    if (sync.should_transition_to_running(recorded, node.sync_majority_threshold) && !enter_running_queued(node)) {
      out.push_back(act::EnterRunning{recorded});
      return out;
    }
    CORVANE_LOG_DEBUG(LOG_TARGET, "sync: window coverage check", log::kv("local_tip", recorded),
                      log::kv("target", target), log::kv("covered", uncovered_range(sync, recorded, target).first));
    for (auto& a : continue_sync(node, now)) out.push_back(std::move(a));
    return out;
  }

  // Discovering.
  std::optional<PeerId> free_peer;
  for (const PeerId& p : usable) {
    if (!sync.window_range(p) && !sync.is_in_cooldown(p, now)) {
      free_peer = p;
      break;
    }
  }
  CORVANE_LOG_DEBUG(LOG_TARGET, "sync: discovery tick", log::kv("local_tip", recorded),
                    log::kv("free_peer", free_peer ? peer_text(*free_peer) : std::string("none")),
                    log::kv("occupied_windows", sync.windows().size()), log::kv("cooldown_peers", sync.cooldowns().size()));
  // One discovery at a time: two peers asked the same range would each be
  // sent every block of it. One unanswered for a while holds nothing back.
  const bool discovery_out = std::any_of(sync.windows().begin(), sync.windows().end(), [&](const auto& e) {
    return std::holds_alternative<ws::AwaitingHeaders>(e.second.state) && !e.second.locator_attempted &&
           support::saturating_sub(now, e.second.requested_at) < PROBE_ANSWER_LIMIT_SECS;
  });
  if (free_peer && !discovery_out) {
    const Height start = recorded == 0 ? 0 : saturating_add(recorded, Height{1});
    sync.insert_discovery_window(*free_peer, start, now);
    out.push_back(act::RequestHeaders{*free_peer, start, DISCOVERY_HEADER_COUNT});
  }
  return out;
}

void trigger_locator_sync_from_announce(P2pNode& node, const PeerId& peer, std::uint64_t announced_height,
                                        std::uint64_t now) {
  const Height local = running_tip_height(node);
  const Hash tip_hash = local_tip_hash(node);
  auto say = [&](log::Level level, std::string_view message) {
    if (!log::enabled(level, LOG_TARGET)) return;
    log::event(level, LOG_TARGET, message,
               {log::kv("local_tip", local), log::kv("announced_height", announced_height),
                log::kv("peer", peer_text(peer))});
  };
  if (node.sync.locator_attempted_without_progress(peer, local, tip_hash)) {
    say(log::Level::Debug, "announce too far ahead with no local progress since locator - anti-loop");
    return;
  }
  if (!node.store_view) {
    say(log::Level::Debug, "announce too far ahead but no store_view - cannot build locator");
    return;
  }
  std::vector<Hash> locator = locator_for(node, local);
  if (locator.empty()) {
    say(log::Level::Debug, "announce too far ahead but locator is empty");
    return;
  }
  say(log::Level::Info, "announce too far ahead - entering sync with locator");
  // Discovering, not syncing toward the announced height: that height is a
  // bare claim, and a target that no peer backs with headers kept the node
  // out of running (gossip ignored) for good. The answer's headers set the
  // target once they pass the window checks; an answer with nothing ends it.
  node.sync_state = sync_state::Discovering{};
  node.sync_height = local;
  node.sync.set_locator_pending(peer, saturating_add(local, Height{1}), local, tip_hash, now);
  node.pending_sync_actions.push_back(act::RequestHeadersByLocator{peer, std::move(locator), LOCATOR_ANSWER_SIZE});
}

bool is_behind_network(const P2pNode& node, std::uint64_t local_height, std::uint64_t margin) {
  const auto& heights = node.sync.peer_heights();
  if (heights.empty()) return false;
  Height best = 0;
  for (const auto& [peer, h] : heights) best = std::max(best, h);
  return best > saturating_add(local_height, margin);
}

}  // namespace corvane::p2p
