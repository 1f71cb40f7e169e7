/*
 * Builds and checks the multihashes used by peer ids. Encoding writes the code, the length and the
 * digest; decoding accepts only identity and sha2-256 and rejects any bytes left over.
 */
#include "libp2p/multihash.hpp"

#include "libp2p/varint.hpp"

namespace corvane::libp2p {

Bytes encode_multihash(std::uint64_t code, ByteView digest) {
  Bytes out;
  out.reserve(2 + digest.size());
  put_uvarint(out, code);
  put_uvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

DecodeResult<MultihashView> decode_multihash(ByteView data) {
  ByteReader in(data);
  auto code = in.uvarint();
  if (!code) return support::err(code.error());
  std::size_t max = 0;
  if (*code == MULTIHASH_IDENTITY) {
    max = MAX_IDENTITY_DIGEST;
  } else if (*code == MULTIHASH_SHA2_256) {
    max = 32;
  } else {
    return support::err(DecodeError::UnknownCode);
  }
  // The length cap depends on the code, so an oversized sha2-256 prefix fails here and a short one
  // fails on the next check.
  auto digest = in.length_prefixed(max);
  if (!digest) return support::err(digest.error());
  if (*code == MULTIHASH_SHA2_256 && digest->size() != 32) return support::err(DecodeError::Malformed);
  if (!in.empty()) return support::err(DecodeError::TrailingBytes);
  return MultihashView{*code, *digest};
}

}  // namespace corvane::libp2p
