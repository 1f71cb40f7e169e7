/*
 * Implements Ed25519 identity keys on top of libsodium, along with the PublicKey protobuf that
 * carries them. ensure_sodium runs libsodium's setup once and is called before key creation and
 * verification. decode_public_key_proto parses the type and data fields strictly, and
 * from_protobuf narrows the result to a 32-byte Ed25519 key. A key pair holds libsodium's 64-byte
 * secret, which is the seed followed by the public key, and wipes it in its destructor.
 */
#include "libp2p/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "libp2p/protobuf.hpp"

namespace corvane::libp2p {

void ensure_sodium() {
  // A function-local static is initialised exactly once, even when several threads call this at
  // the same time.
  static const bool ready = [] {
    // Fails only without a usable random source, where no key can be made.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

void secure_wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

DecodeResult<PublicKeyProto> decode_public_key_proto(ByteView message) {
  // The size cap is checked before any field is parsed.
  if (message.size() > MAX_PUBLIC_KEY_PROTO) return support::err(DecodeError::LengthTooLarge);
  ProtoReader in(message);
  std::optional<std::uint64_t> type;
  std::optional<ByteView> data;
  for (;;) {
    auto f = in.next();
    if (!f) return support::err(f.error());
    if (!*f) break;
    const ProtoField& field = **f;
    // Field numbers other than 1 and 2 fall through and are skipped.
    if (field.number == 1) {
      // A repeated field would let two encodings name one key.
      if (type || field.type != WireType::Varint) return support::err(DecodeError::Malformed);
      type = field.varint;
    } else if (field.number == 2) {
      if (data || field.type != WireType::Len) return support::err(DecodeError::Malformed);
      data = field.bytes;
    }
  }
  if (!type || !data) return support::err(DecodeError::Malformed);
  // Only the values 0 to 3 map to a KeyType; any larger type code is refused.
  if (*type > static_cast<std::uint64_t>(KeyType::Ecdsa)) return support::err(DecodeError::UnknownCode);
  // The data is a view into `message` and must not outlive it.
  return PublicKeyProto{static_cast<KeyType>(*type), *data};
}

Bytes encode_public_key_proto(KeyType type, ByteView data) {
  ProtoWriter w;
  w.varint(1, static_cast<std::uint64_t>(type));
  w.bytes(2, data);
  return w.take();
}

DecodeResult<Ed25519PublicKey> Ed25519PublicKey::from_protobuf(ByteView message) {
  auto proto = decode_public_key_proto(message);
  if (!proto) return support::err(proto.error());
  if (proto->type != KeyType::Ed25519) return support::err(DecodeError::UnknownCode);
  if (proto->data.size() != ED25519_PUBLIC_LEN) return support::err(DecodeError::Malformed);
  Ed25519PublicKey key;
  std::memcpy(key.bytes.data(), proto->data.data(), ED25519_PUBLIC_LEN);
  return key;
}

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  ensure_sodium();
  // A signature of the wrong length is refused up front, because libsodium reads exactly 64 bytes.
  if (signature.size() != ED25519_SIGNATURE_LEN) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes.data()) == 0;
}

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const std::uint8_t, ED25519_SEED_LEN> seed) {
  ensure_sodium();
  Ed25519Keypair k;
  // libsodium derives both the public key and the 64-byte secret from the 32-byte seed.
  crypto_sign_seed_keypair(k.public_.bytes.data(), k.secret_.data(), seed.data());
  return k;
}

Ed25519Keypair Ed25519Keypair::generate() {
  ensure_sodium();
  std::array<std::uint8_t, ED25519_SEED_LEN> seed;
  randombytes_buf(seed.data(), seed.size());
  Ed25519Keypair k = from_seed(seed);
  // The seed now lives inside the key pair's secret, so the copy on the stack is wiped.
  secure_wipe(seed);
  return k;
}

// Each copy holds its own secret, and each destructor wipes only its own.
Ed25519Keypair::Ed25519Keypair(const Ed25519Keypair& other) : secret_(other.secret_), public_(other.public_) {}

Ed25519Keypair& Ed25519Keypair::operator=(const Ed25519Keypair& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

Ed25519Keypair::~Ed25519Keypair() { secure_wipe(secret_); }

std::array<std::uint8_t, ED25519_SEED_LEN> Ed25519Keypair::seed() const {
  std::array<std::uint8_t, ED25519_SEED_LEN> s;
  // The first 32 bytes of the secret are the seed, which is how libsodium lays it out.
  std::memcpy(s.data(), secret_.data(), s.size());
  return s;
}

std::array<std::uint8_t, ED25519_SIGNATURE_LEN> Ed25519Keypair::sign(ByteView message) const {
  std::array<std::uint8_t, ED25519_SIGNATURE_LEN> sig;
  // The length output is not needed, since a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace corvane::libp2p
