// Multiaddresses: both forms against the JavaScript vectors, and hostile
// text and bytes.

#include <gtest/gtest.h>

#include "libp2p/multiaddr.hpp"
#include "support/hex.hpp"
#include "vectors.hpp"

namespace corvane::libp2p {
namespace {

// Dereferences without checking, so it is meant only for hex that is known to be valid.
Bytes hex(std::string_view h) { return *support::from_hex(h); }

TEST(Multiaddr, MatchesTheJavaScriptVectorsBothWays) {
  // Each row pairs the text form with the hex of its byte form.
  const auto rows = test::read_vectors("multiaddrs.txt");
  ASSERT_GE(rows.size(), 19u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    auto from_text = Multiaddr::parse(row[0]);
    ASSERT_TRUE(from_text.ok()) << row[0] << " " << support::debug_string(from_text.error());
    EXPECT_EQ(support::to_hex(from_text->to_bytes()), row[1]) << row[0];
    auto from_bytes = Multiaddr::from_bytes(hex(row[1]));
    ASSERT_TRUE(from_bytes.ok()) << row[1] << " " << support::debug_string(from_bytes.error());
    // Printing the decoded bytes must reproduce the vector text exactly, so the vectors hold only
    // canonical text.
    EXPECT_EQ(from_bytes->to_string(), row[0]);
    EXPECT_EQ(*from_bytes, *from_text);
  }
}

TEST(Multiaddr, ComponentsAndAccessors) {
  // A trailing "/" is accepted and adds no component.
  auto a = Multiaddr::parse("/ip4/10.0.0.7/tcp/30333/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/");
  ASSERT_TRUE(a.ok());
  const auto& c = a->components();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].as_ip4(), (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
  EXPECT_EQ(c[1].as_port(), 30333);
  ASSERT_TRUE(c[2].as_peer_id().has_value());
  EXPECT_EQ(c[2].as_peer_id()->to_base58(), "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN");
  EXPECT_EQ(c[1].to_string(), "/tcp/30333");
  // Accessors for another protocol return empty; here a port is asked of an ip4 component.
  EXPECT_FALSE(c[0].as_port());

  Multiaddr built({Component::ip4({10, 0, 0, 7}), Component::tcp(30333), Component::p2p(*c[2].as_peer_id())});
  EXPECT_EQ(built, *a);
  // The debug form is the quoted text, with the trailing slash of the parsed input gone.
  EXPECT_EQ(support::debug_string(built),
            "\"/ip4/10.0.0.7/tcp/30333/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\"");

  // Both "" and "/" parse to an address with no components, which prints as "".
  for (std::string_view empty : {"", "/"}) {
    auto e = Multiaddr::parse(empty);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(e->to_string(), "");
  }
  EXPECT_TRUE(Multiaddr::from_bytes({}).ok());
}

template <class E>
bool holds(const MultiaddrError& e) {
  return std::holds_alternative<E>(e);
}

TEST(Multiaddr, TheLargestAddressesPrintAndReadBack) {
  for (const auto& one : {Component::ip4({255, 255, 255, 255}), Component::tcp(65535), Component{Protocol::QuicV1, {}}}) {
    Multiaddr big;
    while (big.to_bytes().size() + one.value.size() + 2 <= MAX_MULTIADDR_BYTES) big.push(one);
    auto from_bytes = Multiaddr::from_bytes(big.to_bytes());
    ASSERT_TRUE(from_bytes.ok());
    // The text form of an address near the byte cap must also stay within the text limit.
    auto from_text = Multiaddr::parse(big.to_string());
    ASSERT_TRUE(from_text.ok()) << big.to_string().size();
    EXPECT_EQ(*from_text, big);
  }
}

TEST(Multiaddr, RefusesBadText) {
  using namespace multiaddr_error;
  // An address must start with "/" and may not contain empty components. Leading zeros and signs
  // are refused in numbers. After a protocol that takes no value, such as ws, the next part is
  // read as a protocol name.
  const std::pair<std::string, MultiaddrError> cases[] = {
      {"ip4/1.2.3.4", Syntax{}},
      {"/ip4/1.2.3.4//tcp/1", Syntax{}},
      {"/ip4/1.2.3.4/tcp/1//", Syntax{}},
      {"/ip5/1.2.3.4", UnknownProtocol{"ip5"}},
      {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", UnknownProtocol{"ipfs"}},
      {"/ip4", MissingValue{"ip4"}},
      {"/ip4/1.2.3.4/tcp", MissingValue{"tcp"}},
      {"/ip4/1.2.3", InvalidValue{"ip4", "1.2.3"}},
      {"/ip4/1.2.3.4.5", InvalidValue{"ip4", "1.2.3.4.5"}},
      {"/ip4/256.1.1.1", InvalidValue{"ip4", "256.1.1.1"}},
      {"/ip4/01.2.3.4", InvalidValue{"ip4", "01.2.3.4"}},
      {"/ip4/1..3.4", InvalidValue{"ip4", "1..3.4"}},
      {"/ip4/-1.2.3.4", InvalidValue{"ip4", "-1.2.3.4"}},
      {"/ip4/1.2.3.4/tcp/65536", InvalidValue{"tcp", "65536"}},
      {"/ip4/1.2.3.4/tcp/+1", InvalidValue{"tcp", "+1"}},
      {"/ip4/1.2.3.4/tcp/030333", InvalidValue{"tcp", "030333"}},
      {"/ip4/1.2.3.4/tcp/x", InvalidValue{"tcp", "x"}},
      {"/ip6/1:2:3", InvalidValue{"ip6", "1:2:3"}},
      {"/ip6/" + std::string(60, '1'), InvalidValue{"ip6", std::string(60, '1')}},
      {"/dns/" + std::string(254, 'a'), InvalidValue{"dns", std::string(254, 'a')}},
      {"/p2p/12D3KooW", InvalidValue{"p2p", "12D3KooW"}},
      {"/ws/x", UnknownProtocol{"x"}},
      {"/tcp/1" + std::string(MAX_MULTIADDR_TEXT, '/'), TooLong{}},
  };
  for (const auto& [text, error] : cases) {
    auto r = Multiaddr::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text << " -> " << support::debug_string(r.error());
  }
  // Many small components add up to more bytes than any address may have.
  std::string many;
  // 600 "/ws" components come to 1800 characters of text. The existing comment's byte-count
  // reasoning applies.
  for (int i = 0; i < 600; ++i) many += "/ws";
  auto r = Multiaddr::parse(many);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(holds<TooLong>(r.error()));
}

TEST(Multiaddr, RefusesBadBytes) {
  using namespace multiaddr_error;
  const std::pair<std::string, MultiaddrError> cases[] = {
      {"04010203", Decode{DecodeError::Truncated}},                  // ip4 short
      {"040102030406", Decode{DecodeError::Truncated}},               // tcp without port
      {"0401020304067d", Decode{DecodeError::Truncated}},
      {"350b6578616d", Decode{DecodeError::Truncated}},              // dns length past the end
      {"35ff01" + std::string(510, '6'), Decode{DecodeError::LengthTooLarge}},
      {"3500", Decode{DecodeError::Malformed}},                      // empty dns name
      {"35012f", Decode{DecodeError::Malformed}},                    // "/" as a name
      {"350100", Decode{DecodeError::Malformed}},
      {"a5030401020304", Decode{DecodeError::Malformed}},            // p2p that is no peer id
      {"a5032d" + std::string(90, '0'), Decode{DecodeError::LengthTooLarge}},
      {"8400", Decode{DecodeError::VarintOverlong}},
      {"ffffffffffffffffff01", Decode{DecodeError::VarintTooLong}},
      {"05", UnknownProtocol{"code 5"}},
      {"e103", UnknownProtocol{"code 481"}},
  };
  for (const auto& [h, error] : cases) {
    auto r = Multiaddr::from_bytes(hex(h));
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_EQ(r.error(), error) << h << " -> " << support::debug_string(r.error());
  }
  // Input one byte over the byte cap is refused as TooLong, whatever its contents.
  EXPECT_EQ(Multiaddr::from_bytes(Bytes(MAX_MULTIADDR_BYTES + 1, 0xdd)).error(), MultiaddrError{TooLong{}});
}

}  // namespace
}  // namespace corvane::libp2p
