#pragma once
#include <cstdint>
#include <optional>

namespace corvane::support_io {

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> mem_available_bytes();

// The memory a large computation may reserve now: MemAvailable, lowered to
// `cap` when one is given; nothing when neither is known.
std::optional<std::uint64_t> memory_budget(std::optional<std::uint64_t> cap);

}  // namespace corvane::support_io
