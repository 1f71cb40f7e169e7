#pragma once
// The identify message (/ipfs/id/1.0.0 and the push variant
// /ipfs/id/push/1.0.0): what a peer says about itself, its protocol and
// agent versions, public key, listen addresses, the address it sees us at
// and the protocols it serves. One uvarint-prefixed protobuf message per
// stream, then the stream is closed.
//
// Both directions are bounded: ours must fit IDENTIFY_MAX_OWN and is checked
// when built; a peer's is refused as soon as its length prefix exceeds
// IDENTIFY_MAX_PEER, before anything is reserved. Fields that would not
// decode (a listen address we cannot parse) are skipped, not fatal; the
// protocol version is kept as the raw bytes the peer sent.
//
// Plain values and free coroutines; the coroutines run on the stream's
// connection strand (the transport switches there).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/multiaddr.hpp"
#include "libp2p/peer_id.hpp"
#include "libp2p/transport.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view IDENTIFY_PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view IDENTIFY_PUSH_PROTOCOL = "/ipfs/id/push/1.0.0";
inline constexpr std::size_t IDENTIFY_MAX_OWN = 8 * 1024;
inline constexpr std::size_t IDENTIFY_MAX_PEER = 64 * 1024;
// Lists longer than this in a peer's message are cut; real peers list a
// handful of addresses and a few dozen protocols.
inline constexpr std::size_t IDENTIFY_MAX_ITEMS = 128;

struct IdentifyInfo {
  Bytes protocol_version;  // raw bytes, may be any text
  std::string agent_version;
  std::optional<Ed25519PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;
  bool operator==(const IdentifyInfo&) const = default;
};

void debug_fmt(support::DebugOut& out, const IdentifyInfo& info);

namespace identify_error {
// The length prefix announced more than IDENTIFY_MAX_PEER bytes.
CORVANE_TUPLE_VARIANT(TooLarge, std::uint64_t)
// The message does not decode; what was wrong.
CORVANE_TUPLE_VARIANT(Malformed, std::string)
// The public key is not Ed25519, or does not match the connection's peer.
CORVANE_TUPLE_VARIANT(BadKey, std::string)
// Our own message would exceed IDENTIFY_MAX_OWN.
CORVANE_TUPLE_VARIANT(OwnTooLarge, std::size_t)
// The stream failed or timed out (the transport's error).
CORVANE_TUPLE_VARIANT(Stream, std::string)
}  // namespace identify_error

using IdentifyError = std::variant<identify_error::TooLarge, identify_error::Malformed, identify_error::BadKey,
                                   identify_error::OwnTooLarge, identify_error::Stream>;

// The protobuf message without its length prefix.
Bytes encode_identify(const IdentifyInfo& info);
// Decodes a message and checks its key against `peer` (when the key is
// present it must be Ed25519 and be `peer`'s).
support::Result<IdentifyInfo, IdentifyError> decode_identify(ByteView message, const PeerId& peer);

// Writes the prefixed message and closes the stream.
asio::awaitable<support::Result<void, IdentifyError>> send_identify(Stream& stream, const IdentifyInfo& info);
// Reads one prefixed message (up to the end of the stream), bounded by
// IDENTIFY_MAX_PEER and by `timeout`.
asio::awaitable<support::Result<IdentifyInfo, IdentifyError>> receive_identify(Stream& stream, const PeerId& peer,
                                                                              std::chrono::milliseconds timeout);

}  // namespace corvane::libp2p
