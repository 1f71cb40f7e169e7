/*
 * Builds the Noise framework pieces on libsodium: X25519 keys; CipherState, which is
 * ChaCha20-Poly1305 with a counter nonce; SymmetricState, whose hash h_ and chaining key ck_ are
 * advanced by mix_hash and mix_key; and the three-message XX pattern. XxHandshake drives
 * SymmetricState one message at a time, and split ends it with one cipher per direction. Secrets
 * are wiped in destructors and after each temporary use.
 */
#include "libp2p/noise_core.hpp"

#include <sodium.h>

#include <cstring>

#include "libp2p/keys.hpp"

namespace corvane::libp2p {
namespace {

using support::err;

// Because this nonce is never used, one cipher carries at most 2^64 − 1 messages.
constexpr std::uint64_t MAX_NONCE = ~std::uint64_t{0};  // reserved by the framework

Key32 hmac(const Key32& key, ByteView a, ByteView b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Key32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// The framework's HKDF with two outputs.
void hkdf2(const Key32& chaining_key, ByteView ikm, Key32& out1, Key32& out2) {
  // The order matters: mix_key passes ck_ as both chaining_key and out1, so temp must come from
  // the old chaining key before out1 overwrites it.
  Key32 temp = hmac(chaining_key, ikm);
  const std::uint8_t one = 1, two = 2;
  out1 = hmac(temp, {&one, 1});
  out2 = hmac(temp, out1, {&two, 1});
  secure_wipe(temp);
}

}  // namespace

X25519Keypair X25519Keypair::from_secret(const Key32& secret) {
  ensure_sodium();
  X25519Keypair k;
  k.secret = secret;
  crypto_scalarmult_base(k.public_key.data(), k.secret.data());
  return k;
}

X25519Keypair X25519Keypair::generate() {
  ensure_sodium();
  Key32 secret;
  randombytes_buf(secret.data(), secret.size());
  X25519Keypair k = from_secret(secret);
  secure_wipe(secret);
  return k;
}

X25519Keypair::~X25519Keypair() { secure_wipe(secret); }

CipherState::~CipherState() { secure_wipe(key_); }

void CipherState::set_key(const Key32& key) {
  key_ = key;
  has_key_ = true;
  // A new key restarts the nonce at 0; each mix_key during the handshake installs such a key.
  nonce_ = 0;
}

NoiseResult<void> CipherState::encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  if (nonce_ == MAX_NONCE) return err(noise_error::NonceExhausted{});
  std::uint8_t nonce[12] = {};
  // The nonce is 4 zero bytes followed by the 64-bit counter in little-endian order. Example:
  // counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                            nullptr, nonce, key_.data());
  ++nonce_;
  return {};
}

NoiseResult<void> CipherState::decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (nonce_ == MAX_NONCE) return err(noise_error::NonceExhausted{});
  if (ciphertext.size() < NOISE_TAG_LEN) return err(noise_error::Decrypt{});
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                ad.size(), nonce, key_.data()) != 0)
    return err(noise_error::Decrypt{});
  // The counter advances only after a valid tag, so a rejected ciphertext does not move the
  // receiver's nonce.
  ++nonce_;
  return {};
}

NoiseResult<Bytes> CipherState::encrypt(ByteView ad, ByteView plaintext) {
  // Before the first mix_key there is no key, and bytes travel in the clear; this is how message
  // one's payload is sent.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  Bytes out(plaintext.size() + NOISE_TAG_LEN);
  CORVANE_TRY(encrypt_to(ad, plaintext, out.data()));
  return out;
}

NoiseResult<Bytes> CipherState::decrypt(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (ciphertext.size() < NOISE_TAG_LEN) return err(noise_error::Decrypt{});
  Bytes out(ciphertext.size() - NOISE_TAG_LEN);
  CORVANE_TRY(decrypt_to(ad, ciphertext, out.data()));
  return out;
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  ensure_sodium();
  // A name of 32 bytes or fewer is used directly; a longer one is hashed.
  // "Noise_XX_25519_ChaChaPoly_SHA256" is exactly 32 characters, so it is copied as is.
  if (protocol_name.size() <= h_.size()) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    crypto_hash_sha256(h_.data(), reinterpret_cast<const unsigned char*>(protocol_name.data()), protocol_name.size());
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  secure_wipe(ck_);
  secure_wipe(h_);
}

void SymmetricState::mix_hash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void SymmetricState::mix_key(ByteView input_key_material) {
  Key32 temp_k;
  hkdf2(ck_, input_key_material, ck_, temp_k);
  cipher_.set_key(temp_k);
  secure_wipe(temp_k);
}

NoiseResult<Bytes> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  auto ct = cipher_.encrypt(h_, plaintext);
  // Both directions hash the ciphertext, not the plaintext, so the two transcripts match; with no
  // key, the ciphertext is the plaintext itself.
  if (ct) mix_hash(*ct);
  return ct;
}

NoiseResult<Bytes> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto pt = cipher_.decrypt(h_, ciphertext);
  if (pt) mix_hash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Key32 k1, k2;
  // k1 is the initiator's sending key and k2 the responder's; XxHandshake::split orders them by
  // role.
  hkdf2(ck_, {}, k1, k2);
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  secure_wipe(k1);
  secure_wipe(k2);
  return out;
}

XxHandshake::XxHandshake(bool initiator, const X25519Keypair& static_key, ByteView prologue,
                         std::optional<X25519Keypair> ephemeral)
    : initiator_(initiator),
      sym_("Noise_XX_25519_ChaChaPoly_SHA256"),
      s_(static_key),
      e_(ephemeral ? std::move(ephemeral) : std::optional<X25519Keypair>(X25519Keypair::generate())) {
  sym_.mix_hash(prologue);
}

NoiseResult<void> XxHandshake::mix_dh(const X25519Keypair& local, const Key32& remote) {
  Key32 shared;
  // libsodium refuses (non-zero) exactly when the result is all zeros.
  if (crypto_scalarmult(shared.data(), local.secret.data(), remote.data()) != 0) {
    secure_wipe(shared);
    return err(noise_error::WeakKey{});
  }
  sym_.mix_key(shared);
  secure_wipe(shared);
  return {};
}

NoiseResult<Bytes> XxHandshake::write_message(ByteView payload) {
  // failed_ is raised before any work, so every early return below, CORVANE_TRY included, leaves
  // the handshake failed.
  if (failed_ || complete() || !my_turn()) return err(noise_error::OutOfOrder{});
  failed_ = true;  // cleared once the message is complete
  Bytes out;
  auto append = [&out](ByteView b) { out.insert(out.end(), b.begin(), b.end()); };
  if (step_ == 0) {  // -> e
    append(e_->public_key);
    sym_.mix_hash(e_->public_key);
  } else if (step_ == 1) {  // <- e, ee, s, es
    append(e_->public_key);
    sym_.mix_hash(e_->public_key);
    // After ee the cipher has a key, so the static key that follows is sent encrypted, 32 bytes
    // plus the tag.
    CORVANE_TRY(mix_dh(*e_, *re_));
    auto s = sym_.encrypt_and_hash(s_.public_key);
    if (!s) return err(s.error());
    append(*s);
    CORVANE_TRY(mix_dh(s_, *re_));
  } else {  // -> s, se
    auto s = sym_.encrypt_and_hash(s_.public_key);
    if (!s) return err(s.error());
    append(*s);
    CORVANE_TRY(mix_dh(s_, *re_));
  }
  // This keeps the whole message within NOISE_MAX_MESSAGE. Example: in message two, out holds 32 +
  // 48 = 80 bytes and a key is set, so the payload may take NOISE_MAX_MESSAGE − 96 bytes. In
  // message one, out holds 32 bytes and no tag is added.
  const std::size_t overhead = out.size() + (sym_.has_key() ? NOISE_TAG_LEN : 0);
  if (payload.size() > NOISE_MAX_MESSAGE - overhead)
    return err(noise_error::TooLarge{payload.size(), NOISE_MAX_MESSAGE - overhead});
  auto p = sym_.encrypt_and_hash(payload);
  if (!p) return err(p.error());
  append(*p);
  ++step_;
  failed_ = false;
  return out;
}

NoiseResult<Bytes> XxHandshake::read_message(ByteView message) {
  if (failed_ || complete() || my_turn()) return err(noise_error::OutOfOrder{});
  failed_ = true;  // a failed read ends the handshake
  if (message.size() > NOISE_MAX_MESSAGE) return err(noise_error::TooLarge{message.size(), NOISE_MAX_MESSAGE});
  ByteReader in(message);
  auto read_key = [&](std::size_t n) -> NoiseResult<ByteView> {
    auto v = in.take(n);
    if (!v) return err(noise_error::Malformed{"handshake message too short"});
    return *v;
  };
  auto read_e = [&]() -> NoiseResult<void> {
    auto e = read_key(32);
    if (!e) return err(e.error());
    Key32 re;
    std::memcpy(re.data(), e->data(), 32);
    re_ = re;
    sym_.mix_hash(re);
    return {};
  };
  auto read_s = [&]() -> NoiseResult<void> {
    // A static key always arrives encrypted, 32 bytes plus a 16-byte tag, because an earlier DH
    // has set a key by then.
    auto c = read_key(32 + NOISE_TAG_LEN);
    if (!c) return err(c.error());
    auto s = sym_.decrypt_and_hash(*c);
    if (!s) return err(s.error());
    Key32 rs;
    std::memcpy(rs.data(), s->data(), 32);
    rs_ = rs;
    return {};
  };
  if (step_ == 0) {  // -> e
    CORVANE_TRY(read_e());
  } else if (step_ == 1) {  // <- e, ee, s, es
    CORVANE_TRY(read_e());
    CORVANE_TRY(mix_dh(*e_, *re_));
    CORVANE_TRY(read_s());
    // This mirrors the writer's es: the initiator combines its ephemeral key with the responder's
    // static key.
    CORVANE_TRY(mix_dh(*e_, *rs_));
  } else {  // -> s, se
    CORVANE_TRY(read_s());
    CORVANE_TRY(mix_dh(*e_, *rs_));
  }
  // What follows the keys is the payload; once a key is set, its tag also authenticates the
  // transcript hash used as associated data.
  auto payload = sym_.decrypt_and_hash(in.rest());
  if (!payload) return err(payload.error());
  ++step_;
  failed_ = false;
  return payload;
}

std::pair<CipherState, CipherState> XxHandshake::split() {
  auto [c1, c2] = sym_.split();
  // The first cipher always sends from initiator to responder, so the responder swaps the pair to
  // get its own send cipher first.
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

}  // namespace corvane::libp2p
