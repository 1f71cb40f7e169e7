#pragma once
// Structured debug rendering: `Name`, `Name(value)`, `Name { a: 1, b: "x" }`.
// Error values that have no display text of their own become text through
// this one helper wherever they reach a log field, a refusal reason or an
// HTTP body.
//
// A type takes part by providing, in its own namespace, a function
//   void debug_fmt(corvane::support::DebugOut& out, const T& value);
// found by argument-dependent lookup.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/checked.hpp"

namespace corvane::support {

class DebugOut {
 public:
  explicit DebugOut(std::string& s) : s_(s) {}
  void raw(std::string_view t) { s_.append(t); }
  void raw(char c) { s_.push_back(c); }
  std::string& str() { return s_; }

 private:
  std::string& s_;
};

// Texts in double quotes, with quotes, backslashes and control characters
// escaped; non-ASCII characters are kept as they are.
void debug_quote(DebugOut& out, std::string_view text);

void debug_fmt(DebugOut& out, bool v);
void debug_fmt(DebugOut& out, std::string_view v);
void debug_fmt(DebugOut& out, const std::string& v);
void debug_fmt(DebugOut& out, const char* v);
void debug_fmt(DebugOut& out, u128 v);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(DebugOut& out, T v) {
  out.raw(std::to_string(v));
}

template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& v);
template <class T, class A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& v);
template <class T, std::size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& v);
template <class T>
void debug_fmt(DebugOut& out, const std::unique_ptr<T>& v);

template <class T>
concept DebugFormattable = requires(DebugOut& o, const T& v) { debug_fmt(o, v); };

template <class T>
void debug_value(DebugOut& out, const T& v) {
  debug_fmt(out, v);
}

template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& v) {
  if (!v) {
    out.raw("None");
    return;
  }
  out.raw("Some(");
  debug_value(out, *v);
  out.raw(')');
}

template <class T, class A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& v) {
  out.raw('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.raw(", ");
    debug_value(out, v[i]);
  }
  out.raw(']');
}

template <class T, std::size_t N>
void debug_fmt(DebugOut& out, const std::array<T, N>& v) {
  out.raw('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.raw(", ");
    debug_value(out, v[i]);
  }
  out.raw(']');
}

template <class T>
void debug_fmt(DebugOut& out, const std::unique_ptr<T>& v) {
  debug_value(out, *v);
}

// `Name`
inline void debug_unit(DebugOut& out, std::string_view name) { out.raw(name); }

// `Name(a, b)`
template <class... V>
void debug_tuple(DebugOut& out, std::string_view name, const V&... values) {
  out.raw(name);
  out.raw('(');
  bool first = true;
  ((out.raw(first ? "" : ", "), first = false, debug_value(out, values)), ...);
  out.raw(')');
}

namespace detail {
inline void debug_fields(DebugOut&, bool) {}
template <class V, class... Rest>
void debug_fields(DebugOut& out, bool first, std::string_view name, const V& value,
                  const Rest&... rest) {
  out.raw(first ? " " : ", ");
  out.raw(name);
  out.raw(": ");
  debug_value(out, value);
  debug_fields(out, false, rest...);
}
}  // namespace detail

// `Name { a: 1, b: 2 }`; arguments alternate field name and value.
template <class... Args>
void debug_struct(DebugOut& out, std::string_view name, const Args&... name_value_pairs) {
  static_assert(sizeof...(Args) % 2 == 0, "debug_struct takes name/value pairs");
  out.raw(name);
  if constexpr (sizeof...(Args) == 0) {
    out.raw(" {}");
  } else {
    out.raw(" {");
    detail::debug_fields(out, true, name_value_pairs...);
    out.raw(" }");
  }
}

// The debug rendering of any value as a string.
template <class T>
std::string debug_string(const T& v) {
  std::string s;
  DebugOut out(s);
  debug_value(out, v);
  return s;
}

// Debug rendering of an std::variant: the active alternative's rendering.
template <class... T>
void debug_fmt(DebugOut& out, const std::variant<T...>& v) {
  std::visit([&](const auto& x) { debug_value(out, x); }, v);
}

}  // namespace corvane::support
