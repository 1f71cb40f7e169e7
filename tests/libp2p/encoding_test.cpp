// uvarint, base58btc, multihash and protobuf: known answers and hostile bytes.

#include <gtest/gtest.h>

#include "libp2p/base58.hpp"
#include "libp2p/multihash.hpp"
#include "libp2p/protobuf.hpp"
#include "libp2p/varint.hpp"
#include "support/hex.hpp"

namespace corvane::libp2p {
namespace {

// Dereferences the decode result without checking it, so it is only for literals that are valid
// hex.
Bytes hex(std::string_view h) { return *support::from_hex(h); }

TEST(Uvarint, KnownEncodingsRoundTrip) {
  // Seven bits per byte, lowest group first, high bit set on every byte but the last; 300 has low
  // group 44 (0x2c), sent as 0xac with the continuation bit, then 300 >> 7 = 2.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},         {1, "01"},           {127, "7f"},     {128, "8001"},
      {255, "ff01"},     {300, "ac02"},       {16384, "808001"},
      {MAX_UVARINT_VALUE, "ffffffffffffffff7f"},
  };
  for (auto [value, text] : cases) {
    Bytes out;
    put_uvarint(out, value);
    EXPECT_EQ(support::to_hex(out), text) << value;
    EXPECT_EQ(uvarint_len(value), out.size());
    // len must equal the number of bytes written, so the reader consumed exactly the encoding.
    auto back = read_uvarint(out);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->value, value);
    EXPECT_EQ(back->len, out.size());
  }
}

TEST(Uvarint, HostileInputIsRefused) {
  // Truncated means input ended while the continuation bit was set; overlong means a final zero
  // group after others; too long means the ninth byte still continues, even when input ends there.
  const std::pair<std::string_view, DecodeError> cases[] = {
      {"", DecodeError::Truncated},
      {"80", DecodeError::Truncated},
      {"ffffffff", DecodeError::Truncated},
      {"8000", DecodeError::VarintOverlong},        // 0 in two bytes
      {"ff80808000", DecodeError::VarintOverlong},  // 127 with zero groups after
      {"ffffffffffffffff80", DecodeError::VarintTooLong},  // continues past 9 bytes
      {"ffffffffffffffffff01", DecodeError::VarintTooLong},
  };
  for (auto [text, error] : cases) {
    auto r = read_uvarint(hex(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(Uvarint, ReaderStopsAtTheValue) {
  // The trailing 0xff is not read; len of 2 lets a caller continue just after the varint.
  const Bytes data = hex("ac02ff");
  auto r = read_uvarint(data);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, 300u);
  EXPECT_EQ(r->len, 2u);
}

TEST(Base58, KnownAnswers) {
  // Leading zero bytes are '1' each; the rest is the big-endian number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"00000f", "11G"},
      {"516b6fcd0f", "ABnLTmg"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
  };
  for (auto [h, text] : cases) {
    EXPECT_EQ(base58_encode(hex(h)), text) << h;
    auto back = base58_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(support::to_hex(*back), h);
  }
}

TEST(Base58, RefusesOutsideTheAlphabetAndOverlongText) {
  // '0', 'O', 'I' and 'l' are outside the base58btc alphabet; '+', space and a non-ASCII byte are
  // refused too.
  for (std::string_view bad : {"0", "O", "I", "l", "abc+", "12 3", "\xff"}) EXPECT_FALSE(base58_decode(bad)) << bad;
  // MAX_BASE58_TEXT is inclusive: that many characters decode, one more is refused.
  EXPECT_FALSE(base58_decode(std::string(MAX_BASE58_TEXT + 1, '2')));
  EXPECT_TRUE(base58_decode(std::string(MAX_BASE58_TEXT, '2')));
}

TEST(Multihash, ParsesTheTwoKindsAndRefusesTheRest) {
  // The first varint is the code and the second the digest length, here 0x20 = 32 bytes of 0xaa.
  const Bytes sha_bytes = hex("1220" + std::string(64, 'a'));
  auto sha = decode_multihash(sha_bytes);
  ASSERT_TRUE(sha.ok());
  EXPECT_EQ(sha->code, MULTIHASH_SHA2_256);
  EXPECT_EQ(sha->digest.size(), 32u);
  const Bytes id_bytes = hex("000401020304");
  auto id = decode_multihash(id_bytes);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->code, MULTIHASH_IDENTITY);
  EXPECT_EQ(support::to_hex(id->digest), "01020304");
  EXPECT_EQ(support::to_hex(encode_multihash(MULTIHASH_IDENTITY, hex("01020304"))), "000401020304");

  // Digest length 0x21 (33) is LengthTooLarge while 0x10 (16) is Malformed; bytes after a complete
  // multihash are refused, not ignored.
  const std::pair<std::string, DecodeError> cases[] = {
      {"", DecodeError::Truncated},
      {"00", DecodeError::Truncated},
      {"0005010203", DecodeError::Truncated},                        // length past the end
      {"000102ff", DecodeError::TrailingBytes},
      {"002b" + std::string(86, '0'), DecodeError::LengthTooLarge},  // 43-byte identity digest
      {"1221" + std::string(66, 'a'), DecodeError::LengthTooLarge},
      {"1210" + std::string(32, 'a'), DecodeError::Malformed},       // short sha2-256
      {"1320" + std::string(64, 'a'), DecodeError::UnknownCode},     // sha2-512 code
      {"8000", DecodeError::VarintOverlong},
  };
  for (const auto& [h, error] : cases) {
    auto r = decode_multihash(hex(h));
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_EQ(r.error(), error) << h;
  }
}

TEST(Protobuf, WritesFieldsInCallOrderAndReadsThemBack) {
  ProtoWriter w;
  // A tag is field number shifted left three bits with the wire type in the low bits: 0x08, 0x12
  // and 0x18 here, and 150 encodes as 96 01.
  w.varint(1, 150);
  w.bytes(2, hex("abcd"));
  w.varint(3, 0);
  EXPECT_EQ(support::to_hex(w.data()), "0896011202abcd1800");

  ProtoReader r(w.data());
  // next returns an error, a field, or an empty optional at the clean end of input.
  auto a = r.next();
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->number, 1u);
  EXPECT_EQ((*a)->varint, 150u);
  auto b = r.next();
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->type, WireType::Len);
  EXPECT_EQ(support::to_hex((*b)->bytes), "abcd");
  // Field 3 with value 0 is written and read back like any other field.
  auto c = r.next();
  ASSERT_TRUE(c.ok() && *c);
  auto end = r.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(Protobuf, SkipsUnknownWireTypesItKnows) {
  // Fixed64 field 4, fixed32 field 5, then varint field 1.
  const Bytes message = hex("21" "0102030405060708" "2d" "01020304" "0807");
  ProtoReader r(message);
  int seen = 0;
  for (;;) {
    auto f = r.next();
    ASSERT_TRUE(f.ok());
    if (!*f) break;
    ++seen;
    if ((*f)->number == 1) {
      EXPECT_EQ((*f)->varint, 7u);
    }
  }
  EXPECT_EQ(seen, 3);
}

TEST(Protobuf, HostileMessagesAreErrors) {
  // 0x0b, 0x0c and 0x0e carry wire types 3, 4 and 6, all refused, and tag 0x00 names field 0.
  const std::pair<std::string_view, DecodeError> cases[] = {
      {"08", DecodeError::Truncated},             // varint field without value
      {"0a05abcd", DecodeError::Truncated},       // length past the end
      {"0aff", DecodeError::Truncated},           // length's varint cut short
      {"0affffffffffffffff7f", DecodeError::Truncated},  // a huge length, nothing behind it
      {"09010203", DecodeError::Truncated},       // fixed64 cut short
      {"0b", DecodeError::Malformed},             // start group
      {"0c", DecodeError::Malformed},             // end group
      {"0e00", DecodeError::Malformed},           // wire type 6
      {"0000", DecodeError::Malformed},           // field number 0
      {"8880808080808080800100", DecodeError::VarintTooLong},
      {"888000", DecodeError::VarintOverlong},
  };
  for (auto [h, error] : cases) {
    const Bytes message = hex(h);
    ProtoReader r(message);
    // Starts as an empty success, so a message that ended cleanly would fail ASSERT_FALSE; the
    // loop stops at the first error, at the end, or after eight fields.
    DecodeResult<std::optional<ProtoField>> f = std::optional<ProtoField>{};
    for (int i = 0; i < 8; ++i) {
      f = r.next();
      if (!f.ok() || !*f) break;
    }
    ASSERT_FALSE(f.ok()) << h;
    EXPECT_EQ(f.error(), error) << h;
  }
}

}  // namespace
}  // namespace corvane::libp2p
