/*
 * Loads, checks and creates the pool's secret key file. Loading checks the file's length before
 * reading, reads into a buffer one byte larger than a key so that a file that grew is still
 * caught, and wipes that buffer on every return after reading. Checking decodes the configured
 * public key from hex and compares it with the key derived from the secret. Creating writes a new
 * key either exclusively or, when forced, by atomic replacement, with mode 0600 in both cases.
 */
#include "pool/pool_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pool/storage_guard.hpp"
#include "support/hex.hpp"
#include "support_io/atomic_file.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
using support::err;

namespace {

constexpr std::uint64_t KEY_FILE_LEN = crypto::SECRET_KEY_LEN;

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Owns a descriptor and closes it on every return path, including the early error returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string PoolKeyError::message() const {
  struct {
    std::string operator()(const NotFound& e) const {
      return "pool_key.bin not found at " + e.path + " — run 'corvane-pool keygen' first";
    }
    std::string operator()(const WrongSize& e) const {
      return "pool_key.bin has wrong size: expected 32 bytes, got " + std::to_string(e.length);
    }
    std::string operator()(const InvalidKey& e) const {
      return "invalid key bytes in pool_key.bin: " + std::string(crypto::display(e.error));
    }
    std::string operator()(const Mismatch&) const {
      return "pool_key.bin does not match payout_script_pubkey in config (wrong key file or wrong config — check "
             "both)";
    }
    std::string operator()(const InvalidPayoutPubkey& e) const {
      return "invalid payout_script_pubkey in config: " + e.text;
    }
    std::string operator()(const AlreadyExists& e) const {
      return e.path + " already exists — use --force to overwrite an existing key";
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.text; }
  } show;
  return std::visit(show, kind_);
}

support::Result<crypto::SecretKey, PoolKeyError> load_pool_key(const fs::path& path) {
  struct stat st {};
  // A stat failure of any kind, not only ENOENT, is reported as NotFound.
  if (::stat(path.c_str(), &st) != 0) return err(PoolKeyError::NotFound{path.string()});
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return err(PoolKeyError::Io{errno_text(errno)});
  // The length comes from fstat on the descriptor that was opened, not from the earlier stat of
  // the path.
  if (::fstat(f.fd, &st) != 0) return err(PoolKeyError::Io{errno_text(errno)});
  // The length is known before anything is read: a wrong file is never loaded.
  if (!S_ISREG(st.st_mode)) {
    // A directory or device has no meaningful length; reading it says why.
    std::uint8_t probe = 0;
    // On a directory, for example, read fails with EISDIR and that text is returned. If the probe
    // succeeds, the size check below decides.
    if (::read(f.fd, &probe, 1) < 0) return err(PoolKeyError::Io{errno_text(errno)});
  }
  if (static_cast<std::uint64_t>(st.st_size) != KEY_FILE_LEN) {
    return err(PoolKeyError::WrongSize{static_cast<std::uint64_t>(st.st_size)});
  }
  // One spare byte: a file that grew after fstat reads 33 bytes, fails `got != KEY_FILE_LEN` and
  // is rejected instead of silently truncated.
  std::array<std::uint8_t, KEY_FILE_LEN + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried. errno is saved before the wipe so that the
      // reported error is the read's own.
      if (errno == EINTR) continue;
      const int e = errno;
      crypto::wipe(buf);
      return err(PoolKeyError::Io{errno_text(e)});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != KEY_FILE_LEN) {  // changed under us
    crypto::wipe(buf);
    return err(PoolKeyError::WrongSize{got});
  }
  auto key = crypto::SecretKey::from_bytes(std::span(buf.data(), KEY_FILE_LEN));
  // The buffer is wiped whether or not the bytes form a valid key.
  crypto::wipe(buf);
  if (!key) return err(PoolKeyError::InvalidKey{key.error()});
  return std::move(key).value();
}

support::Result<crypto::PublicKey, PoolKeyError> verify_key_matches_config(const crypto::SecretKey& secret,
                                                                           std::string_view payout_script_pubkey) {
  auto bytes = support::from_hex_described(payout_script_pubkey);
  if (!bytes) return err(PoolKeyError::InvalidPayoutPubkey{std::move(bytes).error()});
  // The key must decode to exactly PUBLIC_KEY_LEN bytes. The message names 33 bytes, which is 66
  // hex characters.
  if (bytes->size() != crypto::PUBLIC_KEY_LEN) {
    return err(PoolKeyError::InvalidPayoutPubkey{"payout_script_pubkey must be 33 bytes (66 hex chars)"});
  }
  auto configured = crypto::PublicKey::from_bytes(*bytes);
  if (!configured) {
    return err(PoolKeyError::InvalidPayoutPubkey{"invalid pubkey: " + std::string(crypto::display(configured.error()))});
  }
  // Only the derived public key is compared. On a match, the configured key is returned.
  if (crypto::public_key_of(secret) != *configured) return err(PoolKeyError::Mismatch{});
  return std::move(configured).value();
}

support::Result<crypto::PublicKey, PoolKeyError> generate_and_save_pool_key(const fs::path& path, bool force) {
  struct stat st {};
  // Without force, an existing path is refused up front. The O_EXCL open below also catches a file
  // created after this check.
  if (!force && ::stat(path.c_str(), &st) == 0) return err(PoolKeyError::AlreadyExists{path.string()});
  auto pair = crypto::generate_keypair();
  if (!pair) return err(PoolKeyError::Io{pair.error().message()});
  const auto& secret = pair->secret.bytes();

  if (force) {
    support_io::AtomicWriteOptions options;
    // The forced path replaces any existing file through a temporary file and keeps the same 0600
    // mode as an exclusive create.
    options.mode = 0600;
    options.temp_path = temp_path_for(path);
    auto written = support_io::write_file_atomic(path, std::span<const std::uint8_t>(secret), options);
    if (!written) return err(PoolKeyError::Io{std::move(written).error()});
    return pair->public_key;
  }

  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f.fd < 0) {
    if (errno == EEXIST) return err(PoolKeyError::AlreadyExists{path.string()});
    return err(PoolKeyError::Io{errno_text(errno)});
  }
  if (!support_io::write_all(f.fd, secret) || ::fsync(f.fd) != 0) {
    // errno is saved before unlink, which could overwrite it.
    const int e = errno;
    // The file is new and holds no usable key: leave nothing behind.
    ::unlink(path.c_str());
    return err(PoolKeyError::Io{errno_text(e)});
  }
  return pair->public_key;
}

}  // namespace corvane::pool
