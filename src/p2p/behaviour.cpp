#include "p2p/behaviour.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"
#include "p2p/swarm_adapter.hpp"

namespace corvane::p2p {

namespace asio = boost::asio;

namespace {

// The node's message ids are this long.
constexpr std::size_t MESSAGE_ID_LEN = 20;

libp2p::SwarmConfig swarm_config(const BehaviourSettings& s, std::vector<std::string> protocols) {
  libp2p::SwarmConfig c{.identity = s.identity,
                        .protocol_version = s.identify_protocol,
                        .agent_version = s.agent_version,
                        .protocols = std::move(protocols)};
  c.ping_interval = s.ping_interval;
  c.ping_timeout = s.ping_timeout;
  c.idle_timeout = s.idle_timeout;
  c.setup_timeout = s.setup_timeout;
  c.gossipsub = libp2p::SwarmGossipsub{gossip_message_id, node_gossipsub_config()};
  return c;
}

}  // namespace

libp2p::GossipsubConfig node_gossipsub_config() {
  libp2p::GossipsubConfig c;
  c.d = 6;
  c.d_lo = 4;
  c.d_hi = 12;
  c.d_out = 2;
  c.heartbeat = std::chrono::milliseconds(1000);
  c.seen_ttl = std::chrono::seconds(60);
  return c;
}

libp2p::MessageId gossip_message_id(std::string_view topic, libp2p::ByteView data) {
  crypto::Blake3 h;
  h.update(topic.data(), topic.size());
  h.update(data.data(), data.size());
  const auto digest = h.finalize();
  return libp2p::MessageId(reinterpret_cast<const char*>(digest.data()), MESSAGE_ID_LEN);
}

CorvaneBehaviour::CorvaneBehaviour(asio::any_io_executor owner, BehaviourSettings settings,
                                   std::vector<std::string> request_response_protocols,
                                   const MemberFactory& make_request_response)
    : swarm_(std::make_shared<libp2p::Swarm>(owner, swarm_config(settings, std::move(request_response_protocols)))),
      request_response_(make_request_response ? make_request_response(*swarm_) : nullptr) {}

std::optional<SwarmInput> CorvaneBehaviour::route(libp2p::SwarmEvent event) {
  if (request_response_) {
    auto kept = request_response_->observe(std::move(event));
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
    if (now >= deadline) co_return SwarmNext{};
    // A busy member's completions do not end the swarm's wait: look again soon.
    auto wake = deadline;
    if (request_response_ && request_response_->busy()) wake = std::min(wake, now + MEMBER_POLL_INTERVAL);
    if (auto ev = co_await swarm_->next(wake)) {
      if (auto input = route(std::move(*ev))) co_return SwarmNext{std::move(input), false};
    }
  }
}

}  // namespace corvane::p2p
