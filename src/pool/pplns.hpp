#pragma once
// The PPLNS share window: the last 50,000 accepted shares, weighted by how
// hard their share target was, turned into basis points per worker name
// when a block's reward is split. The window survives restarts through a
// compact JSON snapshot file.
//
// No lock of its own: the shared state holds the tracker behind a
// reader/writer lock (record_share under the writer side; the share split
// and save_snapshot under the reader side). No operation waits on the
// network.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core_types/records.hpp"
#include "pool/error.hpp"
#include "support/checked.hpp"
#include "support/result.hpp"

namespace corvane::pool {

inline constexpr std::size_t PPLNS_WINDOW_SIZE = 50'000;
inline constexpr std::uint64_t BASIS_POINTS_TOTAL = 10'000;
// A full window is a few megabytes of JSON; a snapshot past this is refused
// before it is read.
inline constexpr std::size_t MAX_PPLNS_SNAPSHOT_BYTES = 64u << 20;

struct PplnsShareRecord {
  std::string worker_name;                // as the miner sent it: every distinct text is its own payee
  std::uint64_t share_difficulty_target;  // larger is easier
  core_types::Timestamp timestamp;
  bool operator==(const PplnsShareRecord&) const = default;
};

// Worker name -> basis points; when not empty the values add up to 10,000.
using BasisPoints = std::map<std::string, std::uint64_t>;

// The window's weight per worker name and their sum. A share weighs
// (2^64 - 1) / target (a target of 0 counts as 1), so every name in the
// window has a weight of at least 1; 128 bits hold any window's sum.
struct PayeeWeights {
  std::map<std::string, support::u128> by_name;
  support::u128 total = 0;
};

// `amount` divided in proportion to the weights, straight from the 128-bit
// sums: each name gets its exact share rounded down, and what the rounding
// leaves (fewer units than there are names) goes whole to the name of the
// largest weight, the first by name among equal weights. The amounts add up
// to exactly `amount`; empty when there is no weight.
std::map<std::string, std::uint64_t> split_by_weight(std::uint64_t amount, const PayeeWeights& weights);

class PplnsTracker {
 public:
  explicit PplnsTracker(std::size_t window_size = PPLNS_WINDOW_SIZE) : window_size_(window_size) {}

  // Appends and drops the oldest records beyond the window size. Returns the
  // record's sequence number: records are numbered from 0 in the order they
  // were appended to this tracker, loaded ones included.
  std::uint64_t record_share(PplnsShareRecord record);
  // Sequence number of the oldest record still in the window (the next one
  // to be appended when the window is empty): a record is in the window
  // exactly when its number is at least this.
  std::uint64_t first_sequence() const { return next_sequence_ - window_.size(); }

  PayeeWeights payee_weights() const;
  // split_by_weight of 10,000 basis points: the statistics' view of the
  // window (the reward split works from the weights themselves).
  BasisPoints compute_payout_shares() const;

  const std::deque<PplnsShareRecord>& window() const { return window_; }
  std::size_t size() const { return window_.size(); }

  // A missing file gives an empty window. Any other failure to examine or
  // read the file is Io; text that is not an array of records is Config
  // ("pplns deserialize: …"). More than 50,000 records keep the last ones.
  static support::Result<PplnsTracker, PoolError> load_snapshot(const std::filesystem::path& path);

  // Writes the window oldest first through the temporary file
  // "<stem>.tmp" and a rename; the previous file stays whole on failure.
  support::Result<void, PoolError> save_snapshot(const std::filesystem::path& path) const;

 private:
  std::size_t window_size_;
  std::deque<PplnsShareRecord> window_;
  // Records ever appended; 2^64 of them is out of reach of any process.
  std::uint64_t next_sequence_ = 0;
};

// The window as the snapshot holds it (compact JSON, no final newline).
std::string pplns_snapshot_json(const PplnsTracker& tracker);

// Start-up's loading of the window. A snapshot that cannot be loaded is
// renamed aside to "<name>.unreadable-<unix seconds>" before the pool starts
// with an empty window, so that the periodic save cannot overwrite the
// shares it failed to read. The error is only for a snapshot that could
// neither be loaded nor moved aside: starting then would lose it.
struct SnapshotStart {
  PplnsTracker tracker;
  std::optional<PoolError> load_error;           // why the window starts empty
  std::optional<std::filesystem::path> set_aside;  // where the unreadable file went
};
support::Result<SnapshotStart, PoolError> start_from_snapshot(const std::filesystem::path& path,
                                                               core_types::Timestamp now);

}  // namespace corvane::pool
