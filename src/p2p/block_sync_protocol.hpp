#pragma once
// The block-sync protocol on the request-response behaviour: its frame
// readers, the sending of one request, and the turning of the behaviour's
// events into the node's SwarmInput, decoded. A request or answer whose
// frame or body is refused ends its exchange without a record: the
// requester sees an outbound failure, the node nothing to serve.
//
// Same thread rule as the request-response behaviour: use only from the
// executor that owns it.

#include "libp2p/request_response.hpp"
#include "p2p/node.hpp"
#include "p2p/reqresp.hpp"

namespace corvane::p2p {

// The behaviour's settings for `protocol` (the profile's request-response
// protocol): block-sync frames, 10 s per exchange, 100 streams.
libp2p::RequestResponseConfig block_sync_config(std::string protocol);

// Frames the request and hands it to the behaviour.
libp2p::RequestId send_block_sync_request(libp2p::RequestResponse& behaviour, const PeerId& peer,
                                          const BlockSyncRequest& request);

// An inbound request becomes a RequestResponse input whose `respond` frames
// and sends the answer (an undecodable request is dropped, which ends the
// exchange, and becomes Other); an answer or outbound failure of our own
// request becomes a RequestResponse input with `answer` (an undecodable
// answer as its error text); inbound failures and sent answers become Other
// with their debug text.
SwarmInput to_swarm_input(libp2p::RequestResponseEvent event);

}  // namespace corvane::p2p
