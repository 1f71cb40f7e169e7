#pragma once
// Public keys and signature checks. Outputs are locked to compressed
// secp256k1 keys; inputs carry 64-byte compact ECDSA signatures over the
// 32-byte signature hash, which is used as the digest directly.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core_types/hash.hpp"
#include "support/debug.hpp"
#include "support/result.hpp"

namespace corvane::crypto {

inline constexpr std::size_t PUBLIC_KEY_LEN = 33;
inline constexpr std::size_t SECRET_KEY_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;

enum class SigError { InvalidSecretKey, InvalidPublicKey };

// "chave privada inválida (zero ou ≥ n)" / "chave pública inválida"
std::string_view display(SigError e);
void debug_fmt(support::DebugOut& out, SigError e);

// A point of the curve in compressed form (prefix 0x02 or 0x03, then x).
class PublicKey {
 public:
  // Only exactly 33 bytes that parse as a compressed point.
  static support::Result<PublicKey, SigError> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, PUBLIC_KEY_LEN>& bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, PUBLIC_KEY_LEN>& b) : bytes_(b) {}
  friend class SecretKey;
  std::array<std::uint8_t, PUBLIC_KEY_LEN> bytes_;
};

void debug_fmt(support::DebugOut& out, const PublicKey& key);

// True only for a valid compressed key and a parseable low-S compact
// signature that verifies over msg. Never says why a check failed.
bool verify(std::span<const std::uint8_t> pubkey33, const core_types::Hash& msg,
            std::span<const std::uint8_t> sig64);

}  // namespace corvane::crypto
