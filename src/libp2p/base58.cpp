/*
 * Converts between bytes and base58 text by schoolbook base conversion on digit vectors stored
 * least significant first. Leading zero bytes map one to one onto leading '1' characters and back.
 * INDEX is a compile-time reverse lookup of ALPHABET for the 128 ASCII codes, with -1 marking
 * characters outside it.
 */
#include "libp2p/base58.hpp"

#include <array>

namespace corvane::libp2p {
namespace {

constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_index() {
  std::array<std::int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) t[static_cast<std::size_t>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto INDEX = make_index();

}  // namespace

std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  // Upper bound on the digit count. For 32 significant bytes it is 32*137/100+1 = 44.
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Multiplies the number so far by 256 and adds this byte. For bytes {1,0}, the first byte
    // gives digits [1]. The second gives carry 0+256: digit 256%58 = 24, then 256/58 = 4 is
    // pushed, so [24,4] means 4*58+24 = 256.
    std::uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Each leading zero byte becomes one '1', and the digits follow most significant first.
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(ALPHABET[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  // The length is checked before any work, since decoding cost grows with the square of the
  // length.
  if (text.size() > MAX_BASE58_TEXT) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  Bytes bytes;  // base 256, least significant first
  bytes.reserve(text.size());
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Refuses bytes of 128 and above and any ASCII character not in ALPHABET. Empty text yields
    // empty bytes.
    if (c >= INDEX.size() || INDEX[c] < 0) return std::nullopt;
    std::uint32_t carry = static_cast<std::uint32_t>(INDEX[c]);
    for (auto& b : bytes) {
      carry += static_cast<std::uint32_t>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // The leading '1's come back as zero bytes, followed by the value's bytes reversed into
  // big-endian order.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace corvane::libp2p
