#pragma once
// Structured event logging: level, target (module path), message and named
// fields printed as key=value, through one process-wide text formatter with a
// level filter.
//
//   CORVANE_LOG_INFO("corvane_node::genesis", "canonical genesis initialized",
//                    log::kv("chain_id", id), log::kv("nonce", nonce));

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "support/debug.hpp"

namespace corvane::support_io::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;
};

// A field shown by its display form: texts as they are, numbers in decimal.
inline Field kv(std::string_view key, std::string_view value) { return {key, std::string(value)}; }
inline Field kv(std::string_view key, const std::string& value) { return {key, value}; }
inline Field kv(std::string_view key, const char* value) { return {key, std::string(value)}; }
inline Field kv(std::string_view key, bool value) { return {key, value ? "true" : "false"}; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field kv(std::string_view key, T value) {
  return {key, std::to_string(value)};
}
// A field shown by its structured debug rendering.
template <class T>
Field kv_debug(std::string_view key, const T& value) {
  return {key, support::debug_string(value)};
}

// Sets the filter: a default level ("info"), and/or per-target directives
// ("corvane_miner=info,miner=debug"). Longest matching target prefix wins.
// Returns false (and leaves the filter as it was) on an unparsable text.
bool set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
// The same, for a list of fields put together at run time (some left out).
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Replaces the output (standard error by default) with a line consumer; for tests.
void set_sink(std::function<void(std::string_view line)> sink);
void reset_sink();

// Whether text for descriptor `fd` may carry terminal colour sequences: only
// when `fd` is a terminal and NO_COLOR is unset or empty, so that output
// sent to a pipe or a log file stays plain text. Every program asks this
// before it colours anything.
bool colour_output(int fd);
// The decision itself: `no_color` is the value of NO_COLOR (null when unset).
bool colour_wanted(bool terminal, const char* no_color);

// The formatted line (without the timestamp) of an event; exposed for tests.
std::string format_event_body(Level level, std::string_view target, std::string_view message,
                              std::initializer_list<Field> fields);

}  // namespace corvane::support_io::log

#define CORVANE_LOG(level, target, message, ...)                                             \
  do {                                                                                       \
    if (::corvane::support_io::log::enabled(level, target))                                  \
      ::corvane::support_io::log::event(level, target, message, {__VA_ARGS__});              \
  } while (0)
#define CORVANE_LOG_ERROR(target, message, ...) \
  CORVANE_LOG(::corvane::support_io::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_WARN(target, message, ...) \
  CORVANE_LOG(::corvane::support_io::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_INFO(target, message, ...) \
  CORVANE_LOG(::corvane::support_io::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_DEBUG(target, message, ...) \
  CORVANE_LOG(::corvane::support_io::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_TRACE(target, message, ...) \
  CORVANE_LOG(::corvane::support_io::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
