#pragma once
// Peer ids: the multihash of a peer's protobuf-encoded public key, inlined
// (identity multihash) when that encoding is at most 42 bytes, as for every
// Ed25519 key ("12D3KooW…"), else its sha2-256 digest ("Qm…"). Text form is
// base58btc of the multihash bytes.
//
// A PeerId is an immutable value: ordered, hashable, safe to copy and share.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/bytes.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/multihash.hpp"

namespace corvane::libp2p {

// The longest peer id: an identity multihash of a 42-byte key encoding.
inline constexpr std::size_t MAX_PEER_ID_BYTES = 2 + MAX_IDENTITY_DIGEST;

class PeerId {
 public:
  static PeerId from_public_key(const Ed25519PublicKey& key);
  // From multihash bytes: an identity multihash of a well-formed public-key
  // message or a sha2-256 multihash; the whole input.
  static DecodeResult<PeerId> from_bytes(ByteView bytes);
  // From base58btc text.
  static DecodeResult<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_base58() const;
  // The Ed25519 key inlined in the id; nothing for hashed or other keys.
  std::optional<Ed25519PublicKey> ed25519_public_key() const;

  auto operator<=>(const PeerId&) const = default;
  bool operator==(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

// `PeerId("12D3KooW…")`
void debug_fmt(support::DebugOut& out, const PeerId& id);

}  // namespace corvane::libp2p

template <>
struct std::hash<corvane::libp2p::PeerId> {
  std::size_t operator()(const corvane::libp2p::PeerId& id) const noexcept;
};
