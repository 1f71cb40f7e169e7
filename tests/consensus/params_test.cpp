/*
 * Tests the per-chain parameter table, the start-up guards pairing chain ids with params ids, and
 * the tier limits. It also covers the 64-bit proof-of-work comparison, tier-weighted chain work
 * and the listed genesis nonces. Each table row is run through every lookup, so an id must resolve
 * the same way in all of them.
 */
#include <gtest/gtest.h>

#include "consensus/chain_work.hpp"
#include "consensus/coinbase.hpp"
#include "consensus/genesis.hpp"
#include "consensus/multi_tier.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"

namespace {

using namespace corvane;
using namespace corvane::consensus;
using core_types::BlockHeader;
using core_types::Hash;

TEST(ChainParams, TableAndExactIds) {
  struct Row {
    std::string_view id, label;
    bool tiers;
    std::uint64_t block_time, genesis;
    std::uint32_t majority;
  };
  // Matching is exact: a differently cased id and the empty id fall back to the same legacy row as
  // the mainnet id, with 120-second blocks and the 0xFFFFFFFFFFFF genesis target.
  const Row rows[] = {
      {"corvane-v1", "corvane-v1", true, 30, 0x2AAAAAAAAAAAAA9, 1},
      {"corvane-c6-lab", "LAB PROFILE — NOT V1 / NOT PUBLIC TESTNET / NOT MAINNET", true, 30,
       192153584101141161ULL, 3},
      {"corvane-testnet", "corvane-testnet", false, 30, 0x2AAAAAAAAAAAAA9, 1},
      {"corvane-mainnet", "corvane-mainnet/legacy", false, 120, 0xFFFFFFFFFFFF, 3},
      {"Corvane-V1", "corvane-mainnet/legacy", false, 120, 281474976710655ULL, 3},
      {"", "corvane-mainnet/legacy", false, 120, 0xFFFFFFFFFFFF, 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(chain_profile_label(r.id), r.label) << r.id;
    EXPECT_EQ(tier_consensus_enabled(r.id), r.tiers) << r.id;
    EXPECT_EQ(block_time_target_for_chain(r.id), r.block_time) << r.id;
    EXPECT_EQ(genesis_difficulty_for_chain(r.id), r.genesis) << r.id;
    EXPECT_EQ(sync_majority_threshold_for_chain(r.id), r.majority) << r.id;
  }
}

TEST(ChainParams, StartUpGuards) {
  // The lab chain boots only with params id 3, and params id 3 is refused on the v1 chain. The
  // testnet with 2 and the lab chain with 3 pass.
  auto lab = assert_c6_lab_isolation("corvane-c6-lab", 1);
  ASSERT_FALSE(lab.ok());
  EXPECT_EQ(lab.error(),
            "c6-lab isolation violada: chain_id=corvane-c6-lab params_id=1 (a chain laboratorial ⟺ "
            "params_id=3; nunca cruzada com produção)");
  EXPECT_FALSE(assert_c6_lab_isolation("corvane-v1", 3).ok());
  EXPECT_TRUE(assert_c6_lab_isolation("corvane-testnet", 2).ok());
  EXPECT_TRUE(assert_c6_lab_isolation("corvane-c6-lab", 3).ok());

  // Mainnet accepts only params id 1, while the testnet id with params id 3 passes this guard.
  auto main = assert_mainnet_params_safe("corvane-mainnet", 2);
  ASSERT_FALSE(main.ok());
  EXPECT_EQ(main.error(), "REFUSING mainnet boot with params_id=2 (mainnet requires params_id=1)");
  EXPECT_TRUE(assert_mainnet_params_safe("corvane-mainnet", 1).ok());
  EXPECT_TRUE(assert_mainnet_params_safe("corvane-testnet", 3).ok());
}

TEST(ChainParams, Tiers) {
  // With the same middle argument 2, tiers 2 and 9 are enabled and tiers 1 and 10 are not, at
  // heights from 0 to 1,000,000.
  EXPECT_TRUE(tier_enabled(2, 2, 0));
  EXPECT_FALSE(tier_enabled(1, 2, 5));
  EXPECT_TRUE(tier_enabled(9, 2, 1'000'000));
  EXPECT_FALSE(tier_enabled(10, 2, 0));
  EXPECT_EQ(max_tier_at_height(123), 9);
}

TEST(PowTarget, BigEndianPrefixComparison) {
  Hash h;
  const std::uint64_t target = 0x0102030405060708ULL;
  for (std::size_t i = 0; i < 8; ++i) h.bytes[i] = static_cast<std::uint8_t>(i + 1);
  h.bytes[31] = 0xff;  // bytes past the first 8 do not count
  // Only the first eight hash bytes count, read big-endian, and equality meets the target:
  // 0x0102030405060708 passes against itself but fails against one less.
  EXPECT_TRUE(hash_meets_target(h, target));
  EXPECT_FALSE(hash_meets_target(h, target - 1));
  // A zero target is met by the all-zero hash but not by one whose eighth byte is 1.
  EXPECT_TRUE(hash_meets_target(Hash{}, 0));
  Hash one;
  one.bytes[7] = 1;
  EXPECT_FALSE(hash_meets_target(one, 0));
}

TEST(ChainWork, EdgeCases) {
  using support::u128;
  using support::U128_MAX;
  BlockHeader h;
  h.difficulty_target = ~std::uint64_t{0};
  // Work is U128_MAX / (target + 1), so the all-ones target divides by exactly 2^64 and a target
  // of 1000 divides by 1001.
  EXPECT_EQ(header_effective_work_with_activation(h, false), U128_MAX / (u128{1} << 64));
  h.difficulty_target = 1000;
  const u128 base = U128_MAX / 1001;
  EXPECT_EQ(header_effective_work_with_activation(h, false), base);
  h.vporam_tier = 0;
  EXPECT_EQ(header_effective_work_with_activation(h, true), base);
  h.vporam_tier = 2;
  // Tier weights are in thousandths, 2100 for tier 2 and 5950 for tier 9, and tier 0 keeps the
  // base. They are applied as base / 1000 × m plus the remainder's share, which avoids overflowing
  // 128 bits.
  EXPECT_EQ(header_effective_work_with_activation(h, true), base / 1000 * 2100 + base % 1000 * 2100 / 1000);
  h.vporam_tier = 9;
  EXPECT_EQ(header_effective_work_with_activation(h, true), base / 1000 * 5950 + base % 1000 * 5950 / 1000);

  h.difficulty_target = 0;
  h.vporam_tier = 9;
  // Target 0 makes the base U128_MAX, so tier 9 saturates. Tier 10 yields zero work with
  // activation on, and the tier is ignored with activation off.
  EXPECT_EQ(header_effective_work_with_activation(h, true), U128_MAX);  // saturated
  h.vporam_tier = 10;
  EXPECT_EQ(header_effective_work_with_activation(h, true), 0u);
  EXPECT_EQ(header_effective_work_with_activation(h, false), U128_MAX);
}

TEST(Genesis, ListedNoncesAreTheFirstToMeetTheTarget) {
  EXPECT_EQ(GENESIS_MESSAGE.size(), 89u);
  struct Row {
    std::string_view chain_id;
    std::uint64_t nonce, target;
    std::uint32_t params_id;
    bool check_smaller;
  };
  // For rows with check_smaller, every smaller nonce is hashed again and must miss, proving the
  // listed nonce is the first. The two 260,519 rows skip that search.
  const Row rows[] = {{"corvane-v1", 3, 0x2AAAAAAAAAAAAA9, 1, true},
                      {"corvane-c6-lab", 14, 0x2AAAAAAAAAAAAA9, 3, true},
                      {"corvane-testnet", 244, 0x2AAAAAAAAAAAAA9, 2, true},
                      {"corvane-mainnet", 260'519, 0xFFFFFFFFFFFF, 1, false},
                      {"anything else", 260'519, 0xFFFFFFFFFFFF, 1, false}};
  for (const auto& r : rows) {
    auto h = canonical_genesis_block(r.chain_id).header;
    EXPECT_EQ(h.nonce, r.nonce);
    EXPECT_EQ(h.difficulty_target, r.target);
    EXPECT_EQ(h.vporam_params_id, r.params_id);
    EXPECT_EQ(h.timestamp, 1'781'222'400u);
    EXPECT_EQ(h.vporam_tier, 2);
    EXPECT_TRUE(hash_meets_target(crypto::pow_hash(h), r.target)) << r.nonce;
    if (!r.check_smaller) continue;
    for (std::uint64_t n = 0; n < r.nonce; ++n) {
      h.nonce = n;
      EXPECT_FALSE(hash_meets_target(crypto::pow_hash(h), r.target)) << "nonce " << n;
    }
  }
}

}  // namespace
