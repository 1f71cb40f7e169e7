/*
 * Keeps a directory journal of blocks submitted to the node. Each block is saved as <hash>.pending
 * next to the ledger, sometimes with a <hash>.credit holding its one-entry payout credit, and
 * becomes <hash>.fatal when it fails to decode or the node rejects it as invalid. Every write goes
 * through a temporary file and an atomic rename, so a kill leaves only .tmp files.
 * reconcile_pending_blocks repairs these in a set order: log fatal files, settle unfinished
 * writes, drop credits without a block, then resubmit each pending block and, by the node's
 * outcome, record its credit in the ledger and remove its files.
 */
#include "pool/block_journal.hpp"

#include <limits>
#include <system_error>

#include "crypto/hash.hpp"
#include "pool/ledger_ops.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "support_io/atomic_file.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
namespace log = support_io::log;
using support::err;

namespace {

constexpr std::string_view TARGET = "pool::block_submit";

// Every journal name is <hex of h>.<ext> in dir, e.g. dir/<hex>.credit; the stem parsing in
// load_pending, drop_orphan_credits and settle_unfinished_writes relies on this layout.
fs::path named(const fs::path& dir, const Hash& h, std::string_view ext) {
  return dir / (h.to_hex() + "." + std::string(ext));
}

support::Result<void, std::string> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  support_io::AtomicWriteOptions options;
  // The default temporary name appends ".tmp", so H.credit is written through H.credit.tmp;
  // settle_unfinished_writes recognises that by the ".credit" left in its stem.
  options.temp_path = fs::path(path.string() + ".tmp");
  // For H.pending the temporary name is H.pending.tmp: its extension is
  // "tmp", so listings skip it like the plain H.tmp.
  if (path.extension() == ".pending") options.temp_path = fs::path(path).replace_extension("tmp");
  return support_io::write_file_atomic(path, bytes, options);
}

// Deletes a file; "not there" is success.
std::error_code remove_quiet(const fs::path& p) {
  // The error_code overload reports a missing file as no error, which gives the "not there is
  // success" rule.
  std::error_code ec;
  fs::remove(p, ec);
  return ec;
}

}  // namespace

support::Result<PendingBlockDir, std::string> PendingBlockDir::from_ledger_path(const fs::path& ledger_path) {
  fs::path parent = ledger_path.parent_path();
  // A bare file name has an empty parent; "." keeps the journal beside it, e.g. "ledger.json"
  // gives "./pending_blocks".
  if (parent.empty()) parent = ".";
  fs::path dir = parent / "pending_blocks";
  std::error_code ec;
  // An existing directory is not an error, so opening the same journal again works.
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return PendingBlockDir(std::move(dir));
}

fs::path PendingBlockDir::pending_path(const Hash& block_hash) const { return named(dir_, block_hash, "pending"); }
fs::path PendingBlockDir::credit_path(const Hash& block_hash) const { return named(dir_, block_hash, "credit"); }
fs::path PendingBlockDir::fatal_path(const Hash& block_hash) const { return named(dir_, block_hash, "fatal"); }

support::Result<void, std::string> PendingBlockDir::save(const Hash& block_hash,
                                                         std::span<const std::uint8_t> bytes) const {
  return write_atomic(pending_path(block_hash), bytes);
}

support::Result<void, std::string> PendingBlockDir::save_credit(const Hash& block_hash,
                                                                const BlockCredit& credit) const {
  // A one-credit ledger document: the ledger's own reader and writer serve.
  PayoutLedger one;
  // The credit is wrapped in a ledger holding only it, which load_credit checks for on reading.
  one.credits.push_back(credit);
  const std::string text = ledger_to_json(one);
  return write_atomic(credit_path(block_hash),
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

support::Result<std::optional<BlockCredit>, std::string> PendingBlockDir::load_credit(const Hash& block_hash) const {
  const fs::path path = credit_path(block_hash);
  // Read whatever its size, like the ledger it goes into: the credit holds
  // one entry per payee of the window, and what save_credit wrote must load.
  auto text = support_io::read_file_bounded_detailed(path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    // A missing file is not an error: the empty optional means the block has no saved credit. Any
    // other read failure is returned.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<BlockCredit>{};
    return err(text.error().message);
  }
  auto doc = ledger_from_json(*text);
  if (!doc) return err(doc.error().message());
  // Exactly one credit, for this very block: a foreign or edited file is an error rather than a
  // wrong credit.
  if (doc->credits.size() != 1 || doc->credits.front().block_hash != block_hash) {
    return err("credit file " + path.string() + " does not hold the credit of its block");
  }
  return std::optional<BlockCredit>{std::move(doc->credits.front())};
}

void PendingBlockDir::remove(const Hash& block_hash) const {
  // The credit goes first: a crash in between leaves a pending file whose
  // block is already settled (posting it again is harmless), never a credit
  // without its block.
  for (const auto& p : {credit_path(block_hash), pending_path(block_hash)}) {
    // A failure is only logged; a pending file left behind is submitted again on the next
    // reconcile.
    if (auto ec = remove_quiet(p)) {
      CORVANE_LOG_WARN(TARGET, "failed to remove pending block file", log::kv("error", ec.message()),
                       log::kv("file", p.string()));
    }
  }
}

void PendingBlockDir::mark_fatal(const Hash& block_hash) const {
  std::error_code ec;
  // Only a block still pending is marked; when the check itself fails, exists returns false and
  // nothing changes.
  if (!fs::exists(pending_path(block_hash), ec)) return;
  // A fatal block is never credited, so its credit goes before the rename.
  remove_quiet(credit_path(block_hash));
  fs::rename(pending_path(block_hash), fatal_path(block_hash), ec);
  // A source that vanished in between is not reported; any other rename error is only logged.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CORVANE_LOG_WARN(TARGET, "failed to mark pending block as fatal", log::kv("error", ec.message()));
  }
}

std::vector<PendingBlock> PendingBlockDir::load_pending() const {
  std::vector<PendingBlock> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    CORVANE_LOG_WARN(TARGET, "failed to read pending_blocks dir", log::kv("error", ec.message()));
    return out;
  }
  // An iteration error ends the scan and keeps the entries already collected.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // Only .pending files count, so H.tmp, H.credit.tmp, .credit and .fatal files are never
    // resubmitted from here.
    if (path.extension() != ".pending") continue;
    const std::string stem = path.stem().string();
    const auto bytes = support::from_hex(stem);
    // The stem must be hex for exactly 32 bytes; other names are skipped, not deleted.
    if (!bytes || bytes->size() != 32) {
      CORVANE_LOG_WARN(TARGET, "pending_blocks: invalid filename, skipping", log::kv("file", path.string()));
      continue;
    }
    // A file larger than MAX_JOURNAL_FILE_BYTES fails here and stays on disk for the next scan.
    auto content = support_io::read_file_bounded_detailed(path, MAX_JOURNAL_FILE_BYTES);
    if (!content) {
      CORVANE_LOG_WARN(TARGET, "failed to read pending block file", log::kv("error", content.error().message),
                       log::kv("file", path.string()));
      continue;
    }
    PendingBlock entry;
    entry.block_hash = Hash::from_span(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    entry.bytes.assign(content->begin(), content->end());
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The files of `dir` with the extension `ext` (dot included), in directory
// order; nothing when the directory cannot be read.
std::vector<fs::path> files_with_extension(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The directory and file name are joined again rather than taking the iterator path as is.
    if (it->path().extension() == ext) out.push_back(dir / it->path().filename());
  }
  return out;
}

// Whether `path` holds the whole encoded block whose hash is `h`.
bool holds_block(const fs::path& path, const Hash& h) {
  // A file that is cut short, too large, does not decode, or whose header hash differs from h is
  // not a whole block.
  const auto content = support_io::read_file_bounded(path, MAX_JOURNAL_FILE_BYTES);
  if (!content) return false;
  const auto block = serialization::decode<core_types::Block>(
      std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
  return block && crypto::block_hash(block->header) == h;
}

}  // namespace

std::vector<fs::path> PendingBlockDir::drop_orphan_credits() const {
  std::vector<fs::path> out;
  for (const auto& path : files_with_extension(dir_, ".credit")) {
    const auto bytes = support::from_hex(path.stem().string());
    // Names this journal never writes are left untouched.
    if (!bytes || bytes->size() != 32) continue;
    const Hash h = Hash::from_span(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    std::error_code ec;
    // A credit stays whenever its block might still exist: a pending file, or an existence check
    // that failed.
    if (fs::exists(pending_path(h), ec) || ec) continue;
    if (fs::exists(named(dir_, h, "tmp"), ec) || ec) continue;  // a whole block not yet made pending
    remove_quiet(path);
    out.push_back(path);
  }
  return out;
}

// Called before drop_orphan_credits in reconcile, so a block write kept here is already pending
// when the credits are checked.
PendingBlockDir::UnfinishedWrites PendingBlockDir::settle_unfinished_writes() const {
  UnfinishedWrites out;
  for (const auto& path : files_with_extension(dir_, ".tmp")) {
    std::string stem = path.stem().string();  // H of H.tmp, or H.credit of H.credit.tmp
    const bool credit = stem.ends_with(".credit");
    // H.credit.tmp has the stem H.credit; cutting ".credit" leaves the block hash hex.
    if (credit) stem.resize(stem.size() - std::string_view(".credit").size());
    const auto bytes = support::from_hex(stem);
    if (!bytes || bytes->size() != 32) continue;  // not a name this journal writes
    const Hash h = Hash::from_span(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    // A kill between the block's write and its rename: the credit went
    // first and the block was never posted, so only this file still holds it.
    if (!credit && holds_block(path, h)) {
      // finish_atomic_write renames the temporary file to H.pending; on failure the file stays for
      // the next start.
      if (auto kept = support_io::finish_atomic_write(path, pending_path(h)); !kept) {
        CORVANE_LOG_WARN(TARGET, "reconcile: failed to keep an unfinished block write", log::kv("error", kept.error()),
                         log::kv("file", path.string()));
        continue;
      }
      out.kept.push_back(path);
      continue;
    }
    // Everything else is deleted: an unfinished credit, or a block file that is incomplete or does
    // not hash to its name. A pending block whose credit write never finished then settles without
    // credit.
    remove_quiet(path);
    out.removed.push_back(path);
  }
  return out;
}

std::vector<fs::path> PendingBlockDir::fatal_files() const { return files_with_extension(dir_, ".fatal"); }

namespace {

// Records the saved credit of a block the node holds and saves the ledger;
// true when the files may go (the ledger on disk now holds the credit).
bool record_journal_credit(PayoutLedger& ledger, const fs::path& ledger_path, const BlockCredit& credit,
                           const std::string& hash_hex) {
  // Works on a copy, so a failed record or save leaves the caller's ledger as it was.
  PayoutLedger next = ledger;
  if (auto recorded = record_block(next, credit); !recorded) {
    // The ledger already holds this block's credit, so the journal files may go without saving
    // again.
    if (std::holds_alternative<LedgerError::BlockAlreadyInLedger>(recorded.error().kind())) return true;
    CORVANE_LOG_WARN(TARGET, "reconcile: ledger record_block failed — pending kept", log::kv("block_hash", hash_hex),
                     log::kv("error", recorded.error().message()));
    return false;
  }
  if (auto saved = next.save(ledger_path); !saved) {
    CORVANE_LOG_WARN(TARGET, "reconcile: ledger save failed — pending kept", log::kv("block_hash", hash_hex),
                     log::kv("error", saved.error().message()));
    return false;
  }
  // The caller's ledger changes only after the save succeeded, so memory and disk agree.
  ledger = std::move(next);
  CORVANE_LOG_INFO(TARGET, "reconcile: block credited from journal", log::kv("block_hash", hash_hex),
                   log::kv("height", credit.height));
  return true;
}

}  // namespace

boost::asio::awaitable<void> reconcile_pending_blocks(const PendingBlockDir& journal, const NodeHttpClient& node,
                                                      PayoutLedger& ledger, fs::path ledger_path) {
  const auto fatal = journal.fatal_files();
  if (!fatal.empty()) {
    std::vector<std::string> files;
    for (const auto& f : fatal) files.push_back(f.string());
    CORVANE_LOG_ERROR(TARGET,
                      "reconcile: FATAL blocks require manual inspection — rejected by node, NOT re-submitted. "
                      "Inspect and delete if resolved.",
                      log::kv_debug("files", files), log::kv("dir", journal.dir().string()));
  }
  const auto unfinished = journal.settle_unfinished_writes();
  if (!unfinished.kept.empty()) {
    std::vector<std::string> files;
    for (const auto& f : unfinished.kept) files.push_back(f.string());
    CORVANE_LOG_INFO(TARGET, "reconcile: unfinished writes of whole blocks kept as pending",
                     log::kv_debug("files", files));
  }
  if (!unfinished.removed.empty()) {
    std::vector<std::string> files;
    for (const auto& f : unfinished.removed) files.push_back(f.string());
    CORVANE_LOG_INFO(TARGET, "reconcile: unfinished journal writes removed", log::kv_debug("files", files));
  }
  // Runs after settle_unfinished_writes, so a credit whose block write was just kept as pending
  // survives.
  if (const auto orphans = journal.drop_orphan_credits(); !orphans.empty()) {
    std::vector<std::string> files;
    for (const auto& f : orphans) files.push_back(f.string());
    CORVANE_LOG_INFO(TARGET, "reconcile: credits of blocks never posted removed", log::kv_debug("files", files));
  }
  const auto pending = journal.load_pending();
  // With nothing pending, the node is never contacted.
  if (pending.empty()) co_return;
  std::vector<std::string> hashes;
  for (const auto& p : pending) hashes.push_back(p.block_hash.to_hex());
  CORVANE_LOG_INFO(TARGET, "reconcile_pending_blocks: re-submitting pending blocks", log::kv("count", pending.size()),
                   log::kv_debug("hashes", hashes));

  for (const auto& entry : pending) {
    const std::string hash_hex = entry.block_hash.to_hex();
    auto block = serialization::decode<core_types::Block>(entry.bytes);
    if (!block) {
      CORVANE_LOG_ERROR(TARGET, "failed to decode pending block — marking fatal",
                        log::kv("error", block.error().display()), log::kv("block_hash", hash_hex));
      // An undecodable block is never submitted; mark_fatal also drops its credit.
      journal.mark_fatal(entry.block_hash);
      continue;
    }
    auto reply = co_await node.submit_block(*block);
    // A failed call leaves every file as it is, so the block is submitted again on the next
    // reconcile.
    if (!reply) {
      CORVANE_LOG_WARN(TARGET, "reconcile: submit_block failed (temporary) — retry on next boot",
                       log::kv("error", reply.error().message()), log::kv("block_hash", hash_hex));
      continue;
    }
    // The saved credit, if any; an unreadable one is left for an operator.
    auto credit = journal.load_credit(entry.block_hash);
    // With an unreadable credit, the outcomes that would credit keep the files (they break before
    // removing), while RejectedCompeting still removes them and RejectedInvalid still marks fatal.
    if (!credit) {
      CORVANE_LOG_WARN(TARGET, "reconcile: unreadable credit file — pending kept", log::kv("error", credit.error()),
                       log::kv("block_hash", hash_hex));
    }
    using consensus::SubmitBlockOutcome;
    switch (reply->outcome) {
      case SubmitBlockOutcome::AcceptedNew: {
        CORVANE_LOG_INFO(TARGET, "reconcile: AcceptedNew — removing pending", log::kv("block_hash", hash_hex));
        if (!credit) break;
        // No credit file means nothing to record, so the files go; with a credit they go only once
        // record_journal_credit put it in the saved ledger, otherwise they wait for the next
        // round.
        if (!*credit || record_journal_credit(ledger, ledger_path, **credit, hash_hex)) journal.remove(entry.block_hash);
        break;
      }
      case SubmitBlockOutcome::AlreadyKnown: {
        CORVANE_LOG_INFO(TARGET, "reconcile: AlreadyKnown — removing pending", log::kv("block_hash", hash_hex));
        if (!credit) break;
        if (!*credit) {
          journal.remove(entry.block_hash);
          break;
        }
        // Known to the node: credited only when it is the canonical block at
        // its height (an earlier post whose reply was lost), not a side block.
        const BlockCredit& c = **credit;
        auto canonical = co_await node.get_block_hash_at_height(c.height);
        if (!canonical) {
          CORVANE_LOG_WARN(TARGET, "reconcile: canonical hash check failed — pending kept",
                           log::kv("error", canonical.error().message()), log::kv("block_hash", hash_hex));
          break;
        }
        // A known block that is not canonical at the credit's height is a side block: its files go
        // and nothing is recorded. A failed hash lookup above keeps them.
        if (*canonical != entry.block_hash || record_journal_credit(ledger, ledger_path, c, hash_hex)) {
          journal.remove(entry.block_hash);
        }
        break;
      }
      case SubmitBlockOutcome::RejectedCompeting:
        CORVANE_LOG_INFO(TARGET, "reconcile: RejectedCompeting — removing pending (benign race)",
                         log::kv("block_hash", hash_hex));
        // Removes the credit too, without recording it.
        journal.remove(entry.block_hash);
        break;
      case SubmitBlockOutcome::RejectedInvalid:
        CORVANE_LOG_ERROR(TARGET, "reconcile: block rejected as invalid — marking fatal, manual inspection required",
                          log::kv("block_hash", hash_hex), log::kv("outcome", "rejected_invalid"),
                          log::kv("reason", reply->reason.value_or("(missing)")));
        // From now on the block appears only among the fatal files logged at each start and is
        // never submitted again.
        journal.mark_fatal(entry.block_hash);
        break;
    }
  }
}

}  // namespace corvane::pool
