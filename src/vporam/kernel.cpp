/*
 * Detects which BLAKE3 lane kernels the CPU supports, picks the widest one, and routes each kernel
 * to its table of entry points, falling back to the portable table for a kernel the CPU cannot
 * run. It also turns a domain key into the little-endian words the kernels take.
 */
#include "vporam/kernel.hpp"

#include <array>
#include <vector>

namespace corvane::vporam {

std::string_view kernel_name(Kernel k) {
  switch (k) {
    case Kernel::Portable:
      return "portable";
    case Kernel::Avx2:
      return "avx2";
    case Kernel::Avx512:
      return "avx512";
  }
  return "unknown";
}

// Avx512 gives 16 lanes; Portable and Avx2 both give 8.
std::size_t kernel_lanes(Kernel k) { return k == Kernel::Avx512 ? 16 : 8; }

bool kernel_available(Kernel k) {
  // The feature bits may be asked for before the runtime's own start-up code
  // has read them (from another static initialiser); reading them again is
  // harmless.
  __builtin_cpu_init();
  switch (k) {
    case Kernel::Portable:
      return true;
    case Kernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

std::span<const Kernel> available_kernels() {
  // Built once on first call, in the order tried, so Portable is always first and the list is
  // never empty.
  static const std::vector<Kernel> kernels = [] {
    std::vector<Kernel> v;
    for (Kernel k : {Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
      if (kernel_available(k)) v.push_back(k);
    }
    return v;
  }();
  return kernels;
}

Kernel best_kernel() {
  // The last entry is the widest available kernel, because kernels are tried from narrowest to
  // widest.
  static const Kernel best = available_kernels().back();
  return best;
}

}  // namespace corvane::vporam

#include "vporam/lanes_dispatch.hpp"

namespace corvane::vporam::lanes {

const Entry& entry_of(Kernel k) {
  if (!kernel_available(k)) return portable::entry;
  switch (k) {
    case Kernel::Avx2:
      return avx2::entry;
    case Kernel::Avx512:
      return avx512::entry;
    case Kernel::Portable:
      break;
  }
  return portable::entry;
}

const MessageEntry& messages_of(Kernel k) {
  if (!kernel_available(k)) return portable::messages;
  switch (k) {
    case Kernel::Avx2:
      return avx2::messages;
    case Kernel::Avx512:
      return avx512::messages;
    case Kernel::Portable:
      break;
  }
  return portable::messages;
}

KeyWords key_words(Domain d) {
  const crypto::Key32& key = domain_key(d);
  KeyWords k;
  for (int i = 0; i < 8; ++i) {
    // Word i is key bytes 4i to 4i+3 read little-endian, e.g. bytes 01 02 03 04 give 0x04030201.
    const auto* b = key.data() + 4 * i;
    k.w[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
             std::uint32_t{b[3]} << 24;
  }
  return k;
}

}  // namespace corvane::vporam::lanes
