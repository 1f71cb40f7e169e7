/*
 * Tests parse_pool_config on TOML text: the defaults it fills in, the keys it reads, and the
 * errors it returns, checked by message fragments including line numbers. It also tests how
 * PoolConfig resolves and vets the HTTP bind address, the bound on the fee rate, the mapping from
 * chain id to a path segment used in default file paths, and the message and kind carried by
 * PoolError.
 */
#include <gtest/gtest.h>

#include <string>

#include "pool/config.hpp"
#include "pool/error.hpp"

namespace {

using namespace corvane::pool;

const std::string REQUIRED =
    "stratum_bind = \"0.0.0.0:3333\"\n"
    "node_url = \"http://127.0.0.1:8080\"\n"
    "payout_script_pubkey = \"02aa\"\n"
    "pool_name = \"test pool\"\n";

TEST(PoolConfig, RequiredKeysOnlyGiveTheDefaults) {
  auto cfg = parse_pool_config(REQUIRED);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->stratum_bind, "0.0.0.0:3333");
  EXPECT_EQ(cfg->pool_name, "test pool");
  EXPECT_EQ(cfg->fee_rate_bps, 100u);
  EXPECT_EQ(cfg->http_port, 3334);
  EXPECT_EQ(cfg->http_bind, std::nullopt);
  EXPECT_EQ(cfg->resolved_http_bind(), std::string("127.0.0.1:3334"));
  EXPECT_EQ(cfg->chain_id, "corvane-testnet");
  EXPECT_FALSE(cfg->allow_public_http || cfg->experimental_tier_dataset_size || cfg->allow_plaintext_stratum);
  EXPECT_FALSE(cfg->stratum_tls_cert_path || cfg->stratum_tls_key_path || cfg->pplns_snapshot_path);
  EXPECT_EQ(cfg->pplns_snapshot_interval_secs, 30u);
  // Default file paths sit under corvane_data/<chain segment>/pool/ for the default chain id.
  EXPECT_EQ(cfg->pool_key_path, "corvane_data/corvane-testnet/pool/pool_key.bin");
  EXPECT_EQ(cfg->ledger_path, "corvane_data/corvane-testnet/pool/pool_ledger.json");
  EXPECT_EQ(cfg->change_utxo_min_confirmations, 100u);
  EXPECT_EQ(cfg->min_payout_threshold, 1'000'000u);
  EXPECT_EQ(cfg->online_conservation_check_interval_cycles, 100u);
}

// Keys after the [unrelated] header belong to that table, so its stratum_bind = 5 neither replaces
// the top-level value nor fails. The conservation interval is written as the largest TOML integer,
// 2^63 - 1, and read into a u64.
TEST(PoolConfig, EveryKeyIsRead) {
  auto cfg = parse_pool_config(REQUIRED +
                               "fee_rate_bps = 0\nhttp_port = 1\nhttp_bind = \"[::1]:9\"\nallow_public_http = true\n"
                               "chain_id = \"corvane-mainnet\"\nexperimental_tier_dataset_size = true\n"
                               "allow_plaintext_stratum = true\nstratum_tls_cert_path = \"c.pem\"\n"
                               "stratum_tls_key_path = \"k.pem\"\npplns_snapshot_path = \"s.json\"\n"
                               "pplns_snapshot_interval_secs = 7\npool_key_path = \"k.bin\"\nledger_path = \"l.json\"\n"
                               "change_utxo_min_confirmations = 1\nmin_payout_threshold = 2\n"
                               "online_conservation_check_interval_cycles = 9223372036854775807\n"
                               "[unrelated]\nstratum_bind = 5\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->fee_rate_bps, 0u);
  EXPECT_EQ(cfg->http_port, 1);
  EXPECT_EQ(cfg->http_bind, std::optional<std::string>("[::1]:9"));
  EXPECT_TRUE(cfg->allow_public_http && cfg->experimental_tier_dataset_size && cfg->allow_plaintext_stratum);
  EXPECT_EQ(cfg->chain_id, "corvane-mainnet");
  EXPECT_EQ(cfg->stratum_tls_cert_path, std::filesystem::path("c.pem"));
  EXPECT_EQ(cfg->stratum_tls_key_path, std::filesystem::path("k.pem"));
  EXPECT_EQ(cfg->pplns_snapshot_path, std::filesystem::path("s.json"));
  EXPECT_EQ(cfg->pplns_snapshot_interval_secs, 7u);
  EXPECT_EQ(cfg->pool_key_path, "k.bin");
  EXPECT_EQ(cfg->ledger_path, "l.json");
  EXPECT_EQ(cfg->change_utxo_min_confirmations, 1u);
  EXPECT_EQ(cfg->min_payout_threshold, 2u);
  EXPECT_EQ(cfg->online_conservation_check_interval_cycles, static_cast<std::uint64_t>(INT64_MAX));
}

TEST(PoolConfig, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fragments;  // all must appear in the message
  };
  const std::vector<Case> cases = {
      {"empty file", "", {"missing field `stratum_bind`"}},
      {"no pool_name", "stratum_bind = \"a\"\nnode_url = \"b\"\npayout_script_pubkey = \"c\"\n",
       {"missing field `pool_name`"}},
      {"keys under a table header", "[pool]\n" + REQUIRED, {"missing field `stratum_bind`"}},
      {"port as a string", REQUIRED + "http_port = \"3334\"\n",
       {"invalid type: string \"3334\"", "u16", "http_port", "line 5"}},
      {"port too large", REQUIRED + "http_port = 70000\n", {"invalid value: integer `70000`", "u16", "line 5"}},
      {"negative fee", REQUIRED + "fee_rate_bps = -1\n", {"invalid value: integer `-1`", "u64", "fee_rate_bps"}},
      {"flag as a string", REQUIRED + "allow_public_http = \"yes\"\n", {"invalid type", "a boolean"}},
      {"path as a table", REQUIRED + "ledger_path = { a = 1 }\n", {"invalid type: a table", "a string"}},
      {"duplicate key", REQUIRED + "fee_rate_bps = 1\nfee_rate_bps = 2\n", {"line 6"}},
      {"not TOML", "stratum_bind = \n", {"line 1"}},
      // Two faults: the one earlier in the document wins, whatever the key order.
      {"first of two problems", "http_port = \"x\"\nfee_rate_bps = \"y\"\n" + REQUIRED, {"http_port", "line 1"}},
      {"first of two problems, reversed", "fee_rate_bps = \"y\"\nhttp_port = \"x\"\n" + REQUIRED,
       {"fee_rate_bps", "line 1"}},
      {"type fault before a missing key", "pool_name = 5\n", {"invalid type: integer `5`", "pool_name"}},
  };
  for (const auto& c : cases) {
    auto cfg = parse_pool_config(c.text);
    ASSERT_FALSE(cfg.ok()) << c.name;
    for (const auto& f : c.fragments) EXPECT_NE(cfg.error().find(f), std::string::npos) << c.name << ": " << cfg.error();
  }
}

// Misspelt keys, arrays and arrays of tables are all ignored, so fee_rate_bps keeps its default of
// 100.
TEST(PoolConfig, UnknownAndMisspeltKeysAreIgnored) {
  auto cfg = parse_pool_config(REQUIRED + "fee_rate_bp = 5\nextra = [1, 2]\n[[things]]\nx = 1\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->fee_rate_bps, 100u);
  // An empty string is a value, not an absent key.
  auto empty = parse_pool_config(REQUIRED + "chain_id = \"\"\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->chain_id, "");
}

TEST(PoolConfig, HttpBind) {
  struct Case {
    std::optional<std::string> bind;
    bool allow_public;
    std::optional<std::string> error;  // nothing: accepted as written
  };
  const std::string public_tail = " is public; set allow_public_http=true only with explicit operator approval";
  const std::vector<Case> cases = {
      {"0.0.0.0:3334", false, "pool HTTP bind 0.0.0.0:3334" + public_tail},
      {"0.0.0.0:3334", true, std::nullopt},
      {"localhost:3334", true, "invalid pool HTTP bind localhost:3334: invalid socket address syntax"},
      {"127.10.0.1:9000", false, std::nullopt},
      {"[::1]:9000", false, std::nullopt},
      {"[::ffff:127.0.0.1]:9000", false, "pool HTTP bind [::ffff:127.0.0.1]:9000" + public_tail},
      {"[::]:9000", false, "pool HTTP bind [::]:9000" + public_tail},
      {"127.0.0.1", false, "invalid pool HTTP bind 127.0.0.1: invalid socket address syntax"},
      {"127.0.0.1:65536", false, "invalid pool HTTP bind 127.0.0.1:65536: invalid socket address syntax"},
      {"::1:9000", false, "invalid pool HTTP bind ::1:9000: invalid socket address syntax"},
      {"127.0.0.256:1", false, "invalid pool HTTP bind 127.0.0.256:1: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    PoolConfig cfg;
    cfg.http_bind = c.bind;
    cfg.allow_public_http = c.allow_public;
    const auto r = cfg.resolved_http_bind();
    if (c.error) {
      // Every case sets bind, so dereferencing it is valid in both branches.
      ASSERT_FALSE(r.ok()) << *c.bind;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << *c.bind << ": " << r.error();
      EXPECT_EQ(*r, *c.bind);
    }
  }
}

TEST(PoolConfig, FeeRateAboveTheWholeRewardIsRefused) {
  PoolConfig cfg;
  // 10,000 basis points is the whole reward and is accepted; one more is refused, with the value
  // in the message.
  cfg.fee_rate_bps = 10'000;
  EXPECT_TRUE(cfg.validate_fee_rate().ok());
  cfg.fee_rate_bps = 10'001;
  ASSERT_FALSE(cfg.validate_fee_rate().ok());
  EXPECT_NE(cfg.validate_fee_rate().error().find("fee_rate_bps 10001"), std::string::npos);
}

TEST(PoolConfig, StorageSegmentMapsEachCharacter) {
  EXPECT_EQ(storage_segment_for_chain("corvane-testnet"), "corvane-testnet");
  EXPECT_EQ(storage_segment_for_chain("corvane.lab/test"), "corvane-lab-test");
  // Letters, digits, underscores and hyphens stay; space, backslash and colon each become a
  // hyphen.
  EXPECT_EQ(storage_segment_for_chain("A_b 9\\:"), "A_b-9--");
  // Replacement is per character, not per byte: two-, three- and four-byte UTF-8 characters each
  // give one hyphen, so caf, é, -, € and the emoji yield caf----.
  EXPECT_EQ(storage_segment_for_chain("caf\xc3\xa9-\xe2\x82\xac\xf0\x9f\x98\x80"), "caf----");
  EXPECT_EQ(storage_segment_for_chain(""), "");
  EXPECT_EQ(default_pool_key_path_for_chain("x/y"), "corvane_data/x-y/pool/pool_key.bin");
  EXPECT_EQ(default_ledger_path_for_chain("x/y"), "corvane_data/x-y/pool/pool_ledger.json");
}

TEST(PoolError, DisplayAndKind) {
  EXPECT_EQ(PoolError::node_http("missing height").message(), "node HTTP error: missing height");
  EXPECT_EQ(PoolError::dataset("x").message(), "dataset error: x");
  EXPECT_EQ(PoolError::config("y").message(), "config error: y");
  // An I/O error keeps its error_code, and its message uses the system category text; errors of
  // other kinds report an empty error_code.
  const auto refused = PoolError::io(std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_TRUE(refused.is_io());
  EXPECT_EQ(refused.io_code(), std::errc::connection_refused);
  EXPECT_EQ(refused.message(), "I/O error: Connection refused");
  EXPECT_EQ(PoolError::config("y").io_code(), std::error_code());
}

}  // namespace
