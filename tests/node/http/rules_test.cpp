// Pure rules of the API: the JSON views, and the template's timestamp, tier
// resolution, profile names and proof allowance.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/hash.hpp"
#include "node/http/mining.hpp"
#include "node/http/types.hpp"
#include "vporam/params.hpp"

namespace corvane::node::http {
namespace {

// The cases are traced through the rule. {100, 200} gives an upper middle of 200, plus one is 201.
// {5, 1, 9} sorts to {1, 5, 9}, so the median 5 becomes 6. Thirteen values keep only 3..13, whose
// sixth entry is 8, giving 9. With now = 150 and {100}, the later of 101 and 150 wins. An empty
// list returns now unchanged. UINT64_MAX + 1 would wrap, so the result stays at UINT64_MAX.
TEST(TemplateRules, TimestampIsOneAfterTheMedianOfTheLastElevenOrNow) {
  struct Case {
    std::uint64_t now;
    std::vector<std::uint64_t> ts;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {500, {}, 500},
      {0, {100, 200}, 201},                  // even count: the upper middle value
      {0, {100}, 101},
      {150, {100}, 150},                     // now is later
      {0, {5, 1, 9}, 6},                     // sorted before the median
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 9},  // only the last 11 count
      {0, {UINT64_MAX}, UINT64_MAX},         // saturates
  };
  for (const auto& c : cases) EXPECT_EQ(template_timestamp(c.now, c.ts), c.want);
}

// An absent tier resolves to 2 on both corvane-mainnet and corvane-v1. On corvane-mainnet only 2
// is accepted, and 3 is refused with status 400. corvane-c6-lab accepts 9. With a last argument of
// 7, corvane-v1 reports the range [2, 9], so 0, 1, 10 and 255 are all refused with the same
// message shape.
TEST(TemplateRules, TierResolution) {
  EXPECT_EQ(resolve_template_tier(std::nullopt, "corvane-mainnet", 1).value(), 2);
  EXPECT_EQ(resolve_template_tier(2, "corvane-mainnet", 1).value(), 2);
  const auto legacy = resolve_template_tier(3, "corvane-mainnet", 1);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(status_of(legacy.error()), 400u);
  EXPECT_EQ(message_of(legacy.error()), "chain legada corvane-mainnet não seleciona tier; pedido tier=3 != piso 2");
  EXPECT_EQ(resolve_template_tier(std::nullopt, "corvane-v1", 1).value(), 2);
  EXPECT_EQ(resolve_template_tier(9, "corvane-c6-lab", 1).value(), 9);
  for (const std::uint8_t t : {0, 1, 10, 255}) {
    const auto r = resolve_template_tier(t, "corvane-v1", 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()),
              "tier " + std::to_string(t) + " fora do intervalo habilitado [2, 9] para a chain corvane-v1");
  }
}

// Only corvane-testnet and corvane-v1 get special network names; any other chain id just gains
// "-profile-v1".
TEST(TemplateRules, Profiles) {
  EXPECT_EQ(expected_network_profile("corvane-testnet"), "corvane-testnet-legacy-profile-v1");
  EXPECT_EQ(expected_network_profile("corvane-v1"), "corvane-v1-testnet-profile-v1");
  EXPECT_EQ(expected_network_profile("other"), "other-profile-v1");
  EXPECT_EQ(expected_stratum_profile("corvane-v1"), "corvane-v1-testnet-stratum-v1");
  EXPECT_EQ(expected_stratum_profile("corvane-mainnet"), "corvane-mainnet-stratum-v1");
}

// The allowance is 28 bytes plus, for each access, 512 + 4 bytes and one 32-byte hash per tree
// level.
TEST(TemplateRules, ProofAllowanceCoversAFullPathPerAccess) {
  // Parameter set 2: 65,536 items (depth 16), 16 accesses.
  const auto p2 = *vporam::vporam_params(2);
  // Depth 16 gives 512 + 4 + 512 = 1,028 bytes per access, and 16 × 1,028 + 28 = 16,476.
  EXPECT_EQ(max_proof_size(p2), 28u + 16u * (512u + 4u + 32u * 16u));
  // Tier 9 of set 1: 2^28 items, 96 accesses.
  auto p1 = *vporam::vporam_params(1);
  // 128 << 30 is 2^37 bytes, which deepens the path to 28 levels. That gives 96 × (512 + 4 + 896)
  // + 28 = 135,580.
  p1.dataset_size_bytes = std::uint64_t{128} << 30;
  EXPECT_EQ(max_proof_size(p1), 28u + 96u * (512u + 4u + 32u * 28u));
}

}  // namespace
}  // namespace corvane::node::http

namespace corvane::node::http {
namespace {

// Fields are checked through the dumped text. UINT64_MAX and 2^60 − 1 must print as exact
// decimals, and the 0xAB prev_hash bytes must print as lowercase "abab…". The header keys must
// appear in a fixed order, starting with height, hash and prev_hash.
TEST(Views, ExactIntegersLowerCaseHexAndFixedKeyOrder) {
  core_types::BlockHeader h;
  h.height = 3;
  h.nonce = UINT64_MAX;
  h.difficulty_target = (std::uint64_t{1} << 60) - 1;
  h.prev_hash.bytes.fill(0xAB);
  const std::string hash = crypto::block_hash(h).to_hex();
  const std::string text = dump(header_to_dto(h));
  EXPECT_TRUE(text.starts_with("{\"height\":3,\"hash\":\"" + hash + "\",\"prev_hash\":\"abababab"));
  EXPECT_TRUE(text.ends_with(",\"nonce\":18446744073709551615,\"difficulty_target\":1152921504606846975}"));

  core_types::Transaction tx;
  tx.version = 1;
  // The input is a coinbase-style input. Its zero Hash prints as 64 '0' characters,
  // COINBASE_OUTPUT_IDX prints as 4294967295, and the empty script prints as "".
  tx.inputs.push_back({core_types::Hash{}, core_types::COINBASE_OUTPUT_IDX, {}});
  tx.outputs.push_back({UINT64_MAX, {0x02, 0xFF}});
  EXPECT_EQ(dump(tx_to_dto(tx)), "{\"txid\":\"" + crypto::tx_id(tx).to_hex() +
                                     "\",\"version\":1,\"inputs\":[{\"prev_txid\":\"" + std::string(64, '0') +
                                     "\",\"prev_output_idx\":4294967295,\"script_sig\":\"\"}],\"outputs\":[{"
                                     "\"value_units\":18446744073709551615,\"script_pubkey\":\"02ff\"}],"
                                     "\"lock_time\":0}");
  core_types::Block b;
  b.header = h;
  b.transactions.push_back(tx);
  // A block's view must nest the same header and transaction text byte for byte.
  EXPECT_EQ(dump(block_to_dto(b)), "{\"header\":" + text + ",\"transactions\":[" + dump(tx_to_dto(tx)) + "]}");
  // A 128-bit value past the 64-bit range still prints in full decimal.
  EXPECT_EQ(u128_decimal(support::u128{1} << 100), "1267650600228229401496703205376");
}

}  // namespace
}  // namespace corvane::node::http
