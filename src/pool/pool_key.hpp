#pragma once
// The pool's secret key file: exactly the 32 raw bytes of one secp256k1
// secret key, mode 0600. `keygen` creates it; start-up loads it and proves
// that the configured payout key is its public half. Runs once per process
// (the keygen command, or the start-up task before any other task exists);
// no locking. Nothing here prints or logs, and the secret never leaves
// `crypto::SecretKey` (which has no text form and wipes itself); every
// buffer that held it is wiped.

#include <filesystem>
#include <string>
#include <variant>

#include "crypto/keys.hpp"
#include "crypto/sig.hpp"
#include "support/result.hpp"

namespace corvane::pool {

class PoolKeyError {
 public:
  // Nothing can be examined at the path.
  struct NotFound {
    std::string path;
  };
  // The file is not 32 bytes long.
  struct WrongSize {
    std::uint64_t length;
  };
  // The 32 bytes are zero or not below the group order.
  struct InvalidKey {
    crypto::SigError error;
  };
  // The configured payout key belongs to another secret.
  struct Mismatch {};
  // payout_script_pubkey is not a 33-byte compressed key in hex.
  struct InvalidPayoutPubkey {
    std::string text;
  };
  // keygen without --force found something at the path.
  struct AlreadyExists {
    std::string path;
  };
  // The operating system refused a read or write; the text is its description.
  struct Io {
    std::string text;
  };
  using Kind = std::variant<NotFound, WrongSize, InvalidKey, Mismatch, InvalidPayoutPubkey, AlreadyExists, Io>;

  template <class K>
  PoolKeyError(K k) : kind_(std::move(k)) {}  // NOLINT: each kind converts

  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

support::Result<crypto::SecretKey, PoolKeyError> load_pool_key(const std::filesystem::path& path);

// Decodes payout_script_pubkey (hex, either case) and compares it with the
// key's public half.
support::Result<crypto::PublicKey, PoolKeyError> verify_key_matches_config(const crypto::SecretKey& secret,
                                                                           std::string_view payout_script_pubkey);

// Creates a new key at the path and gives its public key. Without force the
// file is created exclusively. With force the new key is written to a 0600
// temporary file beside the path, synced and renamed over it, so the old key
// stays whole until the new one is durable.
support::Result<crypto::PublicKey, PoolKeyError> generate_and_save_pool_key(const std::filesystem::path& path,
                                                                            bool force);

}  // namespace corvane::pool
