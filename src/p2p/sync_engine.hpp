#pragma once
// Block and header synchronisation of the P2P node: carrying out queued sync
// actions (requests, ordered block application, penalties, the switch to
// running), taking in the answers to the node's own block-sync requests,
// the periodic sync tick, and the intake of announced blocks while running.
//
// Decisions are made in small steps that never touch the network: they
// queue SyncAction values, which the event pump drains one at a time through
// execute_sync_action; only that function sends requests (through the node's
// BlockSyncRequestSender) and applies blocks (through the store view).
//
// Thread-safety: none of its own. Everything here runs on the task that
// drives the P2P node, with the node's P2P mutex held. Block validation and
// application run on that same thread, inside that hold: the HTTP handlers
// keep answering on the runtime's other threads and wait for the P2P mutex
// only when they need the node. The store view takes the application and
// chain locks itself; no lock is held across a suspension point here.
// Once the store view reports the node stopping, a block from a peer is
// dropped before it is validated, so a stop waits for no dataset generation
// begun after it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core_types/records.hpp"
#include "p2p/events.hpp"
#include "p2p/node.hpp"

namespace corvane::p2p {

// Deepest fork point below the local tip a locator answer may lead to.
inline constexpr std::uint64_t MAX_REORG_DEPTH = 100;
// A peer that answered with nothing (or whose window was released without
// blame) gets no new window for this long.
inline constexpr std::uint64_t EMPTY_RESPONSE_COOLDOWN_SECS = 10;
// A peer that leaves window after window unanswered rests twice as long
// each time, up to 10 s x 2^5.
inline constexpr std::uint32_t MAX_REST_DOUBLINGS = 5;
inline constexpr std::uint64_t WINDOW_TIMEOUT_SECS = 60;
// A locator sent from running that has no answer after this long lets the
// node run again (gossip is ignored while it is out).
inline constexpr std::uint64_t PROBE_ANSWER_LIMIT_SECS = 10;
inline constexpr std::uint64_t FAILED_WINDOW_COOLDOWN_SECS = 10;
// Headers asked for by a discovery request and by every locator request.
inline constexpr std::uint32_t DISCOVERY_HEADER_COUNT = 2'000;
inline constexpr std::uint32_t LOCATOR_ANSWER_SIZE = 2'000;
// An announcement more than this far above the local tip starts a locator
// exchange instead of a block fetch; also the margin of the status view.
inline constexpr std::uint64_t ANNOUNCE_AHEAD_MARGIN = 10;
inline constexpr std::string_view TIMED_OUT_REASON = "sync window timeout";
// The serving side's refusal of a peer it has not identified yet: an
// ordinary race right after connecting, never the peer's fault.
inline constexpr std::string_view PROFILE_NOT_VERIFIED_REASON = "peer profile not verified";
// That refusal means "ask again in a moment": the peer is asked again after
// this short rest, brought in by an early sync tick, up to this many
// refusals in a row; past them it rests as for an empty answer.
inline constexpr std::uint64_t EARLY_REFUSAL_RETRY_SECS = 1;
inline constexpr std::uint32_t MAX_EARLY_REFUSAL_RETRIES = 3;
inline constexpr std::string_view INSUFFICIENT_HISTORY_MARKER = "InsufficientDifficultyHistory";

// Installs the sync tick and the answer intake into the node's hooks.
void install_sync_engine(P2pNode& node);

// What the event pump hands out next without waiting: a queued event, else
// it executes queued actions front to back until one of them produces an
// event (returned or queued), handing out the oldest; the remaining actions
// stay queued for the next call. None when both queues ran dry, and only
// then should the pump wait for the swarm or its timers.
std::optional<P2pEvent> next_pending_event(P2pNode& node);

// Carries out one action. EnterRunning returns SyncComplete; every other
// event goes to the node's event queue, follow-up actions to the back of
// its action queue.
std::optional<P2pEvent> execute_sync_action(P2pNode& node, SyncAction action);

// A downloaded block while not running: buffered, and handed out as one
// ApplyBlock when it is the next height to apply.
std::vector<SyncAction> handle_block_for_sync(P2pNode& node, const PeerId& peer, core_types::Block block);

// A header answer while not running: discovery, locator and window answers.
std::vector<SyncAction> handle_headers_for_sync(P2pNode& node, const PeerId& peer,
                                                std::vector<core_types::BlockHeader> headers, std::uint64_t now);

// The answer (or outbound failure) of one of the node's own requests. At
// most one event is returned; others are queued.
std::optional<P2pEvent> route_block_sync_answer(P2pNode& node, swarm_input::RequestResponse&& answer);

// A block fetched after an announcement, while running. Never returns an
// event: a ban goes to the event queue, a locator request to the actions.
void apply_runtime_block(P2pNode& node, const PeerId& peer, core_types::Block block);

// The periodic step; the returned actions go to the back of the queue.
std::vector<SyncAction> sync_tick(P2pNode& node, std::uint64_t now);

// A running node heard of a block more than 10 above its tip.
void trigger_locator_sync_from_announce(P2pNode& node, const PeerId& peer, std::uint64_t announced_height,
                                        std::uint64_t now);

// Some peer reported a height above local + margin (saturating).
bool is_behind_network(const P2pNode& node, std::uint64_t local_height, std::uint64_t margin);

}  // namespace corvane::p2p
