#pragma once
// Bech32 and bech32m strings: a human-readable part, the separator "1", 5-bit
// data values and a six-character checksum. The decoder reports which of the
// two checksum constants matched, so that callers can refuse the variant they
// do not accept with a precise error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/debug.hpp"
#include "support/result.hpp"

namespace corvane::crypto::bech32 {

enum class Variant { Bech32, Bech32m };

enum class Error {
  TooLong,           // more than 90 characters
  InvalidCharacter,  // a character outside 33..126 anywhere in the string
  MixedCase,         // upper- and lower-case letters together
  MissingSeparator,  // no "1" in the string
  EmptyHrp,          // nothing before the last "1"
  InvalidData,       // a data character outside the bech32 alphabet
  ChecksumTooShort,  // fewer than six characters after the last "1"
  InvalidChecksum,   // neither checksum constant matches
  InvalidPadding,    // 5-bit data that does not regroup into whole bytes
};

void debug_fmt(support::DebugOut& out, Error e);

inline constexpr std::size_t MAX_LENGTH = 90;
inline constexpr std::size_t CHECKSUM_LENGTH = 6;

struct Decoded {
  std::string hrp;                  // lower case
  std::vector<std::uint8_t> data;   // 5-bit values, checksum removed
  Variant variant = Variant::Bech32m;
  bool operator==(const Decoded&) const = default;
};

support::Result<Decoded, Error> decode(std::string_view text);

// Lower-case encoding. The caller guarantees a non-empty lower-case hrp of
// characters 33..126 and values below 32; nothing is returned otherwise.
support::Result<std::string, Error> encode(std::string_view hrp, std::span<const std::uint8_t> values,
                                           Variant variant);

// Regroups 8-bit bytes into 5-bit values, most significant bit first, the
// last group padded with zero bits.
std::vector<std::uint8_t> bytes_to_values(std::span<const std::uint8_t> bytes);

// The inverse: 5-bit values back into bytes. Refuses more than four bits of
// padding and padding bits that are not zero.
support::Result<std::vector<std::uint8_t>, Error> values_to_bytes(std::span<const std::uint8_t> values);

}  // namespace corvane::crypto::bech32
