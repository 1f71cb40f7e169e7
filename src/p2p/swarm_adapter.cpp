/*
 * Translates each libp2p swarm event into the node's SwarmInput, moving its fields across, and
 * forwards the node's commands to a shared libp2p::Swarm through the SwarmControl interface. Dial
 * and publish failures come back as plain text instead of the swarm's own error types.
 */
#include "p2p/swarm_adapter.hpp"

namespace corvane::p2p {

namespace se = libp2p::swarm_event;

SwarmInput to_swarm_input(libp2p::SwarmEvent event) {
  return std::visit(
      [](auto&& ev) -> SwarmInput {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, se::NewListenAddr>) {
          return swarm_input::NewListenAddr{std::move(ev.address)};
        } else if constexpr (std::is_same_v<E, se::ConnectionEstablished>) {
          return swarm_input::ConnectionEstablished{std::move(ev.peer), std::move(ev.endpoint), ev.num_established};
        } else if constexpr (std::is_same_v<E, se::ConnectionClosed>) {
          return swarm_input::ConnectionClosed{std::move(ev.peer), std::move(ev.endpoint), ev.num_established,
                                               std::move(ev.cause)};
        } else if constexpr (std::is_same_v<E, se::IncomingConnectionError>) {
          return swarm_input::IncomingConnectionError{std::move(ev.local_addr), std::move(ev.error)};
        } else if constexpr (std::is_same_v<E, se::OutgoingConnectionError>) {
          return swarm_input::OutgoingConnectionError{std::move(ev.peer), std::move(ev.error), std::move(ev.address)};
        } else if constexpr (std::is_same_v<E, se::PingSuccess>) {
          return swarm_input::PingSuccess{std::move(ev.peer), ev.rtt};
        } else if constexpr (std::is_same_v<E, se::PingFailure>) {
          return swarm_input::PingFailure{std::move(ev.peer), std::move(ev.error)};
        } else if constexpr (std::is_same_v<E, se::IdentifyReceived>) {
          // The protocol version is copied element by element into a std::string.
          const auto& v = ev.info.protocol_version;
          return swarm_input::IdentifyReceived{std::move(ev.peer), std::string(v.begin(), v.end()),
                                               std::move(ev.info.agent_version), std::move(ev.info.listen_addrs)};
        } else if constexpr (std::is_same_v<E, se::IdentifyFailed>) {
          // The whole failure is kept only as debug text written into `text` through DebugOut.
          std::string text;
          support::DebugOut out(text);
          support::debug_struct(out, "Error", "peer_id", ev.peer, "connection", ev.connection, "error", ev.error);
          return swarm_input::IdentifyOther{std::move(text)};
        } else if constexpr (std::is_same_v<E, se::Gossip>) {
          // A nested visit over the gossip variant. Any gossip alternative other than a received
          // message or a subscription becomes GossipUnsubscribed.
          return std::visit(
              [](auto&& g) -> SwarmInput {
                using G = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<G, libp2p::GossipMessageReceived>)
                  return swarm_input::GossipReceived{std::move(g.source), std::move(g.id), std::move(g.topic),
                                                     std::move(g.data)};
                else if constexpr (std::is_same_v<G, libp2p::GossipPeerSubscribed>)
                  return swarm_input::GossipSubscribed{std::move(g.peer), std::move(g.topic)};
                else
                  return swarm_input::GossipUnsubscribed{std::move(g.peer), std::move(g.topic)};
              },
              std::move(ev.event));
        } else {
          // Every swarm event not matched above ends here as generic text labelled InboundStream.
          std::string text;
          support::DebugOut out(text);
          support::debug_struct(out, "InboundStream", "peer_id", ev.peer, "connection", ev.connection);
          return swarm_input::Other{std::move(text)};
        }
      },
      std::move(event));
}

support::Result<void, std::string> LiveSwarmControl::dial(const Multiaddr& address) {
  auto started = swarm_->dial(address);
  if (!started) {
    // Whichever alternative the dial error holds is rendered with debug_string.
    return support::err(std::visit([](const auto& e) { return support::debug_string(e); }, started.error()));
  }
  return {};
}

support::Result<void, std::string> LiveSwarmControl::gossip_publish(const std::string& topic, libp2p::ByteView data) {
  auto published = swarm_->gossip_publish(topic, data);
  // The publish error is rendered by libp2p's own text function.
  if (!published) return support::err(libp2p::publish_error_text(published.error()));
  return {};
}

}  // namespace corvane::p2p
