#pragma once
// Starting the P2P node: the swarm with its composed behaviour, the gossip
// subscriptions, the listener, the peer table from peers.dat with its bans,
// the bootstrap dials, the timers, and the sync state from the chain tip.
//
// Run on the executor that will own the swarm (a strand of the node's
// io_context); the node it returns is then touched only there, by the task
// holding the node's mutex. A bad peers.dat, a missing or bad bootstrap file
// and refused bootstrap dials never fail the start.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "libp2p/keys.hpp"
#include "p2p/behaviour.hpp"
#include "p2p/error.hpp"
#include "p2p/node.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

// Ping's time limit for an answer.
inline constexpr std::chrono::milliseconds PING_TIMEOUT{20'000};

// The whole start, in order; failures in the order of the steps: the
// listen address (AddrUnsupportedProtocol), listening (Transport, naming
// the address and the system's reason).
support::Result<std::unique_ptr<P2pNode>, P2pError> start_node(boost::asio::any_io_executor owner,
                                                               const libp2p::Ed25519Keypair& key,
                                                               const P2pConfig& config);

// The listener's refusal as the start reports it.
std::string listen_error_text(const libp2p::TransportError& error, const libp2p::Multiaddr& address);

}  // namespace corvane::p2p
