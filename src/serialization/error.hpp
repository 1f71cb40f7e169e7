#pragma once
#include <string>

#include "support/debug.hpp"

namespace corvane::serialization {

// The single error of decoding: the decoder's description of what went wrong.
struct SerError {
  std::string description;

  // "erro de serialização: {description}"
  std::string display() const;
  bool operator==(const SerError&) const = default;
};

void debug_fmt(support::DebugOut& out, const SerError& e);

}  // namespace corvane::serialization
