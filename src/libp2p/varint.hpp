#pragma once
// Unsigned varints as libp2p writes them: 7 bits a byte, low group first,
// the high bit set on every byte but the last. Values are limited to 63 bits
// (at most 9 bytes) and must be in their shortest form, so that every value
// has exactly one encoding. Pure functions.

#include <cstdint>

#include "libp2p/bytes.hpp"

namespace corvane::libp2p {

inline constexpr std::size_t MAX_UVARINT_LEN = 9;
inline constexpr std::uint64_t MAX_UVARINT_VALUE = (std::uint64_t{1} << 63) - 1;

// Appends `value`, which must not exceed MAX_UVARINT_VALUE.
void put_uvarint(Bytes& out, std::uint64_t value);
std::size_t uvarint_len(std::uint64_t value);

struct Uvarint {
  std::uint64_t value = 0;
  std::size_t len = 0;  // bytes consumed
};
// Decodes the varint at the start of `data`; the rest is left alone.
DecodeResult<Uvarint> read_uvarint(ByteView data);

}  // namespace corvane::libp2p
