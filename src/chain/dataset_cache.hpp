#pragma once
// A small cache of dataset roots. Every block of an epoch (and tier)
// needs the same root, and generating a dataset costs seconds to minutes and
// up to gigabytes, so recent roots are kept, least recently used evicted.
//
// Generation runs at most once at a time in the process: dataset sizes come
// from header fields a peer chooses, and concurrent generations would
// multiply the memory they take. A caller that misses on a key another caller
// is generating waits for that result. Before generating, the size is checked
// against the memory available; a refused or failed generation fails that
// one lookup and leaves the cache and the node as they were.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core_types/hash.hpp"
#include "storage/chain_store.hpp"
#include "support/error_variant.hpp"
#include "vporam/params.hpp"

namespace corvane::chain {

using core_types::Hash;

inline constexpr std::size_t DATASET_ROOT_CACHE_CAPACITY = 64;

namespace dataset_cache_error {
CORVANE_STRUCT_VARIANT2(DatasetGeneration, std::uint64_t, epoch, std::string, reason)
CORVANE_STRUCT_VARIANT1(DatasetGenerationForSeed, std::string, reason)
CORVANE_STRUCT_VARIANT1(InvalidTier, std::uint8_t, tier)
CORVANE_STRUCT_VARIANT2(BlockMissing, std::uint64_t, epoch, std::uint64_t, height)
CORVANE_TUPLE_VARIANT(Store, std::string)
}  // namespace dataset_cache_error

using DatasetCacheError =
    std::variant<dataset_cache_error::DatasetGeneration, dataset_cache_error::DatasetGenerationForSeed,
                 dataset_cache_error::InvalidTier, dataset_cache_error::BlockMissing,
                 dataset_cache_error::Store>;

std::string display(const DatasetCacheError& e);

// A store error as the cache reports it: Store with the error's debug form.
DatasetCacheError from_store_error(const storage::StoreError& e);

// BLAKE3 of "corvane.vporam.dataset_params_hash.v1" ‖ u64le(dataset size) ‖
// u32le(leaf size) ‖ u32le(pass count): the fields that shape a dataset.
Hash compute_dataset_params_hash(const vporam::VporamParams& params);

// Epoch 0: 32 zero bytes; epoch e: the hash of canonical block e × length − 1.
support::Result<Hash, DatasetCacheError> derive_epoch_seed(std::uint64_t epoch,
                                                           const vporam::VporamParams& params,
                                                           const storage::ChainStore& store);

// The record a block's dataset is built with: the node's record, or in
// tier-bound mode the same with the block's tier-bound size; a tier above 9
// is InvalidTier there.
support::Result<vporam::VporamParams, DatasetCacheError> dataset_params_for_tier(
    const vporam::VporamParams& params, bool tier_bound, std::uint8_t tier);

// The seed a block's dataset is generated from: the epoch seed, or in
// tier-bound mode its tier seed (the epoch seed itself for a tier above 9).
Hash dataset_seed_for_tier(const Hash& epoch_seed, bool tier_bound, std::uint8_t tier);

class DatasetRootCache {
 public:
  // `memory_cap`: the most bytes one generation may take, on top of the
  // machine's available memory, which is always checked.
  explicit DatasetRootCache(std::optional<std::uint64_t> memory_cap = std::nullopt)
      : memory_cap_(memory_cap) {}
  DatasetRootCache(const DatasetRootCache&) = delete;
  DatasetRootCache& operator=(const DatasetRootCache&) = delete;

  support::Result<Hash, DatasetCacheError> get_or_compute_by_seed(const Hash& seed,
                                                                  const vporam::VporamParams& params,
                                                                  const Hash& params_hash);

  std::size_t size() const;
  bool contains(const Hash& seed, const Hash& params_hash) const;
  // Dataset generations started so far (successful or not).
  std::uint64_t generation_count() const { return generations_.load(); }

 private:
  using Key = std::array<std::uint8_t, 64>;
  struct KeyHasher {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key make_key(const Hash& seed, const Hash& params_hash);
  std::optional<Hash> lookup_locked(const Key& key);
  void insert_locked(const Key& key, const Hash& root);

  std::optional<std::uint64_t> memory_cap_;
  mutable std::mutex mu_;
  std::deque<Key> order_;  // least recently used first
  std::unordered_map<Key, Hash, KeyHasher> map_;
  // One generation at a time; waiting here is how a second caller of the
  // same key gets the first caller's result.
  std::mutex generation_mu_;
  std::atomic<std::uint64_t> generations_{0};
};

}  // namespace corvane::chain
