/*
 * Implements bech32 and bech32m text coding. A reverse table maps alphabet characters of either
 * case to 5-bit values, and polymod runs the checksum over the expanded prefix and the values; the
 * two variants differ only in the constant the result is compared with. decode validates
 * characters, case and separator, then identifies the variant by which constant the residue
 * equals. encode appends the checksum that produces that residue, and two helpers regroup bits
 * between bytes and 5-bit values.
 */
#include "crypto/bech32.hpp"

#include <array>

namespace corvane::crypto::bech32 {

namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t BECH32_CONST = 1;
constexpr std::uint32_t BECH32M_CONST = 0x2bc830a3;

// Every entry is -1 except alphabet characters, and each alphabet letter also gets its upper-case
// form, so decode can look up data characters without lowering them first.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> rev{};
  rev.fill(-1);
  for (std::size_t i = 0; i < CHARSET.size(); ++i) {
    const auto c = static_cast<unsigned char>(CHARSET[i]);
    rev[c] = static_cast<std::int8_t>(i);
    if (c >= 'a' && c <= 'z') rev[c - 'a' + 'A'] = static_cast<std::int8_t>(i);
  }
  return rev;
}
constexpr auto REVERSE = make_reverse();

std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  // The five bits above bit 24 are about to be shifted out; each one that is set folds its
  // generator back into the 30-bit state.
  const std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= GEN[i];
  }
  return chk;
}

// The checksum polynomial over the expanded hrp followed by `values`.
std::uint32_t polymod(std::string_view hrp, std::span<const std::uint8_t> values) {
  std::uint32_t chk = 1;
  // Each prefix character is fed as its high three bits, then a single zero, then its low five
  // bits, so every bit of the prefix enters the checksum.
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  for (auto v : values) chk = polymod_step(chk, v);
  return chk;
}

constexpr std::uint32_t constant_of(Variant v) {
  return v == Variant::Bech32 ? BECH32_CONST : BECH32M_CONST;
}

}  // namespace

void debug_fmt(support::DebugOut& out, Error e) {
  switch (e) {
    case Error::TooLong: return support::debug_unit(out, "TooLong");
    case Error::InvalidCharacter: return support::debug_unit(out, "InvalidCharacter");
    case Error::MixedCase: return support::debug_unit(out, "MixedCase");
    case Error::MissingSeparator: return support::debug_unit(out, "MissingSeparator");
    case Error::EmptyHrp: return support::debug_unit(out, "EmptyHrp");
    case Error::InvalidData: return support::debug_unit(out, "InvalidData");
    case Error::ChecksumTooShort: return support::debug_unit(out, "ChecksumTooShort");
    case Error::InvalidChecksum: return support::debug_unit(out, "InvalidChecksum");
    case Error::InvalidPadding: return support::debug_unit(out, "InvalidPadding");
  }
  support::debug_unit(out, "Unknown");
}

support::Result<Decoded, Error> decode(std::string_view text) {
  using support::err;
  if (text.size() > MAX_LENGTH) return err(Error::TooLong);
  bool lower = false, upper = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Refusing bytes outside 33..126 here also keeps every later REVERSE index below 128.
    if (c < 33 || c > 126) return err(Error::InvalidCharacter);
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return err(Error::MixedCase);

  // The last '1' is taken as the separator, since the prefix may itself contain '1' while the data
  // alphabet never does.
  const auto sep = text.rfind('1');
  if (sep == std::string_view::npos) return err(Error::MissingSeparator);
  if (sep == 0) return err(Error::EmptyHrp);

  Decoded d;
  d.hrp.reserve(sep);
  for (char ch : text.substr(0, sep)) {
    // The prefix is lowered before hashing, so an all-upper-case string checks against the same
    // residue as its lower-case form.
    d.hrp.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  const auto data_part = text.substr(sep + 1);
  std::vector<std::uint8_t> values;
  values.reserve(data_part.size());
  for (char ch : data_part) {
    const std::int8_t v = REVERSE[static_cast<unsigned char>(ch)];
    if (v < 0) return err(Error::InvalidData);
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (values.size() < CHECKSUM_LENGTH) return err(Error::ChecksumTooShort);

  const std::uint32_t residue = polymod(d.hrp, values);
  if (residue == BECH32_CONST) {
    d.variant = Variant::Bech32;
  } else if (residue == BECH32M_CONST) {
    d.variant = Variant::Bech32m;
  } else {
    return err(Error::InvalidChecksum);
  }
  values.resize(values.size() - CHECKSUM_LENGTH);
  d.data = std::move(values);
  return d;
}

support::Result<std::string, Error> encode(std::string_view hrp, std::span<const std::uint8_t> values,
                                           Variant variant) {
  using support::err;
  if (hrp.empty()) return err(Error::EmptyHrp);
  // The length is checked before the characters. A 3-character prefix with 54 values gives 3 + 1 +
  // 54 + 6 = 64.
  if (hrp.size() + 1 + values.size() + CHECKSUM_LENGTH > MAX_LENGTH) return err(Error::TooLong);
  for (char ch : hrp) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return err(Error::InvalidCharacter);
  }
  for (auto v : values) {
    if (v >= 32) return err(Error::InvalidData);
  }

  std::string out;
  out.reserve(hrp.size() + 1 + values.size() + CHECKSUM_LENGTH);
  out.append(hrp);
  out.push_back('1');
  for (auto v : values) out.push_back(CHARSET[v]);

  // Hashing the values followed by six zeros, then XORing in the variant's constant, gives the
  // 30-bit remainder that makes decode's residue equal that constant.
  std::array<std::uint8_t, CHECKSUM_LENGTH> zeros{};
  std::vector<std::uint8_t> padded(values.begin(), values.end());
  padded.insert(padded.end(), zeros.begin(), zeros.end());
  const std::uint32_t mod = polymod(hrp, padded) ^ constant_of(variant);
  for (std::size_t i = 0; i < CHECKSUM_LENGTH; ++i) {
    // Writes six 5-bit groups, most significant first, using shifts of 25, 20, 15, 10, 5 and 0.
    out.push_back(CHARSET[(mod >> (5 * (CHECKSUM_LENGTH - 1 - i))) & 31]);
  }
  return out;
}

std::vector<std::uint8_t> bytes_to_values(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  // Rounds the bit count up to whole 5-bit groups; 33 bytes are 264 bits, which gives 53 values.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // Leftover bits move to the top of one final value with zero fill; 264 bits leave 4 such bits.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

support::Result<std::vector<std::uint8_t>, Error> values_to_bytes(std::span<const std::uint8_t> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 5 / 8);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (auto v : values) {
    if (v >= 32) return support::err(Error::InvalidData);
    // At most 7 pending bits plus 5 new ones are ever needed, so 12 bits of acc suffice.
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Refuses a whole leftover value (five or more bits) and any non-zero pad bits. For example, 53
  // values give 265 bits, which is 33 bytes plus one pad bit that must be zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return support::err(Error::InvalidPadding);
  return out;
}

}  // namespace corvane::crypto::bech32
