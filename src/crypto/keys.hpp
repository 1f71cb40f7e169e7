#pragma once
// Secret keys, key-pair creation from the operating system's random source,
// and signing. Every libsecp256k1 context used here is created for the call
// and released before it returns, so these functions may run on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core_types/hash.hpp"
#include "crypto/sig.hpp"
#include "support/result.hpp"

namespace corvane::crypto {

// Overwrites a buffer in a way the compiler may not drop as a dead store.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// A secret scalar k with 0 < k < n. Its bytes are wiped when it goes away.
class SecretKey {
 public:
  // Exactly 32 bytes, big-endian; zero or not below the group order is
  // InvalidSecretKey.
  static support::Result<SecretKey, SigError> from_bytes(std::span<const std::uint8_t> bytes);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes_); }

  const std::array<std::uint8_t, SECRET_KEY_LEN>& bytes() const { return bytes_; }

  // k·G in compressed form.
  PublicKey public_key() const;

  // 64-byte compact signature (r ‖ s), always low-S, deterministic in the key
  // and the message.
  std::array<std::uint8_t, SIGNATURE_LEN> sign(const core_types::Hash& msg) const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, SECRET_KEY_LEN> bytes_{};
};

PublicKey public_key_of(const SecretKey& secret);

// Shorthands over raw secret-key bytes, for callers that hold keys as bytes.
support::Result<std::array<std::uint8_t, PUBLIC_KEY_LEN>, SigError> public_key_from_secret(
    std::span<const std::uint8_t> secret32);
support::Result<std::array<std::uint8_t, SIGNATURE_LEN>, SigError> sign(
    std::span<const std::uint8_t> secret32, const core_types::Hash& msg);

// The operating system's random source failed; os_error is its errno value.
struct RandomSourceError {
  int os_error = 0;
  std::string message() const;
  bool operator==(const RandomSourceError&) const = default;
};

void debug_fmt(support::DebugOut& out, const RandomSourceError& e);

// Fills the whole buffer or fails.
using RandomFill = std::function<support::Result<void, RandomSourceError>(std::span<std::uint8_t>)>;

// getrandom(2), blocking until the kernel's pool is ready.
support::Result<void, RandomSourceError> os_random(std::span<std::uint8_t> out);

struct KeyPair {
  SecretKey secret;
  PublicKey public_key;
};

// Draws 32 bytes until they form a valid secret key (a redraw is needed with
// a probability of about 2^-128).
support::Result<KeyPair, RandomSourceError> generate_keypair();
support::Result<KeyPair, RandomSourceError> generate_keypair(const RandomFill& random);

}  // namespace corvane::crypto
