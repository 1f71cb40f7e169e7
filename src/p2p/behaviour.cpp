#include "p2p/behaviour.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"
#include "p2p/swarm_adapter.hpp"

namespace corvane::p2p {

namespace asio = boost::asio;

namespace {

// The node's message ids are this long.
constexpr std::size_t MESSAGE_ID_LEN = 20;

libp2p::SwarmConfig swarm_config(const BehaviourSettings& s, const std::vector<BehaviourMember*>& members) {
  std::vector<std::string> protocols;
  for (const auto* m : members) {
    if (!m) continue;
    for (auto& p : m->inbound_protocols()) protocols.push_back(std::move(p));
  }
  libp2p::SwarmConfig c{.identity = s.identity,
                        .protocol_version = s.identify_protocol,
                        .agent_version = s.agent_version,
                        .protocols = std::move(protocols)};
  c.ping_interval = s.ping_interval;
  c.ping_timeout = s.ping_timeout;
  c.idle_timeout = s.idle_timeout;
  c.setup_timeout = s.setup_timeout;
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
                                   std::unique_ptr<GossipsubMember> gossipsub,
                                   std::unique_ptr<BehaviourMember> request_response)
    : swarm_(std::make_shared<libp2p::Swarm>(owner, swarm_config(settings, {gossipsub.get(), request_response.get()}))),
      gossipsub_(std::move(gossipsub)),
      request_response_(std::move(request_response)) {}

support::Result<void, std::string> CorvaneBehaviour::subscribe(const std::string& topic) {
  if (!gossipsub_) return {};
  return gossipsub_->subscribe(topic);
}

std::optional<SwarmInput> CorvaneBehaviour::route(libp2p::SwarmEvent event) {
  for (BehaviourMember* m : {static_cast<BehaviourMember*>(gossipsub_.get()), request_response_.get()}) {
    if (m && m->observe(event)) return std::nullopt;
  }
  return to_swarm_input(std::move(event));
}

std::optional<SwarmInput> CorvaneBehaviour::poll_members(SwarmClock::time_point now) {
  for (BehaviourMember* m : {static_cast<BehaviourMember*>(gossipsub_.get()), request_response_.get()}) {
    if (!m) continue;
    if (auto out = m->poll(now)) return out;
  }
  return std::nullopt;
}

SwarmClock::time_point CorvaneBehaviour::wake_time(SwarmClock::time_point deadline) const {
  for (const BehaviourMember* m : {static_cast<const BehaviourMember*>(gossipsub_.get()),
                                   static_cast<const BehaviourMember*>(request_response_.get())}) {
    if (!m) continue;
    if (auto d = m->next_deadline()) deadline = std::min(deadline, *d);
  }
  return deadline;
}

asio::awaitable<SwarmNext> CorvaneBehaviour::next(SwarmClock::time_point deadline) {
  for (;;) {
    // What the swarm has ready comes first (ping, identify, connections);
    // a deadline in the past only looks.
    while (auto ev = co_await swarm_->next(SwarmClock::time_point::min())) {
      if (auto input = route(std::move(*ev))) co_return SwarmNext{std::move(input), false};
    }
    const auto now = SwarmClock::now();
    if (auto input = poll_members(now)) co_return SwarmNext{std::move(input), false};
    if (now >= deadline) co_return SwarmNext{};
    // Wait for the swarm, at most until a member must act or the caller's deadline.
    if (auto ev = co_await swarm_->next(wake_time(deadline))) {
      if (auto input = route(std::move(*ev))) co_return SwarmNext{std::move(input), false};
    }
  }
}

}  // namespace corvane::p2p
