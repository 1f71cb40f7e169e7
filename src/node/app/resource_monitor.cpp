/*
 * Reads Linux /proc text for this process's memory, the host's available memory, and the open
 * descriptor count and soft limit, then logs them as one sample at INFO or WARN.
 * sample_resource_usage reads each file with a size bound and passes the text to a parser that
 * touches no I/O. A source that is unreadable or malformed leaves only its own optional field
 * empty. resource_warnings judges a sample, and log_resource_sample picks the level from that
 * judgement. monitor_task races a steady timer against the shutdown receiver and samples on each
 * tick.
 */
#include "node/app/resource_monitor.hpp"

#include <dirent.h>

#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/checked.hpp"
#include "support_io/atomic_file.hpp"
#include "support_io/log.hpp"

namespace corvane::node::app {

namespace asio = boost::asio;
namespace log = support_io::log;

namespace {

// /proc files are small; anything larger is not what we expect to read.
constexpr std::size_t MAX_PROC_FILE_BYTES = 1 << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lines split at "\n", with a trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // The last line needs no trailing newline: "a\nb" yields "a" then "b", while "a\n" yields only
    // "a", because pos reaches the end.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A false return stops the walk early; the first-match parsers rely on this.
    if (!f(line)) return;
  }
}

// The n-th (0-based) run of non-whitespace characters.
std::optional<std::string_view> token(std::string_view line, std::size_t n) {
  std::size_t i = 0;
  // Each pass skips whitespace and then consumes one token, so "VmRSS:  1234 kB" with n = 1 gives
  // "1234".
  for (std::size_t k = 0;; ++k) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) return std::nullopt;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (k == n) return line.substr(start, i - start);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  // Only "+" is accepted as a sign: "-5" fails the digit check, and a lone "+" becomes empty and
  // fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow in either step gives nullopt, so 18446744073709551616 (2^64) is refused rather than
    // wrapped.
    const auto times10 = support::checked_mul(v, std::uint64_t{10});
    if (!times10) return std::nullopt;
    const auto next = support::checked_add(*times10, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    v = *next;
  }
  return v;
}

std::optional<std::string> read_proc(const char* path) {
  auto r = support_io::read_file_bounded(path, MAX_PROC_FILE_BYTES);
  if (!r) return std::nullopt;
  // Any error from the bounded read becomes nullopt, and the caller then leaves that field out.
  return std::move(r).value();
}

std::optional<std::uint64_t> count_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  // The listing includes the descriptor opendir itself holds, so the count is one above what the
  // process had open before the call.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_kib_value(std::string_view line) {
  const auto t = token(line, 1);
  if (!t) return std::nullopt;
  return parse_u64(*t);
}

ProcStatus parse_proc_status(std::string_view text) {
  ProcStatus s;
  for_each_line(text, [&](std::string_view line) {
    // Both tests run on every line, so a later VmRSS or VmSize line overwrites an earlier one.
    if (line.starts_with("VmRSS:")) s.vm_rss_kib = parse_kib_value(line);
    if (line.starts_with("VmSize:")) s.vm_size_kib = parse_kib_value(line);
    return true;
  });
  return s;
}

std::optional<std::uint64_t> parse_mem_available_kib(std::string_view text) {
  std::optional<std::uint64_t> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("MemAvailable:")) return true;
    out = parse_kib_value(line);
    // The walk stops at the first MemAvailable line even when its value does not parse.
    return false;
  });
  return out;
}

std::optional<std::uint64_t> parse_nofile_soft_limit(std::string_view text) {
  std::optional<std::uint64_t> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("Max open files")) return true;
    // In "Max open files 1024 4096 files", tokens 0 to 2 are the words, so token 3 is the soft
    // limit.
    if (const auto t = token(line, 3)) out = parse_u64(*t);
    // The walk continues until a number parses, so an "unlimited" line is passed over.
    return !out.has_value();
  });
  return out;
}

ResourceSample sample_resource_usage() {
  ResourceSample s;
  if (const auto status = read_proc("/proc/self/status")) {
    const auto p = parse_proc_status(*status);
    s.vm_rss_kib = p.vm_rss_kib;
    s.vm_size_kib = p.vm_size_kib;
  }
  if (const auto meminfo = read_proc("/proc/meminfo")) s.mem_available_kib = parse_mem_available_kib(*meminfo);
  if (const auto limits = read_proc("/proc/self/limits")) s.fd_soft_limit = parse_nofile_soft_limit(*limits);
  s.fd_open = count_fds();
  return s;
}

ResourceWarnings resource_warnings(const ResourceSample& s) {
  ResourceWarnings w;
  // A zero or unknown soft limit never warns.
  if (s.fd_open && s.fd_soft_limit && *s.fd_soft_limit != 0) {
    const auto open5 = support::saturating_mul(*s.fd_open, std::uint64_t{5});
    const auto limit4 = support::saturating_mul(*s.fd_soft_limit, std::uint64_t{4});
    // Compares open/limit against 80% without division: 820 of 1024 gives 4100 >= 4096 and warns,
    // while 819 gives 4095 and does not.
    w.fd_warn = open5 >= limit4;
  }
  w.mem_warn = s.mem_available_kib && *s.mem_available_kib <= LOW_MEMORY_KIB;
  return w;
}

void log_resource_sample(const ResourceSample& s) {
  const auto w = resource_warnings(s);
  const bool warn = w.fd_warn || w.mem_warn;
  const auto level = warn ? log::Level::Warn : log::Level::Info;
  // Returns before any field is built when this level is filtered out.
  if (!log::enabled(level, RESOURCE_MONITOR_TARGET)) return;
  std::vector<log::Field> fields;
  const auto add = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) fields.push_back(log::kv(key, *v));
  };
  add("vm_rss_kib", s.vm_rss_kib);
  add("vm_size_kib", s.vm_size_kib);
  add("mem_available_kib", s.mem_available_kib);
  add("fd_open", s.fd_open);
  add("fd_soft_limit", s.fd_soft_limit);
  if (warn) {
    fields.push_back(log::kv("fd_warn", w.fd_warn));
    fields.push_back(log::kv("mem_warn", w.mem_warn));
  }
  log::event(level, RESOURCE_MONITOR_TARGET, warn ? "node resource monitor warning" : "node resource monitor",
             std::span<const log::Field>(fields));
}

namespace {

asio::awaitable<void> monitor_task(ShutdownFlag::Receiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(RESOURCE_SAMPLE_PERIOD_SECS);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = clock::now();
  // The first wait expires at once, so a sample is logged right at start-up.
  auto next_tick = start;  // the first tick completes at once
  for (;;) {
    timer.expires_at(next_tick);
    // The result is a variant; index 0 means the timer won, and the other branch is cancelled.
    auto which = co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed());
    if (which.index() == 0) {
      log_resource_sample(sample_resource_usage());
      // Missed ticks are skipped: the next one falls on the next multiple of
      // the period from the start.
      const auto now = clock::now();
      const auto periods = (now - start) / period + 1;
      // With a 60 s period, a sample finishing 130 s after start gives 130/60 = 2, plus 1, so the
      // next tick is at 180 s.
      next_tick = start + periods * period;
    } else if (shutdown.get()) {
      co_return;
    }
  }
}

}  // namespace

TaskHandle spawn_resource_monitor(asio::io_context& io, ShutdownFlag::Receiver shutdown) {
  return TaskHandle::spawn(io, monitor_task(std::move(shutdown)));
}

}  // namespace corvane::node::app
