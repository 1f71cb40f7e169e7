// The portable kernel: 8 lanes in plain C++, for CPUs without the vector
// extensions the other kernels need, and as the reference they are tested
// against.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/checked.hpp"
#include "vporam/lanes.hpp"

namespace corvane::vporam::lanes::portable {

namespace {

constexpr std::size_t W = 8;

struct V {
  std::uint32_t v[W];
};

inline V vset1(std::uint32_t x) {
  V r;
  for (auto& e : r.v) e = x;
  return r;
}
inline V vload(const std::uint32_t* p) {
  V r;
  std::memcpy(r.v, p, sizeof r.v);
  return r;
}
inline void vstore(std::uint32_t* p, V a) { std::memcpy(p, a.v, sizeof a.v); }
inline V vadd(V a, V b) {
  for (std::size_t i = 0; i < W; ++i) a.v[i] += b.v[i];
  return a;
}
inline V vxor(V a, V b) {
  for (std::size_t i = 0; i < W; ++i) a.v[i] ^= b.v[i];
  return a;
}
template <int N>
inline V vror(V a) {
  for (auto& e : a.v) e = (e >> N) | (e << (32 - N));
  return a;
}
inline V vror16(V a) { return vror<16>(a); }
inline V vror12(V a) { return vror<12>(a); }
inline V vror8(V a) { return vror<8>(a); }
inline V vror7(V a) { return vror<7>(a); }

inline void load_blocks(const std::uint8_t* const* ptrs, V m[16]) {
  for (std::size_t l = 0; l < W; ++l) {
    for (int w = 0; w < 16; ++w) std::memcpy(&m[w].v[l], ptrs[l] + 4 * w, 4);
  }
}

}  // namespace

#include "vporam/lanes_body.inl"

}  // namespace corvane::vporam::lanes::portable
