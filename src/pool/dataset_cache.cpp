/*
 * Turns a template's epoch and tier into a cache key and a dataset seed, then serves
 * PoolDatasetCache requests from CacheInner or builds the dataset. get_or_compute_for_tier looks
 * up under the mutex and releases it. On a miss it fetches the seed block hash from the node,
 * derives the tier seed, builds the dataset on the blocking executor, computes its root, then
 * inserts under the mutex again. CacheInner keeps the map beside a deque of keys in insertion
 * order, so the oldest key is the one evicted once CAPACITY is reached.
 */
#include "pool/dataset_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/params.hpp"
#include "support/checked.hpp"
#include "support_io/meminfo.hpp"
#include "vporam/proof.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
using support::err;

namespace {

PoolError invalid_tier(std::uint8_t tier) { return PoolError::dataset("invalid vporam_tier " + std::to_string(tier)); }

}  // namespace

bool tier_mode(std::string_view chain_id, bool experimental_tier_dataset_size) {
  return experimental_tier_dataset_size || consensus::tier_consensus_enabled(chain_id);
}

support::Result<DatasetKey, PoolError> effective_cache_key(std::uint64_t epoch, std::uint8_t tier, bool tier_keying) {
  // With tier keying off every tier shares one slot, so a template of epoch 7 and tier 5 looks up
  // (7, 2).
  if (!tier_keying) return DatasetKey{epoch, 2};
  // Only checked in tier mode; a tier above vporam::MAX_TIER is refused before any look-up or node
  // request.
  if (tier > vporam::MAX_TIER) return err(invalid_tier(tier));
  return DatasetKey{epoch, tier};
}

support::Result<Hash, PoolError> effective_dataset_seed(const Hash& epoch_seed, std::uint8_t tier, bool tier_keying) {
  // The tier argument is ignored here, matching the fixed tier used for the key.
  if (!tier_keying) return epoch_seed;
  const auto seed = vporam::compute_tier_seed(epoch_seed, tier);
  // An empty tier seed is reported with the same invalid-tier text as the key check.
  if (!seed) return err(invalid_tier(tier));
  return *seed;
}

SharedDataset CacheInner::get_dataset(const DatasetKey& key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second.dataset;
}

std::optional<Hash> CacheInner::get_root(const DatasetKey& key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second.root;
}

void CacheInner::insert_with_evict(const DatasetKey& key, const Hash& root, SharedDataset dataset) {
  // A re-inserted key keeps its place, so eviction follows first insertion, not last use.
  if (map_.contains(key)) return;
  // Drops the oldest keys until there is room; with CAPACITY 2, inserting a third key removes the
  // first one inserted.
  while (map_.size() >= CAPACITY && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  map_.emplace(key, CachedDataset{std::move(dataset), root});
  order_.push_back(key);
}

asio::awaitable<support::Result<CachedDataset, PoolError>> PoolDatasetCache::get_or_compute_for_tier(
    std::uint64_t epoch, std::uint8_t tier, vporam::VporamParams params, const NodeHttpClient& node,
    asio::any_io_executor blocking) {
  const auto key = effective_cache_key(epoch, tier, tier_keying_);
  if (!key) co_return err(key.error());
  {
    std::lock_guard lock(mutex_);
    auto dataset = inner_.get_dataset(*key);
    const auto root = inner_.get_root(*key);
    // A hit needs both the dataset and its root; otherwise the dataset is built.
    if (dataset && root) co_return CachedDataset{std::move(dataset), *root};
  }

  // Epoch 0 seeds from the zero hash and needs no node request.
  Hash epoch_seed = Hash::zero();
  if (epoch > 0) {
    // The overflow check guards the height product. With epoch 3 and 2048 blocks per epoch, end is
    // 6144 and the seed is the hash at height 6143. An end of 0 is refused so that end - 1 cannot
    // wrap.
    const auto end = support::checked_mul(epoch, params.epoch_length_blocks);
    if (!end || *end == 0) {
      co_return err(PoolError::dataset("epoch " + std::to_string(epoch) + " has no seed block height"));
    }
    // The mutex is not held here, so other look-ups proceed during the request.
    auto hash = co_await node.get_block_hash_at_height(*end - 1);
    if (!hash) co_return err(hash.error());
    epoch_seed = *hash;
  }
  const auto seed = effective_dataset_seed(epoch_seed, key->tier, tier_keying_);
  if (!seed) co_return err(seed.error());

  // Items and tree in one build, so the root is that of exactly these items.
  const auto limit = memory_limit_ ? *memory_limit_ : support_io::memory_budget(std::nullopt);
  using Built = support::Result<vporam::Dataset, vporam::DatasetError>;
  // Generation runs on the blocking executor, and the lambda captures its inputs by value because
  // it runs there.
  std::optional<Built> built = co_await asio::co_spawn(
      blocking,
      [seed = *seed, params, limit]() -> asio::awaitable<std::optional<Built>> {
        co_return vporam::build_dataset(seed, params, limit);
      },
      asio::use_awaitable);
  // The outer optional holds the build result; an error inside it becomes a Dataset PoolError.
  if (!*built) co_return err(PoolError::dataset(built->error().display()));
  // The zero root is only a placeholder until the tree's root is read below.
  CachedDataset out{std::make_shared<const vporam::Dataset>(std::move(*built).value()), Hash::zero()};
  // A built dataset has at least the minimum item count, so its tree has a root.
  auto root = out.dataset->root();
  if (!root) co_return err(PoolError::dataset(root.error().display()));
  out.root = *root;
  {
    std::lock_guard lock(mutex_);
    // If another caller inserted this key meanwhile, this insertion does nothing, yet this caller
    // still returns its own build.
    inner_.insert_with_evict(*key, out.root, out.dataset);
  }
  co_return out;
}

}  // namespace corvane::pool
