/*
 * Turns each P2P event into at most one log line. A first visit over the event variant picks the
 * level. Bans, rate limiting and failed sync windows are Warn, a too-deep reorg is Error, routine
 * network events are Info and the rest are Debug. The function returns early when the filter
 * rejects that level for TARGET. A second visit formats the message and fields for each event
 * type. For a bootstrap without nodes, both level and text depend on the standalone flag, and a
 * peer-supplied failure reason goes through shown_reason.
 */
#include "node/app/p2p_event_log.hpp"

#include <algorithm>

#include "support_io/log.hpp"

namespace corvane::node::app {

namespace log = support_io::log;
namespace ev = p2p::p2p_event;
using log::Level;

namespace {

constexpr std::string_view TARGET = "corvane_node::app";

// A reason may carry a peer's own text: shown as it is unless it holds a
// control character (a line break could forge a log line), then quoted and
// escaped.
std::string shown_reason(const std::string& text) {
  // Control bytes are those below 0x20, tab included, plus DEL (0x7f). Example: "timeout" is shown
  // as it is, while a reason holding a newline is shown in its debug form.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  return plain ? text : support::debug_string(text);
}

void line(Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(level, TARGET, message, fields);
}

}  // namespace

void log_p2p_event(p2p::P2pEvent event, bool standalone, const libp2p::PeerId& local_peer_id) {
  // The one value built before the level test.
  std::string full_addr;
  if (const auto* a = std::get_if<ev::ListenAddressAdded>(&event)) {
    full_addr = a->value.to_string() + "/p2p/" + local_peer_id.to_base58();
  }

  const auto level = std::visit(
      [&](const auto& e) -> Level {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::PeerBanned> || std::is_same_v<E, ev::RateLimited> ||
                      std::is_same_v<E, ev::SyncWindowFailed>) {
          return Level::Warn;
        } else if constexpr (std::is_same_v<E, ev::BootstrapNoNodes>) {
          // With --standalone, having no bootstrap nodes is expected, so the event is only Info;
          // otherwise the node cannot find peers, so it is a warning.
          return standalone ? Level::Info : Level::Warn;
        } else if constexpr (std::is_same_v<E, ev::ReorgTooDeep>) {
          return Level::Error;
        } else if constexpr (std::is_same_v<E, ev::PeerConnected> || std::is_same_v<E, ev::PeerDisconnected> ||
                             std::is_same_v<E, ev::ListenAddressAdded> ||
                             std::is_same_v<E, ev::BootstrapStarted> || std::is_same_v<E, ev::SyncProgress> ||
                             std::is_same_v<E, ev::SyncComplete>) {
          return Level::Info;
        } else {
          return Level::Debug;
        }
      },
      event);
  // The test uses the same TARGET as the line itself, so the filter decision matches where the
  // line would go.
  if (!log::enabled(level, TARGET)) return;

  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::PeerConnected>) {
          line(level, "peer connected", {log::kv_debug("peer_id", e.value)});
        } else if constexpr (std::is_same_v<E, ev::PeerDisconnected>) {
          line(level, "peer disconnected", {log::kv_debug("peer_id", e.value)});
        } else if constexpr (std::is_same_v<E, ev::ListenAddressAdded>) {
          line(level, "p2p listening — use full_addr in bootstrap_nodes.toml",
               {log::kv("addr", e.value.to_string()), log::kv("full_addr", full_addr)});
        } else if constexpr (std::is_same_v<E, ev::PeerBanned>) {
          line(level, "peer banned", {log::kv_debug("peer_id", e.peer_id)});
        } else if constexpr (std::is_same_v<E, ev::BootstrapStarted>) {
          // The count appears both in the message text and as a numeric field widened to 64 bits.
          line(level, "bootstrap: dialing " + std::to_string(e.count) + " bootstrap node(s)",
               {log::kv("count", static_cast<std::uint64_t>(e.count))});
        } else if constexpr (std::is_same_v<E, ev::BootstrapNoNodes>) {
          if (standalone) {
            line(level, "bootstrap: standalone mode — peer discovery disabled");
          } else {
            line(level,
                 "node isolated: no bootstrap nodes configured — node will not discover peers. Add "
                 "bootstrap_nodes.toml to data_dir/p2p/<profile>/ or use --standalone for local dev.");
          }
        } else if constexpr (std::is_same_v<E, ev::RateLimited>) {
          line(level, "p2p rate limited: gossip from peer throttled", {log::kv_debug("peer_id", e.peer_id)});
        } else if constexpr (std::is_same_v<E, ev::SyncProgress>) {
          line(level, "sync progress",
               {log::kv("local_tip", e.local_tip), log::kv("target_tip", e.target_tip),
                log::kv("percent", static_cast<unsigned>(e.percent))});
        } else if constexpr (std::is_same_v<E, ev::SyncComplete>) {
          line(level, "sync complete, entering Running mode", {log::kv("tip", e.tip)});
        } else if constexpr (std::is_same_v<E, ev::SyncWindowFailed>) {
          // The window is rendered as "(first, second)", for example "(100, 200)".
          line(level, "sync window failed",
               {log::kv_debug("peer_id", e.peer_id),
                log::kv("window", "(" + std::to_string(e.window.first) + ", " + std::to_string(e.window.second) + ")"),
                log::kv("reason", shown_reason(e.reason))});
        } else if constexpr (std::is_same_v<E, ev::ReorgTooDeep>) {
          line(level,
               "reorg too deep: fork " + std::to_string(e.depth) +
                   " blocos abaixo do tip — cadeia local preservada; re-sync manual necessário (R6d)",
               {log::kv_debug("peer_id", e.peer_id), log::kv("fork_point", e.fork_point),
                log::kv("local_tip", e.local_tip), log::kv("depth", e.depth)});
        } else {
          // Any event type without its own branch ends up here; the level visit has already given
          // it Debug, and the whole event goes out through its debug rendering.
          line(level, "p2p event", {log::kv_debug("other", event)});
        }
      },
      event);
}

}  // namespace corvane::node::app
