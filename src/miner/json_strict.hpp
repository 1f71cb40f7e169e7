#pragma once
// The miner's reader of JSON from outside (node answers): one document,
// nothing after it but whitespace, no object with a key given twice, and no
// nesting deeper than a small fixed bound, so that a hostile body can neither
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

namespace corvane::miner {

// Deepest nesting accepted. The node's answers nest two levels (an object
// holding lists of texts); the margin is for harmless extra members.
inline constexpr std::size_t JSON_MAX_DEPTH = 16;

// The document, or a description of why it was refused.
support::Result<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace corvane::miner
