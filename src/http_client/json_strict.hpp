#pragma once
// The reader of JSON from outside (node answers, Stratum lines): one document,
// nothing after it but whitespace, no object with a key given twice, and no
// nesting deeper than the caller's bound, so that a hostile body can neither
// smuggle a second value for a field nor exhaust the stack. Numbers keep
// their exact kind: a non-negative integer is read as an unsigned 64-bit
// value, never through floating point.
//
// Pure: no state, safe from any thread. The caller bounds the body's size.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace corvane::http_client {

// Deepest nesting accepted by default. The node's answers nest two levels (an
// object holding lists of texts); the margin is for harmless extra members.
inline constexpr std::size_t JSON_MAX_DEPTH = 16;

// The document, or a description of why it was refused. A container opened
// at a depth beyond `max_depth` (the outermost value is at depth 1) refuses
// the text.
support::Result<nlohmann::json, std::string> parse_json_strict(std::string_view text,
                                                               std::size_t max_depth = JSON_MAX_DEPTH);
// The same with object members kept in the order they came, for values that
// are echoed back as they were sent.
support::Result<nlohmann::ordered_json, std::string> parse_json_strict_ordered(std::string_view text,
                                                                               std::size_t max_depth);

}  // namespace corvane::http_client
