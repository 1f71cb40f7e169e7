/*
 * Checks the strict JSON reader against short texts: one value with any surrounding whitespace is
 * accepted, while a repeated key at any depth, a second value, trailing text, empty input and
 * nesting past the bound are refused. The bound defaults to JSON_MAX_DEPTH, and a second argument
 * sets it. Numbers keep their unsigned, signed or floating kind, and the ordered variant keeps
 * object members in input order and refuses repeats too.
 */
#include <gtest/gtest.h>

#include "http_client/json_strict.hpp"

namespace {

using namespace corvane::http_client;

// Each bracket pair is one level, so nested(2) is "[[]]" at depth 2, and nested(JSON_MAX_DEPTH)
// sits exactly on the default bound while one more level goes past it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrict, OneValueNoRepeatedKeyBoundedDepth) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,2]})", true},
      {" {\"a\":1} \n\t", true},
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"k":1,"k":1}})", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1} x)", false},
      {"", false},
      {nested(JSON_MAX_DEPTH), true},
      {nested(JSON_MAX_DEPTH + 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text).ok(), c.ok) << c.text;

  EXPECT_TRUE(parse_json_strict(nested(128), 128).ok());
  const auto deep = parse_json_strict(nested(129), 128);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting deeper than 128");
  // A long line of openers is refused at the bound, not by exhausting the stack.
  EXPECT_FALSE(parse_json_strict_ordered(std::string(64 << 10, '['), 128).ok());
}

TEST(JsonStrict, NumbersKeepTheirKindAndOrderedKeepsMembers) {
  // 18446744073709551615 is 2^64-1, the largest uint64, so it only fits if the reader keeps it
  // unsigned instead of turning it into a signed or floating value.
  const auto doc = parse_json_strict(R"({"u":18446744073709551615,"n":-1,"f":1.5})").value();
  EXPECT_TRUE(doc["u"].is_number_unsigned());
  EXPECT_EQ(doc["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(doc["n"].is_number_integer());
  EXPECT_TRUE(doc["f"].is_number_float());
  // The ordered reader must keep "z" before "a" and "y" before "b", so dump() gives back the input
  // text byte for byte.
  const auto ordered = parse_json_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})", 128).value();
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_FALSE(parse_json_strict_ordered(R"({"z":1,"z":1})", 128).ok());
}

}  // namespace
