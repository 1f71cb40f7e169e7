#pragma once
// The hashing kernels VPoRAM can run on: BLAKE3 compressions computed for
// several independent lanes side by side, with the vector width this CPU
// offers. Every kernel gives bit-identical results; they differ only in
// speed. The choice is made once per process from the CPU's features and is
// read-only afterwards, so any thread may ask.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::vporam {

enum class Kernel : std::uint8_t {
  Portable,  // plain C++, 8 lanes; runs everywhere
  Avx2,      // 8 lanes in 256-bit registers
  Avx512,    // 16 lanes in 512-bit registers
};

std::string_view kernel_name(Kernel k);

// Lanes a kernel computes at once.
std::size_t kernel_lanes(Kernel k);

// Whether this CPU can run the kernel.
bool kernel_available(Kernel k);

// Every kernel this CPU can run, Portable first.
std::span<const Kernel> available_kernels();

// The widest kernel this CPU can run.
Kernel best_kernel();

}  // namespace corvane::vporam
