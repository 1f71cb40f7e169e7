#pragma once
// The solo miner's pending-block directory. A found block is written here
// before it is submitted, and removed (or kept as fatal) once the node has
// answered, so a crash, a stopped node or a lost connection never loses it:
// blocks still pending are submitted again at the next start.
//
// Files, named after the block hash as 64 lower-case hexadecimal digits (a
// name in upper or mixed case is read too, and renamed to lower case so that
// the block's later removal finds it):
//   <h>.tmp      being written; never read
//   <h>.pending  found, not yet answered; submitted again at the next start
//   <h>.fatal    rejected by the node; kept for an operator, never resubmitted
// Each holds the block's record encoding, exactly the body posted to the node.
// A .pending file is always complete: it is written under .tmp, synced,
// renamed and the directory synced.
//
// One block per parent is kept pending: a second block on the same parent
// could only ever be a sibling of the first, so a block found while one for
// its parent waits is not saved; the waiting one is posted again. Two cases
// still save the new find: the waiting block pays another script (an earlier
// run's), or its new answer rejects it.
//
// The directory belongs to the solo client's task: plain blocking file calls,
// one at a time. Nothing coordinates two miners sharing a directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "support/result.hpp"

namespace corvane::miner {

// The largest pending file read back: the node refuses request bodies above
// this size, so a larger file could never be accepted anyway.
inline constexpr std::size_t MAX_PENDING_BLOCK_BYTES = 524'288;

class SoloPendingBlockDir {
 public:
  // Creates the directory and any missing parent; the error is the I/O
  // error's text.
  static support::Result<SoloPendingBlockDir, std::string> create(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path pending_path(const core_types::Hash& hash) const;

  // Writes the block durably as <h>.pending, replacing one of that name. On
  // failure no .pending file of partial content exists (a .tmp may remain).
  support::Result<void, std::string> save(const core_types::Hash& hash, std::span<const std::uint8_t> bytes) const;
  // Deletes <h>.pending; a missing file is fine, other failures are logged.
  void remove(const core_types::Hash& hash) const;
  // Renames <h>.pending to <h>.fatal; a missing file is fine, other failures
  // are logged.
  void mark_fatal(const core_types::Hash& hash) const;
  // Every well-named, readable .pending file, in listing order. A name in
  // upper or mixed case is renamed to its lower-case form first (or, when that
  // already exists, removed as the duplicate it is).
  std::vector<std::pair<core_types::Hash, core_types::Bytes>> load_pending() const;
  // The pending block whose header names `parent` and whose coinbase's first
  // output pays `script`, when there is one.
  std::optional<std::pair<core_types::Hash, core_types::Bytes>> pending_for_parent(
      const core_types::Hash& parent, std::span<const std::uint8_t> script) const;
  // Full paths of the .fatal files; empty when the directory cannot be listed.
  std::vector<std::string> fatal_files() const;

 private:
  explicit SoloPendingBlockDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path file(const core_types::Hash& hash, std::string_view extension) const;
  std::filesystem::path dir_;
};

enum class SubmitBlockOutcome : std::uint8_t { AcceptedNew, AlreadyKnown, RejectedCompeting, RejectedInvalid };

// The node's answer to a block submission: a JSON object whose `outcome` is
// one of "accepted_new", "already_known", "rejected_competing",
// "rejected_invalid"; other members are ignored. Anything else (not JSON, an
// error object, a repeated or unknown outcome) is an error.
support::Result<SubmitBlockOutcome, std::string> decode_submit_response(std::string_view body);

// What posting a block to the node gave.
struct PostResult {
  enum class Kind : std::uint8_t {
    NoResponse,    // not sent, or no answer in time
    Unreadable,    // an answer whose body could not be read
    Body,          // the answer's body, whatever the HTTP status
  };
  Kind kind = Kind::NoResponse;
  std::string text;  // the body, or the error
  unsigned status = 0;  // the HTTP status of a Body
};

// The node's own answers, without an outcome, for a body it will never take
// as a block: its JSON error for bytes that are not one block (status 400),
// and its server's plain text for a body over its request limit (413).
inline constexpr std::string_view NODE_INVALID_BLOCK_ERROR = "invalid block encoding";
inline constexpr std::string_view NODE_BODY_LIMIT_TEXT = "length limit exceeded";

// What the node's answer makes of a pending block.
struct Verdict {
  enum class Kind : std::uint8_t {
    Outcome,  // one of the four outcomes
    Refused,  // the node's own answer for a body it never takes as a block
              // (see above): final, like a rejection
    Unsettled,  // anything else: no answer, an unreadable one, a server
                // error, a rate limit, a route or method or media type the
                // node at that URL does not serve, a proxy's page. None of
                // them judges the block: ask again later
  };
  Kind kind = Kind::Unsettled;
  SubmitBlockOutcome outcome = SubmitBlockOutcome::AcceptedNew;  // Outcome
  std::string error;  // Refused, Unsettled: why
};
Verdict verdict_of(const PostResult& reply);

// Posts `body` to `url` with content type application/octet-stream.
using BlockPoster = std::function<boost::asio::awaitable<PostResult>(std::string url, core_types::Bytes body)>;

// Run once at every start of the solo client, before its first template:
// reports the fatal files, then submits every pending block again, one after
// the other, to node_url + "/v1/mining/submit_block". Accepted or already
// known: removed; rejected, or refused for good: marked fatal; any other
// answer: kept for the next start. Once the node holds a block on a parent
// (an answer accepted_new, already_known or rejected_competing), that
// parent's other pending blocks (left by older runs) are removed unposted;
// an answer that settles nothing spares them, and they are posted too.
boost::asio::awaitable<void> reconcile_solo_pending(const SoloPendingBlockDir& dir, BlockPoster post,
                                                    std::string node_url);

}  // namespace corvane::miner
