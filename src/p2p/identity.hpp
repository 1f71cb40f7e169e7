#pragma once
// The node's peer identity and the small address and clock helpers that the
// peer-to-peer layer shares.
//
// The identity file holds exactly the 32-byte Ed25519 seed, nothing else,
// mode 0600. It is created only where no file exists: a file that is there
// but cannot be read is an error, never a reason to make a new identity, so a
// passing fault cannot change the node's peer id.
//
// Free functions without state; callable from any thread.

#include <cstdint>
#include <filesystem>

#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "p2p/error.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

// Reads the key pair from `path`, or, when no file exists there, creates the
// missing directories and a new key (O_CREAT|O_EXCL, mode 0600). A file of
// any length but 32 bytes is InvalidKeyFile; any other failure is Io.
support::Result<libp2p::Ed25519Keypair, P2pError> load_or_create_identity(const std::filesystem::path& path);

// Accepts exactly /ip4/<a>/tcp/<port>, optionally followed by /p2p/<id> (and
// anything after that, unexamined). The refusal names the first offending
// component, or "(empty)" / "(missing tcp)".
support::Result<void, P2pError> validate_multiaddr(const libp2p::Multiaddr& address);

// The address's bytes with every /p2p/ component left out: two addresses
// that differ only in their peer id share a key.
libp2p::Bytes dial_addr_key(const libp2p::Multiaddr& address);

// Whole Unix seconds from the system clock; 0 before 1970. The one clock of
// every peer-to-peer timestamp.
std::uint64_t system_now_secs();

}  // namespace corvane::p2p
