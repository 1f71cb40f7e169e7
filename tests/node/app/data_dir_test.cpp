/*
 * Checks the start-up files kept in the data directory. These are the network_profile.toml marker
 * that ties a directory to one chain id, the line reader marker_value that reads it back, and the
 * bootstrap_nodes.toml file written from --bootstrap values. ensure_data_dir_profile_marker writes
 * the marker on first start and afterwards only compares, refusing foreign or legacy directories.
 * ensure_cli_bootstrap_config checks every value before writing any. Each case uses a fresh
 * TempDir, so no run sees another's files.
 */
#include "node/app/data_dir.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"

namespace corvane::node::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string rather than an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so each call replaces the whole content; line endings are written exactly as given.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Only data_dir and chain_id are set; every other NodeConfig field keeps its default.
NodeConfig config_in(const fs::path& dir, std::string chain_id) {
  NodeConfig c;
  c.data_dir = dir;
  c.chain_id = std::move(chain_id);
  return c;
}

// The rows fix the reader's rules. The key must be the whole text before the first equals sign
// once spaces are trimmed. Commented lines and lines without an equals sign never match. CR-LF
// endings are allowed and the first match wins. Every surrounding double quote is stripped, and
// backslashes stay as written.
TEST(MarkerValue, ReadsTheFirstMatchingLineWithoutTomlParsing) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"chain_id = \"corvane-v1\"\n", "chain_id", "corvane-v1"},
      {"  chain_id   =   \"x\"  \r\nother = 1\r\n", "chain_id", "x"},
      {"chain_id=\"x\"", "chain_id", "x"},  // last line without a line feed
      {"a = 1\nchain_id = \"first\"\nchain_id = \"second\"\n", "chain_id", "first"},
      {"chain_idx = \"x\"\n", "chain_id", std::nullopt},
      {"# chain_id = \"x\"\n", "chain_id", std::nullopt},
      {"chain_id \"x\"\n", "chain_id", std::nullopt},
      {"chain_id = \"\"\"x\"\"\"\n", "chain_id", "x"},            // every surrounding quote goes
      {"chain_id = \"a\\\"b\"\n", "chain_id", "a\\\"b"},         // no unescaping
      {"chain_id = a = b\n", "chain_id", "a = b"},                 // split at the first "="
      {"", "chain_id", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(marker_value(c.text, c.key), c.want);
  }
}

// On first start the marker holds chain_id and the two profile names derived from it, one key per
// line.
TEST(ProfileMarker, FirstStartWritesItAndLaterStartsOnlyCompare) {
  testkit::TempDir tmp;
  const auto cfg = config_in(tmp.path(), "corvane-v1");
  ASSERT_TRUE(ensure_data_dir_profile_marker(cfg).ok());
  const auto marker = tmp.path() / "network_profile.toml";
  EXPECT_EQ(read(marker),
            "chain_id = \"corvane-v1\"\n"
            "network_profile = \"corvane-v1-testnet-profile-v1\"\n"
            "p2p_profile = \"corvane-v1-testnet-p2p-v1\"\n");

  // A matching marker, in another spelling, is accepted and never rewritten.
  const std::string spaced =
      "chain_id   =   \"corvane-v1\"\r\nnetwork_profile=corvane-v1-testnet-profile-v1\r\n"
      "p2p_profile = \"corvane-v1-testnet-p2p-v1\"\r\nextra = 1\r\n";
  // Values may be unquoted and spaced, with CR-LF endings and extra keys, since the comparison
  // goes by value.
  write(marker, spaced);
  ASSERT_TRUE(ensure_data_dir_profile_marker(cfg).ok());
  EXPECT_EQ(read(marker), spaced);
}

// A mismatch lists all three marker values as found, shown as Some with the quoted value, beside
// the expected ones, and the file is left unchanged.
TEST(ProfileMarker, AnotherChainsDirectoryIsRefusedAndLeftAsItIs) {
  testkit::TempDir tmp;
  ASSERT_TRUE(ensure_data_dir_profile_marker(config_in(tmp.path(), "corvane-v1")).ok());
  const auto before = read(tmp.path() / "network_profile.toml");
  const auto r = ensure_data_dir_profile_marker(config_in(tmp.path(), "corvane-mainnet"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "data_dir " + tmp.path().string() +
                           " belongs to a different network profile (marker chain_id=Some(\"corvane-v1\"), "
                           "network_profile=Some(\"corvane-v1-testnet-profile-v1\"), "
                           "p2p_profile=Some(\"corvane-v1-testnet-p2p-v1\"); expected chain_id=corvane-mainnet, "
                           "network_profile=corvane-mainnet-profile-v1, p2p_profile=corvane-mainnet-p2p-v1)");
  EXPECT_EQ(read(tmp.path() / "network_profile.toml"), before);
}

// A key absent from the marker prints as None and makes the marker a mismatch, even when the other
// two keys agree.
TEST(ProfileMarker, MissingKeyShowsNone) {
  testkit::TempDir tmp;
  write(tmp.path() / "network_profile.toml",
        "chain_id = \"corvane-v1\"\nnetwork_profile = \"corvane-v1-testnet-profile-v1\"\n");
  const auto r = ensure_data_dir_profile_marker(config_in(tmp.path(), "corvane-v1"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("p2p_profile=None; expected chain_id=corvane-v1"), std::string::npos) << r.error();
}

// Bytes that are not valid UTF-8 make the read fail; the message begins with the marker's path.
TEST(ProfileMarker, UnreadableOrNonUtf8MarkerIsRefused) {
  testkit::TempDir tmp;
  write(tmp.path() / "network_profile.toml", "chain_id = \"\xff\xfe\"\n");
  const auto r = ensure_data_dir_profile_marker(config_in(tmp.path(), "corvane-v1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to read " + (tmp.path() / "network_profile.toml").string() + ": ", 0), 0u)
      << r.error();
}

// With no marker, existing chain.db or peers.dat entries block start-up and are named in the
// error; once they are removed, the marker is written.
TEST(ProfileMarker, LegacyFilesWithoutMarkerAreRefusedUntilMoved) {
  testkit::TempDir tmp;
  write(tmp.path() / "peers.dat", "x");
  fs::create_directory(tmp.path() / "chain.db");
  const auto cfg = config_in(tmp.path(), "corvane-testnet");
  const auto r = ensure_data_dir_profile_marker(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "data_dir " + tmp.path().string() +
                           " contains unscoped legacy network data without network_profile.toml; migrate "
                           "explicitly before booting this profile: chain.db, peers.dat");
  EXPECT_FALSE(fs::exists(tmp.path() / "network_profile.toml"));
  fs::remove(tmp.path() / "peers.dat");
  fs::remove(tmp.path() / "chain.db");
  EXPECT_TRUE(ensure_data_dir_profile_marker(cfg).ok());
  EXPECT_TRUE(fs::exists(tmp.path() / "network_profile.toml"));
}

// The data directory is not created here, so writing into a missing directory fails with the
// marker path in the message.
TEST(ProfileMarker, MarkerThatCannotBeWrittenIsReported) {
  testkit::TempDir tmp;
  const auto cfg = config_in(tmp.path() / "missing", "corvane-v1");  // the directory does not exist
  const auto r = ensure_data_dir_profile_marker(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to write " + (tmp.path() / "missing" / "network_profile.toml").string() + ": ", 0),
            0u)
      << r.error();
}

// Every entry gets a two-space indent, double quotes with quote and backslash escaped, and a
// trailing comma; an empty list still prints both brackets.
TEST(BootstrapFile, TextQuotesEveryEntryWithATrailingComma) {
  EXPECT_EQ(bootstrap_file_text({}), "bootstrap_nodes = [\n]\n");
  EXPECT_EQ(bootstrap_file_text({"/ip4/1.2.3.4/tcp/1", "/dns4/a\"b\\c/tcp/2"}),
            "bootstrap_nodes = [\n"
            "  \"/ip4/1.2.3.4/tcp/1\",\n"
            "  \"/dns4/a\\\"b\\\\c/tcp/2\",\n"
            "]\n");
}

// Accepted forms are /ip4 then /tcp, optionally followed by /p2p with a peer id. A trailing slash
// is dropped and ports with a leading zero are refused. Other protocols, or a missing tcp part,
// are named as unsupported.
TEST(BootstrapFile, EachValueIsParsedCheckedAndRenderedCanonically) {
  const std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  struct Case {
    std::string value;
    bool ok;
    std::string expect;  // the canonical text, or the error text
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/30333", true, "/ip4/1.2.3.4/tcp/30333"},
      {"/ip4/1.2.3.4/tcp/30333/", true, "/ip4/1.2.3.4/tcp/30333"},
      {"/ip4/1.2.3.4/tcp/30333/p2p/" + peer + "/", true, "/ip4/1.2.3.4/tcp/30333/p2p/" + peer},
      {"not-an-address", false, "invalid multiaddr"},
      {"/ip4/1.2.3.4/tcp/30333/x", false, "unknown multiaddr protocol: x"},
      {"/ip4/1.2.3.4/tcp/030333", false, "invalid value for multiaddr protocol tcp: 030333"},
      {"/ip4/1.2.3.4/udp/30333", false, "unsupported multiaddr protocol: /udp/30333"},
      {"/dns4/seed.example/tcp/30333", false, "unsupported multiaddr protocol: /dns4/seed.example"},
      {"/ip4/1.2.3.4", false, "unsupported multiaddr protocol: (missing tcp)"},
      {"/", false, "unsupported multiaddr protocol: (empty)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = canonical_bootstrap_addr(c.value);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.expect);
  }
}

// The file lives under p2p/<chain id> in the data directory. An empty --bootstrap list creates
// nothing, and each later call writes the new list in place of the old one.
TEST(BootstrapFile, WrittenFromTheCommandLineReplacingEarlierEntries) {
  testkit::TempDir tmp;
  auto cfg = config_in(tmp.path(), "corvane-mainnet");
  const auto file = tmp.path() / "p2p" / "corvane-mainnet" / "bootstrap_nodes.toml";

  // No values: nothing is touched.
  ASSERT_TRUE(ensure_cli_bootstrap_config(cfg).ok());
  EXPECT_FALSE(fs::exists(file.parent_path()));

  cfg.bootstrap = {"/ip4/1.2.3.4/tcp/30333/", "/ip4/5.6.7.8/tcp/30333"};
  ASSERT_TRUE(ensure_cli_bootstrap_config(cfg).ok());
  EXPECT_EQ(read(file),
            "bootstrap_nodes = [\n  \"/ip4/1.2.3.4/tcp/30333\",\n  \"/ip4/5.6.7.8/tcp/30333\",\n]\n");

  cfg.bootstrap = {"/ip4/9.9.9.9/tcp/1"};
  ASSERT_TRUE(ensure_cli_bootstrap_config(cfg).ok());
  EXPECT_EQ(read(file), "bootstrap_nodes = [\n  \"/ip4/9.9.9.9/tcp/1\",\n]\n");
}

// One invalid value, or --bootstrap together with --standalone, fails before anything is written,
// so no p2p directory appears.
TEST(BootstrapFile, RefusalsWriteNothing) {
  testkit::TempDir tmp;
  auto cfg = config_in(tmp.path(), "corvane-mainnet");
  cfg.bootstrap = {"/ip4/1.2.3.4/tcp/30333", "not-an-address"};
  auto r = ensure_cli_bootstrap_config(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid --bootstrap multiaddr \"not-an-address\": invalid multiaddr");

  cfg.bootstrap = {"/ip4/1.2.3.4/tcp/30333"};
  cfg.standalone = true;
  r = ensure_cli_bootstrap_config(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "--bootstrap cannot be used with --standalone");
  EXPECT_FALSE(fs::exists(tmp.path() / "p2p"));
}

}  // namespace
}  // namespace corvane::node::app
