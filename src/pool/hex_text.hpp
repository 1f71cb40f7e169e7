#pragma once
// Hexadecimal decoding that says what is wrong in the words operators and
// miners see: "Odd number of digits", or "Invalid character 'x' at position
// n" (the whole UTF-8 character in quotes, its byte position). Digits of
// either case. Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace corvane::pool {

support::Result<std::vector<std::uint8_t>, std::string> decode_hex_reporting(std::string_view text);

}  // namespace corvane::pool
