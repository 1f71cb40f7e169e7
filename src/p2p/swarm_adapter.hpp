#pragma once
// Joins the P2P node to the live swarm: the swarm's reports become the
// node's SwarmInput, and the node's dials, disconnects and block-list
// changes go to the swarm.
//
// Same thread rule as the swarm: use only from the executor that owns it.

#include <memory>

#include "libp2p/swarm.hpp"
#include "p2p/node.hpp"

namespace corvane::p2p {

// Identify failures and inbound streams (which belong to the protocol that
// reads them) become the node's generic reports with their debug text.
SwarmInput to_swarm_input(libp2p::SwarmEvent event);

class LiveSwarmControl final : public SwarmControl {
 public:
  explicit LiveSwarmControl(std::shared_ptr<libp2p::Swarm> swarm) : swarm_(std::move(swarm)) {}
  support::Result<void, std::string> dial(const Multiaddr& address) override;
  void disconnect_peer(const PeerId& peer) override { swarm_->disconnect_peer(peer); }
  void block(const PeerId& peer) override { swarm_->block(peer); }
  void unblock(const PeerId& peer) override { swarm_->unblock(peer); }
  void gossip_verdict(const std::string& message_id, libp2p::Verdict verdict) override {
    swarm_->gossip_verdict(message_id, verdict);
  }
  support::Result<void, std::string> gossip_publish(const std::string& topic, libp2p::ByteView data) override;

 private:
  std::shared_ptr<libp2p::Swarm> swarm_;
};

}  // namespace corvane::p2p
