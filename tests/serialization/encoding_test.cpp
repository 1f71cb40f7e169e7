/*
 * Pins the byte layout of the serialization library and checks that decode refuses malformed
 * input. Integers are little-endian, optionals carry a one-byte tag, variants and enums a
 * four-byte tag, and strings an eight-byte length before their bytes. Structs list their fields
 * with CORVANE_FIELDS and encode field by field. Decoding must consume exactly the input and
 * refuse any count larger than the bytes left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"

namespace {

using namespace corvane;
using serialization::Bytes;
using serialization::decode;
using serialization::encode;

// A field-less alternative, so it encodes as its variant tag alone.
struct Unit {
  CORVANE_FIELDS()
  bool operator==(const Unit&) const = default;
};
struct WithFields {
  std::uint32_t a = 0;
  std::optional<std::uint64_t> b;
  CORVANE_FIELDS(a, b)
  bool operator==(const WithFields&) const = default;
};
using Choice = std::variant<Unit, WithFields, std::string>;

enum class Colour : std::uint32_t { Red, Green };
// Tells the decoder how many values Colour has, so a tag of 2 or more is refused.
constexpr std::uint32_t enum_variant_count(Colour) { return 2; }

TEST(Encoding, OptionalAndEnumLayouts) {
  EXPECT_EQ(encode(std::optional<std::uint32_t>{}), (Bytes{0}));
  EXPECT_EQ(encode(std::optional<std::uint32_t>{7}), (Bytes{1, 7, 0, 0, 0}));
  EXPECT_EQ(encode(Choice{Unit{}}), (Bytes{0, 0, 0, 0}));
  // Tag 1 in four bytes, a = 5 in four, then b: present tag 1 and 9 in eight bytes, 17 bytes in
  // all.
  EXPECT_EQ(encode(Choice{WithFields{5, 9}}),
            (Bytes{1, 0, 0, 0, 5, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Colour::Green), (Bytes{1, 0, 0, 0}));
  // Length 2 in eight bytes, then the raw characters.
  EXPECT_EQ(encode(std::string("ab")), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}));

  // Round trips each alternative, the empty optional included.
  for (const Choice& c : {Choice{Unit{}}, Choice{WithFields{1, std::nullopt}}, Choice{std::string("x")}}) {
    auto back = decode<Choice>(encode(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
  }
}

TEST(Encoding, DecodingRefusesMalformedInput) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool (*decodes)(const Bytes&);
  };
  const Case cases[] = {
      {"tag past the last variant", {3, 0, 0, 0}, [](const Bytes& b) { return decode<Choice>(b).ok(); }},
      {"field-less enum out of range", {2, 0, 0, 0}, [](const Bytes& b) { return decode<Colour>(b).ok(); }},
      {"option tag 2", {2, 1, 0, 0, 0}, [](const Bytes& b) { return decode<std::optional<std::uint32_t>>(b).ok(); }},
      {"bool 2", {2}, [](const Bytes& b) { return decode<bool>(b).ok(); }},
      {"trailing byte", {1, 0, 0, 0, 0}, [](const Bytes& b) { return decode<std::uint32_t>(b).ok(); }},
      {"short integer", {1, 0, 0}, [](const Bytes& b) { return decode<std::uint32_t>(b).ok(); }},
      {"invalid utf-8", {1, 0, 0, 0, 0, 0, 0, 0, 0xff}, [](const Bytes& b) { return decode<std::string>(b).ok(); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes(c.bytes)) << c.what;

  auto bad_tag = decode<Choice>(Bytes{3, 0, 0, 0});
  ASSERT_FALSE(bad_tag.ok());
  // The bound in the message is the alternative count of Choice, three.
  EXPECT_EQ(bad_tag.error().display(),
            "erro de serialização: invalid enum variant tag 3, expected less than 3");
}

TEST(Encoding, HugeCountFailsWithoutAllocating) {
  // A transaction claiming 2^62 inputs in a 28-byte body: the count is
  // compared with the bytes present before anything is reserved.
  Bytes b = encode(core_types::Transaction{});
  b[4] = 0;
  // With the input count as eight little-endian bytes from offset 4, a top byte of 0x40 gives the
  // 2^62 above.
  b[11] = 0x40;
  auto r = decode<core_types::Transaction>(b);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().description.find("runs past the end"), std::string::npos);

  // Sixteen 0xff bytes: a length prefix of 2^64 - 1 with only eight bytes after it, refused for
  // both element sizes.
  Bytes all_ff(16, 0xff);
  EXPECT_FALSE(decode<std::vector<std::uint64_t>>(all_ff).ok());
  EXPECT_FALSE(decode<Bytes>(all_ff).ok());
}

}  // namespace
