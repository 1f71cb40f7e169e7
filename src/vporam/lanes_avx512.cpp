// The AVX-512 kernel: 16 lanes in 512-bit registers. Only this file's
// functions use the instructions (a target region), and they run only after
// the dispatch has seen the CPU offer them.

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
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's own AVX-512 headers start unpacks from an "undefined" register and
// then warn about it; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corvane::vporam::lanes::avx512 {

namespace {

constexpr std::size_t W = 16;
using V = __m512i;

inline V vset1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
inline V vload(const std::uint32_t* p) { return _mm512_load_si512(p); }
inline void vstore(std::uint32_t* p, V a) { _mm512_store_si512(p, a); }
inline V vadd(V a, V b) { return _mm512_add_epi32(a, b); }
inline V vxor(V a, V b) { return _mm512_xor_si512(a, b); }
inline V vror16(V a) { return _mm512_ror_epi32(a, 16); }
inline V vror12(V a) { return _mm512_ror_epi32(a, 12); }
inline V vror8(V a) { return _mm512_ror_epi32(a, 8); }
inline V vror7(V a) { return _mm512_ror_epi32(a, 7); }

// Sixteen rows of sixteen words become sixteen columns.
inline void load_blocks(const std::uint8_t* const* ptrs, V m[16]) {
  V r[16];
  for (std::size_t l = 0; l < W; ++l) r[l] = _mm512_loadu_si512(ptrs[l]);
  V t[16];
  for (int k = 0; k < 16; k += 2) {
    t[k] = _mm512_unpacklo_epi32(r[k], r[k + 1]);
    t[k + 1] = _mm512_unpackhi_epi32(r[k], r[k + 1]);
  }
  // u[4q + c]: words c, c+4, c+8, c+12 of rows 4q..4q+3, one per 128-bit part.
  V u[16];
  for (int q = 0; q < 4; ++q) {
    const V* tq = t + 4 * q;
    u[4 * q + 0] = _mm512_unpacklo_epi64(tq[0], tq[2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(tq[0], tq[2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(tq[1], tq[3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(tq[1], tq[3]);
  }
  for (int c = 0; c < 4; ++c) {
    const V v0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88);       // words c, c+8 of rows 0..7
    const V v1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xdd);       // words c+4, c+12 of rows 0..7
    const V v2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88);  // words c, c+8 of rows 8..15
    const V v3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xdd);  // words c+4, c+12 of rows 8..15
    m[c] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    m[c + 8] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    m[c + 4] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    m[c + 12] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

}  // namespace

#include "vporam/lanes_body.inl"

}  // namespace corvane::vporam::lanes::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
