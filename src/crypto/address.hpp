#pragma once
// Addresses: bech32m text naming one compressed public key. The data part is
// the version value 1 (the character "p") followed by the 33 key bytes in
// 5-bit groups, so every address begins "crv1p" (main network, 64
// characters) or "tcrv1p" (every other network, 65 characters).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/bech32.hpp"
#include "support/debug.hpp"
#include "support/result.hpp"

namespace corvane::crypto {

inline constexpr std::size_t P_PAYLOAD_LEN = 33;
inline constexpr std::uint8_t P_VERSION = 1;
inline constexpr std::string_view HRP_MAINNET = "crv";
inline constexpr std::string_view HRP_TESTNET = "tcrv";

namespace address_error {
// Not bech32/bech32m text, or data that does not regroup into bytes.
struct Encoding {
  bech32::Error error;
  bool operator==(const Encoding&) const = default;
};
// A valid checksum of the older bech32 kind.
struct WrongVariant {
  bool operator==(const WrongVariant&) const = default;
};
struct UnknownHrp {
  bool operator==(const UnknownHrp&) const = default;
};
// Empty data, or a first value other than 1.
struct UnsupportedVersion {
  bool operator==(const UnsupportedVersion&) const = default;
};
struct PayloadLength {
  std::size_t expected;
  std::size_t got;
  bool operator==(const PayloadLength&) const = default;
};
void debug_fmt(support::DebugOut& out, const Encoding& e);
void debug_fmt(support::DebugOut& out, const WrongVariant& e);
void debug_fmt(support::DebugOut& out, const UnknownHrp& e);
void debug_fmt(support::DebugOut& out, const UnsupportedVersion& e);
void debug_fmt(support::DebugOut& out, const PayloadLength& e);
}  // namespace address_error

using AddressError =
    std::variant<address_error::Encoding, address_error::WrongVariant, address_error::UnknownHrp,
                 address_error::UnsupportedVersion, address_error::PayloadLength>;

// Any 33 bytes; they need not be a curve point.
std::string encode_p(bool is_mainnet, std::span<const std::uint8_t, P_PAYLOAD_LEN> pubkey);

// The 33 bytes and whether the address is a main-network one. The bytes are
// not checked as a point; PublicKey::from_bytes does that.
support::Result<std::pair<std::array<std::uint8_t, P_PAYLOAD_LEN>, bool>, AddressError> decode_p(
    std::string_view address);

}  // namespace corvane::crypto
