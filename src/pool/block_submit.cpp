/*
 * Keeps each found block's encoded bytes in a per-hash file inside a "pending_blocks" directory
 * until the block is settled. save writes H.tmp and then renames it to H.pending, remove deletes
 * H.pending, and mark_fatal renames it to H.fatal. Every name comes from with_ext, so a block's
 * files differ only by extension. The constructor is private, so a PendingBlockDir exists only
 * after from_ledger_path has created the directory.
 */
#include "pool/block_submit.hpp"

#include <fstream>

#include "support_io/log.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
namespace log = support_io::log;
using support::err;

namespace {
constexpr const char* TARGET = "pool::block_submit";

// Builds "<dir>/<hex hash>.<ext>", the single naming rule shared by the tmp, pending and fatal
// files.
fs::path with_ext(const fs::path& dir, const core_types::Hash& h, const char* ext) {
  return dir / (h.to_hex() + "." + ext);
}
}  // namespace

support::Result<PendingBlockDir, std::error_code> PendingBlockDir::from_ledger_path(const fs::path& ledger_path) {
  // A bare file name such as "ledger.json" has no parent path, so the journal becomes
  // "./pending_blocks".
  const fs::path parent = ledger_path.has_parent_path() ? ledger_path.parent_path() : fs::path(".");
  fs::path dir = parent / "pending_blocks";
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a directory that
  // already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return err(ec);
  return PendingBlockDir(std::move(dir));
}

fs::path PendingBlockDir::pending_path(const core_types::Hash& block_hash) const {
  return with_ext(dir_, block_hash, "pending");
}

support::Result<void, std::error_code> PendingBlockDir::save(const core_types::Hash& block_hash,
                                                             std::span<const std::uint8_t> encoded_block) const {
  const fs::path tmp = with_ext(dir_, block_hash, "tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The stream does not always set errno, so EIO stands in and the returned code is never the
    // success value.
    if (!out) return err(std::error_code(errno != 0 ? errno : EIO, std::system_category()));
    out.write(reinterpret_cast<const char*>(encoded_block.data()), static_cast<std::streamsize>(encoded_block.size()));
    out.flush();
    if (!out) return err(std::error_code(EIO, std::system_category()));
  }
  std::error_code ec;
  // The stream has been closed by the end of the block above, and rename replaces any existing
  // H.pending, so saving a hash twice keeps the latest bytes.
  fs::rename(tmp, pending_path(block_hash), ec);
  if (ec) return err(ec);
  return {};
}

void PendingBlockDir::remove(const core_types::Hash& block_hash) const {
  std::error_code ec;
  fs::remove(pending_path(block_hash), ec);
  // A missing file counts as already removed, so calling remove twice for the same hash is quiet.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CORVANE_LOG_WARN(TARGET, "failed to remove pending block file", log::kv("error", ec.message()));
  }
}

void PendingBlockDir::mark_fatal(const core_types::Hash& block_hash) const {
  std::error_code ec;
  // A missing pending file means nothing is left to mark, so that case logs nothing.
  fs::rename(pending_path(block_hash), with_ext(dir_, block_hash, "fatal"), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CORVANE_LOG_WARN(TARGET, "failed to mark pending block as fatal", log::kv("error", ec.message()));
  }
}

}  // namespace corvane::pool
