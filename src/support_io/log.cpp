/*
 * Keeps the process-wide filter and output in one State built on first use. A shared_mutex guards
 * the directive list, so many threads can ask enabled() at once while set_filter swaps the list
 * whole. A separate out_mu serialises delivery, so lines from different threads never interleave.
 * event() checks the filter, prefixes a UTC timestamp with microseconds, formats level, target,
 * message and key=value fields, and hands the line to the sink if one is set, otherwise writes it
 * with a newline to standard error. Until set_filter succeeds, the one directive is a default of
 * Info.
 */
#include "support_io/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace corvane::support_io::log {

namespace {

// One filter rule. The target is a prefix matched on whole :: segments, and the level is compared
// with Level's numbers, so 3 admits Error, Warn and Info.
struct Directive {
  std::string target;  // empty: the default level
  int level;           // 0 = off
};

// mu guards directives; out_mu guards sink and the writes to standard error.
struct State {
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::mutex out_mu;
  std::function<void(std::string_view)> sink;
};

State& state() {
  // A function-local static is built on first use, so logging works before anything else is set
  // up.
  static State s;
  return s;
}

// Case-insensitive, so "DEBUG" gives 4. The numbers equal the Level values, with 0 for off below
// Error.
std::optional<int> parse_level(std::string_view t) {
  auto lower = std::string(t);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches only at a :: boundary: prefix "miner" matches "miner" and "miner::pool" but not
// "miner_x". The empty prefix matches every target.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// gmtime_r is the reentrant form, needed because threads log at once. The result is UTC with six
// fractional digits and a trailing Z.
std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Splits on commas. A piece is a level name (the default), a bare target (Trace for it), or
// target=level. A bad level after = rejects the whole text. Building a local list and swapping it
// in only on success leaves the old filter in place on failure.
bool set_filter(std::string_view spec) {
  std::vector<Directive> parsed;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    const std::size_t comma = spec.find(',', pos);
    const auto part = trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // After the last piece pos moves past the end, which stops the loop; "a," still visits one
    // empty piece at the end, which is skipped.
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        parsed.push_back({"", *lvl});
      } else {
        // A bare target enables everything for it.
        parsed.push_back({std::string(part), static_cast<int>(Level::Trace)});
      }
    } else {
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl) return false;
      parsed.push_back({std::string(trim(part.substr(0, eq))), *lvl});
    }
  }
  // Text with no pieces, such as "" or " , ", is rejected.
  if (parsed.empty()) return false;
  bool has_default = false;
  for (const auto& d : parsed) has_default |= d.target.empty();
  // Without a default, targets not named log only errors: "miner=debug" becomes miner=debug plus a
  // default of Error.
  if (!has_default) parsed.push_back({"", static_cast<int>(Level::Error)});
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.directives = std::move(parsed);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // The longest matching prefix wins; >= lets a later directive of equal length replace an
    // earlier one, so in "info,warn" the warn applies.
    if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Debug (4) under an Info (3) directive is off; off (0) admits nothing because levels start at
  // 1.
  return best && static_cast<int>(level) <= best->level;
}

namespace {

// Right-aligns the level name to five characters, as " INFO" and " WARN", so messages line up.
// Fields follow as " key=value" with no quoting.
std::string format_body(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  std::string line;
  const auto name = level_name(level);
  line.append(5 - name.size(), ' ');
  line.append(name);
  line.push_back(' ');
  line.append(target);
  line.append(": ");
  line.append(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    line.append(f.value);
  }
  return line;
}

}  // namespace

std::string format_event_body(Level level, std::string_view target, std::string_view message,
                              std::initializer_list<Field> fields) {
  return format_body(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // Checked again because event can be called directly, not only through the macro.
  if (!enabled(level, target)) return;
  std::string line = timestamp_now();
  line.push_back(' ');
  line.append(format_body(level, target, message, fields));
  auto& s = state();
  // Formatting happens before out_mu is taken; only delivery is serialised.
  std::lock_guard lock(s.out_mu);
  if (s.sink) {
    // The sink receives the line without a trailing newline.
    s.sink(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // Loops over partial writes to standard error.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;  // logging never takes the process down
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool colour_wanted(bool terminal, const char* no_color) {
  // NO_COLOR set to any non-empty value turns colour off; an empty value counts as unset.
  return terminal && (no_color == nullptr || *no_color == '\0');
}

bool colour_output(int fd) { return colour_wanted(::isatty(fd) == 1, std::getenv("NO_COLOR")); }

void set_sink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  // Taking out_mu means the sink is never replaced while event is calling the old one.
  std::lock_guard lock(s.out_mu);
  s.sink = std::move(sink);
}

// An empty function makes event fall back to standard error.
void reset_sink() { set_sink(nullptr); }

}  // namespace corvane::support_io::log
