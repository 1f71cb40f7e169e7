#pragma once
// The miner's one VPoRAM dataset: the items every worker reads at each step
// of the walk, their Merkle tree (so a found block's proof is built without
// regenerating anything) and the root a job's dataset root must match.
//
// A MinerDatasetCache is immutable once built. Its owner (start-up, then the
// client) builds a replacement beside it and swaps it in; published jobs keep
// the old dataset alive through their own handle until the workers drop them.
// Generation runs for seconds to minutes at full CPU on the calling thread;
// generate_in_background runs it on a thread of its own and lets its waiter
// give up on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"
#include "miner/error.hpp"
#include "support/result.hpp"
#include "vporam/buffer.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"

namespace corvane::miner {

using core_types::Hash;

struct MinerDatasetCache {
  std::shared_ptr<const vporam::Dataset> dataset;  // items and tree; shared with every job
  Hash epoch_seed;  // as requested, before any tier seed is derived
  Hash root;
  std::uint32_t params_id = 0;
  std::uint8_t tier = 0;

  vporam::ItemsView items() const { return dataset->items(); }
  std::uint64_t item_count() const { return dataset->item_count(); }
};

// What a dataset request resolves to before anything is generated.
struct DatasetPlan {
  vporam::VporamParams params;  // the parameter set, with the tier-bound size when asked
  Hash seed;                    // the seed the items are generated from
};

// UnknownParams for an id outside 1..=3, InvalidTier for a tier above 9
// (with or without the tier-bound size). With `tier_dataset_size` the size is
// (256 << tier) MiB and the seed the tier seed of the epoch seed; without it,
// the parameter set's size and the epoch seed itself, as the node derives
// them for its template and its block checks.
support::Result<DatasetPlan, MinerError> plan_dataset(const Hash& epoch_seed, std::uint32_t params_id,
                                                      std::uint8_t tier, bool tier_dataset_size);

// Plans and builds the dataset. The memory it needs (items and tree) is
// compared with `limit` before anything is reserved: a dataset that does not
// fit is a Dataset error carrying the memory shortfall, never a crash.
support::Result<MinerDatasetCache, MinerError> generate_for_tier_with_dataset_size(
    const Hash& epoch_seed, std::uint32_t params_id, std::uint8_t tier, bool tier_dataset_size,
    vporam::MemoryLimit limit);

// The same, limited by the memory the host has available now.
support::Result<MinerDatasetCache, MinerError> generate_for_tier_with_dataset_size(
    const Hash& epoch_seed, std::uint32_t params_id, std::uint8_t tier, bool tier_dataset_size);

using GeneratedDataset = support::Result<MinerDatasetCache, MinerError>;

// The same on a detached thread of its own, so the waiter's executor keeps
// running (status panel, pool lines, shares). Nothing when the wait is
// cancelled first, as at shutdown: a generation cannot be interrupted, so it
// is left to finish unobserved and its dataset is dropped; nobody joins it
// and the process may end while it runs.
boost::asio::awaitable<std::optional<GeneratedDataset>> generate_in_background(const Hash& epoch_seed,
                                                                               std::uint32_t params_id,
                                                                               std::uint8_t tier,
                                                                               bool tier_dataset_size);

}  // namespace corvane::miner
