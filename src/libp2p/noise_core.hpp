#pragma once
// Internal: the Noise framework pieces for Noise_XX_25519_ChaChaPoly_SHA256
// (cipher state, symmetric state, the XX handshake pattern), with no libp2p
// meaning attached. libp2p/noise.hpp builds the libp2p handshake on it; tests
// drive it directly with the framework's published vectors.
//
// Every object here owns key material and wipes it when destroyed. Objects
// are used by one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "libp2p/bytes.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

inline constexpr std::size_t NOISE_KEY_LEN = 32;
inline constexpr std::size_t NOISE_TAG_LEN = 16;
// Noise messages are at most 65535 bytes (the libp2p frame length is 16 bits).
inline constexpr std::size_t NOISE_MAX_MESSAGE = 65535;
inline constexpr std::size_t NOISE_MAX_PLAINTEXT = NOISE_MAX_MESSAGE - NOISE_TAG_LEN;

using Key32 = std::array<std::uint8_t, 32>;

namespace noise_error {
// An authentication tag did not verify: the message was altered, or the
// peers do not share the keys.
CORVANE_UNIT_VARIANT(Decrypt)
// A handshake message of the wrong size or with an undecodable payload.
CORVANE_TUPLE_VARIANT(Malformed, std::string)
// A Diffie-Hellman result of all zeros (a low-order public key).
CORVANE_UNIT_VARIANT(WeakKey)
// The remote identity key is of a type this side does not accept.
CORVANE_UNIT_VARIANT(UnsupportedKey)
// The remote identity did not sign its static Noise key.
CORVANE_UNIT_VARIANT(BadSignature)
// The remote peer is not the one that was dialled.
CORVANE_STRUCT_VARIANT2(UnexpectedPeer, std::string, expected, std::string, actual)
// The remote peer presented this node's own identity.
CORVANE_UNIT_VARIANT(OwnPeerId)
// A message was written or read out of turn, or after a failure.
CORVANE_UNIT_VARIANT(OutOfOrder)
// 2^64 - 1 messages were sent or received with one key.
CORVANE_UNIT_VARIANT(NonceExhausted)
CORVANE_STRUCT_VARIANT2(TooLarge, std::uint64_t, actual, std::uint64_t, limit)
}  // namespace noise_error

using NoiseError =
    std::variant<noise_error::Decrypt, noise_error::Malformed, noise_error::WeakKey, noise_error::UnsupportedKey,
                 noise_error::BadSignature, noise_error::UnexpectedPeer, noise_error::OwnPeerId,
                 noise_error::OutOfOrder, noise_error::NonceExhausted, noise_error::TooLarge>;

template <class T>
using NoiseResult = support::Result<T, NoiseError>;

struct X25519Keypair {
  Key32 secret{};
  Key32 public_key{};

  static X25519Keypair from_secret(const Key32& secret);
  static X25519Keypair generate();
  X25519Keypair() = default;
  X25519Keypair(const X25519Keypair&) = default;
  X25519Keypair& operator=(const X25519Keypair&) = default;
  ~X25519Keypair();
};

// ChaCha20-Poly1305 under one key with a counting nonce (4 zero bytes, then
// the counter as u64 little-endian). Without a key it passes data through,
// as the framework's first handshake message needs.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key) { set_key(key); }
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  void set_key(const Key32& key);
  bool has_key() const { return has_key_; }
  NoiseResult<Bytes> encrypt(ByteView ad, ByteView plaintext);
  NoiseResult<Bytes> decrypt(ByteView ad, ByteView ciphertext);
  // The same into caller-owned memory (the transport's hot path): `out` has
  // room for plaintext + tag, or for ciphertext - tag.
  NoiseResult<void> encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out);
  NoiseResult<void> decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// The framework's SymmetricState with SHA-256 and HKDF over HMAC-SHA256.
class SymmetricState {
 public:
  // The protocol name must be at most 32 bytes (it is padded, not hashed).
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();

  void mix_hash(ByteView data);
  void mix_key(ByteView input_key_material);
  NoiseResult<Bytes> encrypt_and_hash(ByteView plaintext);
  NoiseResult<Bytes> decrypt_and_hash(ByteView ciphertext);
  // The two transport ciphers: initiator-to-responder, then the other way.
  std::pair<CipherState, CipherState> split();
  const Key32& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

// The XX pattern: -> e; <- e, ee, s, es; -> s, se.
class XxHandshake {
 public:
  // `ephemeral` fixes the ephemeral key (test vectors); normally a fresh one
  // is generated when the first message of this side is written.
  XxHandshake(bool initiator, const X25519Keypair& static_key, ByteView prologue,
              std::optional<X25519Keypair> ephemeral = std::nullopt);

  bool initiator() const { return initiator_; }
  // Whether the next step of this side is a write (else a read), until done.
  bool my_turn() const { return (step_ % 2 == 0) == initiator_; }
  bool complete() const { return step_ == 3; }

  NoiseResult<Bytes> write_message(ByteView payload);
  // The payload of the message.
  NoiseResult<Bytes> read_message(ByteView message);

  // Known once the second message has been processed.
  const std::optional<Key32>& remote_static() const { return rs_; }
  const Key32& handshake_hash() const { return sym_.handshake_hash(); }
  // After completion: (send, receive) ciphers of this side.
  std::pair<CipherState, CipherState> split();

 private:
  NoiseResult<void> mix_dh(const X25519Keypair& local, const Key32& remote);

  bool initiator_;
  unsigned step_ = 0;
  bool failed_ = false;
  SymmetricState sym_;
  X25519Keypair s_;
  std::optional<X25519Keypair> e_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

}  // namespace corvane::libp2p
