/*
 * Tests of the miner's dataset planning and generation against the node's rules. The tests cover
 * which chains take a tier-sized dataset, and the refusal of unknown parameter sets and tiers
 * before any work is logged. They check the seed and size a plan picks with and without the tier
 * flag, and that too little memory comes back as an error. The last test builds set 2's real
 * dataset and checks its root and log lines.
 */
#include <gtest/gtest.h>

#include "miner/dataset.hpp"

#include "chain/log_capture.hpp"
#include "consensus/params.hpp"
#include "support_io/meminfo.hpp"
#include "vporam/merkle.hpp"
#include "vporam/proof.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;

// A hash with every byte set to `b`, so that each test epoch seed is distinct.
Hash seed_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

constexpr std::uint64_t MIB = 1ULL << 20;

TEST(MinerDataset, TierDatasetFlagFollowsTheNodeRule) {
  struct Row {
    const char* chain;
    bool option, effective;
  };
  // The last row's trailing space shows that the chain name must match exactly. Testnet takes the
  // tier size only when the option is set.
  const Row rows[] = {{"corvane-v1", false, true},       {"corvane-c6-lab", false, true},
                      {"corvane-testnet", false, false}, {"corvane-mainnet", false, false},
                      {"corvane-testnet", true, true},   {"corvane-v1 ", false, false}};
  for (const Row& r : rows) EXPECT_EQ(consensus::effective_tier_dataset_size(r.chain, r.option), r.effective) << r.chain;
}

TEST(MinerDataset, PlanRefusesUnknownSetsAndTiersBeforeAnyWork) {
  node_test::LogCapture logs;
  // Zero, 4 and the largest 32-bit id are each refused as UnknownParams carrying that same id.
  for (std::uint32_t id : {0u, 4u, 0xFFFFFFFFu}) {
    auto r = generate_for_tier_with_dataset_size(Hash::zero(), id, 2, false, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MinerError{miner_error::UnknownParams{id}});
  }
  for (bool flag : {false, true}) {
    auto r = generate_for_tier_with_dataset_size(Hash::zero(), 2, 10, flag, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), MinerError{miner_error::InvalidTier{10}});
  }
  // The refusals come before generation starts, so nothing is logged.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MinerDataset, PlanSeedsAndSizes) {
  const Hash epoch = seed_of(0x42);
  // Without the flag the epoch seed and the set's size, whatever the tier.
  const auto t2 = plan_dataset(epoch, 2, 2, false).value();
  const auto t3 = plan_dataset(epoch, 2, 3, false).value();
  EXPECT_EQ(t2.seed, epoch);
  EXPECT_EQ(t3.seed, epoch);
  EXPECT_EQ(t2.params, *vporam::vporam_params(2));
  EXPECT_EQ(t3.params, t2.params);

  // With it, the tier seed and (256 << tier) MiB, the rest of the set kept.
  const auto b2 = plan_dataset(epoch, 2, 2, true).value();
  const auto b3 = plan_dataset(epoch, 2, 3, true).value();
  EXPECT_EQ(b2.params.dataset_size_bytes, 1024 * MIB);
  EXPECT_EQ(b3.params.dataset_size_bytes, 2048 * MIB);
  // 1024 MiB over 2,097,152 items gives 512 bytes per item.
  EXPECT_EQ(vporam::dataset_item_count(b2.params), 2'097'152u);
  EXPECT_EQ(b2.params.access_count, 16u);
  EXPECT_EQ(b2.seed, *vporam::compute_tier_seed(epoch, 2));
  EXPECT_NE(b2.seed, b3.seed);
  EXPECT_NE(b2.seed, epoch);
  // Set 1 at tier 9 gives 256 << 9 = 131,072 MiB, which is 128 GiB.
  EXPECT_EQ(plan_dataset(epoch, 1, 9, true)->params.dataset_size_bytes, 128 * 1024 * MIB);
}

TEST(MinerDataset, TooLittleMemoryIsAnErrorNotACrash) {
  // The last argument caps the memory at 1 MiB, far below set 2's 32 MiB of 65,536 items.
  auto r = generate_for_tier_with_dataset_size(Hash::zero(), 2, 2, false, MIB);
  ASSERT_FALSE(r.ok());
  const auto& e = std::get<miner_error::Dataset>(r.error()).value;
  ASSERT_EQ(e.kind, vporam::DatasetError::Kind::Memory);
  // The items and their tree are counted together, before anything is reserved.
  EXPECT_EQ(e.memory.needed, 32 * MIB + vporam::full_tree_bytes(65'536));
  EXPECT_EQ(e.memory.available, MIB);
  // An rfind at position 0 that returns 0 means the message starts with this prefix.
  EXPECT_EQ(display(r.error()).rfind("dataset generation failed: not enough memory for the dataset: ", 0), 0u);

  // A tier-9 dataset (128 GiB) on this host, limited by what it has.
  const auto avail = support_io::mem_available_bytes();
  // The test skips when the host's available memory is unknown or at least 144 GiB.
  if (!avail || *avail >= 144 * 1024 * MIB) GTEST_SKIP() << "host has room for a tier-9 dataset";
  auto big = generate_for_tier_with_dataset_size(Hash::zero(), 2, 9, true);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(std::get<miner_error::Dataset>(big.error()).value.kind, vporam::DatasetError::Kind::Memory);
}

// The real 32 MiB set: the items the node derives for the same epoch seed.
TEST(MinerDataset, BuildsTheSetTwoDataset) {
  node_test::LogCapture logs;
  const Hash epoch = Hash::zero();
  // Without the flag, tier 3 still gets set 2's own size: 33,554,432 bytes over 512-byte items
  // gives 65,536 items.
  auto r = generate_for_tier_with_dataset_size(epoch, 2, 3, false);
  ASSERT_TRUE(r.ok()) << display(r.error());
  const MinerDatasetCache& c = *r;
  EXPECT_EQ(c.item_count(), 65'536u);
  EXPECT_EQ(c.epoch_seed, epoch);
  EXPECT_EQ(c.params_id, 2u);
  EXPECT_EQ(c.tier, 3);
  // The epoch-0 root of set 2 the node's template names.
  EXPECT_EQ(c.root.to_hex(), "8a6353e129134a10aa652b9ebea1b359c07e55d706f53c935e3388827051f791");
  EXPECT_EQ(c.dataset->root().value(), c.root);

  // One line when generation starts and one when the tree is finished.
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[0].find("generating vporam dataset"), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("dataset_size_bytes=33554432"), std::string::npos);
  EXPECT_NE(logs.lines()[1].find("leaves=65536"), std::string::npos);
}

}  // namespace
