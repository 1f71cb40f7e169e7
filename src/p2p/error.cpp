/*
 * Builds OsError values from errno numbers or std::error_code and renders each P2pError variant as
 * log text. Each variant has one fixed message with its fields spliced in.
 */
#include "p2p/error.hpp"

#include <cstring>

namespace corvane::p2p {

// Copies std::strerror's text into the string, since that buffer may be overwritten by a later
// call.
OsError OsError::from_errno(int errnum) { return {errnum, std::strerror(errnum)}; }

OsError OsError::from(const std::error_code& ec) { return {ec.value(), ec.message()}; }

void debug_fmt(support::DebugOut& out, const OsError& e) {
  support::debug_struct(out, "Os", "code", e.code, "message", e.message);
}

std::string display(const P2pError& e) {
  using namespace p2p_error;
  struct Visitor {
    std::string operator()(const Io& v) const {
      // An Io holding code 2 renders as "I/O error: <message> (os error 2)".
      return "I/O error: " + v.value.message + " (os error " + std::to_string(v.value.code) + ")";
    }
    std::string operator()(const InvalidKeyFile&) const {
      return "key file invalid: expected 32-byte Ed25519 secret key";
    }
    std::string operator()(const AddrUnsupportedProtocol& v) const {
      return "unsupported multiaddr protocol: " + v.protocol;
    }
    std::string operator()(const Transport& v) const { return "transport error: " + v.value; }
    std::string operator()(const Dial& v) const { return "dial error: " + v.value; }
    std::string operator()(const GossipSetup& v) const { return "gossipsub setup error: " + v.value; }
    std::string operator()(const GossipPublish& v) const { return "gossip publish error: " + v.value; }
    // An actual of 6000 with a limit of 5000 gives "message too large: 6000 bytes > limit 5000
    // bytes".
    std::string operator()(const MessageTooLarge& v) const {
      return "message too large: " + std::to_string(v.actual) + " bytes > limit " + std::to_string(v.limit) +
             " bytes";
    }
  };
  return std::visit(Visitor{}, e);
}

}  // namespace corvane::p2p
