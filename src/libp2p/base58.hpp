#pragma once
// base58btc text (the usual 58-character alphabet, leading zero bytes written as '1'),
// the text form of peer ids. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "libp2p/bytes.hpp"

namespace corvane::libp2p {

// Decoding is quadratic in the length, so longer texts are refused before any
// work; the longest text this module decodes is a peer id of under 64 chars.
inline constexpr std::size_t MAX_BASE58_TEXT = 256;

std::string base58_encode(ByteView bytes);
// Nothing on a character outside the alphabet or a text over MAX_BASE58_TEXT.
std::optional<Bytes> base58_decode(std::string_view text);

}  // namespace corvane::libp2p
