/*
 * Adds the libp2p identity exchange and transport framing to the Noise XX core. NoiseHandshake
 * alternates write_message and read_message. It attaches a signed identity payload to messages two
 * and three, and it checks the peer's payload once the peer's static key is known. finish then
 * splits the ciphers into a NoiseTransport, which limits message sizes and frames ciphertext
 * behind 2-byte lengths.
 */
#include "libp2p/noise.hpp"

#include <cstring>

#include "libp2p/protobuf.hpp"

namespace corvane::libp2p {
namespace {

using support::err;

// Payload fields: identity_key = 1, identity_sig = 2; the deprecated data
// field 3 and the extensions field 4 are read past, never sent.
constexpr std::uint32_t FIELD_IDENTITY_KEY = 1;
constexpr std::uint32_t FIELD_IDENTITY_SIG = 2;

// The signed text is the 24-byte prefix followed by the 32-byte static key, 56 bytes in all; both
// make_payload and check_remote_payload build it this way.
Bytes signed_static_key(const Key32& static_public) {
  Bytes msg(NOISE_STATIC_KEY_PREFIX.size() + static_public.size());
  std::memcpy(msg.data(), NOISE_STATIC_KEY_PREFIX.data(), NOISE_STATIC_KEY_PREFIX.size());
  std::memcpy(msg.data() + NOISE_STATIC_KEY_PREFIX.size(), static_public.data(), static_public.size());
  return msg;
}

}  // namespace

NoiseResult<Bytes> NoiseTransport::encrypt(ByteView plaintext) {
  if (plaintext.size() > NOISE_MAX_PLAINTEXT) return err(noise_error::TooLarge{plaintext.size(), NOISE_MAX_PLAINTEXT});
  return send_.encrypt({}, plaintext);
}

NoiseResult<Bytes> NoiseTransport::decrypt(ByteView ciphertext) {
  if (ciphertext.size() > NOISE_MAX_MESSAGE) return err(noise_error::TooLarge{ciphertext.size(), NOISE_MAX_MESSAGE});
  return receive_.decrypt({}, ciphertext);
}

NoiseResult<std::size_t> NoiseTransport::decrypt_to(ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() > NOISE_MAX_MESSAGE) return err(noise_error::TooLarge{ciphertext.size(), NOISE_MAX_MESSAGE});
  // This check also stops the returned length from wrapping below zero.
  if (ciphertext.size() < NOISE_TAG_LEN) return err(noise_error::Decrypt{});
  CORVANE_TRY(receive_.decrypt_to({}, ciphertext, out));
  return ciphertext.size() - NOISE_TAG_LEN;
}

NoiseResult<void> NoiseTransport::append_frames(Bytes& out, ByteView plaintext) {
  // A do-while, so an empty plaintext still yields one frame holding only a tag. Example: 10 bytes
  // give len 26, so the length bytes are 0x00 0x1a, followed by 26 bytes of ciphertext.
  do {
    const std::size_t n = std::min(plaintext.size(), NOISE_MAX_PLAINTEXT);
    const std::size_t len = n + NOISE_TAG_LEN;
    const std::size_t at = out.size();
    out.resize(at + 2 + len);
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len & 0xff);
    CORVANE_TRY(send_.encrypt_to({}, plaintext.first(n), out.data() + at + 2));
    plaintext = plaintext.subspan(n);
  } while (!plaintext.empty());
  return {};
}

NoiseHandshake NoiseHandshake::initiator(const Ed25519Keypair& identity, std::optional<PeerId> expected_remote) {
  return NoiseHandshake(true, identity, X25519Keypair::generate(), std::move(expected_remote));
}

NoiseHandshake NoiseHandshake::responder(const Ed25519Keypair& identity) {
  return NoiseHandshake(false, identity, X25519Keypair::generate(), std::nullopt);
}

NoiseHandshake::NoiseHandshake(bool initiator, const Ed25519Keypair& identity, const X25519Keypair& static_key,
                               std::optional<PeerId> expected_remote)
    : identity_(identity),
      local_id_(PeerId::from_public_key(identity.public_key())),
      static_key_(static_key),
      expected_(std::move(expected_remote)),
      xx_(initiator, static_key, {}) {}

Bytes NoiseHandshake::make_payload() const {
  const auto sig = identity_.sign(signed_static_key(static_key_.public_key));
  ProtoWriter w;
  w.bytes(FIELD_IDENTITY_KEY, identity_.public_key().to_protobuf());
  w.bytes(FIELD_IDENTITY_SIG, sig);
  return w.take();
}

NoiseResult<Bytes> NoiseHandshake::write_message() {
  // The identity travels in the second and third messages, each under
  // encryption; the first carries nothing.
  if (failed_) return err(noise_error::OutOfOrder{});
  // Only the initiator's first message is written before any remote static key is known. The
  // responder has none when it writes message two either, so the role is tested too.
  const bool first_message = xx_.initiator() && !xx_.remote_static();
  const Bytes payload = first_message ? Bytes{} : make_payload();
  auto out = xx_.write_message(payload);
  // After a failed write, every later call answers OutOfOrder.
  if (!out) failed_ = true;
  return out;
}

NoiseResult<void> NoiseHandshake::read_message(ByteView message) {
  if (failed_) return err(noise_error::OutOfOrder{});
  failed_ = true;  // until the message has been fully checked
  auto payload = xx_.read_message(message);
  if (!payload) return err(payload.error());
  // The first message's payload (if a peer sends one) carries no identity.
  if (xx_.remote_static()) CORVANE_TRY(check_remote_payload(*payload));
  failed_ = false;
  return {};
}

NoiseResult<void> NoiseHandshake::check_remote_payload(ByteView payload) {
  ProtoReader in(payload);
  std::optional<ByteView> key_bytes, sig;
  for (;;) {
    auto f = in.next();
    if (!f) return err(noise_error::Malformed{"handshake payload: " + support::debug_string(f.error())});
    if (!*f) break;
    const ProtoField& field = **f;
    // Other fields, such as data and extensions, are skipped whatever their wire type.
    if (field.number != FIELD_IDENTITY_KEY && field.number != FIELD_IDENTITY_SIG) continue;
    auto& slot = field.number == FIELD_IDENTITY_KEY ? key_bytes : sig;
    if (slot || field.type != WireType::Len) return err(noise_error::Malformed{"handshake payload: repeated field"});
    slot = field.bytes;
  }
  if (!key_bytes || !sig) return err(noise_error::Malformed{"handshake payload: missing identity"});
  // The key is decoded twice. The first, generic decode reads its type, so a non-Ed25519 key gets
  // UnsupportedKey rather than a parse error; the second decodes it as Ed25519.
  auto proto = decode_public_key_proto(*key_bytes);
  if (!proto) return err(noise_error::Malformed{"identity key: " + support::debug_string(proto.error())});
  if (proto->type != KeyType::Ed25519) return err(noise_error::UnsupportedKey{});
  auto key = Ed25519PublicKey::from_protobuf(*key_bytes);
  if (!key) return err(noise_error::Malformed{"identity key: " + support::debug_string(key.error())});
  // The signature ties the identity to the static key this handshake received, so a payload signed
  // over another static key fails here.
  if (!key->verify(signed_static_key(*xx_.remote_static()), *sig)) return err(noise_error::BadSignature{});
  PeerId remote = PeerId::from_public_key(*key);
  if (remote == local_id_) return err(noise_error::OwnPeerId{});
  if (expected_ && remote != *expected_)
    return err(noise_error::UnexpectedPeer{expected_->to_base58(), remote.to_base58()});
  remote_ = std::move(remote);
  return {};
}

NoiseResult<NoiseSession> NoiseHandshake::finish() {
  // remote_ is set only by a verified payload, so completion alone does not hand out the ciphers.
  if (failed_ || !xx_.complete() || !remote_) return err(noise_error::OutOfOrder{});
  auto [send, receive] = xx_.split();
  return NoiseSession{*remote_, NoiseTransport(std::move(send), std::move(receive))};
}

}  // namespace corvane::libp2p
