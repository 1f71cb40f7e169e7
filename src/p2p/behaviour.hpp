#pragma once
// The node's composed network behaviour: the five protocols it speaks, in
// member order ping, identify, block list, gossipsub, request-response.
//
// The swarm itself serves the first four (ping and identify on every
// connection, the block list in its admission rule, gossipsub with its
// router and heartbeat). Request-response is a member that rides on the
// swarm's streams: it sees every swarm report first (connections, identify
// addresses, and the inbound streams of its protocol, which it takes), and
// hands out its own reports when polled. Reports leave in member order:
// what the swarm has ready (ping, identify, connections, gossip) before
// request-response. The block list never reports anything.
//
// Thread rule: the behaviour and its swarm belong to one executor (a strand
// of the node's io_context); every method, next() included, runs there.
// Abandoning next() at its deadline loses nothing: a report is taken from
// the swarm or a member only when it is returned. While a member has work
// in flight its reports are looked for every MEMBER_POLL_INTERVAL, since
// its completions do not end the swarm's wait.

#include <chrono>
#include <functional>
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

// A protocol composed above the swarm (request-response).
class BehaviourMember {
 public:
  virtual ~BehaviourMember() = default;
  // Sees every swarm report before the node does; a report it takes (an
  // inbound stream of its protocol) does not come back.
  virtual std::optional<libp2p::SwarmEvent> observe(libp2p::SwarmEvent event) = 0;
  // Whether it has exchanges in flight that may report on their own.
  virtual bool busy() const = 0;
  // A report ready now, already in the node's terms; never waits.
  virtual boost::asio::awaitable<std::optional<SwarmInput>> poll() = 0;
};

// How often a busy member is looked at while the swarm is quiet.
inline constexpr std::chrono::milliseconds MEMBER_POLL_INTERVAL{5};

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

class CorvaneBehaviour final : public SwarmSource {
 public:
  // The swarm is created here, on `owner`, with gossipsub on; the
  // request-response member is made over it by `make_request_response`
  // (none: not composed).
  using MemberFactory = std::function<std::unique_ptr<BehaviourMember>(libp2p::Swarm&)>;
  CorvaneBehaviour(boost::asio::any_io_executor owner, BehaviourSettings settings,
                   std::vector<std::string> request_response_protocols, const MemberFactory& make_request_response);

  libp2p::Swarm& swarm() { return *swarm_; }
  std::shared_ptr<libp2p::Swarm> shared_swarm() { return swarm_; }
  BehaviourMember* request_response() { return request_response_.get(); }

  // The next report in member order, or none once `deadline` passed; a
  // deadline already passed looks without waiting. The swarm's stream
  // never ends while the behaviour lives.
  boost::asio::awaitable<SwarmNext> next(SwarmClock::time_point deadline) override;

 private:
  // A swarm report after the members have seen it; none when one took it.
  std::optional<SwarmInput> route(libp2p::SwarmEvent event);

  std::shared_ptr<libp2p::Swarm> swarm_;
  // Made over the swarm and destroyed before it.
  std::unique_ptr<BehaviourMember> request_response_;
};

}  // namespace corvane::p2p
