#pragma once
// The node's own resource use, sampled from Linux /proc once a minute and
// logged: INFO "node resource monitor", or WARN "node resource monitor
// warning" when open file descriptors reach 80 % of the soft limit or the
// host has at most 1 GiB available. It only logs; an unreadable source
// leaves its field out of the line.
//
// The parsers are pure functions of a file's text. The task runs on the
// io_context and shares nothing but the shutdown flag, which it only reads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "node/app/runtime.hpp"

namespace corvane::node::app {

inline constexpr std::string_view RESOURCE_MONITOR_TARGET = "corvane_node::resource_monitor";
inline constexpr std::uint64_t RESOURCE_SAMPLE_PERIOD_SECS = 60;
inline constexpr std::uint64_t LOW_MEMORY_KIB = 1'048'576;  // 1 GiB

struct ResourceSample {
  std::optional<std::uint64_t> vm_rss_kib;
  std::optional<std::uint64_t> vm_size_kib;
  std::optional<std::uint64_t> mem_available_kib;
  std::optional<std::uint64_t> fd_open;
  std::optional<std::uint64_t> fd_soft_limit;

  bool operator==(const ResourceSample&) const = default;
};

struct ProcStatus {
  std::optional<std::uint64_t> vm_rss_kib;
  std::optional<std::uint64_t> vm_size_kib;

  bool operator==(const ProcStatus&) const = default;
};

// The second whitespace-separated token of a line as an unsigned decimal
// (one optional leading "+"); the unit token is ignored.
std::optional<std::uint64_t> parse_kib_value(std::string_view line);
// VmRSS and VmSize of /proc/self/status; a later line replaces an earlier one.
ProcStatus parse_proc_status(std::string_view text);
// MemAvailable of /proc/meminfo: the first such line decides.
std::optional<std::uint64_t> parse_mem_available_kib(std::string_view text);
// The soft limit of the "Max open files" line of /proc/self/limits; a line
// whose soft value is not a number (unlimited) is passed over.
std::optional<std::uint64_t> parse_nofile_soft_limit(std::string_view text);

ResourceSample sample_resource_usage();
// Whether a sample is logged at WARN, and why.
struct ResourceWarnings {
  bool fd_warn = false;
  bool mem_warn = false;
};
ResourceWarnings resource_warnings(const ResourceSample& sample);
void log_resource_sample(const ResourceSample& sample);

// Samples at once and then every 60 s (missed ticks are skipped) until the
// flag turns true or the task is aborted.
TaskHandle spawn_resource_monitor(boost::asio::io_context& io, ShutdownFlag::Receiver shutdown);

}  // namespace corvane::node::app
