/*
 * Debug rendering of gossip messages and P2P events. Each dispatches on the active alternative to
 * that alternative's own debug_fmt. Hand-written renderers cover event structs whose fields need
 * special formatting, such as a round-trip time, a height pair, or a headers-or-error result.
 */
#include "p2p/events.hpp"

namespace corvane::p2p {

void debug_fmt(support::DebugOut& out, const GossipMessage& m) {
  std::visit([&](const auto& v) { debug_fmt(out, v); }, m);
}

void debug_fmt(support::DebugOut& out, const P2pEvent& e) {
  std::visit([&](const auto& v) { p2p_event::debug_fmt(out, v); }, e);
}

void debug_fmt_duration(support::DebugOut& out, std::chrono::microseconds d) {
  // Whole units, then the fraction without trailing zeros.
  auto us = d.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "µs";
  if (us >= 1'000'000) {
    unit = 1'000'000;
    suffix = "s";
  } else if (us >= 1'000) {
    unit = 1'000;
    suffix = "ms";
  }
  std::string text = std::to_string(us / unit);
  if (std::uint64_t frac = us % unit; frac != 0) {
    std::string digits = std::to_string(frac);
    // The fraction is zero-padded to the unit's digit count before trailing zeros are stripped.
    // For 2,050,000 µs, frac is 50000, padded to "050000" and trimmed to "05", giving "2.05s"
    // rather than "2.5s". 1,500 µs gives "1.5ms".
    std::size_t width = unit == 1'000'000 ? 6 : 3;
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  out.raw(text);
  out.raw(suffix);
}

namespace p2p_event {

void debug_fmt(support::DebugOut& out, const PingSuccess& v) {
  out.raw("PingSuccess { peer_id: ");
  support::debug_value(out, v.peer_id);
  out.raw(", rtt: ");
  debug_fmt_duration(out, v.rtt);
  out.raw(" }");
}

void debug_fmt(support::DebugOut& out, const HeadersOrError& v) {
  if (const auto* headers = std::get_if<std::vector<core_types::BlockHeader>>(&v.value)) {
    // A header list renders as Ok(...) and an error text as Err(...), like a result value.
    support::debug_tuple(out, "Ok", *headers);
  } else {
    support::debug_tuple(out, "Err", std::get<std::string>(v.value));
  }
}

void debug_fmt(support::DebugOut& out, const SyncWindowFailed& v) {
  out.raw("SyncWindowFailed { peer_id: ");
  support::debug_value(out, v.peer_id);
  // The window pair renders as a plain two-number tuple, e.g. "window: (100, 200)".
  out.raw(", window: (");
  out.raw(std::to_string(v.window.first));
  out.raw(", ");
  out.raw(std::to_string(v.window.second));
  out.raw("), reason: ");
  support::debug_value(out, v.reason);
  out.raw(" }");
}

void debug_fmt(support::DebugOut& out, const ReorgTooDeep& v) {
  support::debug_struct(out, "ReorgTooDeep", "peer_id", v.peer_id, "fork_point", v.fork_point, "local_tip",
                        v.local_tip, "depth", v.depth);
}

}  // namespace p2p_event
}  // namespace corvane::p2p
