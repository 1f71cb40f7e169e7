#pragma once
// The one way files that matter are written: to a temporary name beside the
// target, flushed and synced, then renamed over the final name, so a reader
// (or a restart after a crash) sees the old content or the new, never half.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace corvane::support_io {

struct AtomicWriteOptions {
  unsigned mode = 0644;                            // permission bits of the new file
  std::optional<std::filesystem::path> temp_path;  // default: "<path>.tmp"
};

// Error text on failure ("<operation> <path>: <reason>").
support::Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> content,
                                                     const AtomicWriteOptions& options = {});
support::Result<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                     std::string_view content,
                                                     const AtomicWriteOptions& options = {});

// Completes a write_file_atomic whose writer was killed after its temporary
// file was whole but before the rename: syncs `temp_path` and renames it over
// `path`, durably. The caller has checked the content; on failure the
// temporary file stays where it is.
support::Result<void, std::string> finish_atomic_write(const std::filesystem::path& temp_path,
                                                       const std::filesystem::path& path);

// Writes the whole buffer to fd, retrying interrupted and partial writes.
// False with errno set on failure (EIO for a write that accepts nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view text);

// Reads a whole file of at most max_bytes; larger files are refused.
support::Result<std::string, std::string> read_file_bounded(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

// The same, keeping the system error beside the text for callers that must
// tell "not found" from every other failure. A file over the bound has the
// code std::errc::file_too_large.
struct ReadFailure {
  std::error_code code;
  std::string message;  // as read_file_bounded gives it
};
support::Result<std::string, ReadFailure> read_file_bounded_detailed(const std::filesystem::path& path,
                                                                     std::size_t max_bytes);

}  // namespace corvane::support_io
