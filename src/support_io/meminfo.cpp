/*
 * Reads MemAvailable from /proc/meminfo, given in KiB, and converts it to bytes, saturating at the
 * largest uint64 instead of overflowing. memory_budget takes the smaller of that and the optional
 * cap.
 */
#include "support_io/meminfo.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "support_io/atomic_file.hpp"

namespace corvane::support_io {

std::optional<std::uint64_t> mem_available_bytes() {
  auto text = read_file_bounded("/proc/meminfo", 1 << 16);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  const auto at = s.find("MemAvailable:");
  if (at == std::string_view::npos) return std::nullopt;
  // 13 is the length of "MemAvailable:".
  s.remove_prefix(at + 13);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), kib);
  if (ec != std::errc{} || end == s.data()) return std::nullopt;
  // Shifting left by 10 would overflow above 2^54 − 1 KiB, so such values saturate.
  if (kib > (~std::uint64_t{0} >> 10)) return ~std::uint64_t{0};
  return kib << 10;
}

std::optional<std::uint64_t> memory_budget(std::optional<std::uint64_t> cap) {
  const auto avail = mem_available_bytes();
  if (avail && cap) return std::min(*avail, *cap);
  return avail ? avail : cap;
}

}  // namespace corvane::support_io
