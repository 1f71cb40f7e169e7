/*
 * Overflow-checked arithmetic built on the compiler's overflow builtins. The checked_ functions
 * return nothing on overflow, and the saturating_ functions clamp instead. mul_high_u64 gives the
 * upper half of a 64 by 64 bit product through a 128-bit integer.
 */
#pragma once
// Checked and saturating arithmetic for consensus code: value sums never wrap.

#include <cstdint>
#include <limits>
#include <optional>

namespace corvane::support {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

inline constexpr u128 U128_MAX = ~static_cast<u128>(0);
inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

template <class T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr T saturating_add(T a, T b) {
  T r;
  // For an unsigned T, the all-ones value ~0 is the type's maximum.
  if (__builtin_add_overflow(a, b, &r)) return ~static_cast<T>(0);
  return r;
}
template <class T>
constexpr T saturating_sub(T a, T b) {
  // Clamps at zero: when a is not greater than b the result is 0, so 3 - 5 gives 0.
  return a > b ? static_cast<T>(a - b) : static_cast<T>(0);
}
template <class T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return ~static_cast<T>(0);
  return r;
}

// High 64 bits of the 128-bit product a × b.
constexpr std::uint64_t mul_high_u64(std::uint64_t a, std::uint64_t b) {
  // For a = b = 2^32 the product is 2^64, whose high half is 1.
  return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
}

}  // namespace corvane::support
