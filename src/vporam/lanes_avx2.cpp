// The AVX2 kernel: 8 lanes in 256-bit registers. Only this file's functions
// use the instructions (a target region), and they run only after the
// dispatch has seen the CPU offer them.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/checked.hpp"
#include "vporam/lanes.hpp"

// The target region: every function declared from here to its end, and
// only those, is compiled for the instructions. The headers above stay
// outside it, so no inline function they share with generic code gets a
// copy here that the linker could pick for the generic callers.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace corvane::vporam::lanes::avx2 {

namespace {

constexpr std::size_t W = 8;
using V = __m256i;

inline V vset1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline V vload(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void vstore(std::uint32_t* p, V a) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), a); }
inline V vadd(V a, V b) { return _mm256_add_epi32(a, b); }
inline V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
inline V vror16(V a) {
  const V rot = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(a, rot);
}
inline V vror8(V a) {
  const V rot = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                                 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(a, rot);
}
inline V vror12(V a) { return _mm256_or_si256(_mm256_srli_epi32(a, 12), _mm256_slli_epi32(a, 20)); }
inline V vror7(V a) { return _mm256_or_si256(_mm256_srli_epi32(a, 7), _mm256_slli_epi32(a, 25)); }

// Eight rows of eight words become eight columns.
inline void transpose8(V r[8]) {
  const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline void load_blocks(const std::uint8_t* const* ptrs, V m[16]) {
  for (std::size_t l = 0; l < W; ++l) {
    m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[l]));
    m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs[l] + 32));
  }
  transpose8(m);
  transpose8(m + 8);
}

}  // namespace

#include "vporam/lanes_body.inl"

}  // namespace corvane::vporam::lanes::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
