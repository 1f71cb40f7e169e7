/*
 * Tests PoolDatasetCache, which builds VPoRAM datasets per epoch and keys them by epoch and tier.
 * Each call goes through Fixture::get, which runs get_or_compute_for_tier on the fixture's
 * io_context. A FakeNode answers block queries and a one-thread pool runs the build. The tests
 * cover where seeds come from, that failures leave nothing cached, insertion-order eviction in
 * CacheInner, concurrent builds of one key and how tier keying is chosen per chain.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node_link_support.hpp"
#include "pool/dataset_cache.hpp"
#include "testkit/fake_node.hpp"
#include "vporam/proof.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using pool_test::run;
using testkit::FakeNode;
using testkit::FakeReply;

// Parameter set 2 with a small dataset: its epoch length, a quick build.
vporam::VporamParams small_set2() {
  auto p = *vporam::vporam_params(2);
  p.dataset_size_bytes = 64 * 512;
  return p;
}

// Parses 64 copies of one hex digit, so each digit names a distinct test hash.
Hash hash_of(char digit) { return *Hash::from_hex(std::string(64, digit)); }

std::string block_answer(char digit) {
  // A block reply carrying only header.hash, the field the cache reads a seed from.
  return R"({"header":{"hash":")" + std::string(64, digit) + R"("},"transactions":[]})";
}

// Members are built in declaration order: node needs io and client needs node.url(), so reordering
// them breaks construction.
struct Fixture {
  asio::io_context io;
  asio::thread_pool blocking{1};
  FakeNode node{io};
  // value() assumes the client builds; the five-second timeout bounds each request to the fake
  // node.
  NodeHttpClient client = NodeHttpClient::with_timeout(node.url(), 5s).value();

  auto get(PoolDatasetCache& cache, std::uint64_t epoch, std::uint8_t tier, vporam::VporamParams p = small_set2()) {
    // Blocks on io until the coroutine finishes, so every test sees the result synchronously.
    return run(io, cache.get_or_compute_for_tier(epoch, tier, p, client, blocking.get_executor()));
  }
};

TEST(PoolDatasetCache, SeedPerEpochFromTheNodeAndRootOfTheBuiltItems) {
  Fixture f;
  PoolDatasetCache cache(false);
  const auto p = small_set2();

  const auto e0 = f.get(cache, 0, 2);
  ASSERT_TRUE(e0.ok()) << e0.error().message();
  EXPECT_TRUE(f.node.requests().empty());  // epoch 0 is seeded with zeros
  EXPECT_EQ(e0->root, vporam::compute_dataset_root(Hash::zero(), p, std::nullopt).value());
  // 64 × 512 bytes at 512 bytes per leaf gives 64 items.
  EXPECT_EQ(e0->dataset->item_count(), 64u);

  f.node.route("GET", "/v1/blocks/height/6047", FakeReply::json(200, block_answer('c')));
  // Tier 5 on an untiered cache lands under key {3, 2}, as effective_cache_key shows below, which
  // is why the later tier-2 call hits this entry.
  const auto e3 = f.get(cache, 3, 5);
  ASSERT_TRUE(e3.ok()) << e3.error().message();
  EXPECT_EQ(f.node.count("/v1/blocks/height/6047"), 1u);
  EXPECT_EQ(e3->root, vporam::compute_dataset_root(hash_of('c'), p, std::nullopt).value());

  // Cached: no request, the same items by reference, whatever record is passed.
  auto other = p;
  other.dataset_size_bytes *= 2;
  // Doubling dataset_size_bytes would change a build, yet the cached entry comes back: the params
  // are ignored on a hit.
  const auto again = f.get(cache, 3, 2, other);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dataset.get(), e3->dataset.get());
  EXPECT_EQ(f.node.count("/v1/blocks/height/6047"), 1u);
}

TEST(PoolDatasetCache, FailuresCacheNothing) {
  Fixture f;
  // The first request gets 404 and the second 200, so the retry can only succeed if the failure
  // was not cached.
  f.node.route("GET", "/v1/blocks/height/2015",
               {FakeReply::json(404, R"({"error":"no block"})"), FakeReply::json(200, block_answer('d'))});
  PoolDatasetCache cache(false);
  const auto missing = f.get(cache, 1, 2);
  ASSERT_FALSE(missing.ok());
  // The 404 body has no header.hash, so the failure is reported as a missing field rather than as
  // the status.
  EXPECT_EQ(missing.error().message(), "node HTTP error: missing hash field");
  EXPECT_TRUE(f.get(cache, 1, 2).ok());  // asks again
  EXPECT_EQ(f.node.count("/v1/blocks/height/2015"), 2u);

  // Memory refused up front: a dataset error, never a crash.
  PoolDatasetCache tight(false, vporam::MemoryLimit{4096});
  const auto refused = f.get(tight, 0, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_dataset()) << refused.error().message();
  // with_inner exposes the locked CacheInner; size 0 proves the refusal stored nothing.
  EXPECT_EQ(tight.with_inner([](CacheInner& in) { return in.size(); }), 0u);

  auto too_small = small_set2();
  // 512 bytes make a single 512-byte item, below the two-item minimum named in the error.
  too_small.dataset_size_bytes = 512;
  const auto one_item = f.get(cache, 0, 2, too_small);
  ASSERT_FALSE(one_item.ok());
  EXPECT_EQ(one_item.error().message(),
            "dataset error: dataset has fewer than 2 items (dataset_size_bytes / leaf_size_bytes < 2)");
}

TEST(PoolDatasetCache, InsertionOrderEvictionAndFirstInsertWins) {
  // Capacity here is two: the third distinct key evicts the oldest, as the final size of 2 shows.
  CacheInner in;
  auto ds = [] { return std::make_shared<const vporam::Dataset>(); };
  const DatasetKey a{1, 2}, b{2, 2}, c{3, 2};
  const auto first_a = ds();
  in.insert_with_evict(a, hash_of('1'), first_a);
  // A second insert of a key already present keeps the first root and dataset.
  in.insert_with_evict(a, hash_of('9'), ds());
  EXPECT_EQ(in.get_root(a), hash_of('1'));
  EXPECT_EQ(in.get_dataset(a).get(), first_a.get());
  in.insert_with_evict(b, hash_of('2'), ds());
  EXPECT_TRUE(in.get_dataset(a));  // a look-up does not refresh
  // c pushes out a, the oldest insert, even though a was just read.
  in.insert_with_evict(c, hash_of('3'), ds());
  EXPECT_FALSE(in.get_root(a));
  EXPECT_FALSE(in.get_dataset(a));
  EXPECT_EQ(in.get_root(b), hash_of('2'));
  EXPECT_EQ(in.get_root(c), hash_of('3'));
  EXPECT_EQ(in.size(), 2u);
}

TEST(PoolDatasetCache, TwoBuildsOfOneKeyBothReturnedOneKept) {
  Fixture f;
  // The 100 ms delay keeps the first request open while the second coroutine starts, so both miss
  // the cache.
  f.node.route("GET", "/v1/blocks/height/4031", FakeReply::json(200, block_answer('e')).after(100ms));
  PoolDatasetCache cache(false);
  std::optional<support::Result<CachedDataset, PoolError>> first, second;
  auto start = [&](auto& out) {
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await cache.get_or_compute_for_tier(2, 2, small_set2(), f.client, f.blocking.get_executor()));
        },
        asio::detached);
  };
  start(first);
  start(second);
  while (!first || !second) f.io.run_one_for(10ms);
  ASSERT_TRUE(first->ok() && second->ok());
  EXPECT_EQ(f.node.count("/v1/blocks/height/4031"), 2u);  // no lock across the request
  EXPECT_EQ((*first)->root, (*second)->root);
  // Each build returns its own dataset object, with equal roots.
  EXPECT_NE((*first)->dataset.get(), (*second)->dataset.get());
  const auto cached = cache.with_inner([](CacheInner& in) { return in.get_dataset({2, 2}); });
  // Which build inserts first depends on scheduling, so either pointer is accepted as the one
  // kept.
  EXPECT_TRUE(cached.get() == (*first)->dataset.get() || cached.get() == (*second)->dataset.get());
}

TEST(PoolDatasetCache, TierKeyingFollowsTheStartupTierMode) {
  struct Case {
    const char* chain;
    bool option;
    bool keyed;
  };
  // In these cases corvane-v1 and corvane-c6-lab are tier-keyed whatever the option; the other
  // chain ids, including a near match and a capitalised one, follow the option.
  for (const Case c : {Case{"corvane-v1", false, true}, Case{"corvane-c6-lab", false, true},
                       Case{"corvane-v1x", false, false}, Case{"Corvane-v1", false, false},
                       Case{"corvane-testnet", false, false}, Case{"corvane-testnet", true, true},
                       Case{"corvane-mainnet", true, true}, Case{"corvane-mainnet", false, false}}) {
    EXPECT_EQ(PoolDatasetCache::new_for_chain(c.chain, c.option).tier_keying(), c.keyed) << c.chain << c.option;
  }
  // Untiered, any tier maps to 2; tiered keeps the tier, 0 included, while 10 is rejected.
  EXPECT_EQ(effective_cache_key(4, 5, false).value(), (DatasetKey{4, 2}));
  EXPECT_EQ(effective_cache_key(4, 0, true).value(), (DatasetKey{4, 0}));
  EXPECT_EQ(effective_cache_key(4, 10, true).error().message(), "dataset error: invalid vporam_tier 10");
  const Hash seed = hash_of('7');
  // An untiered cache uses the epoch seed as is; a tiered one derives a per-tier seed.
  EXPECT_EQ(effective_dataset_seed(seed, 5, false).value(), seed);
  EXPECT_EQ(effective_dataset_seed(seed, 5, true).value(), *vporam::compute_tier_seed(seed, 5));
  EXPECT_EQ(effective_dataset_seed(seed, 10, true).error().message(), "dataset error: invalid vporam_tier 10");

  // A tier-keyed cache builds from the tier seed, as the node does.
  Fixture f;
  PoolDatasetCache keyed(true);
  // Epoch 0 needs no node request; the root must match a build from the tier-3 seed of the zero
  // hash.
  const auto built = f.get(keyed, 0, 3);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->root,
            vporam::compute_dataset_root(*vporam::compute_tier_seed(Hash::zero(), 3), small_set2(), std::nullopt)
                .value());
}

}  // namespace
