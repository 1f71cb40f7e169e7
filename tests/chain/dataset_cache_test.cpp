/*
 * Tests `DatasetRootCache`, which keeps computed dataset roots keyed by seed and a hash of the
 * dataset parameters. The tests check reuse on a hit, eviction of the least recently used entry
 * once 64 are held, and separate entries for different sizes. They also check that failed or
 * over-budget generations are not stored, and that concurrent callers share one generation. The
 * last test covers `derive_epoch_seed`, which reads the previous epoch's final block from a
 * `ChainStore`.
 */
#include <gtest/gtest.h>

#include <thread>

#include "chain/dataset_cache.hpp"
#include "consensus/chain_work.hpp"
#include "support/debug.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"
#include "vporam/dataset.hpp"

namespace {

using namespace corvane;
using namespace corvane::chain;
using core_types::Hash;

// Two items and one pass: a dataset generated in microseconds.
vporam::VporamParams tiny(std::uint64_t items = 2) {
  // The dataset size is `items` times 512 bytes. One unit already fails the two-item check in the
  // failure test below, and the default of 2 gives 1024 bytes.
  auto p = *vporam::vporam_params(2);
  p.dataset_size_bytes = items * 512;
  p.pass_count = 1;
  return p;
}

// The first four bytes hold `n`, so each `n` gives a different seed.
Hash seed_of(std::uint32_t n) {
  Hash h;
  std::memcpy(h.bytes.data(), &n, sizeof n);
  return h;
}

// The second lookup of seed 0 is a hit, so `generation_count` stays 1. After keys 0 to 63, the
// cache is full at 64. Touching key 0 leaves key 1 oldest, so key 64 evicts key 1 alone.
TEST(DatasetRootCache, HitsAndEvictionInRecencyOrder) {
  DatasetRootCache cache;
  const auto params = tiny();
  const Hash ph = compute_dataset_params_hash(params);

  auto first = cache.get_or_compute_by_seed(seed_of(0), params, ph);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, *vporam::compute_dataset_root(seed_of(0), params, std::nullopt));
  EXPECT_EQ(*cache.get_or_compute_by_seed(seed_of(0), params, ph), *first);
  EXPECT_EQ(cache.generation_count(), 1u);

  for (std::uint32_t i = 1; i < 64; ++i) ASSERT_TRUE(cache.get_or_compute_by_seed(seed_of(i), params, ph).ok());
  EXPECT_EQ(cache.size(), 64u);
  // Touch key 0, so key 1 is now the least recently used; a 65th key evicts it.
  ASSERT_TRUE(cache.get_or_compute_by_seed(seed_of(0), params, ph).ok());
  ASSERT_TRUE(cache.get_or_compute_by_seed(seed_of(64), params, ph).ok());
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.contains(seed_of(0), ph));
  EXPECT_FALSE(cache.contains(seed_of(1), ph));
  EXPECT_TRUE(cache.contains(seed_of(2), ph));
}

// The parameter hash changes with the dataset size but not with `access_count` or
// `epoch_length_blocks`. So one seed under two sizes takes two entries.
TEST(DatasetRootCache, ParamsHashSeparatesSizes) {
  const auto a = tiny(2), b = tiny(4);
  EXPECT_NE(compute_dataset_params_hash(a), compute_dataset_params_hash(b));
  auto c = a;
  c.access_count += 1;
  c.epoch_length_blocks += 1;
  EXPECT_EQ(compute_dataset_params_hash(a), compute_dataset_params_hash(c));

  DatasetRootCache cache;
  ASSERT_TRUE(cache.get_or_compute_by_seed(seed_of(1), a, compute_dataset_params_hash(a)).ok());
  ASSERT_TRUE(cache.get_or_compute_by_seed(seed_of(1), b, compute_dataset_params_hash(b)).ok());
  EXPECT_EQ(cache.size(), 2u);
}

// With a 4096-byte cap, a one-unit dataset fails its generation. `tiny(1024)`, at 524288 bytes, is
// refused for memory. Neither failure leaves an entry, and a 1024-byte dataset still succeeds
// afterwards.
TEST(DatasetRootCache, FailedGenerationsFailOnlyTheirLookup) {
  DatasetRootCache cache(/*memory_cap=*/4096);
  auto one_item = tiny(1);
  auto r = cache.get_or_compute_by_seed(seed_of(1), one_item, compute_dataset_params_hash(one_item));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display(r.error()),
            "dataset generation failed for dataset seed: dataset has fewer than 2 items "
            "(dataset_size_bytes / leaf_size_bytes < 2)");

  // Above the memory cap: refused before anything is reserved.
  auto big = tiny(1024);
  auto refused = cache.get_or_compute_by_seed(seed_of(1), big, compute_dataset_params_hash(big));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(display(refused.error()).find("memory"), std::string::npos) << display(refused.error());
  EXPECT_EQ(cache.size(), 0u);

  EXPECT_TRUE(cache.get_or_compute_by_seed(seed_of(1), tiny(), compute_dataset_params_hash(tiny())).ok());
}

// Eight threads ask for the same 1 MiB seed at once. One generation serves them all, and every
// thread gets the same root.
TEST(DatasetRootCache, ConcurrentCallersShareOneGeneration) {
  DatasetRootCache cache;
  const auto params = tiny(2048);  // 1 MiB: long enough for callers to overlap
  const Hash ph = compute_dataset_params_hash(params);
  std::vector<Hash> roots(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = cache.get_or_compute_by_seed(seed_of(7), params, ph);
      ASSERT_TRUE(r.ok());
      roots[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.generation_count(), 1u);
  for (const auto& r : roots) EXPECT_EQ(r, roots[0]);
}

// Epoch 0 needs no block and yields the zero hash. With four blocks per epoch, epoch 1's seed is
// the block at height 1 × 4 − 1 = 3, which an empty store lacks.
TEST(EpochSeed, ZeroForEpochZeroThenTheLastBlockOfThePreviousEpoch) {
  testkit::TempDir dir;
  auto store = storage::ChainStore::open(dir / "chain.db");
  ASSERT_TRUE(store.ok());
  auto params = tiny();
  params.epoch_length_blocks = 4;
  EXPECT_EQ(*derive_epoch_seed(0, params, *store), Hash::zero());
  auto missing = derive_epoch_seed(1, params, *store);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display(missing.error()), "block at height 3 not found (required for epoch 1 seed)");
  EXPECT_EQ(support::debug_string(missing.error()), "BlockMissing { epoch: 1, height: 3 }");

  testkit::TestChain chain;
  support::u128 work = 0;
  for (int i = 0; i < 4; ++i) chain.extend();
  for (const auto& b : chain.blocks()) {
    // The running total of header work is passed to `apply_block` with each block.
    work += consensus::header_effective_work_with_activation(b.header, false);
    ASSERT_TRUE(store->apply_block(b, work).ok());
  }
  EXPECT_EQ(*derive_epoch_seed(1, params, *store), crypto::block_hash(chain.blocks()[3].header));
  // An epoch far beyond the stored chain fails rather than returning a seed.
  EXPECT_FALSE(derive_epoch_seed(~0ULL, params, *store).ok());
}

}  // namespace
