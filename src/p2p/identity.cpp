/*
 * Loads the node's Ed25519 identity from a file holding only its seed, or creates one when the
 * path does not exist, and adds small address and clock helpers. load_or_create_identity opens the
 * file read-only and hands the descriptor to read_identity, which then owns it through Fd. Only
 * ENOENT leads to create_identity, which makes parent directories, creates the file exclusively,
 * writes, syncs and closes it, and unlinks it on any failure. Seed bytes held in local buffers are
 * wiped on every path once used.
 */
#include "p2p/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support_io/clock.hpp"

namespace corvane::p2p {
namespace {

using support::err;

// Wraps an errno value as an Io error; callers pass a saved value so that later calls cannot alter
// it.
P2pError io_errno(int errnum) { return p2p_error::Io{OsError::from_errno(errnum)}; }

// Owns one descriptor and closes it on scope exit unless it is negative; close() marks it -1 so
// that the destructor does not close it a second time.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is reported.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

support::Result<libp2p::Ed25519Keypair, P2pError> read_identity(int raw_fd) {
  Fd fd(raw_fd);
  // One byte more than a key, so that a longer file shows as too long
  // without reading it all.
  std::array<std::uint8_t, libp2p::ED25519_SEED_LEN + 1> buf{};
  std::size_t got = 0;
  // Reads until the buffer is full or end of file, retrying on EINTR. A 32-byte file ends with got
  // 32, while a 33-byte or larger one ends with got 33, which fails the length check.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before the wipe call can change it.
      const int e = errno;
      libp2p::secure_wipe(buf);
      return err(io_errno(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != libp2p::ED25519_SEED_LEN) {
    libp2p::secure_wipe(buf);
    return err(P2pError{p2p_error::InvalidKeyFile{}});
  }
  auto key = libp2p::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(buf.data(), 32));
  libp2p::secure_wipe(buf);
  return key;
}

support::Result<libp2p::Ed25519Keypair, P2pError> create_identity(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(P2pError{p2p_error::Io{OsError::from(ec)}});
  }
  // O_EXCL: never replace a file that appeared meanwhile.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err(io_errno(errno));
  auto key = libp2p::Ed25519Keypair::generate();
  auto seed = key.seed();
  std::size_t done = 0;
  int failure = 0;
  // The mode given to open is reduced by the umask, so fchmod sets 0600 exactly.
  if (::fchmod(fd.get(), 0600) != 0) failure = errno;
  // Partial writes advance done and loop; EINTR retries the same write.
  while (!failure && done < seed.size()) {
    const ssize_t n = ::write(fd.get(), seed.data() + done, seed.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  libp2p::secure_wipe(seed);
  if (!failure && ::fsync(fd.get()) != 0) failure = errno;
  if (!failure && fd.close() != 0) failure = errno;
  if (failure) {
    // The file is ours and incomplete: leave nothing that would later read
    // as a damaged identity.
    ::unlink(path.c_str());
    return err(io_errno(failure));
  }
  return key;
}

}  // namespace

support::Result<libp2p::Ed25519Keypair, P2pError> load_or_create_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return read_identity(fd);
  if (errno == ENOENT) return create_identity(path);
  return err(io_errno(errno));
}

support::Result<void, P2pError> validate_multiaddr(const libp2p::Multiaddr& address) {
  using libp2p::Protocol;
  const auto& c = address.components();
  auto refuse = [](std::string what) -> support::Result<void, P2pError> {
    return err(P2pError{p2p_error::AddrUnsupportedProtocol{std::move(what)}});
  };
  if (c.empty()) return refuse("(empty)");
  if (c[0].protocol != Protocol::Ip4) return refuse(c[0].to_string());
  if (c.size() == 1) return refuse("(missing tcp)");
  if (c[1].protocol != Protocol::Tcp) return refuse(c[1].to_string());
  if (c.size() > 2 && c[2].protocol != Protocol::P2p) return refuse(c[2].to_string());
  return {};
}

libp2p::Bytes dial_addr_key(const libp2p::Multiaddr& address) {
  std::vector<libp2p::Component> kept;
  for (const auto& c : address.components())
    if (c.protocol != libp2p::Protocol::P2p) kept.push_back(c);
  return libp2p::Multiaddr(std::move(kept)).to_bytes();
}

std::uint64_t system_now_secs() { return support_io::unix_now_secs(); }

}  // namespace corvane::p2p
