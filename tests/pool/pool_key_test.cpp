/*
 * Drives the built pool program through a shell and calls the key library directly, checking key
 * generation, command-line exit statuses, the start-up checks of the run command, and the load and
 * verify functions. run_pool changes into a temporary directory, fixes umask 022, runs the binary,
 * captures standard output through popen and standard error through a file in that directory, and
 * returns the exit code. The program tests compare the exact text the program prints. The library
 * tests compare the error messages of load_pool_key and verify_key_matches_config case by case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "crypto/keys.hpp"
#include "pool/pool_key.hpp"
#include "support/hex.hpp"
#include "testkit/temp_dir.hpp"
#include "test_files.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
namespace fs = std::filesystem;
using corvane::pool::test::slurp;
using corvane::pool::test::spit;
using testkit::TempDir;

// Keeps only the permission and special bits (07777) of the mode and drops the file-type bits, so
// a result compares directly with 0600. A failed stat is recorded as a test failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Result of one run: status is the exit code, or -1 when popen failed or the program did not exit
// normally; out and err hold the captured standard output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the built program in `dir` as an operator would, with a fixed umask.
Outcome run_pool(const fs::path& dir, const std::string& args, const std::string& env = "") {
  const auto err_file = dir / ".stderr";
  // The directory and binary are single-quoted, while env and args are pasted in as shell words,
  // so env can carry several VAR=value words before the binary. Standard error goes to .stderr in
  // dir because popen pipes only standard output.
  const std::string cmd = "cd '" + dir.string() + "' && umask 022 && " + env + " '" CORVANE_POOL_BIN "' " + args +
                          " 2>'" + err_file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "", ""};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell and returns its wait status, which is decoded with WIFEXITED and
  // WEXITSTATUS below.
  const int status = ::pclose(p);
  // The error file is read only after pclose, once the program has finished writing it. It is then
  // removed so later runs and directory checks never see it.
  std::string err = slurp(err_file);
  fs::remove(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// The whole expected standard output of a successful keygen for a key at path with public key hex.
// Tests compare it in full, so any change of wording in the program must be mirrored here.
std::string keygen_stdout(const std::string& path, const std::string& hex) {
  return "Secret key saved to: " + path + "\nPublic key (paste into pool.toml as payout_script_pubkey):\n" + hex +
         "\n\nIMPORTANT: Keep " + path + " secret and out of version control.\n";
}

std::string public_key_line(const std::string& out) {
  std::smatch m;
  // Matches a compressed public key on its own line: 0, then 2 or 3, then 64 lowercase hex digits,
  // 66 characters in all. With no such line the result is empty, and the size assertion that
  // follows catches it.
  static const std::regex line("\n(0[23][0-9a-f]{64})\n");
  return std::regex_search(out, m, line) ? m[1].str() : "";
}

TEST(PoolKeyProgram, KeygenWritesOnceAndForceReplacesAtomically) {
  TempDir dir;
  const auto first = run_pool(dir.path(), "keygen");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string hex = public_key_line(first.out);
  ASSERT_EQ(hex.size(), 66u) << first.out;
  EXPECT_EQ(first.out, keygen_stdout("pool_key.bin", hex));
  EXPECT_EQ(first.err, "");
  const auto key_path = dir.path() / "pool_key.bin";
  // The key file is owner-only, 0600, even though the umask 022 set by run_pool would let group
  // and others read it.
  EXPECT_EQ(mode_of(key_path), 0600u);
  const std::string key_bytes = slurp(key_path);
  // The file holds the raw 32-byte secret with no encoding.
  ASSERT_EQ(key_bytes.size(), 32u);

  // The key file proves the printed key.
  auto loaded = load_pool_key(key_path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(verify_key_matches_config(*loaded, hex).ok());

  const auto again = run_pool(dir.path(), "keygen");
  // Without --force, a second keygen exits 1, prints nothing on standard output and leaves the
  // stored bytes unchanged.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: keygen failed: pool_key.bin already exists — use --force to overwrite an existing key\n");
  EXPECT_EQ(slurp(key_path), key_bytes);

  // A write failure during --force (the temporary name is taken by a
  // directory) leaves the old key whole and loadable.
  fs::create_directory(dir.path() / "pool_key.tmp");
  // --force writes through pool_key.tmp beside the key. The directory in its place makes that
  // write fail, and the exists check further down shows the same name is gone after a good
  // replace.
  const auto broken = run_pool(dir.path(), "keygen --force");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: keygen failed: I/O error: ")) << broken.err;
  EXPECT_EQ(slurp(key_path), key_bytes);
  EXPECT_TRUE(load_pool_key(key_path).ok());
  // Removing the blocking directory lets the next --force proceed.
  fs::remove(dir.path() / "pool_key.tmp");

  // --force replaces a key even with a wider mode, and leaves it 0600.
  fs::permissions(key_path, fs::perms(0644));
  const auto forced = run_pool(dir.path(), "keygen --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string new_hex = public_key_line(forced.out);
  EXPECT_EQ(forced.out, keygen_stdout("pool_key.bin", new_hex));
  // Each keygen makes a fresh keypair, so the new printed key must differ from the first.
  EXPECT_NE(new_hex, hex);
  EXPECT_NE(slurp(key_path), key_bytes);
  EXPECT_EQ(mode_of(key_path), 0600u);
  // A successful replace leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "pool_key.tmp"));
  auto reloaded = load_pool_key(key_path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(verify_key_matches_config(*reloaded, new_hex).ok());

  // --output into a directory that does not exist fails with the operating system's text, and no
  // directory is created for it.
  const auto missing_dir = run_pool(dir.path(), "keygen --output nodir/k.bin");
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_EQ(missing_dir.err, "Error: keygen failed: I/O error: No such file or directory\n");
}

TEST(PoolKeyProgram, CommandLineStatuses) {
  TempDir dir;
  const auto bare = run_pool(dir.path(), "");
  // No arguments is a usage error: exit 2, the banner on standard error and nothing on standard
  // output.
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("Corvane Stratum mining pool server"), std::string::npos);
  EXPECT_EQ(bare.out, "");
  // Every spelling of help, including help for one subcommand, succeeds and prints usage on
  // standard output.
  for (const auto* args : {"--help", "-h", "help", "run --help", "help keygen"}) {
    const auto r = run_pool(dir.path(), args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << args;
  }
  EXPECT_NE(run_pool(dir.path(), "keygen --help").out.find("--force"), std::string::npos);
  EXPECT_EQ(run_pool(dir.path(), "bogus").status, 2);
  EXPECT_EQ(run_pool(dir.path(), "keygen --bogus").status, 2);
  EXPECT_EQ(run_pool(dir.path(), "run --config").status, 2);
  // --version is not a recognised flag, so it gets the same exit 2 as bogus input.
  EXPECT_EQ(run_pool(dir.path(), "--version").status, 2);
  // None of these invocations created a key file.
  EXPECT_FALSE(fs::exists(dir.path() / "pool_key.bin"));
}

TEST(PoolKeyProgram, RunReadsTheConfigurationAndChecksStorage) {
  TempDir dir;
  const auto missing = run_pool(dir.path(), "run");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: failed to read pool.toml: No such file or directory\n");
  EXPECT_EQ(missing.out.find("corvane-pool starting"), std::string::npos);

  // The 0xff byte is not valid UTF-8, so the file is refused while it is read, before any TOML
  // parsing.
  spit(dir.path() / "bad.toml", "pool_name = \"\xff\"\n");
  EXPECT_EQ(run_pool(dir.path(), "run --config bad.toml").err,
            "Error: failed to read bad.toml: stream did not contain valid UTF-8\n");
  spit(dir.path() / "empty.toml", "");
  // An empty file reads fine but fails validation at the first required field, stratum_bind.
  EXPECT_EQ(run_pool(dir.path(), "run --config empty.toml").err,
            "Error: invalid config: missing field `stratum_bind`\n");

  // keygen writes the key before any marker exists: the first start refuses
  // that storage until the marker is written by hand.
  fs::create_directories(dir.path() / "corvane_data/corvane-testnet/pool");
  const auto key = run_pool(dir.path(), "keygen --output corvane_data/corvane-testnet/pool/pool_key.bin");
  ASSERT_EQ(key.status, 0);
  const std::string hex = public_key_line(key.out);
  spit(dir.path() / "pool.toml", "stratum_bind = \"0.0.0.0:3333\"\nnode_url = \"http://127.0.0.1:1\"\n"
                                  "payout_script_pubkey = \"" + hex + "\"\npool_name = \"p\"\nfee_rate_bps = 250\n");
  // CORVANE_LOG holds a filter that does not parse, yet the INFO starting line is still printed,
  // so a bad filter does not stop start-up. The line logs http_port=3334 even though this
  // pool.toml sets no http_port.
  const auto refused = run_pool(dir.path(), "run", "NO_COLOR=1 CORVANE_LOG='not a ,= filter'");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("INFO corvane_pool: corvane-pool starting stratum_bind=0.0.0.0:3333 http_port=3334 "
                             "chain_id=corvane-testnet pool_name=p fee_rate_bps=250\n"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(refused.err.starts_with("Error: config error: pool storage profile marker: refusing to use existing "
                                      "pool storage pool_key_path=corvane_data/corvane-testnet/pool/pool_key.bin"))
      << refused.err;

  // With the marker in place the storage is accepted, and start-up goes on to the key and the
  // ledger.
  spit(dir.path() / "corvane_data/corvane-testnet/pool/pool_storage_profile.toml",
       "marker_version = 1\nchain_id = \"corvane-testnet\"\nstorage_segment = \"corvane-testnet\"\n");
  // A file where the found-block journal goes stops start-up right after
  // the ledger, before the node is needed.
  spit(dir.path() / "corvane_data/corvane-testnet/pool/pending_blocks", "");
  const auto checked = run_pool(dir.path(), "run", "NO_COLOR=1");
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("pool key loaded and verified"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("payout ledger loaded path=corvane_data/corvane-testnet/pool/pool_ledger.json credits=0"),
            std::string::npos)
      << checked.out;
  EXPECT_TRUE(checked.err.starts_with("Error: config error: failed to create pending_blocks dir: ")) << checked.err;

  // A ledger that cannot be read stops start-up instead of counting as empty.
  fs::create_directory(dir.path() / "corvane_data/corvane-testnet/pool/pool_ledger.json");
  EXPECT_TRUE(run_pool(dir.path(), "run").err.starts_with("Error: config error: ledger load failed: I/O error: "));

  spit(dir.path() / "fee.toml", "stratum_bind = \"a\"\nnode_url = \"b\"\npayout_script_pubkey = \"" + hex +
                                    "\"\npool_name = \"p\"\nfee_rate_bps = 10001\n");
  // A fee rate of 10001 is refused during config validation, and the message names the value.
  EXPECT_TRUE(run_pool(dir.path(), "run --config fee.toml").err.starts_with("Error: config error: fee_rate_bps 10001"));
}

TEST(PoolKey, LoadRefusesWrongFiles) {
  TempDir dir;
  const auto p = dir / "k.bin";
  // Empty, one byte short and one byte over are all refused on size alone, and the message gives
  // the actual length.
  for (const std::size_t len : {0u, 31u, 33u}) {
    spit(p, std::string(len, '\x01'));
    EXPECT_EQ(load_pool_key(p).error().message(),
              "pool_key.bin has wrong size: expected 32 bytes, got " + std::to_string(len));
  }
  spit(p, std::string(32, '\0'));
  EXPECT_EQ(load_pool_key(p).error().message(), "invalid key bytes in pool_key.bin: chave privada inválida (zero ou ≥ n)");
  // A missing file points the operator to keygen and gives the full path it looked at.
  EXPECT_EQ(load_pool_key(dir / "none").error().message(),
            "pool_key.bin not found at " + (dir / "none").string() + " — run 'corvane-pool keygen' first");
  fs::create_directory(dir / "d");
  // A directory at the path gets the I/O error prefix rather than the not-found text.
  EXPECT_TRUE(load_pool_key(dir / "d").error().message().starts_with("I/O error: "));
}

TEST(PoolKey, BootGuardTexts) {
  const auto pair = crypto::generate_keypair();
  ASSERT_TRUE(pair.ok());
  const std::string hex = support::to_hex(pair->public_key.bytes());
  const auto other = crypto::generate_keypair();
  ASSERT_TRUE(other.ok());
  std::string upper = hex;
  // Uppercase hex must be accepted and yield the same key.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = hex;
  with_g[4] = 'g';
  std::string not_a_point = hex;
  // 05 is neither 02 nor 03, the compressed-key prefixes, yet the text keeps 66 hex digits.
  // Parsing therefore passes the length and digit checks and fails at pubkey validation.
  not_a_point[0] = '0';
  not_a_point[1] = '5';
  const std::string head = "invalid payout_script_pubkey in config: ";
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {hex, std::nullopt},
      {upper, std::nullopt},
      {hex.substr(0, 64), head + "payout_script_pubkey must be 33 bytes (66 hex chars)"},
      {hex.substr(0, 65), head + "Odd number of digits"},
      {with_g, head + "Invalid character 'g' at position 4"},
      {not_a_point, head + "invalid pubkey: chave pública inválida"},
      {support::to_hex(other->public_key.bytes()),
       "pool_key.bin does not match payout_script_pubkey in config (wrong key file or wrong config — check both)"},
  };
  for (const auto& c : cases) {
    // The public key derived from the secret is checked against the config text. Format errors
    // carry the config prefix, and a well-formed key of another pair gives the mismatch message.
    // On success, the returned key equals the pair's public key.
    const auto r = verify_key_matches_config(pair->secret, c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, pair->public_key);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), *c.error);
    }
  }
}

}  // namespace
