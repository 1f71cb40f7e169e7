#pragma once
// The datasets the pool checks shares against: at most two, keyed by epoch
// and tier, evicted in insertion order. A dataset is built once, never
// changed, and shared by reference between the cache, the share validator
// and block completion, so evicting one frees it only when its last holder
// lets go.
//
// Thread-safety: one mutex guards the map and its order; it is held only for
// a look-up or an insertion, never across the node request for the seed or
// the dataset generation. Two callers building the same missing key both
// build it; the first insertion wins and the second copy is still returned
// to its caller.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"
#include "pool/error.hpp"
#include "pool/node_client.hpp"
#include "support/result.hpp"
#include "vporam/buffer.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"

namespace corvane::pool {

using SharedDataset = std::shared_ptr<const vporam::Dataset>;

struct DatasetKey {
  std::uint64_t epoch = 0;
  std::uint8_t tier = 0;
  auto operator<=>(const DatasetKey&) const = default;
};

struct CachedDataset {
  SharedDataset dataset;
  Hash root;
};

// The start-up tier mode: datasets bound to the template's tier on the chains
// whose tier rules are consensus ("corvane-c6-lab", "corvane-v1"), or when
// the operator set `experimental_tier_dataset_size`. The node and the miner
// follow the same rule, so the cache keys and seeds by it too.
bool tier_mode(std::string_view chain_id, bool experimental_tier_dataset_size);

// Tier mode off: (epoch, 2) whatever the tier. On: (epoch, tier) for tiers
// 0..9, else Dataset "invalid vporam_tier {tier}".
support::Result<DatasetKey, PoolError> effective_cache_key(std::uint64_t epoch, std::uint8_t tier,
                                                           bool tier_keying);
// Tier mode off: the epoch seed. On: its tier seed, or the error above.
support::Result<Hash, PoolError> effective_dataset_seed(const Hash& epoch_seed, std::uint8_t tier,
                                                        bool tier_keying);

// The map and its insertion order; used under the cache's mutex.
class CacheInner {
 public:
  static constexpr std::size_t CAPACITY = 2;
  SharedDataset get_dataset(const DatasetKey& key) const;
  std::optional<Hash> get_root(const DatasetKey& key) const;
  // A key already present keeps its first dataset, root and place.
  void insert_with_evict(const DatasetKey& key, const Hash& root, SharedDataset dataset);
  std::size_t size() const { return map_.size(); }

 private:
  std::map<DatasetKey, CachedDataset> map_;
  std::deque<DatasetKey> order_;
};

class PoolDatasetCache {
 public:
  // `memory_limit`: the cap for one generation; none asks the host each time.
  explicit PoolDatasetCache(bool tier_keying, std::optional<vporam::MemoryLimit> memory_limit = std::nullopt)
      : tier_keying_(tier_keying), memory_limit_(memory_limit) {}
  // Tier keying by the start-up tier mode of this chain and option.
  static PoolDatasetCache new_for_chain(std::string_view chain_id, bool experimental_tier_dataset_size) {
    return PoolDatasetCache(tier_mode(chain_id, experimental_tier_dataset_size));
  }

  bool tier_keying() const { return tier_keying_; }

  // Runs `f(CacheInner&)` under the mutex; `f` must not block or wait.
  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(mutex_);
    return f(inner_);
  }

  // The dataset and root of the template's epoch and tier, cached or built.
  // `params` is the template's parameter record with the dataset size chosen
  // for its tier. The seed of epoch e > 0 is the node's block hash at height
  // e x epoch length - 1. Generation runs on `blocking` (the program's pool
  // for long work) and is refused up front when it would not fit in memory.
  boost::asio::awaitable<support::Result<CachedDataset, PoolError>> get_or_compute_for_tier(
      std::uint64_t epoch, std::uint8_t tier, vporam::VporamParams params, const NodeHttpClient& node,
      boost::asio::any_io_executor blocking);

 private:
  const bool tier_keying_;
  const std::optional<vporam::MemoryLimit> memory_limit_;
  std::mutex mutex_;
  CacheInner inner_;
};

}  // namespace corvane::pool
