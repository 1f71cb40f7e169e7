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

// Requests that may wait for one peer beyond its 100 running streams. The
// sync sends a whole validated window at once, one block request per header
// (up to MAX_HEADERS_PER_RESPONSE), beside header, locator and announced-block
// requests; a smaller queue fails the rest of the window with QueueFull, and
// the sync then drops the window and waits for its next tick. A queued
// request is a few dozen bytes, and its time-out only starts with its stream.
inline constexpr std::size_t MAX_QUEUED_BLOCK_SYNC_REQUESTS = 2 * MAX_HEADERS_PER_RESPONSE;
// Requests of one connection served ahead of their written answers: the
// connection writes answers one after another, so more buys no speed, and a
// peer that reads slowly makes us hold only these.
inline constexpr std::size_t MAX_BLOCK_SYNC_ANSWERS_AHEAD = 4;

// The behaviour's settings for `protocol` (the profile's request-response
// protocol): block-sync frames, 10 s per exchange, 100 streams, a queue of
// MAX_QUEUED_BLOCK_SYNC_REQUESTS per peer and MAX_BLOCK_SYNC_ANSWERS_AHEAD.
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
