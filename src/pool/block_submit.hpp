#pragma once
// The found-block journal: one file per block the pool built, written before
// the block is posted to the node and settled once the node has answered, so
// that no found block is lost between building and verdict. Files are named
// by the block hash in hex: "<hash>.pending" (saved, not yet settled),
// "<hash>.fatal" (refused as invalid; kept for inspection), "<hash>.tmp"
// (being written).
//
// No lock: each operation touches only the files of one block hash, and two
// found blocks never share one. Plain blocking file calls; callers on the
// I/O threads move them to the blocking pool.

#include <filesystem>
#include <span>
#include <system_error>

#include "core_types/hash.hpp"
#include "support/result.hpp"

namespace corvane::pool {

class PendingBlockDir {
 public:
  // "pending_blocks" beside the ledger file (under "." without a parent),
  // created with its missing parents.
  static support::Result<PendingBlockDir, std::error_code> from_ledger_path(const std::filesystem::path& ledger_path);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pending_path(const core_types::Hash& block_hash) const;

  // Writes "<hash>.tmp" and renames it over "<hash>.pending".
  support::Result<void, std::error_code> save(const core_types::Hash& block_hash,
                                              std::span<const std::uint8_t> encoded_block) const;
  // A missing file is not an error; other failures are logged.
  void remove(const core_types::Hash& block_hash) const;
  void mark_fatal(const core_types::Hash& block_hash) const;

 private:
  explicit PendingBlockDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace corvane::pool
