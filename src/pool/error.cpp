/*
 * Builds PoolError values and renders them two ways: message() with a readable prefix for each
 * kind, and debug_fmt as a tuple named after the kind. Both use std::visit over the four
 * alternatives. A new kind therefore needs an overload in each visitor before the file compiles.
 */
#include "pool/error.hpp"

namespace corvane::pool {

// Without explicit text the error code's own message becomes the text.
PoolError PoolError::io(std::error_code code) { return PoolError(Io{code, code.message()}); }

PoolError PoolError::io(std::error_code code, std::string text) {
  return PoolError(Io{code, std::move(text)});
}

std::error_code PoolError::io_code() const {
  // Other kinds give a default-constructed code, whose value is 0.
  if (const auto* e = std::get_if<Io>(&kind_)) return e->code;
  return {};
}

std::string PoolError::message() const {
  struct {
    std::string operator()(const Io& e) const { return "I/O error: " + e.text; }
    std::string operator()(const NodeHttp& e) const { return "node HTTP error: " + e.text; }
    std::string operator()(const Dataset& e) const { return "dataset error: " + e.text; }
    std::string operator()(const Config& e) const { return "config error: " + e.text; }
  } show;
  return std::visit(show, kind_);
}

void debug_fmt(support::DebugOut& out, const PoolError& e) {
  struct {
    support::DebugOut& out;
    // The debug form shows only the text; an Io value's code is left out.
    void operator()(const PoolError::Io& v) const { support::debug_tuple(out, "Io", v.text); }
    void operator()(const PoolError::NodeHttp& v) const { support::debug_tuple(out, "NodeHttp", v.text); }
    void operator()(const PoolError::Dataset& v) const { support::debug_tuple(out, "Dataset", v.text); }
    void operator()(const PoolError::Config& v) const { support::debug_tuple(out, "Config", v.text); }
  } show{out};
  std::visit(show, e.kind());
}

}  // namespace corvane::pool
