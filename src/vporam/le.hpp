#pragma once
// Little-endian integers in the small stack buffers that VPoRAM hashes.

#include <cstdint>

namespace corvane::vporam {

template <class U>
inline void put_le(std::uint8_t* p, U v) {
  for (unsigned i = 0; i < sizeof(U); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t load_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace corvane::vporam
