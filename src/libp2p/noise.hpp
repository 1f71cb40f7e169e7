#pragma once
// The libp2p Noise handshake (Noise_XX_25519_ChaChaPoly_SHA256, empty
// prologue) as a state machine over whole messages: no sockets, no framing
// of the handshake messages (each travels behind a 2-byte big-endian length,
// which the caller reads and writes), no clock.
//
// Each side proves its libp2p identity inside the handshake: a payload
// carrying its Ed25519 public key and a signature over
// "noise-libp2p-static-key:" ‖ its static X25519 key. The responder's payload
// travels in message 2, the initiator's in message 3. A handshake that fails
// stays failed.
//
// After the handshake, NoiseTransport seals and opens transport messages;
// one thread (the connection's strand) uses a handshake or transport at a
// time. All key material is wiped when its owner is destroyed.

#include <optional>

#include "libp2p/keys.hpp"
#include "libp2p/noise_core.hpp"
#include "libp2p/peer_id.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view NOISE_PROTOCOL_ID = "/noise";
inline constexpr std::string_view NOISE_STATIC_KEY_PREFIX = "noise-libp2p-static-key:";

class NoiseTransport {
 public:
  NoiseTransport(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // One transport message: at most NOISE_MAX_PLAINTEXT bytes in, the
  // ciphertext (plaintext + 16-byte tag) out.
  NoiseResult<Bytes> encrypt(ByteView plaintext);
  NoiseResult<Bytes> decrypt(ByteView ciphertext);
  // Decrypts into `out`, which has room for ciphertext - 16 bytes; returns
  // the plaintext length.
  NoiseResult<std::size_t> decrypt_to(ByteView ciphertext, std::uint8_t* out);
  // Appends `plaintext` as frames (2-byte big-endian length, ciphertext),
  // chunked at NOISE_MAX_PLAINTEXT.
  NoiseResult<void> append_frames(Bytes& out, ByteView plaintext);

 private:
  CipherState send_;
  CipherState receive_;
};

struct NoiseSession {
  PeerId remote;
  NoiseTransport transport;
};

class NoiseHandshake {
 public:
  // The dialling side; `expected_remote` is checked when given.
  static NoiseHandshake initiator(const Ed25519Keypair& identity, std::optional<PeerId> expected_remote);
  static NoiseHandshake responder(const Ed25519Keypair& identity);
  // Both with a fixed static X25519 key, for tests.
  NoiseHandshake(bool initiator, const Ed25519Keypair& identity, const X25519Keypair& static_key,
                 std::optional<PeerId> expected_remote);

  // Whose turn: true while this side must write the next message.
  bool wants_write() const { return !failed_ && xx_.my_turn() && !xx_.complete(); }
  bool complete() const { return xx_.complete(); }

  NoiseResult<Bytes> write_message();
  NoiseResult<void> read_message(ByteView message);

  // After completion: the verified remote peer and the transport ciphers.
  NoiseResult<NoiseSession> finish();

 private:
  Bytes make_payload() const;
  NoiseResult<void> check_remote_payload(ByteView payload);

  Ed25519Keypair identity_;
  PeerId local_id_;
  X25519Keypair static_key_;
  std::optional<PeerId> expected_;
  std::optional<PeerId> remote_;
  XxHandshake xx_;
  bool failed_ = false;
};

}  // namespace corvane::libp2p
