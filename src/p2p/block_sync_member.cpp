/*
 * Wraps a RequestResponse configured for block sync as a behaviour member that passes swarm
 * reports through it and converts its events into node inputs. MemberRequestSender reaches that
 * member through a weak reference to the behaviour.
 */
#include "p2p/block_sync_member.hpp"

#include "p2p/block_sync_protocol.hpp"

namespace corvane::p2p {

BlockSyncMember::BlockSyncMember(boost::asio::any_io_executor owner, libp2p::Swarm& swarm, std::string protocol)
    : rr_(std::move(owner), swarm, block_sync_config(std::move(protocol))) {}

std::optional<libp2p::SwarmEvent> BlockSyncMember::observe(libp2p::SwarmEvent event) {
  return rr_.observe(std::move(event));
}

// Queued requests count as busy too, since they will later open streams and report.
bool BlockSyncMember::busy() const { return rr_.active_exchanges() > 0 || rr_.queued_requests() > 0; }

boost::asio::awaitable<std::optional<SwarmInput>> BlockSyncMember::poll() {
  auto event = rr_.poll();
  if (!event) co_return std::nullopt;
  co_return to_swarm_input(std::move(*event));
}

void MemberRequestSender::send_request(const PeerId& peer, BlockSyncRequest request) {
  // Once the behaviour is gone, the request is dropped without notice.
  const auto behaviour = behaviour_.lock();
  if (!behaviour) return;
  // If the behaviour has no member, or its member is of another type, the request is also dropped.
  auto* member = dynamic_cast<BlockSyncMember*>(behaviour->request_response());
  if (member == nullptr) return;
  send_block_sync_request(member->behaviour(), peer, request);
}

}  // namespace corvane::p2p
