/*
 * Checks the corvane-keygen command both in process and as a built binary. Most tests call run
 * with an argument list, sometimes with a RandomFill, and compare the returned status, out and err
 * byte for byte with text rebuilt here from USAGE, banner, public_lines and crypto::encode_p.
 * main_with is given raw descriptors to check that a failed stdout write gives status 1.
 * run_program starts the binary through the shell, so redirects choose which stream is read.
 * fields and lower_hex parse and check output whose key is random.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/address.hpp"
#include "keygen/keygen.hpp"
#include "support/hex.hpp"

namespace {

using namespace corvane;
using namespace corvane::keygen;

// Compressed public key the tests expect for secret key 1; public_lines(G_HEX) is the exact output
// of verify on ONE_HEX.
constexpr std::string_view G_HEX = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view ONE_HEX = "0000000000000000000000000000000000000000000000000000000000000001";
// A secret equal to this value must be refused as invalid; lowering its last digit from 1 to 0
// gives a key that verify must accept.
constexpr std::string_view ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Calls run without a RandomFill, which is the form whose generated keys the fresh-key test
// expects to differ between calls.
CommandOutput run_args(std::vector<std::string_view> args) { return run(args); }

// A key_hex that is not exactly 66 hex digits marks the current test failed through EXPECT_TRUE
// but does not stop it.
std::string address(bool mainnet, std::string_view key_hex) {
  std::array<std::uint8_t, 33> key{};
  EXPECT_TRUE(support::from_hex_exact(key_hex, key));
  return crypto::encode_p(mainnet, key);
}

// Rebuilds the four lines verify prints: the same hex as public key and as script, then the
// mainnet and testnet addresses of that hex, each line ending in a newline.
std::string public_lines(std::string_view key_hex) {
  return "PUBLIC_KEY_HEX=" + std::string(key_hex) + "\nSCRIPT_PUBKEY_HEX=" + std::string(key_hex) +
         "\nADDRESS_CRV1P=" + address(true, key_hex) + "\nADDRESS_TCRV1P=" + address(false, key_hex) + "\n";
}

// Values of the KEY=value lines of an output.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> m;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string l = text.substr(pos, nl - pos);
    const auto eq = l.find('=');
    // Lines without '=' or starting with '=' are skipped, so the banner's rule lines and warning
    // text are dropped; a later duplicate key overwrites an earlier one.
    if (eq != std::string::npos && !l.empty() && l[0] != '=') m[l.substr(0, eq)] = l.substr(eq + 1);
    // With no newline left, substr took the rest and pos jumps to the end, so "A=1\nB=2" yields
    // A=1 and B=2.
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return m;
}

// True only for exactly digits characters, each 0-9 or a-f; uppercase hex fails.
bool lower_hex(std::string_view s, std::size_t digits) {
  return s.size() == digits &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rebuilds the block printed before new keys: a blank line, the title between rules of 64 '='
// characters, the fixed warning naming label as the only value to share, a closing rule and a
// blank line.
std::string banner(std::string_view title, std::string_view label) {
  const std::string rule(64, '=');
  return "\n" + rule + "\n  " + std::string(title) + "\n" + rule +
         "\n  AVISO: PRIVATE_KEY_HEX e secreta.\n  Guarde offline. NUNCA commite. NUNCA compartilhe.\n"
         "  Envie ao miner/publico APENAS: " +
         std::string(label) + ".\n  Esta ferramenta nao grava arquivo automaticamente.\n" + rule + "\n\n";
}

TEST(Keygen, UsageTextLayout) {
  // Six lines; the comment marks line up in columns 50 and 51.
  std::vector<std::string> lines;
  std::string_view rest = USAGE;
  while (!rest.empty()) {
    // ASSERT_NE demands that USAGE end in a newline, so a final line without one fails instead of
    // being silently dropped.
    const auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Uso:");
  const std::size_t columns[] = {50, 51, 50, 51, 50};
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  corvane-keygen ")) << lines[i];
    // Adding 1 turns find's 0-based index into a column; a missing '#' gives npos + 1, which wraps
    // to 0 and fails the check.
    EXPECT_EQ(lines[i].find('#') + 1, columns[i - 1]) << lines[i];
  }
}

TEST(Keygen, ErrorsGoToStandardErrorWithStatusOne) {
  const std::string secret_len_error = "Erro: chave privada deve ser 64 chars hex (32 bytes).\n";
  const std::string public_len_error = "Erro: PUBLIC_KEY_HEX deve ter 66 chars hex (33 bytes).\n";
  const std::string invalid_secret = "Erro: chave privada invalida: chave privada inválida (zero ou ≥ n)\n";
  const std::string hex64(64, 'a'), hex63(63, 'a'), hex66(66, 'a'), zeros(64, '0');
  const std::string not_hex66 = std::string(64, 'a') + "zz";

  // Each case pairs arguments with the exact stderr text: unknown commands or flags print a usage
  // text, wrong lengths or non-hex print a length error, and well-formed keys out of range print
  // the invalid-key error.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, std::string(USAGE)},
      {{"foo"}, std::string(USAGE)},
      {{"Testnet"}, std::string(USAGE)},
      {{"--help"}, std::string(USAGE)},
      {{"testnet-address"}, std::string(TESTNET_ADDRESS_USAGE)},
      {{"testnet-address", "-x"}, std::string(TESTNET_ADDRESS_USAGE)},
      {{"testnet-address", ""}, public_len_error},
      {{"testnet-address", hex64}, public_len_error},
      {{"testnet-address", not_hex66}, public_len_error},
      {{"verify"}, std::string(VERIFY_USAGE)},
      {{"verify", "--private-key"}, std::string(VERIFY_USAGE)},
      {{"verify", "-k", ONE_HEX}, std::string(VERIFY_USAGE)},
      {{"verify", "--private-keyx", ONE_HEX}, std::string(VERIFY_USAGE)},
      {{"verify", ""}, secret_len_error},
      {{"verify", "abc"}, secret_len_error},
      {{"verify", hex63}, secret_len_error},
      {{"verify", hex66}, secret_len_error},
      {{"verify", "--private-key", ""}, secret_len_error},
      {{"verify", zeros}, invalid_secret},
      {{"verify", ORDER_HEX}, invalid_secret},
      {{"verify", "--private-key", zeros}, invalid_secret},
  };
  for (const auto& [args, expected] : cases) {
    const auto r = run_args(args);
    std::string shown;
    // The joined arguments only label a failing case.
    for (auto a : args) shown += std::string(a) + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, expected) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
  }
}

TEST(Keygen, VerifyAndTestnetAddress) {
  const std::string upper = "0000000000000000000000000000000000000000000000000000000000000001";
  const std::string expected = public_lines(G_HEX);
  // The positional key, the --private-key form and extra trailing arguments must all print the
  // same lines.
  for (const auto& args : {std::vector<std::string_view>{"verify", ONE_HEX},
                           std::vector<std::string_view>{"verify", "--private-key", ONE_HEX},
                           std::vector<std::string_view>{"verify", ONE_HEX, "ignored", "-x"}}) {
    const auto r = run_args(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.err.empty());
  }
  // ORDER_HEX ends in 1, so replacing that digit with 0 gives the order minus one.
  const auto key_n_minus_1 = std::string(ORDER_HEX.substr(0, 63)) + "0";
  std::string key_upper = key_n_minus_1;
  // Uppercase hex must decode to the same key and output as lowercase.
  for (auto& c : key_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run_args({"verify", key_upper}).out, run_args({"verify", key_n_minus_1}).out);
  EXPECT_EQ(run_args({"verify", key_upper}).status, 0);

  // Any 66 hex digits give an address, whether or not they are a point.
  const std::string zeros66(66, '0');
  // A trailing argument after the public key is ignored here as well.
  const auto r = run_args({"testnet-address", zeros66, "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ADDRESS_TCRV1P=" + address(false, zeros66) + "\n");
  std::string g_upper(G_HEX);
  for (auto& c : g_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run_args({"testnet-address", g_upper}).out, "ADDRESS_TCRV1P=" + address(false, G_HEX) + "\n");
}

TEST(Keygen, NewKeyPairOutputIsByteExact) {
  // A random source that yields the secret key 1.
  crypto::RandomFill one = [](std::span<std::uint8_t> out) -> support::Result<void, crypto::RandomSourceError> {
    // Zeroing the buffer and setting its last byte to 1 makes it the big-endian number 1 whatever
    // its length, which is why body expects ONE_HEX and G_HEX.
    std::fill(out.begin(), out.end(), 0);
    out.back() = 1;
    return {};
  };
  const std::string body = "PRIVATE_KEY_HEX=" + std::string(ONE_HEX) + "\n" + public_lines(G_HEX) + "\n";

  // The extra argument is ignored; testnet and devfund share body and differ only in the banner
  // title and in the label named as shareable.
  const std::vector<std::string_view> testnet{"testnet", "ignored"};
  const auto t = run(testnet, one);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, banner("corvane-keygen testnet", "ADDRESS_TCRV1P") + body);
  EXPECT_TRUE(t.err.empty());

  const std::vector<std::string_view> devfund{"devfund"};
  const auto d = run(devfund, one);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, banner("corvane-keygen devfund", "ADDRESS_CRV1P") + body);

  // A failing random source prints nothing on standard output.
  crypto::RandomFill broken = [](std::span<std::uint8_t>) -> support::Result<void, crypto::RandomSourceError> {
    // EIO is only the errno carried by the error; the checks need just a non-zero status, empty
    // stdout and the error prefix on stderr.
    return support::err(crypto::RandomSourceError{EIO});
  };
  const auto f = run(testnet, broken);
  EXPECT_NE(f.status, 0);
  EXPECT_TRUE(f.out.empty());
  EXPECT_TRUE(f.err.starts_with("Erro: ")) << f.err;
}

TEST(Keygen, GeneratedKeysAreFreshAndReproducible) {
  // Two runs with the default random source must give different secrets.
  const auto a = run_args({"testnet"});
  const auto b = run_args({"testnet"});
  ASSERT_EQ(a.status, 0);
  const auto fa = fields(a.out), fb = fields(b.out);
  EXPECT_NE(fa.at("PRIVATE_KEY_HEX"), fb.at("PRIVATE_KEY_HEX"));
  EXPECT_EQ(fa.at("PUBLIC_KEY_HEX"), fa.at("SCRIPT_PUBKEY_HEX"));
  // The testnet prefix tcrv1p is one letter longer than crv1p, hence 65 characters against 64.
  EXPECT_EQ(fa.at("ADDRESS_CRV1P").size(), 64u);
  EXPECT_EQ(fa.at("ADDRESS_TCRV1P").size(), 65u);

  const auto v = run_args({"verify", fa.at("PRIVATE_KEY_HEX")});
  EXPECT_EQ(v.status, 0);
  // Passing the printed secret to verify must reproduce the public lines, which end the generated
  // output just before its final blank line.
  EXPECT_TRUE(a.out.ends_with(v.out + "\n"));
}

TEST(Keygen, FailedWriteEndsWithNonZeroStatus) {
  // Writes to /dev/full fail for lack of space, so stdout output fails while stderr goes to a pipe
  // that the test can read.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const std::vector<std::string_view> args{"verify", ONE_HEX};
  EXPECT_EQ(main_with(args, full, err_pipe[1]), 1);
  ::close(err_pipe[1]);
  char buf[256];
  const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
  EXPECT_GT(n, 0);
  ::close(err_pipe[0]);
  ::close(full);
}

// The real program: one stdout layout check and the exit statuses.
std::pair<int, std::string> run_program(const std::string& args_and_redirects) {
  // The arguments reach the shell unquoted, so any redirects in them apply; only what lands on the
  // child's stdout is captured.
  const std::string cmd = std::string(CORVANE_KEYGEN_BIN) + " " + args_and_redirects;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A process that does not end through exit maps to -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(KeygenProgram, TestnetLayoutAndStatuses) {
  // stderr is discarded so only stdout is parsed; because the key is random, the layout check
  // rebuilds the expected text from the parsed fields.
  const auto [status, out] = run_program("testnet 2>/dev/null");
  EXPECT_EQ(status, 0);
  auto f = fields(out);
  EXPECT_TRUE(lower_hex(f["PRIVATE_KEY_HEX"], 64));
  EXPECT_TRUE(lower_hex(f["PUBLIC_KEY_HEX"], 66));
  EXPECT_TRUE(f["ADDRESS_CRV1P"].starts_with("crv1p"));
  EXPECT_TRUE(f["ADDRESS_TCRV1P"].starts_with("tcrv1p"));
  EXPECT_EQ(out, banner("corvane-keygen testnet", "ADDRESS_TCRV1P") + "PRIVATE_KEY_HEX=" +
                     f["PRIVATE_KEY_HEX"] + "\n" + public_lines(f["PUBLIC_KEY_HEX"]) + "\n");

  // Order matters: 2>&1 first points stderr at the pipe, then stdout goes to /dev/null, so the
  // captured text is what the program wrote to stderr.
  const auto [usage_status, usage] = run_program("2>&1 >/dev/null");
  EXPECT_EQ(usage_status, 1);
  EXPECT_EQ(usage, USAGE);
  // A two-digit key is a length error and exits with status 1.
  EXPECT_EQ(run_program("verify 00 2>/dev/null").first, 1);
}

}  // namespace
