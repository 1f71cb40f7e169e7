#pragma once
// Ed25519 identities of libp2p peers and the protobuf form of public keys
// (`PublicKey { Type = 1; Data = 2 }`) that peer ids and handshakes carry.
//
// A key pair owns its secret and wipes it when destroyed; copies are
// independent and each wipes its own. Key pairs are immutable values, safe to
// share between threads for signing.

#include <array>
#include <cstdint>

#include "libp2p/bytes.hpp"

namespace corvane::libp2p {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

inline constexpr std::size_t ED25519_SEED_LEN = 32;
inline constexpr std::size_t ED25519_PUBLIC_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
// Larger public-key messages are refused before they are decoded: an RSA
// 4096-bit key in DER is about 550 bytes, the largest a peer has reason to send.
inline constexpr std::size_t MAX_PUBLIC_KEY_PROTO = 1024;

struct PublicKeyProto {
  KeyType type = KeyType::Ed25519;
  ByteView data;  // points into the decoded message
};

// Both fields exactly once, in either order; unknown fields skipped.
DecodeResult<PublicKeyProto> decode_public_key_proto(ByteView message);
Bytes encode_public_key_proto(KeyType type, ByteView data);

struct Ed25519PublicKey {
  std::array<std::uint8_t, ED25519_PUBLIC_LEN> bytes{};

  bool verify(ByteView message, ByteView signature) const;
  Bytes to_protobuf() const { return encode_public_key_proto(KeyType::Ed25519, bytes); }
  // From the protobuf form; the key type must be Ed25519 with 32 data bytes.
  static DecodeResult<Ed25519PublicKey> from_protobuf(ByteView message);

  bool operator==(const Ed25519PublicKey&) const = default;
};

class Ed25519Keypair {
 public:
  // From the 32-byte seed (the "secret key" that identity files hold).
  static Ed25519Keypair from_seed(std::span<const std::uint8_t, ED25519_SEED_LEN> seed);
  // A new key from the operating system's random source.
  static Ed25519Keypair generate();

  Ed25519Keypair(const Ed25519Keypair& other);
  Ed25519Keypair& operator=(const Ed25519Keypair& other);
  ~Ed25519Keypair();

  const Ed25519PublicKey& public_key() const { return public_; }
  // The seed, for storing the identity; the caller wipes its copy.
  std::array<std::uint8_t, ED25519_SEED_LEN> seed() const;
  std::array<std::uint8_t, ED25519_SIGNATURE_LEN> sign(ByteView message) const;

 private:
  Ed25519Keypair() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
  Ed25519PublicKey public_;
};

// Wipes a buffer in a way the compiler may not drop.
void secure_wipe(std::span<std::uint8_t> bytes);

// Initialises libsodium once; every entry point of this module that uses it
// calls this first.
void ensure_sodium();

}  // namespace corvane::libp2p
