/*
 * Wraps libsecp256k1 for secret keys. A secret is checked on entry against the library's static
 * context, while public-key derivation and signing each build a short-lived signing context. The
 * byte-level helpers go through SecretKey, so its destructor wipes the temporary copy. Key
 * generation pulls 32 bytes from an injected fill function (by default a getrandom loop), retries
 * until the bytes form a valid scalar, and wipes the draw before leaving.
 */
#include "crypto/keys.hpp"

#include <secp256k1.h>
#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace corvane::crypto {

namespace {

struct ContextDeleter {
  void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};
using Context = std::unique_ptr<secp256k1_context, ContextDeleter>;

// Held in a unique_ptr, so the context is destroyed on every return path of the caller.
Context signing_context() { return Context(secp256k1_context_create(SECP256K1_CONTEXT_SIGN)); }

bool valid_secret(std::span<const std::uint8_t> bytes) {
  // The size test comes first, so the library never reads past a short span.
  return bytes.size() == SECRET_KEY_LEN &&
         secp256k1_ec_seckey_verify(secp256k1_context_static, bytes.data()) == 1;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

support::Result<SecretKey, SigError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (!valid_secret(bytes)) return support::err(SigError::InvalidSecretKey);
  SecretKey k;
  std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
  return k;
}

PublicKey SecretKey::public_key() const {
  const Context ctx = signing_context();
  secp256k1_pubkey point;
  // Cannot fail: the scalar was checked when the key was built.
  [[maybe_unused]] const int created = secp256k1_ec_pubkey_create(ctx.get(), &point, bytes_.data());
  assert(created == 1);
  std::array<std::uint8_t, PUBLIC_KEY_LEN> out;
  std::size_t len = out.size();
  // len enters as the buffer's capacity, which the compressed form fills.
  secp256k1_ec_pubkey_serialize(ctx.get(), out.data(), &len, &point, SECP256K1_EC_COMPRESSED);
  return PublicKey(out);
}

std::array<std::uint8_t, SIGNATURE_LEN> SecretKey::sign(const core_types::Hash& msg) const {
  const Context ctx = signing_context();
  secp256k1_ecdsa_signature sig;
  // RFC 6979 nonces; the library always produces the low-S form.
  secp256k1_ecdsa_sign(ctx.get(), &sig, msg.data(), bytes_.data(), nullptr, nullptr);
  std::array<std::uint8_t, SIGNATURE_LEN> out;
  secp256k1_ecdsa_signature_serialize_compact(ctx.get(), out.data(), &sig);
  return out;
}

PublicKey public_key_of(const SecretKey& secret) { return secret.public_key(); }

support::Result<std::array<std::uint8_t, PUBLIC_KEY_LEN>, SigError> public_key_from_secret(
    std::span<const std::uint8_t> secret32) {
  auto key = SecretKey::from_bytes(secret32);
  if (!key) return support::err(key.error());
  // The temporary SecretKey wipes its copy of the secret when this returns.
  return key->public_key().bytes();
}

support::Result<std::array<std::uint8_t, SIGNATURE_LEN>, SigError> sign(
    std::span<const std::uint8_t> secret32, const core_types::Hash& msg) {
  auto key = SecretKey::from_bytes(secret32);
  if (!key) return support::err(key.error());
  return key->sign(msg);
}

std::string RandomSourceError::message() const {
  return std::error_code(os_error, std::system_category()).message();
}

void debug_fmt(support::DebugOut& out, const RandomSourceError& e) {
  support::debug_struct(out, "RandomSourceError", "os_error", e.os_error);
}

support::Result<void, RandomSourceError> os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than requested, so the loop advances by n until the buffer
    // is full; an empty buffer returns at once.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A call interrupted by a signal is retried; any other failure reports its errno.
      if (errno == EINTR) continue;
      return support::err(RandomSourceError{errno});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

support::Result<KeyPair, RandomSourceError> generate_keypair() { return generate_keypair(os_random); }

support::Result<KeyPair, RandomSourceError> generate_keypair(const RandomFill& random) {
  std::array<std::uint8_t, SECRET_KEY_LEN> draw;
  for (;;) {
    if (auto r = random(draw); !r) {
      wipe(draw);
      return support::err(r.error());
    }
    // A draw that is zero or not below the group order is simply redrawn; the loop ends only on
    // success or on a fill error.
    auto key = SecretKey::from_bytes(draw);
    if (key) {
      wipe(draw);
      PublicKey pub = key->public_key();
      // SecretKey declares no move constructor, so this copies the key, and the local key wipes
      // its own bytes when it leaves scope.
      return KeyPair{std::move(*key), pub};
    }
  }
}

}  // namespace corvane::crypto
