/*
 * Checks the VPoRAM building blocks against formulas written out in the test itself: each domain's
 * context string and derived key, the parameter table and its tier sizes, and dataset generation
 * byte for byte against a naive rewrite. The naive generator uses only BLAKE3 and concatenation,
 * so it can disagree with the optimised one. The later tests cover the error paths shared by
 * `generate_dataset`, `compute_dataset_root` and `build_dataset`: too few items, a memory limit,
 * and sizes that cannot be reserved or that overflow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "support/checked.hpp"
#include "vporam/dataset.hpp"
#include "vporam/domain.hpp"
#include "vporam/params.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using core_types::Bytes;
using vporam_testkit::hash_of_byte;

// ---------------------------------------------------------------- domains

TEST(Domain, ContextStringsAndKeys) {
  const std::pair<Domain, const char*> cases[] = {
      {Domain::EpochSeed, "epoch_seed"},     {Domain::DatasetLeaf, "dataset_leaf"},
      {Domain::Mix, "mix"},                  {Domain::Index, "index"},
      {Domain::Leaf, "leaf"},                {Domain::LeafPadding, "leaf-padding"},
      {Domain::Node, "node"},                {Domain::Challenge, "challenge"},
      {Domain::HeaderPreimage, "header-preimage"}, {Domain::TierSeed, "tier-seed"},
      {Domain::Proof, "proof"},
  };
  for (auto [d, tag] : cases) {
    // Every context is the shared prefix plus the tag, and each domain key must equal BLAKE3's
    // derive-key over that context with empty key material.
    const std::string context = std::string("corvane:vporam:v1:") + tag;
    EXPECT_EQ(context_string(d), context);
    EXPECT_EQ(domain_key(d), crypto::blake3_derive_key(context, {})) << context;
  }
}

// The 32-byte output must equal `domain_hash`, and it must be the first 32 bytes of the 512-byte
// output, so short and long reads of one domain share a prefix.
TEST(Domain, XofPrefixIsTheDomainHash) {
  const Bytes data = {1, 2, 3, 4, 5};
  for (Domain d : {Domain::EpochSeed, Domain::Mix, Domain::Proof}) {
    std::array<std::uint8_t, 32> x32;
    std::array<std::uint8_t, 512> x512;
    blake3_ds_xof(d, data, x32);
    blake3_ds_xof(d, data, x512);
    EXPECT_EQ(Hash{x32}, domain_hash(d, data));
    EXPECT_TRUE(std::equal(x32.begin(), x32.end(), x512.begin()));
  }
  // The same input under two domains must hash differently.
  EXPECT_NE(domain_hash(Domain::Leaf, data), domain_hash(Domain::Node, data));
}

// ---------------------------------------------------------------- parameters

TEST(Params, Table) {
  // Item counts come from size over leaf size: 2,147,483,648 / 512 = 4,194,304 for set 1, and
  // 33,554,432 / 512 = 65,536 for set 2.
  EXPECT_EQ(vporam_params(1), (VporamParams{2'147'483'648, 525'600, 512, 96, 3, 4}));
  EXPECT_EQ(vporam_params(2), (VporamParams{33'554'432, 2'016, 512, 16, 2, 1}));
  EXPECT_EQ(vporam_params(3), (VporamParams{2'147'483'648, 4, 512, 96, 3, 4}));
  // Ids outside 1..3 give an empty result rather than a default set.
  EXPECT_FALSE(vporam_params(0));
  EXPECT_FALSE(vporam_params(4));
  EXPECT_EQ(dataset_item_count(*vporam_params(1)), 4'194'304u);
  EXPECT_EQ(dataset_item_count(*vporam_params(2)), 65'536u);
}

// A tier changes only the dataset size: tier 2 gives 1 GiB, or 2,097,152 items of 512 bytes. Tier
// 9 gives 128 GiB, and tier 10 is refused. Access and pass counts are copied unchanged.
TEST(Params, TierDatasetSize) {
  const VporamParams p2 = *vporam_params(2);
  auto t2 = with_tier_dataset_size(p2, 2);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->dataset_size_bytes, 1ull << 30);
  EXPECT_EQ(dataset_item_count(*t2), 2'097'152u);
  EXPECT_EQ(t2->access_count, p2.access_count);
  EXPECT_EQ(t2->pass_count, p2.pass_count);
  EXPECT_EQ(with_tier_dataset_size(p2, 9)->dataset_size_bytes, 128ull << 30);
  EXPECT_FALSE(with_tier_dataset_size(p2, 10));
}

// ---------------------------------------------------------------- generation

// The generation written out naively from its formulas: every buffer built
// by concatenation, every key derived on the spot.
std::vector<Item> naive_generate(const Hash& seed, std::uint64_t n, std::uint32_t passes) {
  // Keyed BLAKE3 with the key derived on each call from the prefixed tag, read out to `len` bytes.
  auto xof = [](const char* tag, const Bytes& in, std::size_t len) {
    Bytes out(len);
    const auto key = crypto::blake3_derive_key(std::string("corvane:vporam:v1:") + tag, {});
    crypto::Blake3::keyed(key).update(in).finalize_xof(out);
    return out;
  };
  // Little-endian encoding of the low `width` bytes of `v`.
  auto le = [](std::uint64_t v, int width) {
    Bytes b;
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto to_item = [](const Bytes& b) {
    Item it;
    std::copy(b.begin(), b.end(), it.begin());
    return it;
  };
  auto bytes = [](const Item& it) { return Bytes(it.begin(), it.end()); };
  // Reads the first 8 bytes of `h` little-endian and takes the high half of `i` times that value.
  // The result lies below `i`, so the picked item always precedes item `i`.
  auto pick = [&](std::uint64_t i, const Bytes& h) {
    std::uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x |= std::uint64_t{h[k]} << (8 * k);
    return support::mul_high_u64(i, x);
  };
  const Bytes s(seed.bytes.begin(), seed.bytes.end());
  std::vector<Item> items(n);
  // Items 0 and 1 come from the seed and their index, and item 1 also chains in item 0.
  items[0] = to_item(xof("epoch_seed", cat({s, le(0, 8)}), 512));
  items[1] = to_item(xof("epoch_seed", cat({s, le(1, 8), bytes(items[0])}), 512));
  // With no passes, or only two items, nothing past items 0 and 1 is written.
  if (passes == 0 || n == 2) return items;
  // Each pass rewrites items 2..n-1 in place. `j1` is picked from the item just before, `j2` from
  // item `j1`, and the new item mixes its own old value with both.
  for (std::uint32_t p = 0; p < passes; ++p) {
    for (std::uint64_t i = 2; i < n; ++i) {
      const auto j1 = pick(i, xof("dataset_leaf", cat({s, le(p, 4), le(i, 8), bytes(items[i - 1])}), 32));
      const auto j2 = pick(i, xof("dataset_leaf", cat({s, le(p, 4), le(i, 8), bytes(items[j1])}), 32));
      items[i] = to_item(xof(
          "mix", cat({bytes(items[i]), bytes(items[j1]), bytes(items[j2]), le(p, 4), le(i, 8)}), 512));
    }
  }
  return items;
}

// `n` items of 512 bytes, 512-byte leaves, 4 accesses and the given pass count. The other two
// fields are irrelevant to generation.
VporamParams small(std::uint64_t items, std::uint32_t passes) {
  return VporamParams{items * 512, 10, 512, 4, passes, 0};
}

std::vector<Item> generated(const Hash& seed, const VporamParams& params) {
  auto d = generate_dataset(seed, params, std::nullopt);
  EXPECT_TRUE(d.ok());
  std::vector<Item> out(d->count());
  for (std::uint64_t i = 0; i < d->count(); ++i) {
    std::copy(d->view()[i].begin(), d->view()[i].end(), out[i].begin());
  }
  return out;
}

TEST(Dataset, MatchesTheFormulasByteForByte) {
  const Hash seed = hash_of_byte(0x5a);
  // An odd count of 37 with two passes exercises in-place rewriting across passes.
  EXPECT_EQ(generated(seed, small(37, 2)), naive_generate(seed, 37, 2));
  // Two items: only items 0 and 1, whatever the pass count.
  EXPECT_EQ(generated(seed, small(2, 3)), naive_generate(seed, 2, 0));
}

// With zero passes only the two seeded items are filled.
TEST(Dataset, ZeroPassesLeaveTheRestZero) {
  const auto items = generated(hash_of_byte(1), small(10, 0));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_NE(items[0], Item{});
  EXPECT_NE(items[1], Item{});
  for (std::size_t i = 2; i < items.size(); ++i) EXPECT_EQ(items[i], Item{}) << i;
}

// Size 4096 with 256-byte leaves gives 16 items, yet the buffer is 16 × 512 = 8192 bytes.
TEST(Dataset, ItemCountComesFromLeafSizeButItemsStay512Bytes) {
  VporamParams p = small(8, 1);
  p.leaf_size_bytes = 256;
  auto d = generate_dataset(hash_of_byte(2), p, std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->count(), 16u);
  EXPECT_EQ(d->view().bytes().size(), 16u * 512);
}

TEST(Dataset, FewerThanTwoItemsIsAnError) {
  const std::string text = "dataset has fewer than 2 items (dataset_size_bytes / leaf_size_bytes < 2)";
  VporamParams zero_leaf = small(8, 1);
  zero_leaf.leaf_size_bytes = 0;
  // One item, zero items, 1023 bytes (one 512-byte item) and a zero leaf size all give the same
  // error. A zero leaf size must not divide by zero.
  for (const VporamParams& p : {small(1, 2), small(0, 2), VporamParams{1023, 10, 512, 4, 2, 0}, zero_leaf}) {
    auto g = generate_dataset(hash_of_byte(0), p, std::nullopt);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().display(), text);
    EXPECT_EQ(compute_dataset_root(hash_of_byte(0), p, std::nullopt).error().display(), text);
    EXPECT_EQ(build_dataset(hash_of_byte(0), p, std::nullopt).error().display(), text);
  }
}

// Only the seed, the item count and the pass count shape the root.
TEST(Dataset, RootIsDeterministicAndDependsOnlyOnShapingFields) {
  const Hash seed = hash_of_byte(9);
  const VporamParams base = small(24, 2);
  auto root = [](const Hash& s, const VporamParams& p) {
    return compute_dataset_root(s, p, std::nullopt).value();
  };
  const Hash r = root(seed, base);
  EXPECT_EQ(root(seed, base), r);

  // The three ways to a root agree.
  auto built = build_dataset(seed, base, std::nullopt);
  // Building the full dataset must reach the same root as computing the root alone.
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->root(), r);
  EXPECT_EQ(built->item_count(), 24u);

  // Access count, epoch length and the reserved field take no part in generation.
  VporamParams other = base;
  other.access_count = 99;
  other.epoch_length_blocks = 1;
  other.reserved = 7;
  EXPECT_EQ(root(seed, other), r);

  EXPECT_NE(root(hash_of_byte(10), base), r);
  EXPECT_NE(root(seed, small(25, 2)), r);
  EXPECT_NE(root(seed, small(24, 3)), r);
}

TEST(Dataset, MemoryLimitIsCheckedBeforeReserving) {
  const Hash seed = hash_of_byte(3);
  // `build_dataset` also keeps the tree: 16 padded leaves make 31 nodes of 32 bytes, 992 bytes.
  // Its need is therefore 5120 + 992 = 6112.
  const VporamParams p = small(10, 1);  // 5120 bytes of items; a tree of 16 leaves is 992 bytes
  auto g = generate_dataset(seed, p, 5119);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), "not enough memory for the dataset: 5120 bytes needed, 5119 bytes available");
  // Computing the root alone counts only the items, 5120 bytes, not the kept tree.
  EXPECT_EQ(compute_dataset_root(seed, p, 5119).error(), g.error());
  EXPECT_TRUE(generate_dataset(seed, p, 5120).ok());

  auto b = build_dataset(seed, p, 6111);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), "not enough memory for the dataset: 6112 bytes needed, 6111 bytes available");
  EXPECT_TRUE(build_dataset(seed, p, 6112).ok());
}

TEST(Dataset, UnreservableMemoryIsAnErrorNotACrash) {
  // 2^53 items: more than the address space.
  const VporamParams huge{std::uint64_t{1} << 62, 10, 512, 4, 1, 0};
  auto g = generate_dataset(hash_of_byte(0), huge, std::nullopt);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), "could not reserve 4611686018427387904 bytes of memory for the dataset");
  EXPECT_FALSE(build_dataset(hash_of_byte(0), huge, std::nullopt).ok());
  // A leaf size that makes the byte count overflow saturates and fails the same way.
  const VporamParams overflowing{~std::uint64_t{0}, 10, 1, 4, 1, 0};
  EXPECT_EQ(generate_dataset(hash_of_byte(0), overflowing, std::nullopt).error().memory.needed,
            ~std::uint64_t{0});
}

}  // namespace
