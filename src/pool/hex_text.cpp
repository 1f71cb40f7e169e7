/*
 * Decodes hex one pair at a time, testing the first character of each pair and then the second
 * before emitting the byte. The error therefore names the first bad character in text order. The
 * length check comes before any character is examined.
 */
#include "pool/hex_text.hpp"

namespace corvane::pool {

using support::err;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

support::Result<std::vector<std::uint8_t>, std::string> decode_hex_reporting(std::string_view text) {
  // The length is tested first, so "0g1" reports an odd digit count, not the 'g'.
  if (text.size() % 2 != 0) return err(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      if (hex_value(text[k]) >= 0) continue;
      // Show the whole character, not one byte of it.
      std::size_t len = 1;
      while (k + len < text.size() && (static_cast<unsigned char>(text[k + len]) & 0xC0) == 0x80) ++len;
      return err("Invalid character '" + std::string(text.substr(k, len)) + "' at position " + std::to_string(k));
    }
    // High digit first: "a0" gives 10 × 16 + 0 = 160.
    out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  }
  return out;
}

}  // namespace corvane::pool
