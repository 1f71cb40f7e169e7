#pragma once
// The share validator: decides whether a miner's share belongs to a job the
// pool issued, is new, rebuilds into a header whose proof-of-work hash meets
// the connection's share target, and carries the VPoRAM final mix the pool
// computes itself. When the share also meets the block target it hands back
// the complete block, proof included, built from the very dataset and walk
// the share was checked with: the found-block road posts that block as it
// stands, so an epoch change between the check and the post cannot swap the
// proof for one of another dataset.
//
// One validator serves every connection; `validate` is long (a VPoRAM walk,
// and a proof for a block) and runs on the blocking pool, many at once.
// Thread-safety: the block target is an atomic; the dataset sits behind a
// reader/writer lock held only to take or replace the reference; the seen
// shares behind a mutex held only for one look-up and insertion (or one
// prune). The job cache locks itself. No lock is held during the walk.
//
// Seen shares are grouped by job id, each group remembering the tip (previous
// block hash) its job was built on. `retain_tip` drops the groups of other
// tips when a template with a new tip is installed: their jobs are gone with
// the job cache's clear, and a re-issued id on the new tip names other work.
// A job invalidation (same tip, jobs re-sent under the same ids) must not
// prune, or the same nonce could be credited twice.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "pool/dataset_cache.hpp"
#include "pool/jobs.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"
#include "vporam/proof.hpp"

namespace corvane::pool {

// One "mining.submit", read by the session.
struct ShareSubmission {
  std::string worker;  // as submitted; not read here
  std::string job_id;
  std::array<std::uint8_t, EXTRANONCE2_LEN> extranonce2{};  // in submitted order
  std::uint32_t time = 0;                                   // header timestamp
  std::uint64_t nonce = 0;
  Hash vporam_final_mix;
};

// A valid share; `block` is the complete block (coinbase with the submitted
// extranonce2, the job's transactions, the proof and its hash in the header)
// when the share also met the block target.
struct ShareOutcome {
  std::optional<core_types::Block> block;
};

namespace share_error {
// No job of that id, and the job cache was never cleared.
CORVANE_UNIT_VARIANT(JobNotFound)
// No job of that id after a clear: its template was replaced.
CORVANE_UNIT_VARIANT(StaleShare)
// (job id, time, nonce) was submitted before, whatever its verdict then.
CORVANE_UNIT_VARIANT(DuplicateShare)
// The proof-of-work hash does not meet the share target.
CORVANE_UNIT_VARIANT(LowDifficulty)
// The walk over the current dataset ends in another final mix.
CORVANE_UNIT_VARIANT(VporamMismatch)
// A job the pool cannot read back (corrupted parts, unknown parameter set) or
// a proof it cannot build.
CORVANE_TUPLE_VARIANT(BadEncoding, std::string)
}  // namespace share_error

using ShareError = std::variant<share_error::JobNotFound, share_error::StaleShare, share_error::DuplicateShare,
                                share_error::LowDifficulty, share_error::VporamMismatch, share_error::BadEncoding>;

// "job not found", "stale share — job invalidated by template advance",
// "duplicate share", "difficulty too low", "vporam_final_mix mismatch",
// "bad encoding: {text}".
std::string display(const ShareError& e);

class ShareValidator {
 public:
  // `dataset` is the current template's, never null; `initial_share_target`
  // is kept for the record only (sessions pass their own target).
  ShareValidator(std::shared_ptr<JobCache> job_cache, std::uint64_t initial_share_target, std::uint64_t block_target,
                 SharedDataset dataset, std::string chain_id);

  std::uint64_t initial_share_target() const { return initial_share_target_; }
  std::uint64_t block_target() const { return block_target_.load(std::memory_order_relaxed); }
  void update_block_target(std::uint64_t target) { block_target_.store(target, std::memory_order_relaxed); }

  // A new reference to the current dataset; a validation keeps the one it took.
  SharedDataset dataset() const;
  void update_dataset(SharedDataset dataset);

  // Drops the seen shares of jobs built on any tip other than `tip` (the new
  // template's previous block hash). Called when a template with a new tip is
  // installed, never on a job invalidation.
  void retain_tip(const Hash& tip);
  // Number of remembered (job id, time, nonce) keys.
  std::size_t seen_count() const;

  // Checks in this order, the first failure ending the call: job, duplicate,
  // coinbase, share target, parameter set, final mix; then the block target
  // and, for a block, the proof. Synchronous and long: run it off the
  // network threads.
  support::Result<ShareOutcome, ShareError> validate(const ShareSubmission& share, std::uint64_t share_target);

  // The block of `header` (proof hash and final mix already set): the job's
  // coinbase rebuilt with `extranonce2`, the job's transactions, the proof's
  // bytes. The error is the coinbase's ("coinbase_part1: …", "coinbase
  // decode: …").
  static support::Result<core_types::Block, std::string> build_full_block(
      const core_types::BlockHeader& header, const JobTemplate& job,
      std::span<const std::uint8_t, EXTRANONCE2_LEN> extranonce2, const vporam::VporamProof& proof);

 private:
  // The shares seen under one job id.
  // What a share puts into the hashed header. The extranonce2 is left out:
  // it sits in the coinbase's input script, which the transaction id (and
  // so the Merkle root) does not cover, so shares differing only there are
  // the same work.
  struct SeenKey {
    std::uint32_t time = 0;
    std::uint64_t nonce = 0;
    bool operator==(const SeenKey&) const = default;
  };
  struct SeenKeyHash {
    std::size_t operator()(const SeenKey& k) const;
  };
  struct SeenGroup {
    Hash tip;  // previous block hash of the job last seen under this id
    std::unordered_set<SeenKey, SeenKeyHash> keys;
  };

  // Step 2: false when the key was already there.
  bool remember(const JobTemplate& job, const ShareSubmission& share);

  const std::shared_ptr<JobCache> job_cache_;
  const std::uint64_t initial_share_target_;
  std::atomic<std::uint64_t> block_target_;
  const std::string chain_id_;

  mutable std::shared_mutex dataset_mutex_;
  SharedDataset dataset_;

  mutable std::mutex seen_mutex_;
  std::unordered_map<std::string, SeenGroup> seen_;
  std::size_t seen_count_ = 0;
};

}  // namespace corvane::pool
