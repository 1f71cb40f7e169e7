/*
 * Implements the non-template debug renderers: quoted and escaped text, booleans, and 128-bit
 * unsigned integers in decimal.
 */
#include "support/debug.hpp"

#include <cstdio>

namespace corvane::support {

void debug_quote(DebugOut& out, std::string_view text) {
  out.raw('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.raw("\\\""); break;
      case '\\': out.raw("\\\\"); break;
      case '\n': out.raw("\\n"); break;
      case '\r': out.raw("\\r"); break;
      case '\t': out.raw("\\t"); break;
      case '\0': out.raw("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out.raw(buf);
        } else {
          out.raw(ch);
        }
    }
  }
  out.raw('"');
}

void debug_fmt(DebugOut& out, bool v) { out.raw(v ? "true" : "false"); }
void debug_fmt(DebugOut& out, std::string_view v) { debug_quote(out, v); }
void debug_fmt(DebugOut& out, const std::string& v) { debug_quote(out, v); }
void debug_fmt(DebugOut& out, const char* v) { debug_quote(out, v); }

void debug_fmt(DebugOut& out, u128 v) {
  if (v == 0) {
    out.raw('0');
    return;
  }
  // Forty bytes hold the 39 decimal digits of the largest 128-bit value.
  char buf[40];
  int n = 0;
  // Digits come out least significant first and are written in reverse, so 305 fills buf with 5,
  // 0, 3.
  while (v != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  while (n > 0) out.raw(buf[--n]);
}

}  // namespace corvane::support
