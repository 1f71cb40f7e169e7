#pragma once
// Multihashes (varint code, varint digest length, digest): the two kinds that
// peer ids use, identity (the digest is the data itself) and sha2-256.

#include <cstdint>

#include "libp2p/bytes.hpp"

namespace corvane::libp2p {

inline constexpr std::uint64_t MULTIHASH_IDENTITY = 0x00;
inline constexpr std::uint64_t MULTIHASH_SHA2_256 = 0x12;
// Keys whose encoding is longer than this are hashed, not inlined, in peer
// ids, so no identity digest of a peer id is ever longer.
inline constexpr std::size_t MAX_IDENTITY_DIGEST = 42;

struct MultihashView {
  std::uint64_t code = 0;
  ByteView digest;
};

Bytes encode_multihash(std::uint64_t code, ByteView digest);
// The whole of `data` must be one multihash of a known code: an identity
// digest of at most MAX_IDENTITY_DIGEST bytes or a 32-byte sha2-256 digest.
DecodeResult<MultihashView> decode_multihash(ByteView data);

}  // namespace corvane::libp2p
