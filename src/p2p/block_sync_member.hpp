#pragma once
// The block-sync request-response protocol as a member of the node's
// composed behaviour, and the node's request sender over it: requests go
// out through the member, and their answers come back as the member's
// RequestResponse reports, which the node routes to the sync engine.
//
// Same thread rule as the behaviour: use only from the executor that owns
// the swarm.

#include <memory>
#include <string>

#include "libp2p/request_response.hpp"
#include "p2p/behaviour.hpp"
#include "p2p/node.hpp"

namespace corvane::p2p {

class BlockSyncMember final : public BehaviourMember {
 public:
  BlockSyncMember(boost::asio::any_io_executor owner, libp2p::Swarm& swarm, std::string protocol);
  std::optional<libp2p::SwarmEvent> observe(libp2p::SwarmEvent event) override;
  bool busy() const override;
  boost::asio::awaitable<std::optional<SwarmInput>> poll() override;
  libp2p::RequestResponse& behaviour() { return rr_; }

 private:
  libp2p::RequestResponse rr_;
};

// Sends through the member while the behaviour lives; afterwards (the node
// shutting down) requests are dropped.
class MemberRequestSender final : public BlockSyncRequestSender {
 public:
  MemberRequestSender(std::weak_ptr<CorvaneBehaviour> behaviour) : behaviour_(std::move(behaviour)) {}
  void send_request(const PeerId& peer, BlockSyncRequest request) override;

 private:
  std::weak_ptr<CorvaneBehaviour> behaviour_;
};

}  // namespace corvane::p2p
