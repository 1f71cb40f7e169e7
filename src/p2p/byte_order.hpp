#pragma once
// Byte-string order for the keys of this module's maps (peer ids, their
// stored bytes): plain lexicographic order, shorter first on a shared
// prefix. Spelt out with memcmp because GCC 12 warns falsely on the
// vector comparison operators once they are inlined into map lookups.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "libp2p/peer_id.hpp"

namespace corvane::p2p {

inline bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  }
  return a.size() < b.size();
}

struct BytesLess {
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const { return bytes_less(a, b); }
};

// Peers in the order of their id bytes.
struct PeerIdBytesLess {
  bool operator()(const libp2p::PeerId& a, const libp2p::PeerId& b) const { return bytes_less(a.bytes(), b.bytes()); }
};

}  // namespace corvane::p2p
