/*
 * Converts between a 33-byte key and its address text using the bech32 module. encode_p puts the
 * version value before the key's 5-bit groups and requests a bech32m checksum. decode_p runs the
 * reverse checks in a fixed order, and each check maps to its own AddressError alternative, so the
 * first stage that fails names the error.
 */
#include "crypto/address.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace corvane::crypto {

namespace address_error {
void debug_fmt(support::DebugOut& out, const Encoding& e) {
  support::debug_tuple(out, "Encoding", e.error);
}
void debug_fmt(support::DebugOut& out, const WrongVariant&) {
  support::debug_unit(out, "WrongVariant");
}
void debug_fmt(support::DebugOut& out, const UnknownHrp&) { support::debug_unit(out, "UnknownHrp"); }
void debug_fmt(support::DebugOut& out, const UnsupportedVersion&) {
  support::debug_unit(out, "UnsupportedVersion");
}
void debug_fmt(support::DebugOut& out, const PayloadLength& e) {
  support::debug_struct(out, "PayloadLength", "expected", e.expected, "got", e.got);
}
}  // namespace address_error

std::string encode_p(bool is_mainnet, std::span<const std::uint8_t, P_PAYLOAD_LEN> pubkey) {
  std::vector<std::uint8_t> values{P_VERSION};
  const auto key_values = bech32::bytes_to_values(pubkey);
  values.insert(values.end(), key_values.begin(), key_values.end());
  // A 33-byte key gives text of 64 or 65 characters, well under the 90-character limit, and both
  // prefixes are lower case, so encode has no input here it can refuse; the abort only marks a
  // broken invariant.
  auto text = bech32::encode(is_mainnet ? HRP_MAINNET : HRP_TESTNET, values, bech32::Variant::Bech32m);
  if (!text) {
    std::fputs("encode_p is infallible for valid inputs\n", stderr);
    std::abort();
  }
  return std::move(text).value();
}

support::Result<std::pair<std::array<std::uint8_t, P_PAYLOAD_LEN>, bool>, AddressError> decode_p(
    std::string_view address) {
  using support::err;
  auto decoded = bech32::decode(address);
  if (!decoded) return err(AddressError{address_error::Encoding{decoded.error()}});
  if (decoded->variant != bech32::Variant::Bech32m) return err(AddressError{address_error::WrongVariant{}});

  bool is_mainnet;
  if (decoded->hrp == HRP_MAINNET) {
    is_mainnet = true;
  } else if (decoded->hrp == HRP_TESTNET) {
    is_mainnet = false;
  } else {
    return err(AddressError{address_error::UnknownHrp{}});
  }

  const auto& data = decoded->data;
  // The emptiness test must come first so that data[0] is never read from an empty vector.
  if (data.empty() || data[0] != P_VERSION) return err(AddressError{address_error::UnsupportedVersion{}});

  // The key needs exactly 53 values: 264 bits, with one zero padding bit in the last value. Other
  // counts end in InvalidPadding or PayloadLength.
  auto payload = bech32::values_to_bytes(std::span(data).subspan(1));
  if (!payload) return err(AddressError{address_error::Encoding{payload.error()}});
  if (payload->size() != P_PAYLOAD_LEN) {
    return err(AddressError{address_error::PayloadLength{P_PAYLOAD_LEN, payload->size()}});
  }
  std::array<std::uint8_t, P_PAYLOAD_LEN> key;
  std::copy(payload->begin(), payload->end(), key.begin());
  return std::pair{key, is_mainnet};
}

}  // namespace corvane::crypto
