/*
 * Converts Hash to and from hexadecimal and from the JSON list of integers, and writes its debug
 * form. Parsing fails as a whole on the first bad input.
 */
#include "core_types/hash.hpp"

#include "support/hex.hpp"

namespace corvane::core_types {

std::optional<Hash> Hash::from_hex(std::string_view text) {
  Hash h;
  // from_hex_exact must fill all 32 bytes; shorter or longer text yields none.
  if (!support::from_hex_exact(text, h.bytes)) return std::nullopt;
  return h;
}

bool Hash::is_zero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Hash::to_hex() const { return support::to_hex(bytes); }

void debug_fmt(support::DebugOut& out, const Hash& h) {
  out.raw("Hash(");
  out.raw(h.to_hex());
  out.raw(')');
}

support::Result<Hash, std::string> hash_from_byte_values(std::span<const std::int64_t> values) {
  // The length is checked before any value, so 31 values report "invalid length 31" whatever they
  // hold.
  if (values.size() != 32) {
    return support::err("invalid length " + std::to_string(values.size()) +
                        ", expected exatamente 32 bytes");
  }
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) {
    // The first out-of-range value is the one named; nothing is returned for a partly filled hash.
    if (values[i] < 0 || values[i] > 255) {
      return support::err("invalid value: integer `" + std::to_string(values[i]) +
                          "`, expected u8");
    }
    h.bytes[i] = static_cast<std::uint8_t>(values[i]);
  }
  return h;
}

}  // namespace corvane::core_types
