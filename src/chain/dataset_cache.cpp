/*
 * Derives the seed and parameters a VPoRAM dataset is built from, and caches the dataset roots
 * generated from them. An epoch seed is the hash of the last block of the previous epoch;
 * tier-bound mode can swap in a tier seed and a tier-sized dataset. The parameters are hashed to a
 * fixed digest, and the seed plus that digest form the 64-byte cache key. get_or_compute_by_seed
 * looks the key up under mu_, then takes generation_mu_ and looks again before generating, so
 * callers racing on one key share one generation. order_ and map_ are touched only under mu_ and
 * hold the same keys.
 */
#include "chain/dataset_cache.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "support_io/log.hpp"
#include "support_io/meminfo.hpp"
#include "vporam/dataset.hpp"
#include "vporam/proof.hpp"

namespace corvane::chain {

namespace dce = dataset_cache_error;
using support::err;

std::string display(const DatasetCacheError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dce::DatasetGeneration>) {
          return "dataset generation failed for epoch " + std::to_string(v.epoch) + ": " + v.reason;
        } else if constexpr (std::is_same_v<T, dce::DatasetGenerationForSeed>) {
          return "dataset generation failed for dataset seed: " + v.reason;
        } else if constexpr (std::is_same_v<T, dce::InvalidTier>) {
          return "invalid vporam_tier: " + std::to_string(v.tier);
        } else if constexpr (std::is_same_v<T, dce::BlockMissing>) {
          return "block at height " + std::to_string(v.height) + " not found (required for epoch " +
                 std::to_string(v.epoch) + " seed)";
        } else {
          return "storage error: " + v.value;
        }
      },
      e);
}

DatasetCacheError from_store_error(const storage::StoreError& e) {
  return dce::Store{support::debug_string(e)};
}

Hash compute_dataset_params_hash(const vporam::VporamParams& params) {
  static constexpr std::string_view TAG = "corvane.vporam.dataset_params_hash.v1";
  std::array<std::uint8_t, 16> fields{};
  // Each field is written little-endian by shifting, so a dataset size of 0x0102 puts 0x02 in byte
  // 0, 0x01 in byte 1 and zeros in bytes 2 to 7.
  for (int i = 0; i < 8; ++i) fields[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(params.dataset_size_bytes >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    fields[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(params.leaf_size_bytes >> (8 * i));
    fields[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(params.pass_count >> (8 * i));
  }
  return crypto::Blake3().update(TAG.data(), TAG.size()).update(fields).finalize();
}

support::Result<Hash, DatasetCacheError> derive_epoch_seed(std::uint64_t epoch,
                                                           const vporam::VporamParams& params,
                                                           const storage::ChainStore& store) {
  // Epoch 0 has no earlier epoch whose last block could supply a seed.
  if (epoch == 0) return Hash::zero();
  // An epoch far beyond the chain names a height no block has; saturating
  // keeps the arithmetic defined and the answer "missing".
  const std::uint64_t height = support::saturating_sub(support::saturating_mul(epoch, params.epoch_length_blocks),
                                                       std::uint64_t{1});
  // With epoch_length_blocks 100, epoch 3 reads block 299, the last block of epoch 2.
  auto block = store.get_block(height);
  // A failed read is a Store error; a read that succeeds but finds no block is BlockMissing.
  if (!block) return err(from_store_error(block.error()));
  if (!*block) return err(DatasetCacheError{dce::BlockMissing{epoch, height}});
  return crypto::block_hash((*block)->header);
}

support::Result<vporam::VporamParams, DatasetCacheError> dataset_params_for_tier(
    const vporam::VporamParams& params, bool tier_bound, std::uint8_t tier) {
  if (!tier_bound) return params;
  auto sized = vporam::with_tier_dataset_size(params, tier);
  if (!sized) return err(DatasetCacheError{dce::InvalidTier{tier}});
  return *sized;
}

Hash dataset_seed_for_tier(const Hash& epoch_seed, bool tier_bound, std::uint8_t tier) {
  if (!tier_bound) return epoch_seed;
  // A tier with no tier seed falls back to the epoch seed instead of failing. Such a tier is
  // refused by dataset_params_for_tier.
  return vporam::compute_tier_seed(epoch_seed, tier).value_or(epoch_seed);
}

std::size_t DatasetRootCache::KeyHasher::operator()(const Key& k) const noexcept {
  std::size_t a, b;
  std::memcpy(&a, k.data(), sizeof a);
  std::memcpy(&b, k.data() + 32, sizeof b);
  // Reads the first size_t bytes of the seed half and of the params-hash half, which hash outputs
  // already spread well. The multiply keeps two equal halves from cancelling to zero under the
  // XOR.
  return a ^ (b * 0x9E3779B97F4A7C15ULL);
}

DatasetRootCache::Key DatasetRootCache::make_key(const Hash& seed, const Hash& params_hash) {
  Key k;
  std::copy(seed.bytes.begin(), seed.bytes.end(), k.begin());
  // Seed in bytes 0 to 31, params hash in 32 to 63: one seed under two parameter sets gives two
  // keys.
  std::copy(params_hash.bytes.begin(), params_hash.bytes.end(), k.begin() + 32);
  return k;
}

std::optional<Hash> DatasetRootCache::lookup_locked(const Key& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // A hit moves the key to the back of order_, marking it most recently used. The find is linear
  // over at most DATASET_ROOT_CACHE_CAPACITY keys.
  order_.erase(std::find(order_.begin(), order_.end(), key));
  order_.push_back(key);
  return it->second;
}

void DatasetRootCache::insert_locked(const Key& key, const Hash& root) {
  // A present key is only refreshed, so order_ never holds a key twice and stays in step with
  // map_.
  if (lookup_locked(key)) return;
  // At capacity the front of order_, the least recently used key, is dropped first, so the map
  // never grows past the capacity.
  if (map_.size() >= DATASET_ROOT_CACHE_CAPACITY) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  map_.emplace(key, root);
  order_.push_back(key);
}

support::Result<Hash, DatasetCacheError> DatasetRootCache::get_or_compute_by_seed(
    const Hash& seed, const vporam::VporamParams& params, const Hash& params_hash) {
  const Key key = make_key(seed, params_hash);
  {
    std::lock_guard lock(mu_);
    if (auto hit = lookup_locked(key)) return *hit;
  }
  std::lock_guard generating(generation_mu_);
  {
    // Whoever held the generation lock before us may have produced this key.
    std::lock_guard lock(mu_);
    if (auto hit = lookup_locked(key)) return *hit;
  }
  // Counted before generating, so failed generations are counted too; the first one is numbered 1.
  const std::uint64_t generation = generations_.fetch_add(1) + 1;
  // Seconds to minutes and up to gigabytes: worth a line of its own.
  CORVANE_LOG_INFO("corvane_node::dataset_cache", "generating vporam dataset", support_io::log::kv("generation", generation),
                   support_io::log::kv("dataset_size_bytes", params.dataset_size_bytes));
  auto root = vporam::compute_dataset_root(seed, params, support_io::memory_budget(memory_cap_));
  // Nothing is inserted on failure, so a later call for the same key generates again.
  if (!root) return err(DatasetCacheError{dce::DatasetGenerationForSeed{root.error().display()}});
  // mu_ is taken again only to insert. generation_mu_ stays held until return, so the next
  // waiter's second lookup finds this root.
  std::lock_guard lock(mu_);
  insert_locked(key, *root);
  return *root;
}

std::size_t DatasetRootCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool DatasetRootCache::contains(const Hash& seed, const Hash& params_hash) const {
  std::lock_guard lock(mu_);
  // Unlike lookup_locked, this leaves the key's place in the eviction order unchanged.
  return map_.contains(make_key(seed, params_hash));
}

}  // namespace corvane::chain
