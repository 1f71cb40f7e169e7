#pragma once
// The operator's view of the network: every P2pEvent the main loop receives
// becomes at most one log line under the target corvane_node::app.
// Connections, listening addresses, bans, bootstrap, rate limiting and sync
// progress are INFO, WARN or ERROR lines with their own messages; every
// other event is a DEBUG "p2p event" line carrying the event's debug
// rendering. A line below the log filter costs no formatting.
//
// Stateless; callable from any thread.

#include "libp2p/peer_id.hpp"
#include "p2p/events.hpp"

namespace corvane::node::app {

void log_p2p_event(p2p::P2pEvent event, bool standalone, const libp2p::PeerId& local_peer_id);

}  // namespace corvane::node::app
