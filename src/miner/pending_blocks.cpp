/*
 * Keeps each solo-found block as a file named by its hash, so the block outlives a crash or a lost
 * node, and submits the survivors again at start. A block is written by save as <h>.pending. Once
 * the node answers, remove deletes the file or mark_fatal renames it to <h>.fatal. load_pending
 * reads the pending files back, and both pending_for_parent and reconcile_solo_pending build on
 * it. reconcile_solo_pending posts through the injected BlockPoster and turns each reply into a
 * Verdict with verdict_of, which in turn uses decode_submit_response. It also remembers the
 * parents the node already holds, so their sibling blocks are removed without being posted.
 */
#include "miner/pending_blocks.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "http_client/json_strict.hpp"
#include "serialization/encoding.hpp"
#include "support_io/atomic_file.hpp"
#include "support_io/log.hpp"

namespace corvane::miner {

namespace fs = std::filesystem;
namespace log = support_io::log;
using support::err;

namespace {

constexpr std::string_view TARGET = "miner::solo_client";
constexpr std::string_view SUBMIT_ROUTE = "/v1/mining/submit_block";

// Only the hashes, hex-encoded, go to the reconcile log line; the block bytes stay out of the log.
std::vector<std::string> hex_list(const std::vector<std::pair<core_types::Hash, core_types::Bytes>>& blocks) {
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(b.first.to_hex());
  return out;
}

// The parent a pending block names; nothing for bytes that are no block.
std::optional<core_types::Hash> parent_of(std::span<const std::uint8_t> bytes) {
  // Decodes the whole record. Bytes that do not decode give nothing, and reconcile then posts that
  // block without any sibling pruning.
  auto block = serialization::decode<core_types::Block>(bytes);
  if (!block) return std::nullopt;
  return block->header.prev_hash;
}

// Compares the first output of the first transaction, the coinbase, byte for byte. The lengths
// must match too, so a script that is only a prefix of the paid one fails. A block without
// transactions, or a coinbase without outputs, never matches.
bool pays(const core_types::Block& block, std::span<const std::uint8_t> script) {
  if (block.transactions.empty() || block.transactions[0].outputs.empty()) return false;
  const core_types::Bytes& paid = block.transactions[0].outputs[0].script_pubkey;
  return std::equal(paid.begin(), paid.end(), script.begin(), script.end());
}

// The node's JSON error for bytes that are not one block, and nothing else:
// another 400 (a proxy's page, another server's error) judges nothing.
bool is_node_invalid_block_error(const PostResult& reply) {
  if (reply.status != 400) return false;
  // A strict parse. A body that is not one JSON object, or whose "error" member is not exactly
  // this string, leaves the block unsettled rather than refused.
  const auto doc = http_client::parse_json_strict(reply.text);
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find("error");
  return it != doc->end() && it->is_string() && it->get_ref<const std::string&>() == NODE_INVALID_BLOCK_ERROR;
}

}  // namespace

support::Result<SoloPendingBlockDir, std::string> SoloPendingBlockDir::create(fs::path dir) {
  std::error_code ec;
  // create_directories succeeds without error when the directory already exists, so create can run
  // at every start.
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return SoloPendingBlockDir(std::move(dir));
}

fs::path SoloPendingBlockDir::file(const core_types::Hash& hash, std::string_view extension) const {
  return dir_ / (hash.to_hex() + std::string(extension));
}

fs::path SoloPendingBlockDir::pending_path(const core_types::Hash& hash) const { return file(hash, ".pending"); }

support::Result<void, std::string> SoloPendingBlockDir::save(const core_types::Hash& hash,
                                                             std::span<const std::uint8_t> bytes) const {
  support_io::AtomicWriteOptions options;
  // The temporary file sits in the same directory under <h>.tmp, so the final rename stays within
  // one filesystem. A .tmp left by a failed write is never listed by load_pending, which only
  // takes .pending files.
  options.temp_path = file(hash, ".tmp");
  return support_io::write_file_atomic(pending_path(hash), bytes, options);
}

void SoloPendingBlockDir::remove(const core_types::Hash& hash) const {
  std::error_code ec;
  fs::remove(pending_path(hash), ec);  // false without error when already gone
  if (ec) CORVANE_LOG_WARN(TARGET, "solo: failed to remove pending block file", log::kv("error", ec.message()));
}

void SoloPendingBlockDir::mark_fatal(const core_types::Hash& hash) const {
  std::error_code ec;
  // A missing .pending file is the expected case when the block was already removed or renamed, so
  // only other errors are logged.
  fs::rename(pending_path(hash), file(hash, ".fatal"), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    CORVANE_LOG_WARN(TARGET, "solo: failed to mark pending block as fatal", log::kv("error", ec.message()));
  }
}

std::vector<std::pair<core_types::Hash, core_types::Bytes>> SoloPendingBlockDir::load_pending() const {
  std::vector<std::pair<core_types::Hash, core_types::Bytes>> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    CORVANE_LOG_WARN(TARGET, "solo: failed to read pending dir", log::kv("error", ec.message()));
    return out;
  }
  // Listed first, read after: a rename below must not meet the listing.
  std::vector<fs::path> paths;
  // increment(ec) is used instead of ++ so that a failing step does not throw. On error the paths
  // listed so far are still read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".pending") paths.push_back(it->path());
  }
  for (const fs::path& listed : paths) {
    // The stem is the name without ".pending". A stem that is not a hash, such as a stray file, is
    // logged and skipped.
    const auto hash = core_types::Hash::from_hex(listed.stem().string());
    if (!hash) {
      CORVANE_LOG_WARN(TARGET, "solo pending: invalid filename, skipping", log::kv("file", listed.string()));
      continue;
    }
    fs::path path = listed;
    // pending_path rebuilds the canonical name from the parsed hash. A listed name differs from it
    // only when its hex letters are cased otherwise, e.g. "AB…" against "ab…".
    if (path != pending_path(*hash)) {
      // remove() and mark_fatal() name the file in lower case.
      std::error_code rename_ec;
      // If the canonical file also exists, both hold the same block. The odd-cased copy is
      // deleted, and the canonical one is read in its own turn of the listing.
      if (fs::exists(pending_path(*hash), rename_ec)) {
        fs::remove(path, rename_ec);
        continue;  // the same block, listed under its own name
      }
      fs::rename(path, pending_path(*hash), rename_ec);
      // When the rename fails, path keeps the listed name and the block is still read from there.
      if (!rename_ec) path = pending_path(*hash);
    }
    // Files over MAX_PENDING_BLOCK_BYTES, or files that cannot be read, are logged and skipped but
    // stay on disk for the next start.
    auto content = support_io::read_file_bounded(path, MAX_PENDING_BLOCK_BYTES);
    if (!content) {
      CORVANE_LOG_WARN(TARGET, "solo: failed to read pending block", log::kv("error", content.error()),
                       log::kv("file", path.string()));
      continue;
    }
    out.emplace_back(*hash, core_types::Bytes(content->begin(), content->end()));
  }
  return out;
}

std::optional<std::pair<core_types::Hash, core_types::Bytes>> SoloPendingBlockDir::pending_for_parent(
    const core_types::Hash& parent, std::span<const std::uint8_t> script) const {
  // Asked at every block found: a directory that cannot be listed is the
  // save's to report, once, not this look's at every block.
  std::error_code ec;
  // A missing or unlistable directory gives nothing quietly, where load_pending would log a
  // warning on every call.
  if (!fs::is_directory(dir_, ec)) return std::nullopt;
  // Decodes every pending file on each call. The first one in listing order that names the parent
  // and pays the script wins.
  for (auto& entry : load_pending()) {
    const auto block = serialization::decode<core_types::Block>(entry.second);
    if (block && block->header.prev_hash == parent && pays(*block, script)) return std::move(entry);
  }
  return std::nullopt;
}

// Lists the directory the same way load_pending does, without reading or renaming anything. An
// error partway keeps the paths found so far.
std::vector<std::string> SoloPendingBlockDir::fatal_files() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".fatal") out.push_back(it->path().string());
  }
  return out;
}

// Each failed check has its own error text. The four accepted strings map one to one onto
// SubmitBlockOutcome; any other string, e.g. "accepted", is an error that names it.
support::Result<SubmitBlockOutcome, std::string> decode_submit_response(std::string_view body) {
  auto doc = http_client::parse_json_strict(body);
  if (!doc) return err("submit response is not valid JSON: " + doc.error());
  if (!doc->is_object()) return err(std::string("submit response is not a JSON object"));
  const auto it = doc->find("outcome");
  if (it == doc->end()) return err(std::string("submit response has no outcome"));
  if (!it->is_string()) return err(std::string("submit response outcome is not a string"));
  const auto& text = it->get_ref<const std::string&>();
  if (text == "accepted_new") return SubmitBlockOutcome::AcceptedNew;
  if (text == "already_known") return SubmitBlockOutcome::AlreadyKnown;
  if (text == "rejected_competing") return SubmitBlockOutcome::RejectedCompeting;
  if (text == "rejected_invalid") return SubmitBlockOutcome::RejectedInvalid;
  return err("submit response outcome unknown: " + text);
}

boost::asio::awaitable<void> reconcile_solo_pending(const SoloPendingBlockDir& dir, BlockPoster post,
                                                    std::string node_url) {
  // Fatal files are only reported here. They are never posted or deleted and stay until an
  // operator removes them.
  const std::vector<std::string> fatal = dir.fatal_files();
  if (!fatal.empty()) {
    CORVANE_LOG_ERROR(TARGET,
                      "solo reconcile: FATAL blocks require manual inspection — rejected by node, NOT "
                      "re-submitted. Inspect and delete if resolved.",
                      log::kv_debug("files", fatal), log::kv("dir", dir.dir().string()));
  }
  auto pending = dir.load_pending();
  // With nothing pending, no URL is built and no request is made.
  if (pending.empty()) co_return;
  CORVANE_LOG_INFO(TARGET, "reconcile_solo_pending: re-submitting pending blocks", log::kv("count", pending.size()),
                   log::kv_debug("hashes", hex_list(pending)));

  // node_url is appended to as given, with no handling of a trailing slash.
  const std::string url = node_url + std::string(SUBMIT_ROUTE);
  // Parents the node holds a block on: their other blocks are siblings that
  // could never become canonical beside it. A block kept pending settles
  // nothing: its siblings may be the ones the node takes.
  std::map<core_types::Hash, core_types::Hash> settled_parents;
  for (auto& [hash, bytes] : pending) {
    const std::string hex = hash.to_hex();
    const auto parent = parent_of(bytes);
    if (parent) {
      // Example: blocks A and B both sit on parent P. A answers already_known, so P maps to A and
      // B is removed here without a post. Had A stayed pending, B would have been posted.
      if (const auto kept = settled_parents.find(*parent); kept != settled_parents.end()) {
        CORVANE_LOG_INFO(TARGET, "reconcile_solo: another block of this parent is settled — removing pending",
                         log::kv("block_hash", hex), log::kv("kept", kept->second.to_hex()));
        dir.remove(hash);
        continue;
      }
    }
    // The parent was read before this line because the bytes are moved into the request and are
    // not used after it.
    const PostResult reply = co_await post(url, std::move(bytes));
    const Verdict verdict = verdict_of(reply);
    // The two warnings differ only in whether any answer came back. Either way the file stays for
    // the next start and no parent is settled.
    if (verdict.kind == Verdict::Kind::Unsettled) {
      CORVANE_LOG_WARN(TARGET,
                       reply.kind == PostResult::Kind::NoResponse
                           ? "reconcile_solo: submit failed (temporary) — retry on next boot"
                           : "reconcile_solo: invalid response — keeping pending",
                       log::kv("error", verdict.error), log::kv("block_hash", hex));
      continue;
    }
    // Refused is final like a rejection, but the continue skips the settled_parents step, so this
    // block's siblings are still posted.
    if (verdict.kind == Verdict::Kind::Refused) {
      CORVANE_LOG_ERROR(TARGET, "reconcile_solo: block refused for good — marking fatal",
                        log::kv("error", verdict.error), log::kv("block_hash", hex));
      dir.mark_fatal(hash);
      continue;
    }
    // Only Outcome verdicts reach this switch, so verdict.outcome is meaningful here.
    switch (verdict.outcome) {
      case SubmitBlockOutcome::AcceptedNew:
        CORVANE_LOG_INFO(TARGET, "reconcile_solo: AcceptedNew — removing pending", log::kv("block_hash", hex));
        dir.remove(hash);
        break;
      case SubmitBlockOutcome::AlreadyKnown:
        CORVANE_LOG_INFO(TARGET, "reconcile_solo: AlreadyKnown — removing pending", log::kv("block_hash", hex));
        dir.remove(hash);
        break;
      case SubmitBlockOutcome::RejectedCompeting:
      case SubmitBlockOutcome::RejectedInvalid:
        CORVANE_LOG_ERROR(TARGET, "reconcile_solo: block rejected — marking fatal", log::kv("block_hash", hex));
        dir.mark_fatal(hash);
        break;
    }
    // An invalid block says nothing of its siblings; any other outcome means
    // the node holds a block on this parent now.
    if (parent && verdict.outcome != SubmitBlockOutcome::RejectedInvalid) settled_parents.emplace(*parent, hash);
  }
}

// Starts as Unsettled, so every path that sets no kind keeps the block for another try.
Verdict verdict_of(const PostResult& reply) {
  Verdict v;
  // NoResponse and Unreadable carry their error text, and no status is looked at.
  if (reply.kind != PostResult::Kind::Body) {
    v.error = reply.text;
    return v;
  }
  // A parseable outcome wins whatever the HTTP status: a 200 and a 409 that both carry
  // "already_known" settle the block alike.
  auto outcome = decode_submit_response(reply.text);
  if (outcome) {
    v.kind = Verdict::Kind::Outcome;
    v.outcome = *outcome;
    return v;
  }
  v.error = outcome.error();
  // Only the node's own words judge the block. A status alone does not: a
  // 404, 405 or 415 says the URL or the way it was reached is wrong, and a
  // proxy in between answers what it likes; the block stays for the next try.
  const bool oversized = reply.status == 413 && reply.text == NODE_BODY_LIMIT_TEXT;
  if (oversized || is_node_invalid_block_error(reply)) {
    v.kind = Verdict::Kind::Refused;
    v.error = "HTTP " + std::to_string(reply.status) + ": " + reply.text;
  }
  return v;
}

}  // namespace corvane::miner
