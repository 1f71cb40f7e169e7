#pragma once
#include <chrono>
#include <cstdint>

namespace corvane::support_io {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
inline std::uint64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace corvane::support_io
