/*
 * Writes files by the temporary-then-rename sequence and reads whole files up to a bound, using
 * raw POSIX descriptors. Each descriptor lives in an Fd, so every early return closes it. Failures
 * become text built by sys_error from errno, which is read before any later call such as unlink
 * can change it. write_file_atomic writes and syncs the temporary, renames it over the target,
 * then syncs the parent directory. finish_atomic_write repeats only the sync and rename for a
 * temporary left by a killed writer. The string_view overloads view the text as bytes and forward
 * to the span versions.
 */
#include "support_io/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::support_io {

namespace {
// Reads errno at the moment of the call, giving text shaped like "create <path>: <system reason>".
std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// Owns one descriptor; -1 means none, so a failed open leaves nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes a rename into the directory of `path` durable.
void sync_parent_dir(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  // A bare file name has an empty parent, which means the current directory.
  if (dir.empty()) dir = ".";
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure to open or sync the directory is ignored: the rename has already happened, so the
  // write still reports success.
  if (d.fd >= 0) ::fsync(d.fd);
}
}  // namespace

// Each short write advances the span by the bytes taken; for 10 bytes where write returns 4 and
// then 6, two calls finish it. EINTR retries without moving.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that accepts nothing would otherwise loop forever, so it fails with errno EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

support::Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> content,
                                                     const AtomicWriteOptions& options) {
  // For target "keys/a.json" the default temporary is "keys/a.json.tmp", in the same directory, so
  // the rename stays on one filesystem.
  const auto tmp = options.temp_path ? *options.temp_path : std::filesystem::path(path.string() + ".tmp");
  {
    Fd f;
    // O_TRUNC discards anything a previous attempt left in the temporary.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
    if (f.fd < 0) return support::err(sys_error("create", tmp));
    // The mode given at creation is reduced by the umask and ignored for an
    // existing file; key files must end up exactly as asked.
    if (::fchmod(f.fd, options.mode) != 0) return support::err(sys_error("chmod", tmp));
    // A failed write or fsync removes the partial temporary before returning.
    if (!write_all(f.fd, content)) {
      const auto e = sys_error("write", tmp);
      ::unlink(tmp.c_str());
      return support::err(e);
    }
    // Syncing before the rename means the final name can never point at content that exists only
    // in cache.
    if (::fsync(f.fd) != 0) {
      const auto e = sys_error("fsync", tmp);
      ::unlink(tmp.c_str());
      return support::err(e);
    }
  }
  // rename replaces the target in one step; if it fails, the temporary is removed and the old
  // target stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto e = sys_error("rename", path);
    ::unlink(tmp.c_str());
    return support::err(e);
  }
  // Syncing the directory makes the new name itself survive a crash.
  sync_parent_dir(path);
  return {};
}

support::Result<void, std::string> finish_atomic_write(const std::filesystem::path& temp_path,
                                                       const std::filesystem::path& path) {
  {
    // The killed writer may not have reached its fsync.
    Fd f;
    f.fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Unlike write_file_atomic, no failure here removes the temporary.
    if (f.fd < 0) return support::err(sys_error("open", temp_path));
    if (::fsync(f.fd) != 0) return support::err(sys_error("fsync", temp_path));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return support::err(sys_error("rename", path));
  sync_parent_dir(path);
  return {};
}

support::Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view content,
                                                     const AtomicWriteOptions& options) {
  return write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), options);
}

support::Result<std::string, ReadFailure> read_file_bounded_detailed(const std::filesystem::path& path,
                                                                     std::size_t max_bytes) {
  // errno is copied first, since building the message could change it; the code lets callers tell
  // ENOENT apart from other failures.
  const auto fail = [&](std::string_view what) {
    const int e = errno;
    return support::err(ReadFailure{std::error_code(e, std::system_category()), sys_error(what, path)});
  };
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail("open");
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail("stat");
  const auto too_large = [&] {
    return support::err(ReadFailure{std::make_error_code(std::errc::file_too_large),
                                    "read " + path.string() + ": file larger than " +
                                        std::to_string(max_bytes) + " bytes"});
  };
  // A file already oversized by fstat is refused without reading; a negative size is refused too.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // Read to the end rather than trusting the size: files under /proc report 0.
  std::string out;
  // The buffer starts at the reported size, at least 4096, capped at max_bytes, plus one spare
  // byte whose filling proves the file is over the bound. A /proc file reporting 0 with max 65536
  // starts at 4097 bytes.
  out.resize(std::min<std::size_t>(max_bytes, std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096)) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) break;
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A full buffer still within the bound doubles, but never past max_bytes + 1: with max 10000
    // it grows 4097, 8194, 10001. Once it is max_bytes + 1 and full, the check at the loop top
    // ends reading.
    if (got == out.size() && out.size() <= max_bytes) out.resize(std::min(out.size() * 2, max_bytes + 1));
  }
  // More than max_bytes read means the file grew or reported a wrong size; it is refused like an
  // oversize file.
  if (got > max_bytes) return too_large();
  out.resize(got);
  return out;
}

support::Result<std::string, std::string> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
  // Keeps only the message and drops the error code.
  auto r = read_file_bounded_detailed(path, max_bytes);
  if (!r) return support::err(std::move(r).error().message);
  return std::move(r).value();
}

}  // namespace corvane::support_io
