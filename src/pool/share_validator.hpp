#pragma once
// The share validator: whether a submitted share belongs to an issued job,
// is new, meets the connection's share target and carries the final mix the
// pool computes on its own dataset; and, for a share that also meets the
// block target, the complete block.
//
// One validator is shared by every connection; `validate` runs on the
// blocking pool, many at once. The block target is an atomic value, the
// dataset sits behind a reader/writer lock taken only to copy the reference,
// the seen-share set behind a mutex taken only for its look-up and insertion.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <variant>

#include "core_types/records.hpp"
#include "pool/dataset_cache.hpp"
#include "pool/jobs.hpp"
#include "support/result.hpp"
#include "vporam/proof.hpp"

namespace corvane::pool {

struct ShareSubmission {
  std::string worker;
  std::string job_id;
  std::array<std::uint8_t, EXTRANONCE2_LEN> extranonce2{};
  std::uint32_t time = 0;
  std::uint64_t nonce = 0;
  Hash vporam_final_mix;
};

struct ShareOutcome {
  std::optional<core_types::Block> block;  // set when the share meets the block target too
};

class ShareError {
 public:
  // No cached job of that id, and no clear has happened.
  struct JobNotFound {};
  // No cached job of that id after a clear: a template change took it.
  struct StaleShare {};
  // (job id, extranonce2, nonce) was submitted before.
  struct DuplicateShare {};
  // The proof-of-work hash does not meet the share target.
  struct LowDifficulty {};
  // The submitted final mix is not the pool's.
  struct VporamMismatch {};
  // The job's coinbase or parameters cannot be used.
  struct BadEncoding {
    std::string text;
  };
  using Kind = std::variant<JobNotFound, StaleShare, DuplicateShare, LowDifficulty, VporamMismatch, BadEncoding>;

  template <class K>
  ShareError(K k) : kind_(std::move(k)) {}  // NOLINT: each kind converts

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  std::string message() const;
  // The variant's name ("StaleShare", ...).
  std::string_view name() const;

 private:
  Kind kind_;
};

class ShareValidator {
 public:
  ShareValidator(std::shared_ptr<JobCache> jobs, std::uint64_t initial_share_target, std::uint64_t block_target,
                 SharedDataset dataset, std::string chain_id);

  std::uint64_t block_target() const { return block_target_.load(std::memory_order_relaxed); }
  void update_block_target(std::uint64_t target) { block_target_.store(target, std::memory_order_relaxed); }
  SharedDataset dataset() const;
  void update_dataset(SharedDataset dataset);

  // Long-running; call off the I/O threads.
  support::Result<ShareOutcome, ShareError> validate(const ShareSubmission& share, std::uint64_t share_target);

  static support::Result<core_types::Block, std::string> build_full_block(
      const core_types::BlockHeader& header, const JobTemplate& job,
      const std::array<std::uint8_t, EXTRANONCE2_LEN>& extranonce2, const vporam::VporamProof& proof);

 private:
  std::shared_ptr<JobCache> jobs_;
  std::atomic<std::uint64_t> block_target_;
  mutable std::shared_mutex dataset_mutex_;
  SharedDataset dataset_;
  std::string chain_id_;
  std::mutex seen_mutex_;
  std::set<std::tuple<std::string, std::array<std::uint8_t, EXTRANONCE2_LEN>, std::uint64_t>> seen_;
};

}  // namespace corvane::pool
