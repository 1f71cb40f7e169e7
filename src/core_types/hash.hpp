#pragma once
#include <array>
#include <compare>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serialization/encoding.hpp"
#include "support/debug.hpp"

namespace corvane::core_types {

// 32 raw bytes: digests, identifiers, roots, the final mix.
struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  CORVANE_FIELDS(bytes)

  static Hash zero() { return Hash{}; }
  static Hash from_span(std::span<const std::uint8_t, 32> s) {
    Hash h;
    std::copy(s.begin(), s.end(), h.bytes.begin());
    return h;
  }
  // 64 hexadecimal digits in either case; nothing otherwise.
  static std::optional<Hash> from_hex(std::string_view text);

  bool is_zero() const;
  // Display form: 64 lower-case hexadecimal digits in stored order.
  std::string to_hex() const;

  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return 32; }
  std::span<const std::uint8_t, 32> span() const { return bytes; }

  auto operator<=>(const Hash&) const = default;
  bool operator==(const Hash&) const = default;
};

// Debug form: Hash(<64 hex digits>).
void debug_fmt(support::DebugOut& out, const Hash& h);

// The text-format (JSON) form of a Hash is a sequence of exactly 32 integers
// 0..255. Reads such a sequence; the error text names what was found.
support::Result<Hash, std::string> hash_from_byte_values(std::span<const std::int64_t> values);

struct HashHasher {
  std::size_t operator()(const Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

}  // namespace corvane::core_types
