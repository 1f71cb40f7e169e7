/*
 * Out-of-line parts of the canonical decoder: bounds-checked reads from the input span, and a
 * count check that keeps a claimed length within the bytes left. It also builds the error texts,
 * with offsets, and holds the strict UTF-8 check that texts must pass.
 */
#include "serialization/encoding.hpp"

#include <string>

namespace corvane::serialization {

std::string SerError::display() const { return "erro de serialização: " + description; }

void debug_fmt(support::DebugOut& out, const SerError& e) {
  support::debug_tuple(out, "SerError", e.description);
}

Result<std::span<const std::uint8_t>, SerError> Reader::take(std::size_t n) {
  // On failure pos_ is left unchanged, so the offset in the message is where the read would have
  // started.
  if (n > remaining()) {
    return support::err(SerError{"unexpected end of input: needed " + std::to_string(n) +
                                 " bytes at offset " + std::to_string(pos_) + ", " +
                                 std::to_string(remaining()) + " left"});
  }
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<std::size_t, SerError> Reader::count(std::size_t min_size) {
  // The offset of the count itself, taken before its 8 bytes are consumed, is what the message
  // reports.
  const std::size_t at = pos_;
  auto n = uint_le<std::uint64_t>();
  if (!n) return support::err(std::move(n).error());
  // Division, not multiplication: a hostile count cannot overflow here.
  if (*n > remaining() / min_size) {
    return support::err(SerError{"length " + std::to_string(*n) + " at offset " +
                                 std::to_string(at) + " runs past the end of the input (" +
                                 std::to_string(remaining()) + " bytes left)"});
  }
  // The cast cannot lose bits: n is at most remaining(), a size_t.
  return static_cast<std::size_t>(*n);
}

SerError invalid_tag(std::uint32_t tag, std::uint32_t count) {
  return SerError{"invalid enum variant tag " + std::to_string(tag) + ", expected less than " +
                  std::to_string(count)};
}
SerError invalid_bool(std::uint8_t v) {
  return SerError{"invalid bool value " + std::to_string(v)};
}
SerError invalid_option(std::uint8_t v) {
  return SerError{"invalid option tag " + std::to_string(v)};
}
SerError invalid_utf8() { return SerError{"invalid utf-8 in text"}; }
SerError trailing_bytes(std::size_t n) {
  return SerError{std::to_string(n) + " trailing bytes after the record"};
}

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 is caught here as cp below 0x80), values above U+10FFFF (leads
    // F5 to F7) and UTF-16 surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace corvane::serialization
