#include "crypto/sig.hpp"

#include <secp256k1.h>

#include <algorithm>

#include "support/hex.hpp"

namespace corvane::crypto {

namespace {

// One verification context for the whole process; libsecp256k1 allows
// concurrent use of a context for verification.
const secp256k1_context* verify_context() {
  static const secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

}  // namespace

std::string_view display(SigError e) {
  switch (e) {
    case SigError::InvalidSecretKey: return "chave privada inválida (zero ou ≥ n)";
    case SigError::InvalidPublicKey: return "chave pública inválida";
  }
  return "";
}

void debug_fmt(support::DebugOut& out, SigError e) {
  support::debug_unit(out, e == SigError::InvalidSecretKey ? "InvalidSecretKey" : "InvalidPublicKey");
}

support::Result<PublicKey, SigError> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  secp256k1_pubkey parsed;
  if (bytes.size() != PUBLIC_KEY_LEN ||
      secp256k1_ec_pubkey_parse(verify_context(), &parsed, bytes.data(), bytes.size()) != 1) {
    return support::err(SigError::InvalidPublicKey);
  }
  std::array<std::uint8_t, PUBLIC_KEY_LEN> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicKey(b);
}

void debug_fmt(support::DebugOut& out, const PublicKey& key) {
  out.raw("PublicKey(");
  out.raw(support::to_hex(key.bytes()));
  out.raw(')');
}

bool verify(std::span<const std::uint8_t> pubkey33, const core_types::Hash& msg,
            std::span<const std::uint8_t> sig64) {
  const secp256k1_context* ctx = verify_context();
  if (pubkey33.size() != PUBLIC_KEY_LEN || sig64.size() != SIGNATURE_LEN) return false;

  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(ctx, &key, pubkey33.data(), pubkey33.size()) != 1) return false;

  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(ctx, &sig, sig64.data()) != 1) return false;

  // Both (r, s) and (r, n - s) verify; only the low-S form is accepted, so a
  // signature cannot be altered without the key.
  secp256k1_ecdsa_signature normalized;
  if (secp256k1_ecdsa_signature_normalize(ctx, &normalized, &sig) != 0) return false;

  return secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &key) == 1;
}

}  // namespace corvane::crypto
