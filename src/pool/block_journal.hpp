#pragma once
// The found-block journal: one file per block the pool found, written before
// the block is posted to the node and settled once the node has answered, so
// that no block is lost between its building and the node's verdict.
//
// Files in the directory, for a block whose hash in 64 lower-case hex digits
// is H:
//   H.pending  the encoded block, saved and not yet settled;
//   H.credit   the block's ledger credit, saved before the pending file
//              (so every pending file has its credit) and before the block
//              is posted, so a block the node took while its reply was lost,
//              or that the next start posts, is still credited; a credit
//              left without its pending file by a crash is dropped at the
//              next start;
//   H.fatal    a block the node rejected as invalid (or that did not decode),
//              kept for an operator and never posted again;
//   H.tmp, H.credit.tmp  being written, left by a process killed mid-write;
//              settled by the start-up reconciliation (nothing writes the
//              journal while it runs): an H.tmp that holds the whole block
//              of hash H only missed its rename and becomes H.pending, every
//              other one is removed.
// Every file is written through the atomic writer (temporary name, fsync,
// rename, directory fsync): a power cut never leaves an empty pending file.
//
// How the found-block path uses it, in this order:
//   save_credit(hash, credit); save(hash, bytes); post the block; then
//   "accepted_new": record the credit in the ledger and save the ledger;
//                   only when that save succeeded (or the ledger already holds
//                   the block) call remove(hash); otherwise leave the files,
//                   the next start settles them;
//   "already_known" / "rejected_competing": remove(hash);
//   "rejected_invalid": mark_fatal(hash);
//   transport error: nothing (the next start posts it again).
//
// No lock: each operation touches only the files of one block hash, and two
// found blocks never share a hash. Plain blocking file-system calls made on
// the calling thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"
#include "pool/ledger.hpp"
#include "pool/node_client.hpp"
#include "support/result.hpp"

namespace corvane::pool {

// A block is at most a few MiB encoded; pending files larger than this are
// not read (a foreign or damaged file must not be loaded whole into memory).
// Credit files are the ledger's own records and are read whatever their
// size (see PayoutLedger::load).
inline constexpr std::size_t MAX_JOURNAL_FILE_BYTES = std::size_t{4} << 20;

struct PendingBlock {
  Hash block_hash;  // taken from the file name
  std::vector<std::uint8_t> bytes;
};

class PendingBlockDir {
 public:
  // The directory of the ledger file (or "." when it has none) joined with
  // "pending_blocks", created with its missing parents. The error is the
  // system's text.
  static support::Result<PendingBlockDir, std::string> from_ledger_path(const std::filesystem::path& ledger_path);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pending_path(const Hash& block_hash) const;
  std::filesystem::path credit_path(const Hash& block_hash) const;
  std::filesystem::path fatal_path(const Hash& block_hash) const;

  // Atomically replaces H.pending with the bytes; logs nothing.
  support::Result<void, std::string> save(const Hash& block_hash, std::span<const std::uint8_t> bytes) const;
  // Atomically replaces H.credit with the credit; logs nothing.
  support::Result<void, std::string> save_credit(const Hash& block_hash, const BlockCredit& credit) const;
  // The credit saved for the block: nothing when there is no credit file;
  // an error text when it cannot be read or does not parse.
  support::Result<std::optional<BlockCredit>, std::string> load_credit(const Hash& block_hash) const;

  // Deletes H.pending and H.credit; missing files are not an error, other
  // failures are logged WARN "failed to remove pending block file".
  void remove(const Hash& block_hash) const;
  // Renames H.pending to H.fatal and drops H.credit (an invalid block earns
  // nothing); a missing pending file is silent, other failures are logged
  // WARN "failed to mark pending block as fatal".
  void mark_fatal(const Hash& block_hash) const;

  // Every readable pending file with a valid name, in directory order;
  // problems are logged and skipped.
  std::vector<PendingBlock> load_pending() const;
  // Settles the temporary files of writes a killed process never finished.
  // An H.tmp whose bytes decode to a block of hash H was whole and missed
  // only its rename: it becomes H.pending, beside the credit saved before
  // it. Every other H.tmp, and every H.credit.tmp, is removed; other names
  // are left alone.
  struct UnfinishedWrites {
    std::vector<std::filesystem::path> kept;     // the H.tmp files now pending
    std::vector<std::filesystem::path> removed;
  };
  UnfinishedWrites settle_unfinished_writes() const;
  // Paths of the fatal files, in directory order.
  std::vector<std::filesystem::path> fatal_files() const;
  // Removes the credit files whose block is gone (neither H.pending nor an
  // H.tmp that could not be made pending): a crash between the two saves of
  // a block that was never posted. Returns their paths.
  std::vector<std::filesystem::path> drop_orphan_credits() const;

 private:
  explicit PendingBlockDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Settles the journal at start-up, before the ledger is shared and before
// the Stratum listener opens: settles unfinished writes of a killed
// process, reports fatal files, posts every pending block
// again, one at a time, and settles its files by the node's answer. A block
// the node holds as new, or already holds on its canonical chain at the
// credit's height, gets its saved credit recorded in `ledger` and the ledger
// saved to `ledger_path`; its files go only after that save succeeded.
// Nothing here stops start-up.
boost::asio::awaitable<void> reconcile_pending_blocks(const PendingBlockDir& journal, const NodeHttpClient& node,
                                                      PayoutLedger& ledger, std::filesystem::path ledger_path);

}  // namespace corvane::pool
