/*
 * Checks how the pool miner reads pool lines and writes its few messages. It covers
 * parse_pool_line's size, trimming and strictness rules, the 13-, 14- and 18-value notify arrays,
 * exact reading of set_difficulty, and chain profile payloads and their validation. It also covers
 * the helpers for stale-share errors, retry backoff and submit text. Most cases edit one field of
 * a valid input, so each rejection is tied to that single field.
 */
#include <gtest/gtest.h>

#include <limits>

#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "miner/pool_client.hpp"
#include "miner/pool_messages.hpp"

// What the pool miner reads from a pool line, and the few texts it writes.

namespace {

using namespace corvane;
using namespace corvane::miner;

// Parses without parse_pool_line's size and trim checks, for building inputs directly.
PoolJson json(const std::string& text) { return PoolJson::parse(text); }

// A 14-value notify in the pool's layout, numbers as hex texts.
PoolJson base_notify() {
  // Positions as the checks below read them: 0 job id, 1 prev hash, 2 and 3 coinbase pieces, 4
  // branches, 5 version, 6 target, 7 time, 8 clean, 9 params id, 10 epoch, 11 seed, 12 root, 13
  // tier.
  return json(R"(["job-7",")" + std::string(64, 'a') + R"(","0102","0304",[")" + std::string(64, 'b') +
              R"("],"00000001","00000000ffffffff","6543a1b2",true,"00000002","0000000000000003",")" +
              std::string(64, 'c') + R"(",")" + std::string(64, 'd') + R"(","04"])");
}

TEST(PoolMessages, V1GenesisHashIsTheNodesGenesisBlock) {
  const auto genesis = consensus::canonical_genesis_block(consensus::CHAIN_V1);
  // The constant must equal the hash of the canonical genesis header.
  EXPECT_EQ(V1_GENESIS_HASH, crypto::block_hash(genesis.header).to_hex());
}

TEST(PoolMessages, LinesAreBoundedTrimmedAndStrict) {
  const std::string object = R"({"id":1})";
  // Leading ASCII whitespace and a trailing U+2003 (three UTF-8 bytes) are both trimmed.
  EXPECT_TRUE(parse_pool_line(" \t" + object + "\xe2\x80\x83 ").ok());  // ASCII and an em space around
  // Padded to exactly MAX_POOL_LINE_BYTES the line passes, and one more space fails. The limit
  // therefore counts whitespace that trimming would remove.
  std::string exact = object + std::string(MAX_POOL_LINE_BYTES - object.size(), ' ');
  EXPECT_TRUE(parse_pool_line(exact).ok());
  const auto over = parse_pool_line(exact + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(display(over.error()), "pool client error: message too large");
  // Empty or blank text, an unclosed object, a duplicate key and trailing tokens all fail under
  // the json parse prefix.
  for (const std::string bad : {"", "   ", "{", R"({"a":1,"a":2})", "1 2"}) {
    const auto r = parse_pool_line(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(display(r.error()).rfind("pool client error: json parse: ", 0), 0u) << bad;
  }
  // Nesting depth 128 is accepted and 129 is rejected.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(parse_pool_line(deep).ok());
  EXPECT_TRUE(parse_pool_line(std::string(128, '[') + std::string(128, ']')).ok());
}

TEST(PoolMessages, NotifyFormsAndTheirFaults) {
  // Read where the pool's job builder writes: the epoch seed at 11, the dataset root at 12.
  const auto p = parse_notify_params(base_notify());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->job_id, "job-7");
  EXPECT_EQ(p->coinbase_part1, (core_types::Bytes{1, 2}));
  EXPECT_EQ(p->merkle_branches.size(), 1u);
  EXPECT_EQ(p->version, 1u);
  EXPECT_EQ(p->difficulty_target, 0xffff'ffffu);
  EXPECT_EQ(p->timestamp, 0x6543a1b2u);
  EXPECT_TRUE(p->clean);
  EXPECT_EQ(p->vporam_params_id, 2u);
  EXPECT_EQ(p->vporam_epoch, 3u);
  EXPECT_EQ(p->vporam_epoch_seed.to_hex(), std::string(64, 'c'));
  EXPECT_EQ(p->vporam_dataset_root.to_hex(), std::string(64, 'd'));
  EXPECT_EQ(p->vporam_tier, 4);
  // A 14-value notify carries no chain id.
  EXPECT_FALSE(p->chain_id);

  struct Case {
    const char* name;
    std::function<void(PoolJson&)> edit;
    std::optional<std::uint8_t> tier;  // nothing: malformed
  };
  // Cases show the tier as hex ("0a" is 10) and tier 2 when the 14th value is missing. With 18
  // values the extra strings sit at 14 to 17, and a null at 16 is rejected. A version is a string
  // of at most eight hex digits; "+1f" is accepted and a 0x prefix is not. The prev hash must be
  // exactly 64 digits, and coinbase pieces need an even length.
  const std::vector<Case> cases = {
      {"13 values: tier 2", [](PoolJson& j) { j.erase(13); }, 2},
      {"tier 0a is 10", [](PoolJson& j) { j[13] = "0a"; }, 10},
      {"tier 9", [](PoolJson& j) { j[13] = "9"; }, 9},
      {"18 values", [](PoolJson& j) { for (auto s : {"c", "n", "g", "s"}) j.push_back(s); }, 4},
      {"18 values, null genesis", [](PoolJson& j) { for (auto s : {"c", "n", "g", "s"}) j.push_back(s); j[16] = nullptr; }, std::nullopt},
      {"15 values", [](PoolJson& j) { j.push_back("x"); }, std::nullopt},
      {"17 values", [](PoolJson& j) { for (auto s : {"c", "n", "g"}) j.push_back(s); }, std::nullopt},
      {"19 values", [](PoolJson& j) { for (auto s : {"c", "n", "g", "s", "t"}) j.push_back(s); }, std::nullopt},
      {"0x version", [](PoolJson& j) { j[5] = "0x1f"; }, std::nullopt},
      {"+ version", [](PoolJson& j) { j[5] = "+1f"; }, 4},
      {"version too wide", [](PoolJson& j) { j[5] = "100000000"; }, std::nullopt},
      {"number as version", [](PoolJson& j) { j[5] = 1; }, std::nullopt},
      {"number as epoch", [](PoolJson& j) { j[10] = 3; }, std::nullopt},
      {"62-digit prev hash", [](PoolJson& j) { j[1] = std::string(62, 'a'); }, std::nullopt},
      {"66-digit prev hash", [](PoolJson& j) { j[1] = std::string(66, 'a'); }, std::nullopt},
      {"odd coinbase piece", [](PoolJson& j) { j[3] = "030"; }, std::nullopt},
      {"clean as text", [](PoolJson& j) { j[8] = "true"; }, std::nullopt},
      {"tier too wide", [](PoolJson& j) { j[13] = "100"; }, std::nullopt},
      {"bad branch", [](PoolJson& j) { j[4][0] = "zz"; }, std::nullopt},
      {"empty version", [](PoolJson& j) { j[5] = ""; }, std::nullopt},
  };
  for (const auto& c : cases) {
    PoolJson j = base_notify();
    c.edit(j);
    const auto parsed = parse_notify_params(j);
    if (!c.tier) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->vporam_tier, *c.tier) << c.name;
  }
  // A default PoolJson, which is not an array, is rejected.
  EXPECT_FALSE(parse_notify_params(PoolJson()));
}

TEST(PoolMessages, SetDifficultyIsReadExactly) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // A value is read from a JSON integer or a text. "100" reads as 100, but the 16-digit
  // "0000000000000100" reads as 256, and "ff" and "1f" read as hex. Spaces inside the text are
  // trimmed and only the first element is used. Overflow, signs, fractions, exponents, an empty
  // array, null and a non-array are rejected.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"[256]", 256},
      {R"(["256"])", 256},
      {R"(["0x100"])", 256},
      {R"(["0X100"])", 256},
      {R"(["100"])", 100},
      {R"(["ff"])", 255},
      {R"(["1f"])", 31},
      {R"(["0000000000000100"])", 256},
      {R"([" 12 "])", 12},
      {"[18446744073709551615]", MAX},
      {R"(["18446744073709551615"])", MAX},
      {R"(["ffffffffffffffff"])", MAX},
      {"[18446744073709551615, 5]", MAX},
      // 2^63 + 1 would come back as 2^63 through a double.
      {"[9223372036854775809]", 9223372036854775809ull},
      {R"(["18446744073709551616"])", std::nullopt},
      {R"(["12x"])", std::nullopt},
      {R"(["0x"])", std::nullopt},
      {R"([""])", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1e3]", std::nullopt},
      {"[]", std::nullopt},
      {"[null]", std::nullopt},
      {"256", std::nullopt},
  };
  for (const auto& [params, want] : cases) {
    // Through the strict reader, as a pool line arrives.
    const auto line = parse_pool_line(params);
    ASSERT_TRUE(line.ok()) << params;
    EXPECT_EQ(parse_set_difficulty_target(*line), want) << params;
  }
  std::atomic<std::uint64_t> target{7};
  // A bad or missing params leaves the target unchanged at 7, and only a readable value replaces
  // it.
  handle_set_difficulty(json(R"({"id":null,"method":"mining.set_difficulty","params":["0x"]})"), target);
  EXPECT_EQ(target.load(), 7u);
  handle_set_difficulty(json(R"({"id":null,"method":"mining.set_difficulty"})"), target);
  EXPECT_EQ(target.load(), 7u);
  handle_set_difficulty(json(R"({"id":null,"method":"mining.set_difficulty","params":[9]})"), target);
  EXPECT_EQ(target.load(), 9u);
}

TEST(PoolMessages, ProfilesOnlyBindTheV1Chain) {
  EXPECT_EQ(subscribe_profile_payload("corvane-testnet").dump(),
            R"({"chain_id":"corvane-testnet","network_profile":"corvane-testnet-legacy-profile-v1",)"
            R"("stratum_profile":"corvane-testnet-stratum-v1"})");
  // The mainnet id also yields three keys and, like the testnet, no genesis_hash.
  EXPECT_EQ(subscribe_profile_payload("corvane-mainnet").size(), 3u);
  // Only corvane-v1 adds genesis_hash, placed between chain_id and network_profile.
  EXPECT_EQ(subscribe_profile_payload("corvane-v1").dump(),
            R"({"chain_id":"corvane-v1","genesis_hash":")" + std::string(V1_GENESIS_HASH) +
                R"(","network_profile":"corvane-v1-testnet-profile-v1","stratum_profile":"corvane-v1-testnet-stratum-v1"})");

  NotifyParams n;
  n.chain_id = "corvane-v1";
  n.network_profile = "corvane-v1-testnet-profile-v1";
  n.stratum_profile = "corvane-v1-testnet-stratum-v1";
  n.genesis_hash = std::string(V1_GENESIS_HASH);
  // nullopt means every profile field matched.
  EXPECT_EQ(validate_notify_profile(n, "corvane-v1"), std::nullopt);
  NotifyParams upper = n;
  for (char& c : *upper.genesis_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The genesis hash is compared case-sensitively, so upper-case hex is a mismatch. The message
  // shows the received value as Some("…"), or None when it is absent.
  EXPECT_EQ(validate_notify_profile(upper, "corvane-v1").value().rfind("notify genesis_hash mismatch: expected=", 0), 0u);
  NotifyParams cased = n;
  cased.stratum_profile = "Corvane-v1-testnet-stratum-v1";
  EXPECT_EQ(validate_notify_profile(cased, "corvane-v1"),
            "notify stratum_profile mismatch: expected=corvane-v1-testnet-stratum-v1 "
            "got=Some(\"Corvane-v1-testnet-stratum-v1\")");
  EXPECT_EQ(validate_notify_profile(NotifyParams{}, "corvane-v1"),
            "notify chain_id mismatch: expected=corvane-v1 got=None");
}

TEST(PoolMessages, StaleErrorsBackoffAndSubmitText) {
  // Only the integer codes 20 and 21 count as stale. 23, 21.0, a string code, an object and an
  // empty array do not.
  const std::vector<std::pair<std::string, bool>> errors = {
      {R"([21,"any",null])", true},     {R"([20,"Job is Stale",null])", true}, {R"([23,"low difficulty",null])", false},
      {R"([21.0,"gone",null])", false}, {"[]", false},                          {R"({"code":21})", false},
      {R"(["21","x"])", false},
  };
  for (const auto& [e, stale] : errors) EXPECT_EQ(is_stale_share_error(*parse_pool_line(e)), stale) << e;

  // The wait is base times 2^attempt, capped at the maximum: attempt 4 gives 16000, and attempt 5
  // would be 32000, so it returns 30000.
  EXPECT_EQ(backoff_wait_ms(0, 1000, 30000, 0), 1000u);
  EXPECT_EQ(backoff_wait_ms(4, 1000, 30000, 0), 16000u);
  EXPECT_EQ(backoff_wait_ms(5, 1000, 30000, 0), 30000u);
  EXPECT_EQ(backoff_wait_ms(40, 1000, 30000, 0), 30000u);
  // Where base times 2^30 would overflow, the result is the maximum rather than a wrapped value.
  EXPECT_EQ(backoff_wait_ms(30, ~std::uint64_t{0}, ~std::uint64_t{0}, 0), ~std::uint64_t{0});
  // Jitter adds between 0 and 500 on top of the capped wait, at both ends inclusive.
  for (std::uint32_t a = 0; a < 8; ++a) {
    const std::uint64_t w = backoff_wait_ms(a, 1000, 30000, 500);
    EXPECT_GE(w, std::min<std::uint64_t>(1000u << a, 30000));
    EXPECT_LE(w, std::min<std::uint64_t>(1000u << a, 30000) + 500);
  }

  ShareFound share;
  share.timestamp = (std::uint64_t{1} << 32) + 42;
  share.nonce = 255;
  share.vporam_final_mix = core_types::Hash::from_hex(std::string(62, '0') + "ab").value();
  // The parameters are worker, job id (quotes escaped), extranonce2 "00000000", time as eight hex
  // digits of the timestamp's low 32 bits (2^32 + 42 gives "0000002a"), nonce as 16 digits, then
  // the final mix.
  EXPECT_EQ(submit_line(100, "wallet.rig", "j\"1", share),
            R"({"id":100,"method":"mining.submit","params":["wallet.rig","j\"1","00000000","0000002a",)"
            R"("00000000000000ff",")" + std::string(62, '0') + R"(ab"]})");
  // Exactly eight hex digits are required, so a six-digit text or a non-hex digit gives an empty
  // result.
  EXPECT_EQ(hex_to_4bytes("0a0b0c0d"), (std::array<std::uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_FALSE(hex_to_4bytes("0a0b0c"));
  EXPECT_FALSE(hex_to_4bytes("0a0b0c0g"));
}

}  // namespace
