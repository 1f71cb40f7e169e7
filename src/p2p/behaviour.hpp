#pragma once
// The node's composed network behaviour: the five protocols it speaks, in
// member order ping, identify, block list, gossipsub, request-response.
//
// The swarm itself serves the first three (ping and identify on every
// connection, the block list in its admission rule). Gossipsub and
// request-response are members that ride on the swarm's streams: each sees
// every swarm report first (connections opening and closing, and the inbound
// streams of its own protocols, which it takes), keeps its own deadlines and
// hands out its reports when polled. Reports leave in member order: what the
// swarm has ready (ping, identify, connections) before gossipsub, gossipsub
// before request-response. The block list never reports anything.
//
// Thread rule: the behaviour and its swarm belong to one executor (a strand
// of the node's io_context); every method, next() included, runs there.
// Abandoning next() at its deadline loses nothing: a report is taken from a
// member only when it is returned.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libp2p/gossipsub.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/swarm.hpp"
#include "p2p/node.hpp"
#include "profile/network_profile.hpp"

namespace corvane::p2p {

using libp2p::SwarmClock;

// A protocol composed above the swarm (gossipsub, request-response).
class BehaviourMember {
 public:
  virtual ~BehaviourMember() = default;
  // Protocols this member takes on inbound streams; listed by identify.
  virtual std::vector<std::string> inbound_protocols() const = 0;
  // Sees every swarm report before the node does. Taking an inbound stream
  // of one of its protocols returns true: the report goes no further.
  virtual bool observe(libp2p::SwarmEvent& event) = 0;
  // The next moment it needs to act (heartbeat, request time-out).
  virtual std::optional<SwarmClock::time_point> next_deadline() const = 0;
  // A report ready now, already in the node's terms; none when idle.
  virtual std::optional<SwarmInput> poll(SwarmClock::time_point now) = 0;
};

// The gossipsub member also takes the node's subscriptions.
class GossipsubMember : public BehaviourMember {
 public:
  // The library's error text on a refusal.
  virtual support::Result<void, std::string> subscribe(const std::string& topic) = 0;
};

struct BehaviourSettings {
  libp2p::Ed25519Keypair identity;
  std::string identify_protocol;
  std::string agent_version;
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds ping_timeout{20'000};
  // Connections without application streams close after this long.
  std::chrono::milliseconds idle_timeout{30'000};
  // TCP, Noise and Yamux set-up, both directions.
  std::chrono::milliseconds setup_timeout{10'000};
};

// The gossipsub settings of the node: strict signing, 1 s heartbeat, 60 s
// duplicate cache, mesh 6/4/12 with 2 outbound, messages held for the node's
// verdict, and its message id.
libp2p::GossipsubConfig node_gossipsub_config();
// The first 20 bytes of BLAKE3(topic || data).
libp2p::MessageId gossip_message_id(std::string_view topic, libp2p::ByteView data);

class CorvaneBehaviour final : public SwarmSource {
 public:
  // Members may be null (not composed in this build). The swarm is created
  // here, on `owner`.
  CorvaneBehaviour(boost::asio::any_io_executor owner, BehaviourSettings settings,
                   std::unique_ptr<GossipsubMember> gossipsub, std::unique_ptr<BehaviourMember> request_response);

  libp2p::Swarm& swarm() { return *swarm_; }
  std::shared_ptr<libp2p::Swarm> shared_swarm() { return swarm_; }
  GossipsubMember* gossipsub() { return gossipsub_.get(); }
  // Through the gossipsub member; nothing to do without one.
  support::Result<void, std::string> subscribe(const std::string& topic);
  BehaviourMember* request_response() { return request_response_.get(); }

  // The next report in member order, or none once `deadline` passed; a
  // deadline already passed looks without waiting. The swarm's stream
  // never ends while the behaviour lives.
  boost::asio::awaitable<SwarmNext> next(SwarmClock::time_point deadline) override;

 private:
  // A swarm report after the members have seen it; none when one took it.
  std::optional<SwarmInput> route(libp2p::SwarmEvent event);
  std::optional<SwarmInput> poll_members(SwarmClock::time_point now);
  SwarmClock::time_point wake_time(SwarmClock::time_point deadline) const;

  std::shared_ptr<libp2p::Swarm> swarm_;
  std::unique_ptr<GossipsubMember> gossipsub_;
  std::unique_ptr<BehaviourMember> request_response_;
};

}  // namespace corvane::p2p
