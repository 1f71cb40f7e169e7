/*
 * Tests the key, signature and address layer against published bech32/bech32m vectors and fixed
 * curve values. The codec is checked for exact error kinds and for 8-to-5-bit regrouping. An
 * address is a version value of 1 followed by a regrouped 33-byte public key, encoded bech32m
 * under a mainnet or testnet hrp, and decode_p must refuse bad input in a set order. Secret keys
 * must lie in 1..n−1, and generation redraws out-of-range scalars from an injectable random
 * source. verify accepts only well-formed 64-byte low-s signatures under a 33-byte key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/address.hpp"
#include "crypto/bech32.hpp"
#include "crypto/keys.hpp"
#include "crypto/sig.hpp"
#include "support/debug.hpp"
#include "support/hex.hpp"

namespace {

using namespace corvane;
using namespace corvane::crypto;
using core_types::Hash;

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes33 = std::array<std::uint8_t, 33>;

// Flags a test failure, naming the text, when hex does not fill exactly N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(support::from_hex_exact(hex, out)) << hex;
  return out;
}

// Big-endian group order n: secret keys must be below it and negate_mod_order subtracts from it.
constexpr std::string_view ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// The 33-byte public key of secret 1, as the Keys tests confirm.
constexpr std::string_view GENERATOR_HEX =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Big-endian 32-byte scalar whose value is low_byte: scalar(7) is 31 zero bytes then 0x07.
Bytes32 scalar(std::uint8_t low_byte) {
  Bytes32 k{};
  k[31] = low_byte;
  return k;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // ASCII-only lowering, since the codec re-encodes an accepted vector in lowercase.
  std::ranges::transform(r, r.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return r;
}

// ---- bech32 / bech32m codec: the published vectors of both checksums ----

TEST(Bech32, PublishedValidVectors) {
  const std::string bech32_valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11" + std::string(82, 'q') + "c8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  const std::string bech32m_valid[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11" + std::string(83, 'l') + "udsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (auto [list, variant] : {std::pair{std::span<const std::string>(bech32_valid), bech32::Variant::Bech32},
                               std::pair{std::span<const std::string>(bech32m_valid), bech32::Variant::Bech32m}}) {
    for (const auto& s : list) {
      // Every vector stays within the 90-character limit whose breach the invalid list reports as
      // TooLong.
      ASSERT_LE(s.size(), 90u);
      auto d = bech32::decode(s);
      ASSERT_TRUE(d.ok()) << s << " " << support::debug_string(d.error());
      EXPECT_EQ(d->variant, variant) << s;
      // Re-encoding the decoded hrp and values under the found variant must reproduce the input,
      // lowercased because upper-case input decodes too.
      auto again = bech32::encode(d->hrp, d->data, variant);
      ASSERT_TRUE(again.ok()) << s;
      EXPECT_EQ(*again, lower(s));
    }
  }
}

TEST(Bech32, PublishedInvalidVectors) {
  using E = bech32::Error;
  // Each string breaks a rule decode must name exactly: space, DEL and high bytes are invalid
  // characters, and a missing '1', an empty hrp and fewer than six characters after the separator
  // each have their own error.
  const std::pair<std::string, E> cases[] = {
      // bech32
      {std::string("\x20") + "1nwldj5", E::InvalidCharacter},
      {std::string("\x7f") + "1axkwrx", E::InvalidCharacter},
      {std::string("\x80") + "1eym55h", E::InvalidCharacter},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", E::TooLong},
      {"pzry9x0s0muk", E::MissingSeparator},
      {"1pzry9x0s0muk", E::EmptyHrp},
      {"x1b4n0q5v", E::InvalidData},
      {"li1dgmt3", E::ChecksumTooShort},
      {std::string("de1lg7wt") + "\xff", E::InvalidCharacter},
      {"A1G7SGD8", E::InvalidChecksum},
      {"10a06t8", E::EmptyHrp},
      {"1qzzfhee", E::EmptyHrp},
      // bech32m
      {std::string("\x20") + "1xj0phk", E::InvalidCharacter},
      {std::string("\x7f") + "1g6xzxy", E::InvalidCharacter},
      {std::string("\x80") + "1vctc34", E::InvalidCharacter},
      {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4", E::TooLong},
      {"qyrz8wqd2c9m", E::MissingSeparator},
      {"1qyrz8wqd2c9m", E::EmptyHrp},
      {"y1b0jsk6g", E::InvalidData},
      {"lt1igcx5c0", E::InvalidData},
      {"in1muywd", E::ChecksumTooShort},
      {"mm1crxm3i", E::InvalidData},
      {"au1s5cgom", E::InvalidData},
      {"M1VUXWEZ", E::InvalidChecksum},
      {"16plkw9", E::EmptyHrp},
      {"1p2gdwpf", E::EmptyHrp},
      // case mixing
      {"A12uEL5L", E::MixedCase},
  };
  for (const auto& [text, expected] : cases) {
    auto d = bech32::decode(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error(), expected) << text << " -> " << support::debug_string(d.error());
  }
}

TEST(Bech32, RegroupingPaddingRules) {
  const std::vector<std::uint8_t> bytes{0xff, 0x00, 0xab};
  const auto values = bech32::bytes_to_values(bytes);
  // 24 bits make five 5-bit values (25 bits), the last holding one zero padding bit.
  EXPECT_EQ(values.size(), 5u);
  auto back = bech32::values_to_bytes(values);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);

  // Non-zero padding bits, and a whole spare group of padding, are refused.
  auto dirty = values;
  // Setting that one padding bit breaks the zero-padding rule.
  dirty.back() |= 1;
  EXPECT_EQ(bech32::values_to_bytes(dirty).error(), bech32::Error::InvalidPadding);
  auto extra = values;
  // An extra zero value adds 5 more padding bits, a whole group beyond what 24 bits need.
  extra.push_back(0);
  EXPECT_EQ(bech32::values_to_bytes(extra).error(), bech32::Error::InvalidPadding);
  // A lone value is 5 bits, too few for any byte, so all of it would be padding.
  EXPECT_EQ(bech32::values_to_bytes(std::vector<std::uint8_t>{0}).error(), bech32::Error::InvalidPadding);
}

// ---- addresses ----

std::vector<std::uint8_t> p_values(std::span<const std::uint8_t> payload, std::uint8_t version = 1) {
  // The version travels as one raw 5-bit value ahead of the regrouped payload, not as a regrouped
  // byte.
  std::vector<std::uint8_t> v{version};
  const auto rest = bech32::bytes_to_values(payload);
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

std::string make(std::string_view hrp, const std::vector<std::uint8_t>& values,
                 bech32::Variant variant = bech32::Variant::Bech32m) {
  // Bech32m by default; tests pass Bech32 only to provoke WrongVariant.
  auto s = bech32::encode(hrp, values, variant);
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(Address, SameLayoutAsPublishedVersionOneVector) {
  // A published bech32m vector with version value 1 and a 40-byte program:
  // checks the regrouping and the checksum of our data layout end to end.
  const auto program = support::from_hex(
      "751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6");
  // Matches the published string only if version-first layout, 5-bit regrouping and the bech32m
  // checksum all agree with it.
  EXPECT_EQ(make("bc", p_values(*program)),
            "bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y");
}

TEST(Address, RoundTripBothNetworks) {
  const auto key = hex_array<33>(GENERATOR_HEX);
  const std::string main = encode_p(true, key);
  const std::string test = encode_p(false, key);
  // 33 bytes regroup into 53 values, plus the version and six checksum values: 60 data characters
  // after "crv1" gives 64, and after "tcrv1" gives 65.
  EXPECT_EQ(main.size(), 64u);
  EXPECT_EQ(test.size(), 65u);
  EXPECT_TRUE(main.starts_with("crv1p"));
  EXPECT_TRUE(test.starts_with("tcrv1p"));
  // Same data part; only the hrp and the checksum differ.
  EXPECT_EQ(main.substr(4, 53), test.substr(5, 53));
  EXPECT_NE(main.substr(58), test.substr(59));

  // decode_p returns the key and whether the hrp was the mainnet one.
  for (const auto& [text, mainnet] : {std::pair{main, true}, std::pair{test, false}}) {
    auto d = decode_p(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d->first, key);
    EXPECT_EQ(d->second, mainnet);
  }

  // Written wholly in upper case it still reads; mixed case does not.
  std::string upper = main;
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  ASSERT_TRUE(decode_p(upper).ok());
  EXPECT_EQ(decode_p(upper)->first, key);
  std::string mixed = main;
  mixed[0] = 'C';
  // MixedCase reaches the caller wrapped in address_error::Encoding, like the other codec failures
  // below.
  EXPECT_EQ(decode_p(mixed).error(), AddressError{address_error::Encoding{bech32::Error::MixedCase}});

  // Any 33 bytes encode, point or not.
  const Bytes33 zeros{};
  // decode_p checks the payload's length, not whether the bytes form a curve point.
  EXPECT_EQ(decode_p(encode_p(true, zeros))->first, zeros);
}

TEST(Address, DecodeRefusalsInRuleOrder) {
  const auto key = hex_array<33>(GENERATOR_HEX);
  const std::vector<std::uint8_t> payload32(key.begin(), key.begin() + 32);
  // One surplus zero value after a valid payload, which regrouping must refuse as padding.
  auto with_extra_group = p_values(key);
  with_extra_group.push_back(0);

  // Cases follow decode_p's checks: codec errors, checksum variant, hrp (bc and tcrvx are
  // unknown), version (missing, 0 and 2 are refused), then padding and payload length.
  const std::pair<std::string, AddressError> cases[] = {
      {"crv1pnotanaddress", address_error::Encoding{bech32::Error::InvalidData}},
      {make("crv", p_values(key), bech32::Variant::Bech32), address_error::WrongVariant{}},
      // The checksum kind is judged before the hrp.
      {make("bc", p_values(key), bech32::Variant::Bech32), address_error::WrongVariant{}},
      {make("bc", p_values(key)), address_error::UnknownHrp{}},
      {make("tcrvx", p_values(key)), address_error::UnknownHrp{}},
      {make("crv", {}), address_error::UnsupportedVersion{}},
      {make("crv", p_values(key, 0)), address_error::UnsupportedVersion{}},
      {make("tcrv", p_values(key, 2)), address_error::UnsupportedVersion{}},
      {make("crv", with_extra_group), address_error::Encoding{bech32::Error::InvalidPadding}},
      {make("crv", p_values(payload32)), address_error::PayloadLength{33, 32}},
  };
  for (const auto& [text, expected] : cases) {
    auto d = decode_p(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error(), expected) << text << " -> " << support::debug_string(d.error());
  }
  // debug_string prints the error's variant name with its fields, expected before got.
  EXPECT_EQ(support::debug_string(AddressError{address_error::PayloadLength{33, 32}}),
            "PayloadLength { expected: 33, got: 32 }");
  EXPECT_EQ(support::debug_string(AddressError{address_error::Encoding{bech32::Error::MixedCase}}),
            "Encoding(MixedCase)");
}

// ---- keys and signatures ----

TEST(Keys, SecretKeyBounds) {
  // n − 1 is the largest valid secret; lowering only the last byte suffices because n's last byte
  // is nonzero.
  const auto order = hex_array<32>(ORDER_HEX);
  auto below_order = order;
  below_order[31] -= 1;
  // Zero, n itself, all 0xff (above n) and a 31-byte input are each refused with the same error.
  EXPECT_EQ(SecretKey::from_bytes(Bytes32{}).error(), SigError::InvalidSecretKey);
  EXPECT_EQ(SecretKey::from_bytes(order).error(), SigError::InvalidSecretKey);
  EXPECT_EQ(SecretKey::from_bytes(hex_array<32>(std::string(64, 'f'))).error(), SigError::InvalidSecretKey);
  EXPECT_EQ(SecretKey::from_bytes(std::vector<std::uint8_t>(31, 1)).error(), SigError::InvalidSecretKey);
  EXPECT_TRUE(SecretKey::from_bytes(below_order).ok());
  auto one = SecretKey::from_bytes(scalar(1));
  ASSERT_TRUE(one.ok());
  // Secret 1 maps to GENERATOR_HEX through both public_key_of and public_key_from_secret.
  EXPECT_EQ(support::to_hex(public_key_of(*one).bytes()), GENERATOR_HEX);
  EXPECT_EQ(public_key_from_secret(scalar(1)).value(), hex_array<33>(GENERATOR_HEX));

  // display gives the user-facing Portuguese message, while debug_string gives the enum name.
  EXPECT_EQ(display(SigError::InvalidSecretKey), "chave privada inválida (zero ou ≥ n)");
  EXPECT_EQ(display(SigError::InvalidPublicKey), "chave pública inválida");
  EXPECT_EQ(support::debug_string(SigError::InvalidPublicKey), "InvalidPublicKey");
}

TEST(Keys, GenerationRedrawsInvalidScalarsAndReportsSourceFailure) {
  // Zero, then the group order, then 7: two redraws.
  const std::vector<Bytes32> draws{Bytes32{}, hex_array<32>(ORDER_HEX), scalar(7)};
  std::size_t next = 0;
  // Hands out one scripted draw per call; draws.at throws if generation asks for a fourth, and
  // next records how many were taken.
  RandomFill scripted = [&](std::span<std::uint8_t> out) -> support::Result<void, RandomSourceError> {
    std::ranges::copy(draws.at(next++), out.begin());
    return {};
  };
  auto pair = generate_keypair(scripted);
  ASSERT_TRUE(pair.ok());
  // Three calls: zero and n are each redrawn, 7 is kept.
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(pair->secret.bytes(), scalar(7));
  EXPECT_EQ(pair->public_key, public_key_of(pair->secret));

  RandomFill broken = [](std::span<std::uint8_t>) -> support::Result<void, RandomSourceError> {
    // A failing source ends generation with the source's own error, not a key error.
    return support::err(RandomSourceError{5});
  };
  EXPECT_EQ(generate_keypair(broken).error(), RandomSourceError{5});

  // With no argument generation draws its own randomness; the two keys must differ and pass
  // from_bytes.
  auto a = generate_keypair();
  auto b = generate_keypair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->secret.bytes(), b->secret.bytes());
  EXPECT_TRUE(SecretKey::from_bytes(a->secret.bytes()).ok());
  EXPECT_EQ(public_key_of(a->secret), a->public_key);
}

// n − s, big-endian.
Bytes32 negate_mod_order(std::span<const std::uint8_t> s) {
  const auto n = hex_array<32>(ORDER_HEX);
  Bytes32 out{};
  int borrow = 0;
  // Subtracts from the last byte upward with a borrow: if n's byte is 0x41 and s's is 0x50, d is
  // −15, so the byte becomes 0xF1 and 1 is borrowed from the next; s must be 32 bytes and below n.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

TEST(Signatures, VerifyAcceptsOnlyValidLowSSignatures) {
  Hash msg;
  msg.bytes.fill(0x42);
  Hash other = msg;
  other.bytes[0] ^= 1;
  const auto secret = scalar(9);
  const auto pub = public_key_from_secret(secret).value();
  // sign yields 64 bytes, r in the first 32 and s in the last 32, as the slices below assume.
  const auto sig = sign(secret, msg).value();

  EXPECT_TRUE(verify(pub, msg, sig));
  EXPECT_FALSE(verify(pub, other, sig));
  // A one-bit change of the message and a different key (secret 10) must both fail; a zero secret
  // cannot sign.
  EXPECT_FALSE(verify(public_key_from_secret(scalar(10)).value(), msg, sig));
  EXPECT_EQ(sign(Bytes32{}, msg).error(), SigError::InvalidSecretKey);

  // The same signature with s replaced by n − s is mathematically valid too.
  auto high = sig;
  // verify refuses the n − s form, so only the lower of s and n − s is accepted.
  const auto neg = negate_mod_order(std::span(sig).subspan(32));
  std::ranges::copy(neg, high.begin() + 32);
  EXPECT_FALSE(verify(pub, msg, high));

  auto zero_r = sig;
  // r of zero and r of all 0xff (above n) are out of range; a 63-byte signature and a 32-byte key
  // are wrong lengths; verify returns false for each.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_FALSE(verify(pub, msg, zero_r));
  auto r_overflow = sig;
  std::fill(r_overflow.begin(), r_overflow.begin() + 32, 0xff);
  EXPECT_FALSE(verify(pub, msg, r_overflow));
  EXPECT_FALSE(verify(pub, msg, std::span(sig).first(63)));
  EXPECT_FALSE(verify(std::span(pub).first(32), msg, sig));
}

TEST(Signatures, PublicKeyParsing) {
  const auto good = hex_array<33>(GENERATOR_HEX);
  ASSERT_TRUE(PublicKey::from_bytes(good).ok());
  EXPECT_EQ(PublicKey::from_bytes(good)->bytes(), good);

  Hash msg;
  const auto sig = sign(scalar(1), msg).value();
  // A 33-byte key with prefix 0x00, 0x04, 0x05 or 0x06 is refused by from_bytes, and verify
  // returns false for it rather than failing.
  for (std::uint8_t prefix : {0x00, 0x04, 0x05, 0x06}) {
    auto bad = good;
    bad[0] = prefix;
    EXPECT_EQ(PublicKey::from_bytes(bad).error(), SigError::InvalidPublicKey) << int(prefix);
    EXPECT_FALSE(verify(bad, msg, sig));
  }
  auto off_field = good;
  std::fill(off_field.begin() + 1, off_field.end(), 0xff);  // x ≥ p
  EXPECT_EQ(PublicKey::from_bytes(off_field).error(), SigError::InvalidPublicKey);
  // The uncompressed form is not a key of this chain.
  const auto uncompressed = support::from_hex(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  EXPECT_EQ(PublicKey::from_bytes(*uncompressed).error(), SigError::InvalidPublicKey);
}

}  // namespace
