// Every kernel this CPU can run, the portable one always among them, against
// the plain generator written straight from the rules, and the batched walk
// against the single walk, nonce by nonce.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plain_generator.hpp"
#include "vporam/dataset.hpp"
#include "vporam/merkle.hpp"
#include "vporam/prover.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using vporam_testkit::hash_of_byte;

std::string name(Kernel k) { return std::string(kernel_name(k)); }

VporamParams shape(std::uint64_t n, std::uint32_t passes) { return {n * ITEM_SIZE, 1, 512, 16, passes, 0}; }

TEST(Kernels, EveryKernelTheCpuOffersIsTested) {
  const auto kernels = available_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), Kernel::Portable);
  EXPECT_EQ(kernels.back(), best_kernel());
  // The dispatch agrees with what the kernel reports, so that a CPU with the
  // extensions really runs (and so tests) their kernels.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::stringstream text;
  text << cpuinfo.rdbuf();
  std::string flags;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("flags", 0) == 0) {
      flags = line + " ";
      break;
    }
  }
  auto has = [&](Kernel k) { return std::find(kernels.begin(), kernels.end(), k) != kernels.end(); };
  if (flags.find(" avx2 ") != std::string::npos) {
    EXPECT_TRUE(has(Kernel::Avx2));
  }
  if (flags.find(" avx512f ") != std::string::npos) {
    EXPECT_TRUE(has(Kernel::Avx512));
  }
}

TEST(Kernels, GenerationMatchesThePlainGenerator) {
  struct Case {
    std::uint64_t n;
    std::uint32_t passes;
    std::uint8_t seed;
  };
  const Case cases[] = {{2, 3, 1}, {3, 1, 2}, {3, 3, 3}, {5, 0, 4}, {17, 2, 5}, {100, 3, 6}, {777, 2, 7}};
  for (const Case& c : cases) {
    const auto plain = plain_reference::generate(hash_of_byte(c.seed), c.n, c.passes);
    const Hash plain_root = plain_reference::root(plain);
    for (Kernel k : available_kernels()) {
      // Without a limit the kept chaining values are used; a limit of exactly
      // the items leaves no room for them, and the slower path must agree.
      for (MemoryLimit limit : {MemoryLimit{}, MemoryLimit{c.n * ITEM_SIZE}}) {
        const auto items = generate_dataset(hash_of_byte(c.seed), shape(c.n, c.passes), limit, k);
        ASSERT_TRUE(items.ok());
        const auto bytes = items->view().bytes();
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain.begin(), plain.end()))
            << name(k) << " n " << c.n << " passes " << c.passes << " limited " << limit.has_value();
        EXPECT_EQ(build_merkle_root(items->view(), k).value(), plain_root) << name(k) << " n " << c.n;
      }
    }
    EXPECT_EQ(compute_dataset_root(hash_of_byte(c.seed), shape(c.n, c.passes), std::nullopt).value(), plain_root);
  }
}

TEST(Kernels, TreesMatchThePlainRootAcrossSubtreeEdges) {
  // The root is reduced in aligned subtrees of 1024 leaves: sizes on both
  // sides of that edge, with padding inside and beyond the last subtree.
  for (std::uint64_t n : {1, 2, 3, 16, 1023, 1024, 1025, 2049}) {
    auto bytes = plain_reference::generate(hash_of_byte(9), std::max<std::uint64_t>(n, 2), 0);
    bytes.resize(n * ITEM_SIZE);
    const Hash expected = plain_reference::root(bytes);
    for (Kernel k : available_kernels()) {
      EXPECT_EQ(build_merkle_root(ItemsView(bytes), k).value(), expected) << name(k) << " n " << n;
      const auto tree = build_full_tree(ItemsView(bytes), std::nullopt, k);
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ(tree->root().value(), expected) << name(k) << " n " << n;
    }
  }
}

TEST(Kernels, BatchedWalksEqualSingleWalks) {
  struct Case {
    std::uint64_t n;
    std::uint32_t access_count;
    std::size_t batch;
  };
  // Batches that fill no lane group, one, and several with a remainder; the
  // access counts of the parameter sets, one read and none.
  const Case cases[] = {{1, 16, 3}, {3, 96, 17}, {1000, 16, 16}, {1000, 96, 37}, {64, 1, 8}, {64, 0, 5}};
  for (const Case& c : cases) {
    const Dataset d = vporam_testkit::pattern_dataset(c.n);
    std::vector<Hash> seeds(c.batch);
    for (std::size_t s = 0; s < c.batch; ++s) {
      seeds[s] = hash_of_byte(static_cast<std::uint8_t>(s));
      seeds[s].bytes[31] = static_cast<std::uint8_t>(c.n);
    }
    for (Kernel k : available_kernels()) {
      const auto traces = vporam_hash_batch(seeds, d.items(), c.access_count, k);
      std::vector<Hash> finals(c.batch);
      vporam_final_mixes(seeds, d.items(), c.access_count, finals, k);
      ASSERT_EQ(traces.size(), c.batch);
      for (std::size_t s = 0; s < c.batch; ++s) {
        const VporamTrace single = vporam_hash(seeds[s], d.items(), c.access_count);
        EXPECT_EQ(traces[s].final_mix, single.final_mix) << name(k) << " n " << c.n << " nonce " << s;
        EXPECT_EQ(traces[s].accesses, single.accesses) << name(k) << " n " << c.n << " nonce " << s;
        EXPECT_EQ(finals[s], single.final_mix) << name(k) << " n " << c.n << " nonce " << s;
      }
    }
  }
}

TEST(Kernels, BatchedWalkOverNoItemsKeepsTheSeeds) {
  const std::vector<Hash> seeds{hash_of_byte(1), hash_of_byte(2)};
  for (Kernel k : available_kernels()) {
    const auto traces = vporam_hash_batch(seeds, ItemsView{}, 16, k);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1].final_mix, seeds[1]);
    EXPECT_TRUE(traces[1].accesses.empty());
    std::vector<Hash> finals(1);  // shorter than the seeds: only the first is written
    vporam_final_mixes(seeds, ItemsView{}, 16, finals, k);
    EXPECT_EQ(finals[0], seeds[0]);
  }
}

}  // namespace
