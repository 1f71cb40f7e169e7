/*
 * Tests the pool's storage guards: the scope check that wants the chain's storage segment as a
 * whole path component, the profile marker file kept beside the ledger and checked on each start,
 * and the check that key, ledger, snapshot and their temporary files never share a location.
 * storage_config builds a configuration whose files sit under a TempDir, so each test starts from
 * empty directories. The marker tests follow a start's life: a fresh directory gets a marker,
 * existing storage without one is refused, and a marker written by hand lets the start pass. One
 * test forks two processes that race on the same fresh directory.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pool/config.hpp"
#include "pool/storage_guard.hpp"
#include "testkit/temp_dir.hpp"
#include "test_files.hpp"

namespace {

using namespace corvane::pool;
namespace fs = std::filesystem;
using corvane::pool::test::slurp;
using corvane::pool::test::spit;
using corvane::testkit::TempDir;

// A configuration whose storage lies under <dir>/<segment>/pool.
PoolConfig storage_config(const fs::path& dir, std::string chain = "corvane-testnet") {
  PoolConfig cfg;
  cfg.chain_id = std::move(chain);
  // Key and ledger share one directory, so the marker, which lands in the ledger's parent, also
  // sits beside the key.
  const fs::path pool_dir = dir / storage_segment_for_chain(cfg.chain_id) / "pool";
  cfg.pool_key_path = pool_dir / "pool_key.bin";
  cfg.ledger_path = pool_dir / "pool_ledger.json";
  return cfg;
}

// The exact bytes the marker writer must produce, final newline included; the fresh-directory and
// race tests compare against it whole.
const std::string TESTNET_MARKER =
    "marker_version = 1\n"
    "chain_id = \"corvane-testnet\"\n"
    "storage_segment = \"corvane-testnet\"\n"
    "warning = \"Corvane pool storage belongs to this network profile; do not reuse across chains.\"\n";

// A path is in scope only when one of its components equals the segment exactly.
TEST(StorageScope, WholeComponentsOnly) {
  struct Case {
    std::string path;
    bool in_scope;
  };
  // The Windows-style path shows a backslash also splits components; "corvane-testnet2" and
  // "corvane-testnet.key" fail because a prefix is not enough; a change of letter case fails too.
  const std::vector<Case> cases = {
      {"data/corvane-testnet/pool/pool_key.bin", true},
      {"C:\\pool\\corvane-testnet\\key.bin", true},
      {"corvane-testnet", true},
      {"data/corvane-testnet2/key.bin", false},
      {"data/corvane-testnet.key", false},
      {"data/Corvane-Testnet/key.bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_path_scope("pool_key_path", c.path, "corvane-testnet").ok(), c.in_scope) << c.path;
  }
  // The error names the field and the full path, so the operator sees which setting is at fault.
  EXPECT_EQ(validate_path_scope("ledger_path", "a/b", "corvane-testnet").error(),
            "ledger_path must include network profile segment 'corvane-testnet' to avoid cross-network reuse: a/b");
  // An empty chain id has an empty segment: any empty component is in scope.
  EXPECT_TRUE(validate_path_scope("k", "/abs/path", "").ok());
  // "a//b" has an empty component between the slashes; "/abs/path" above has one before its
  // leading slash.
  EXPECT_TRUE(validate_path_scope("k", "a//b", "").ok());
  // With no empty component there is nothing to match an empty segment.
  EXPECT_FALSE(validate_path_scope("k", "a/b", "").ok());

  // The mainnet chain with the default paths fails on the key path first.
  PoolConfig cfg;
  cfg.chain_id = "corvane-mainnet";
  cfg.pool_key_path = default_pool_key_path();
  cfg.ledger_path = default_ledger_path();
  // Neither default path carries the mainnet segment, and the error names pool_key_path, so the
  // key path is checked before the ledger path.
  ASSERT_FALSE(cfg.validate_storage_scope().ok());
  EXPECT_TRUE(cfg.validate_storage_scope().error().starts_with("pool_key_path must include"));
  cfg.pool_key_path = "x/corvane-mainnet/k.bin";
  cfg.ledger_path = "x/corvane-mainnet/l.json";
  // Once key and ledger are scoped, the optional snapshot path is the next to be checked.
  cfg.pplns_snapshot_path = "x/s.json";
  EXPECT_TRUE(cfg.validate_storage_scope().error().starts_with("pplns_snapshot_path must include"));
}

TEST(StorageMarker, FreshDirectoryGetsTheFourLines) {
  TempDir dir;
  const auto cfg = storage_config(dir.path());
  auto marker = cfg.ensure_pool_storage_profile_marker();
  ASSERT_TRUE(marker.ok()) << marker.error();
  // The marker's name is fixed and it lives in the ledger's parent directory.
  EXPECT_EQ(*marker, cfg.ledger_path.parent_path() / "pool_storage_profile.toml");
  EXPECT_EQ(slurp(*marker), TESTNET_MARKER);
  // The next start accepts it, now also with storage present.
  spit(cfg.pool_key_path, "k");
  // With a key file now present, the existing marker is read and checked rather than the storage
  // being refused as unmarked.
  EXPECT_TRUE(cfg.ensure_pool_storage_profile_marker().ok());
}

TEST(StorageMarker, ExistingStorageWithoutMarkerIsRefused) {
  TempDir dir;
  auto cfg = storage_config(dir.path());
  spit(cfg.ledger_path, "{}");
  spit(cfg.pool_key_path, "key");
  const auto marker = cfg.ledger_path.parent_path() / "pool_storage_profile.toml";
  auto r = cfg.ensure_pool_storage_profile_marker();
  ASSERT_FALSE(r.ok());
  // When both files exist, the key path is the one reported.
  EXPECT_EQ(r.error(), "refusing to use existing pool storage pool_key_path=" + cfg.pool_key_path.string() +
                           " without marker " + marker.string() +
                           ". Create or verify pool_storage_profile.toml for chain_id=corvane-testnet before boot "
                           "to avoid cross-network reuse");
  fs::remove(cfg.pool_key_path);
  // The ledger alone is enough to count as existing storage.
  EXPECT_NE(cfg.ensure_pool_storage_profile_marker().error().find("pool storage ledger_path="), std::string::npos);
  // A refused start writes no marker, so the operator must create or verify it.
  EXPECT_FALSE(fs::exists(marker));
  // A marker written by hand lets the start pass.
  spit(marker, TESTNET_MARKER);
  EXPECT_TRUE(cfg.ensure_pool_storage_profile_marker().ok());
}

// check pins the expected chain and segment to testnet; m only appears in messages.
TEST(StorageMarker, ReadingRules) {
  const fs::path m = "m.toml";
  const auto check = [&](std::string_view text) {
    return validate_pool_storage_marker(text, "corvane-testnet", "corvane-testnet", m);
  };
  // The reader accepts CRLF endings, spaces around "=", keys in any order, lines with no "=", and
  // any value for warning; the later chain_id = "other" line causes no mismatch, so a later
  // duplicate key is not used.
  EXPECT_TRUE(check("warning = 1\r\nstorage_segment=\"corvane-testnet\"\r\n  chain_id   =  \"corvane-testnet\"\r\n"
                    "marker_version=1\r\nextra\nchain_id = \"other\"\n")
                  .ok());
  // Checks run in order: version, chain_id presence, chain_id match, storage_segment presence,
  // storage_segment match.
  EXPECT_EQ(check("chain_id = \"corvane-testnet\"\n").error(), "pool storage marker m.toml missing marker_version");
  EXPECT_EQ(check("marker_version = 2\n").error(), "pool storage marker m.toml has unsupported marker_version 2");
  // marker_version must be the bare number 1; a quoted "1" is refused and shown with its quotes.
  EXPECT_EQ(check("marker_version = \"1\"\n").error(),
            "pool storage marker m.toml has unsupported marker_version \"1\"");
  // An unquoted chain_id counts as missing, not as a mismatch.
  EXPECT_EQ(check("marker_version = 1\nchain_id = corvane-testnet\n").error(),
            "pool storage marker m.toml missing chain_id");
  EXPECT_EQ(check("marker_version = 1\nchain_id = \"corvane-mainnet\"\n").error(),
            "pool storage marker m.toml chain_id mismatch: expected corvane-testnet, found corvane-mainnet");
  EXPECT_EQ(check("marker_version = 1\nchain_id = \"corvane-testnet\"\n").error(),
            "pool storage marker m.toml missing storage_segment");
  EXPECT_EQ(check("marker_version = 1\nchain_id = \"corvane-testnet\"\nstorage_segment = \"x\"").error(),
            "pool storage marker m.toml storage_segment mismatch: expected corvane-testnet, found x");
  // A backslash makes the next character literal: \q gives q and \" gives a quote.
  EXPECT_EQ(marker_quoted_value("k = \"a\\qb\\\"\"", "k"), std::optional<std::string>("aqb\""));
  EXPECT_EQ(marker_quoted_value("k = \"ab\\\"", "k"), std::optional<std::string>("ab"));
  // An opening quote with nothing after it gives no value.
  EXPECT_EQ(marker_quoted_value("k = \"", "k"), std::nullopt);
  // marker_value gives an empty string, not nullopt, when nothing follows the "=".
  EXPECT_EQ(marker_value("k =", "k"), std::optional<std::string>(""));

  // A chain id with a quote and a backslash survives its own marker.
  const std::string odd = "lab\"\\chain";
  const auto text = render_pool_storage_marker(odd, storage_segment_for_chain(odd));
  // Rendering escapes the quote and the backslash, and the text then reads back as the same chain.
  EXPECT_NE(text.find("chain_id = \"lab\\\"\\\\chain\"\n"), std::string::npos);
  EXPECT_TRUE(validate_pool_storage_marker(text, odd, storage_segment_for_chain(odd), m).ok());
}

TEST(StorageMarker, AnotherChainsMarkerIsRefused) {
  TempDir dir;
  const auto cfg = storage_config(dir.path());
  const auto marker = cfg.ledger_path.parent_path() / "pool_storage_profile.toml";
  spit(marker, render_pool_storage_marker("corvane-mainnet", "corvane-mainnet"));
  // A marker from another chain is refused with the chain mismatch and the marker's full path.
  EXPECT_EQ(cfg.ensure_pool_storage_profile_marker().error(),
            "pool storage marker " + marker.string() +
                " chain_id mismatch: expected corvane-testnet, found corvane-mainnet");
  // A directory where the marker should be is a read failure, not absence.
  fs::remove(marker);
  fs::create_directories(marker);
  // Because a directory is a read failure, nothing is written over it.
  EXPECT_TRUE(cfg.ensure_pool_storage_profile_marker().error().starts_with("failed to read pool storage marker "));
}

TEST(StorageMarker, TwoProcessesRacingOnAFreshDirectoryBothStart) {
  // Twenty rounds raise the chance that the two children really interleave.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto cfg = storage_config(dir.path());
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit, so its copy of the test process skips gtest teardown and
      // static destructors; exit code 0 means the marker call succeeded.
      if (pid == 0) _exit(cfg.ensure_pool_storage_profile_marker().ok() ? 0 : 1);
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(slurp(cfg.ledger_path.parent_path() / "pool_storage_profile.toml"), TESTNET_MARKER);
    // No temporary file is left beside the marker.
    EXPECT_EQ(std::distance(fs::directory_iterator(cfg.ledger_path.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(StorageMarker, LedgerPathWithoutParent) {
  PoolConfig cfg;
  // Both "/k" and "/" begin with an empty component, so the scope check passes and the call
  // reaches the parent-directory check.
  cfg.chain_id = "";  // every path with an empty component is in scope
  cfg.pool_key_path = "/k";
  cfg.ledger_path = "/";
  EXPECT_EQ(cfg.ensure_pool_storage_profile_marker().error(),
            "ledger_path must include a parent directory for pool storage marker: /");
}

// A file symlink and a directory symlink back to d let cases show that collisions are found after
// links and ".." are resolved.
TEST(StoragePaths, CollisionsAreRefused) {
  TempDir dir;
  const auto d = dir.path() / "corvane-testnet";
  fs::create_directories(d / "sub");
  spit(d / "real.bin", "x");
  fs::create_symlink(d / "real.bin", d / "link.bin");
  fs::create_directory_symlink(d, d / "alias");
  struct Case {
    fs::path key, ledger;
    std::optional<fs::path> snapshot;
    std::optional<std::string> error_start;
  };
  // Each case gives key, ledger, optional snapshot and the expected error prefix, or none for a
  // pass. Worked example: ledger l.tmp has temp l.tmp.tmp, and snapshot l.tmp.json also has temp
  // l.tmp.tmp, so they collide; in the last case sub/pool_ledger.json has temp
  // sub/pool_ledger.tmp, a different directory, so it passes.
  const std::vector<Case> cases = {
      {d / "pool_key.bin", d / "pool_ledger.json", d / "pool_ledger.pplns",
       "the temporary file of ledger_path (" + (d / "pool_ledger.tmp").string() +
           ") and the temporary file of pplns_snapshot_path"},
      {d / "pool_key.bin", d / "pool_ledger.json", d / "pool_key.bin", "pool_key_path ("},
      {d / "pool_key.bin", d / "pool_ledger.json", d / "sub/../pool_ledger.json", "ledger_path ("},
      {d / "pool_key.bin", d / "pool_ledger.json", d / "pool_ledger.tmp", "the temporary file of ledger_path"},
      {d / "pool_ledger.tmp", d / "pool_ledger.json", std::nullopt, "pool_key_path ("},
      {d / "l.tmp", d / "l.tmp", std::nullopt, "pool_key_path ("},
      {d / "k.bin", d / "l.tmp", d / "l.tmp.json", "the temporary file of ledger_path ("},
      {d / "real.bin", d / "link.bin", std::nullopt, "pool_key_path ("},
      {d / "k.bin", d / "alias/k.bin", std::nullopt, "pool_key_path ("},
      {d / "pool_key.bin", d / "pool_ledger.json", d / "pplns.json", std::nullopt},
      {d / "pool_key.bin", d / "pool_ledger.json", std::nullopt, std::nullopt},
      {d / "pool_key.tmp", d / "pool_ledger.json", d / "sub/pool_ledger.json", std::nullopt},
  };
  for (const auto& c : cases) {
    PoolConfig cfg;
    cfg.pool_key_path = c.key;
    cfg.ledger_path = c.ledger;
    cfg.pplns_snapshot_path = c.snapshot;
    const auto r = cfg.validate_storage_paths_distinct();
    // Labels each failing case, with "-" for an absent snapshot.
    const auto what = c.key.string() + " " + c.ledger.string() + " " + (c.snapshot ? c.snapshot->string() : "-");
    if (!c.error_start) {
      EXPECT_TRUE(r.ok()) << what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_TRUE(r.error().starts_with(*c.error_start)) << what << ": " << r.error();
  }
}

TEST(StoragePaths, TemporaryNameReplacesTheExtension) {
  // Only the last extension is replaced, and a name with none gets ".tmp" added.
  EXPECT_EQ(temp_path_for("d/pool_ledger.json"), "d/pool_ledger.tmp");
  EXPECT_EQ(temp_path_for("d/ledger"), "d/ledger.tmp");
  EXPECT_EQ(temp_path_for("a.b.c"), "a.b.tmp");
  // A name already ending in .tmp gets a second one, so a file is never its own temporary file.
  EXPECT_EQ(temp_path_for("d/x.tmp"), "d/x.tmp.tmp");
}

}  // namespace
