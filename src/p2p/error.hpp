#pragma once
// The error of the node's peer-to-peer layer: start-up, identity file,
// addresses, transport and gossip. Each variant has a display text (used in
// logs and in the node's fatal-error line through its debug rendering).

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "support/error_variant.hpp"

namespace corvane::p2p {

// An operating-system error: its number and its message.
struct OsError {
  int code = 0;
  std::string message;

  static OsError from_errno(int errnum);
  static OsError from(const std::error_code& ec);
  bool operator==(const OsError&) const = default;
};
void debug_fmt(support::DebugOut& out, const OsError& e);

namespace p2p_error {
// Reading or creating the identity file, or another file operation, failed.
CORVANE_TUPLE_VARIANT(Io, OsError)
// The identity file holds something other than exactly 32 bytes.
CORVANE_UNIT_VARIANT(InvalidKeyFile)
// An address this node cannot listen on or dial; the offending component,
// "(empty)" or "(missing tcp)".
CORVANE_STRUCT_VARIANT1(AddrUnsupportedProtocol, std::string, protocol)
// Building the transport or listening failed.
CORVANE_TUPLE_VARIANT(Transport, std::string)
CORVANE_TUPLE_VARIANT(Dial, std::string)
CORVANE_TUPLE_VARIANT(GossipSetup, std::string)
CORVANE_TUPLE_VARIANT(GossipPublish, std::string)
CORVANE_STRUCT_VARIANT2(MessageTooLarge, std::uint64_t, actual, std::uint64_t, limit)
}  // namespace p2p_error

using P2pError = std::variant<p2p_error::Io, p2p_error::InvalidKeyFile, p2p_error::AddrUnsupportedProtocol,
                              p2p_error::Transport, p2p_error::Dial, p2p_error::GossipSetup,
                              p2p_error::GossipPublish, p2p_error::MessageTooLarge>;

// "I/O error: …", "key file invalid: expected 32-byte Ed25519 secret key", …
std::string display(const P2pError& e);

}  // namespace corvane::p2p
