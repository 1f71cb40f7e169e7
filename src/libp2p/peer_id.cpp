/*
 * Builds, parses and prints peer ids, which are kept as raw multihash bytes. from_public_key
 * inlines an Ed25519 key's protobuf encoding as an identity multihash. parse checks the text
 * length, decodes base58 and passes the bytes to from_bytes, which checks the embedded key of
 * identity multihashes and then keeps the input unchanged. ed25519_public_key undoes the inlining,
 * and hashing and debug output work on the same bytes.
 */
#include "libp2p/peer_id.hpp"

#include <string_view>

#include "libp2p/base58.hpp"
#include "libp2p/multihash.hpp"

namespace corvane::libp2p {

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  return PeerId(encode_multihash(MULTIHASH_IDENTITY, key.to_protobuf()));
}

DecodeResult<PeerId> PeerId::from_bytes(ByteView bytes) {
  auto mh = decode_multihash(bytes);
  if (!mh) return support::err(mh.error());
  // Only identity multihashes get their digest decoded as a key; any other code is kept with no
  // checks beyond those of decode_multihash.
  if (mh->code == MULTIHASH_IDENTITY) {
    auto key = decode_public_key_proto(mh->digest);
    if (!key) return support::err(key.error());
    // An Ed25519 key must have exactly ED25519_PUBLIC_LEN bytes of data; other key types are not
    // size-checked here.
    if (key->type == KeyType::Ed25519 && key->data.size() != ED25519_PUBLIC_LEN)
      return support::err(DecodeError::Malformed);
  }
  // The whole input is kept as given, so equality, ordering and std::hash all compare this exact
  // encoding.
  return PeerId(Bytes(bytes.begin(), bytes.end()));
}

DecodeResult<PeerId> PeerId::parse(std::string_view text) {
  // Base58 of at most MAX_PEER_ID_BYTES bytes: 1.37 characters a byte.
  if (text.empty() || text.size() > MAX_PEER_ID_BYTES * 137 / 100 + 1) return support::err(DecodeError::Malformed);
  // Over-long text is refused before any decoding; the +1 above covers what integer division
  // drops.
  auto bytes = base58_decode(text);
  if (!bytes) return support::err(DecodeError::Malformed);
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
  auto mh = decode_multihash(bytes_);
  if (!mh || mh->code != MULTIHASH_IDENTITY) return std::nullopt;
  auto key = Ed25519PublicKey::from_protobuf(mh->digest);
  if (!key) return std::nullopt;
  return *key;
}

void debug_fmt(support::DebugOut& out, const PeerId& id) { support::debug_tuple(out, "PeerId", id.to_base58()); }

}  // namespace corvane::libp2p

std::size_t std::hash<corvane::libp2p::PeerId>::operator()(const corvane::libp2p::PeerId& id) const noexcept {
  const auto& b = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
