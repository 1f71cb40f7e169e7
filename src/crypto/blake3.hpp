#pragma once
// Thin C++ face of the BLAKE3 C library: plain, keyed, derive-key and
// extendable-output hashing.

#include <blake3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core_types/hash.hpp"

namespace corvane::crypto {

using core_types::Hash;
using Key32 = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  // Plain hashing mode.
  Blake3() { blake3_hasher_init(&h_); }
  // Keyed mode.
  static Blake3 keyed(const Key32& key) {
    Blake3 b(NoInit{});
    blake3_hasher_init_keyed(&b.h_, key.data());
    return b;
  }
  // Key-derivation mode with the given context string.
  static Blake3 derive_key(std::string_view context) {
    Blake3 b(NoInit{});
    blake3_hasher_init_derive_key_raw(&b.h_, context.data(), context.size());
    return b;
  }

  Blake3& update(const void* data, std::size_t n) {
    blake3_hasher_update(&h_, data, n);
    return *this;
  }
  Blake3& update(std::span<const std::uint8_t> s) { return update(s.data(), s.size()); }
  Blake3& update(const Hash& h) { return update(h.data(), 32); }
  Blake3& update_u8(std::uint8_t v) { return update(&v, 1); }

  // First 32 bytes of output.
  Hash finalize() const {
    Hash out;
    blake3_hasher_finalize(&h_, out.data(), 32);
    return out;
  }
  // Extendable output: fills out with the first out.size() bytes.
  void finalize_xof(std::span<std::uint8_t> out) const {
    blake3_hasher_finalize(&h_, out.data(), out.size());
  }

 private:
  struct NoInit {};
  explicit Blake3(NoInit) {}
  blake3_hasher h_;
};

// BLAKE3 of data in plain mode.
inline Hash blake3(std::span<const std::uint8_t> data) { return Blake3().update(data).finalize(); }

// BLAKE3 in key-derivation mode with `context` over `key_material`: 32 bytes.
inline Key32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Key32 k;
  Blake3::derive_key(context).update(key_material).finalize_xof(k);
  return k;
}

// BLAKE3 keyed hash of data.
inline Hash blake3_keyed(const Key32& key, std::span<const std::uint8_t> data) {
  return Blake3::keyed(key).update(data).finalize();
}

}  // namespace corvane::crypto
