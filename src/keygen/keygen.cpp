/*
 * Implements the key tool's commands as functions that return a CommandOutput (standard-output
 * text, standard-error text and exit status); main_with writes these to file descriptors. run
 * dispatches on the first argument. "testnet" and "devfund" generate a pair and print the secret
 * hex, then the public data. "testnet-address" parses a 33-byte public key in hex. "verify" parses
 * a 32-byte secret in hex and recomputes its public data. Intermediate buffers holding secret
 * bytes are wiped right after use, and every failure puts its message in err with status 1.
 */
#include "keygen/keygen.hpp"

#include <unistd.h>

#include <cerrno>

#include "crypto/address.hpp"
#include "support/hex.hpp"

namespace corvane::keygen {

namespace {

constexpr std::string_view RULE = "================================================================";

// Room for the longest output, so the text holding a secret never moves
// (and leaves no copy behind) while it is built.
constexpr std::size_t OUTPUT_RESERVE = 1024;

constexpr std::string_view HEX_PUBLIC_KEY_ERROR = "Erro: PUBLIC_KEY_HEX deve ter 66 chars hex (33 bytes).\n";
constexpr std::string_view HEX_SECRET_KEY_ERROR = "Erro: chave privada deve ser 64 chars hex (32 bytes).\n";

// A leading '-' marks an option, so "verify --foo" gets the usage text instead of a hex error.
bool option_like(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// Leaves out empty; the message goes only to err, with status 1.
CommandOutput failure(std::string_view message) {
  CommandOutput r;
  r.err.assign(message);
  r.status = 1;
  return r;
}

PublicData public_data_of(const crypto::PublicKey& key) {
  PublicData d;
  // The output script is the 33-byte key itself, so script_pubkey always equals public_key.
  d.public_key = key.bytes();
  d.script_pubkey = key.bytes();
  // The first argument selects the network: true for the mainnet address, false for testnet,
  // matching testnet_address_of.
  d.mainnet_address = crypto::encode_p(true, key.bytes());
  d.testnet_address = crypto::encode_p(false, key.bytes());
  return d;
}

CommandOutput new_key_pair(std::string_view title, std::string_view label,
                           const crypto::RandomFill& random) {
  // The only way this fails is the random source, whose message is passed on.
  auto key = generate_new(random);
  if (!key) {
    return failure("Erro: fonte aleatoria do sistema falhou: " + key.error().message() + "\n");
  }
  CommandOutput r;
  r.out.reserve(OUTPUT_RESERVE);
  write_security_warning(r.out, title, label);
  r.out.append("PRIVATE_KEY_HEX=");
  // secret_hex is a short-lived copy of the secret, wiped as soon as it has been appended to the
  // reserved output.
  std::string secret_hex = support::to_hex(key->secret.bytes());
  r.out.append(secret_hex);
  crypto::wipe(secret_hex);
  r.out.push_back('\n');
  write_public_data(r.out, key->public_data);
  r.out.push_back('\n');
  return r;
}

CommandOutput testnet_address_command(std::span<const std::string_view> args) {
  // args[0] is the command name, so the key is args[1]. A missing key or one that looks like an
  // option gets the usage text.
  if (args.size() < 2 || option_like(args[1])) return failure(TESTNET_ADDRESS_USAGE);
  std::array<std::uint8_t, crypto::PUBLIC_KEY_LEN> key;
  // The hex must fill exactly the 33-byte array; any other length or a non-hex character is
  // refused.
  if (!support::from_hex_exact(args[1], key)) return failure(HEX_PUBLIC_KEY_ERROR);
  CommandOutput r;
  r.out = "ADDRESS_TCRV1P=" + testnet_address_of(key) + "\n";
  return r;
}

CommandOutput verify_command(std::span<const std::string_view> args) {
  if (args.size() < 2) return failure(VERIFY_USAGE);
  std::string_view key_text;
  // Accepts "verify --private-key HEX". A bare "verify --private-key" has only two arguments,
  // falls to option_like and gets the usage text.
  if (args.size() >= 3 && args[1] == "--private-key") {
    key_text = args[2];
  } else if (option_like(args[1])) {
    return failure(VERIFY_USAGE);
  } else {
    key_text = args[1];
  }

  std::array<std::uint8_t, crypto::SECRET_KEY_LEN> secret;
  if (!support::from_hex_exact(key_text, secret)) {
    // The hex decoder may have written part of the secret before failing, so it is wiped on this
    // path too.
    crypto::wipe(secret);
    return failure(HEX_SECRET_KEY_ERROR);
  }
  auto data = derive_public_data(secret);
  // Wiped before the result is checked, so the secret is cleared whether or not the key is valid.
  crypto::wipe(secret);
  if (!data) {
    // The secret parsed as hex but was refused as a key by SecretKey::from_bytes.
    return failure("Erro: chave privada invalida: " + std::string(crypto::display(data.error())) + "\n");
  }
  CommandOutput r;
  write_public_data(r.out, *data);
  return r;
}

}  // namespace

const std::string_view USAGE =
    "Uso:\n"
    "  corvane-keygen testnet                         # gera keypair e endereco testnet tcrv1p\n"
    "  corvane-keygen testnet-address <PUBLIC_KEY_HEX> # deriva tcrv1p sem chave privada\n"
    "  corvane-keygen devfund                         # gera novo keypair para Dev Fund\n"
    "  corvane-keygen verify <PRIVATE_KEY_HEX>         # recomputa dados publicos da chave\n"
    "  corvane-keygen verify --private-key <HEX>      # idem\n";

const std::string_view TESTNET_ADDRESS_USAGE =
    "Uso: corvane-keygen testnet-address <PUBLIC_KEY_HEX_33_BYTES>\n";

const std::string_view VERIFY_USAGE =
    "Uso: corvane-keygen verify <PRIVATE_KEY_HEX>\n"
    "     corvane-keygen verify --private-key <PRIVATE_KEY_HEX>\n";

support::Result<GeneratedKey, crypto::RandomSourceError> generate_new(const crypto::RandomFill& random) {
  auto pair = crypto::generate_keypair(random);
  if (!pair) return support::err(pair.error());
  // GeneratedKey holds its own copy of the secret next to the public data.
  return GeneratedKey{pair->secret, public_data_of(pair->public_key)};
}

support::Result<PublicData, crypto::SigError> derive_public_data(std::span<const std::uint8_t, 32> secret) {
  auto key = crypto::SecretKey::from_bytes(secret);
  if (!key) return support::err(key.error());
  return public_data_of(crypto::public_key_of(*key));
}

std::string testnet_address_of(std::span<const std::uint8_t, 33> public_key) {
  return crypto::encode_p(false, public_key);
}

void write_security_warning(std::string& out, std::string_view title, std::string_view label) {
  out.push_back('\n');
  out.append(RULE).push_back('\n');
  out.append("  ").append(title).push_back('\n');
  out.append(RULE).push_back('\n');
  out.append("  AVISO: PRIVATE_KEY_HEX e secreta.\n");
  out.append("  Guarde offline. NUNCA commite. NUNCA compartilhe.\n");
  out.append("  Envie ao miner/publico APENAS: ").append(label).append(".\n");
  out.append("  Esta ferramenta nao grava arquivo automaticamente.\n");
  out.append(RULE).push_back('\n');
  out.push_back('\n');
}

void write_public_data(std::string& out, const PublicData& data) {
  out.append("PUBLIC_KEY_HEX=").append(support::to_hex(data.public_key)).push_back('\n');
  out.append("SCRIPT_PUBKEY_HEX=").append(support::to_hex(data.script_pubkey)).push_back('\n');
  out.append("ADDRESS_CRV1P=").append(data.mainnet_address).push_back('\n');
  out.append("ADDRESS_TCRV1P=").append(data.testnet_address).push_back('\n');
}

CommandOutput run(std::span<const std::string_view> args, const crypto::RandomFill& random) {
  if (args.empty()) return failure(USAGE);
  const std::string_view command = args[0];
  // The label names the one address the user may share: the testnet one here, the mainnet one for
  // "devfund".
  if (command == "testnet") return new_key_pair("corvane-keygen testnet", "ADDRESS_TCRV1P", random);
  if (command == "devfund") return new_key_pair("corvane-keygen devfund", "ADDRESS_CRV1P", random);
  if (command == "testnet-address") return testnet_address_command(args);
  if (command == "verify") return verify_command(args);
  return failure(USAGE);
}

// The default run uses the system random source.
CommandOutput run(std::span<const std::string_view> args) { return run(args, crypto::os_random); }

namespace {
// Loops until all of text is written, resuming after partial writes and retrying when interrupted
// by a signal. Any other error returns false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

int main_with(std::span<const std::string_view> args, int out_fd, int err_fd) {
  const CommandOutput result = run(args);
  // Error text goes out first, and a failure to write it is not reported.
  if (!result.err.empty()) write_all(err_fd, result.err);
  // If standard output cannot be fully written, the status becomes 1 whatever the command
  // returned.
  if (!result.out.empty() && !write_all(out_fd, result.out)) {
    write_all(err_fd, "Erro: falha ao escrever na saida padrao.\n");
    return 1;
  }
  return result.status;
}

}  // namespace corvane::keygen
