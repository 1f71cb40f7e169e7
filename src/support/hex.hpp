#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace corvane::support {

// Lower-case hexadecimal, two digits per byte, in stored order.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads hexadecimal in either case; nothing on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Reads exactly out.size() bytes of hexadecimal (either case) into out.
bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out);

// Reads hexadecimal in either case, saying what is wrong for texts operators
// and miners see: "Odd number of digits", or "Invalid character 'c' at
// position n" with the whole (UTF-8) character and its byte position.
Result<std::vector<std::uint8_t>, std::string> from_hex_described(std::string_view text);

}  // namespace corvane::support
