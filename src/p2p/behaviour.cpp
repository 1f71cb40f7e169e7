/*
 * Builds the node's swarm with gossipsub and an optional request-response member over it, and
 * merges their reports into one stream. next() first drains what the swarm has ready through
 * route(), which lets the member see each report and possibly take it. It then polls the member,
 * and only then waits on the swarm until the deadline.
 */
#include "p2p/behaviour.hpp"

#include <algorithm>

#include "p2p/gossip.hpp"
#include "p2p/swarm_adapter.hpp"

namespace corvane::p2p {

namespace asio = boost::asio;

namespace {

libp2p::SwarmConfig swarm_config(const BehaviourSettings& s, std::vector<std::string> protocols) {
  libp2p::SwarmConfig c{.identity = s.identity,
                        .protocol_version = s.identify_protocol,
                        .agent_version = s.agent_version,
                        .protocols = std::move(protocols)};
  c.ping_interval = s.ping_interval;
  c.ping_timeout = s.ping_timeout;
  c.idle_timeout = s.idle_timeout;
  c.setup_timeout = s.setup_timeout;
  c.gossipsub = build_gossipsub();
  return c;
}

}  // namespace

CorvaneBehaviour::CorvaneBehaviour(asio::any_io_executor owner, BehaviourSettings settings,
                                   std::vector<std::string> request_response_protocols,
                                   const MemberFactory& make_request_response)
    : swarm_(std::make_shared<libp2p::Swarm>(owner, swarm_config(settings, std::move(request_response_protocols)))),
      request_response_(make_request_response ? make_request_response(*swarm_) : nullptr) {}

std::optional<SwarmInput> CorvaneBehaviour::route(libp2p::SwarmEvent event) {
  if (request_response_) {
    auto kept = request_response_->observe(std::move(event));
    // A report the member took is consumed here and is not handed to the node.
    if (!kept) return std::nullopt;
    return to_swarm_input(std::move(*kept));
  }
  return to_swarm_input(std::move(event));
}

asio::awaitable<SwarmNext> CorvaneBehaviour::next(SwarmClock::time_point deadline) {
  for (;;) {
    // What the swarm has ready comes first (ping, identify, connections,
    // gossip); a deadline in the past only looks.
    while (auto ev = co_await swarm_->next(SwarmClock::time_point::min())) {
      if (auto input = route(std::move(*ev))) co_return SwarmNext{std::move(input), false};
    }
    if (request_response_) {
      if (auto input = co_await request_response_->poll()) co_return SwarmNext{std::move(input), false};
    }
    const auto now = SwarmClock::now();
    // The deadline is checked only after the non-waiting looks, so a past deadline still returns
    // reports that are ready. An empty SwarmNext means the deadline passed.
    if (now >= deadline) co_return SwarmNext{};
    // A busy member's completions do not end the swarm's wait: look again soon.
    auto wake = deadline;
    // Example: with the deadline 1 s away and the member busy, the wait is capped at now + 5 ms,
    // so poll() runs again soon.
    if (request_response_ && request_response_->busy()) wake = std::min(wake, now + MEMBER_POLL_INTERVAL);
    // A report the member took, or a wake with nothing, goes round the loop again.
    if (auto ev = co_await swarm_->next(wake)) {
      if (auto input = route(std::move(*ev))) co_return SwarmNext{std::move(input), false};
    }
  }
}

}  // namespace corvane::p2p
