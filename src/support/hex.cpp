/*
 * Converts between bytes and hexadecimal text. to_hex writes two lower-case digits per byte.
 * from_hex_exact decodes into a buffer the caller sizes, and from_hex sizes that buffer from the
 * text and delegates to it. from_hex_described decodes separately so it can report the first bad
 * character and its byte position.
 */
#include "support/hex.hpp"

namespace corvane::support {

namespace {
// Returns -1 for anything that is not a hexadecimal digit in either case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first, so 0xab becomes "ab".
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return s;
}

bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out) {
  // The text must be exactly twice the buffer length. On a bad digit, bytes already decoded stay
  // written in out.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!from_hex_exact(text, out)) return std::nullopt;
  return out;
}

Result<std::vector<std::uint8_t>, std::string> from_hex_described(std::string_view text) {
  // Length is checked before any digit, so "abc" reports an odd number of digits, not an invalid
  // character.
  if (text.size() % 2 != 0) return err(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      if (hex_digit(text[k]) >= 0) continue;
      // Show the whole character, not one byte of it.
      std::size_t len = 1;
      while (k + len < text.size() && (static_cast<unsigned char>(text[k + len]) & 0xC0) == 0x80) ++len;
      // The reported span also takes in the following UTF-8 continuation bytes (10xxxxxx), so an é
      // at byte 2 reads "Invalid character 'é' at position 2".
      return err("Invalid character '" + std::string(text.substr(k, len)) + "' at position " + std::to_string(k));
    }
    out.push_back(static_cast<std::uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
  }
  return out;
}

}  // namespace corvane::support
