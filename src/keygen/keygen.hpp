#pragma once
// The key tool: creates key pairs, recomputes the public data of a secret key
// and derives test-network addresses. Each command is a pure function from
// its arguments to the text for standard output, the text for standard error
// and the exit status; the program only writes them out.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "crypto/sig.hpp"
#include "support/result.hpp"

namespace corvane::keygen {

// Everything that can be shown of a key pair without the secret.
struct PublicData {
  std::array<std::uint8_t, crypto::PUBLIC_KEY_LEN> public_key{};
  std::array<std::uint8_t, crypto::PUBLIC_KEY_LEN> script_pubkey{};  // the key itself
  std::string mainnet_address;
  std::string testnet_address;
  bool operator==(const PublicData&) const = default;
};

struct GeneratedKey {
  crypto::SecretKey secret;
  PublicData public_data;
};

support::Result<GeneratedKey, crypto::RandomSourceError> generate_new(const crypto::RandomFill& random);
support::Result<PublicData, crypto::SigError> derive_public_data(std::span<const std::uint8_t, 32> secret);
std::string testnet_address_of(std::span<const std::uint8_t, 33> public_key);

void write_security_warning(std::string& out, std::string_view title, std::string_view label);
void write_public_data(std::string& out, const PublicData& data);

extern const std::string_view USAGE;
extern const std::string_view TESTNET_ADDRESS_USAGE;
extern const std::string_view VERIFY_USAGE;

// What a command produced. `out` may hold a secret key: it is wiped when the
// value goes away.
struct CommandOutput {
  std::string out;
  std::string err;
  int status = 0;

  CommandOutput() = default;
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;
  CommandOutput(CommandOutput&&) = default;
  CommandOutput& operator=(CommandOutput&&) = default;
  ~CommandOutput() { crypto::wipe(out); }
};

// args: the command line without the program name.
CommandOutput run(std::span<const std::string_view> args, const crypto::RandomFill& random);
CommandOutput run(std::span<const std::string_view> args);

// The program: runs the command and writes its standard-output text with one
// write. A failed write ends with status 1 and a message on err_fd.
int main_with(std::span<const std::string_view> args, int out_fd, int err_fd);

}  // namespace corvane::keygen
