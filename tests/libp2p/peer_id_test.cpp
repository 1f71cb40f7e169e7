// Ed25519 identities and peer ids against vectors made with the JavaScript
// libp2p packages, and peer-id bytes and texts that must be refused.

#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/base58.hpp"
#include "libp2p/peer_id.hpp"
#include "support/hex.hpp"
#include "vectors.hpp"

namespace corvane::libp2p {
namespace {

// Dereferences the parse result unchecked; for valid hex literals only.
Bytes hex(std::string_view h) { return *support::from_hex(h); }

// Builds a keypair from a 32-byte seed. A bad seed string fails the expectation and leaves the
// seed zeroed.
Ed25519Keypair key_from_hex(std::string_view h) {
  std::array<std::uint8_t, 32> seed{};
  EXPECT_TRUE(support::from_hex_exact(h, seed));
  return Ed25519Keypair::from_seed(seed);
}

// Each row has four columns: seed hex, protobuf public key hex, base58 peer id, and the signature
// over "hello" in hex.
TEST(PeerId, MatchesTheJavaScriptVectors) {
  const auto rows = test::read_vectors("peer_ids.txt");
  ASSERT_GE(rows.size(), 16u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const auto key = key_from_hex(row[0]);
    EXPECT_EQ(support::to_hex(key.public_key().to_protobuf()), row[1]);
    const PeerId id = PeerId::from_public_key(key.public_key());
    EXPECT_EQ(id.to_base58(), row[2]);
    // 38 bytes: a 0x00 multihash code, the length 0x24 (36), then the 36-byte protobuf key.
    EXPECT_EQ(id.bytes().size(), 38u);
    EXPECT_EQ(support::to_hex(key.sign(as_bytes("hello"))), row[3]);

    // Parsing the text back must give an equal id whose embedded Ed25519 key matches the key the
    // id was made from.
    auto parsed = PeerId::parse(row[2]);
    ASSERT_TRUE(parsed.ok()) << row[2];
    EXPECT_EQ(*parsed, id);
    ASSERT_TRUE(parsed->ed25519_public_key().has_value());
    EXPECT_EQ(*parsed->ed25519_public_key(), key.public_key());
    EXPECT_TRUE(key.public_key().verify(as_bytes("hello"), hex(row[3])));
    // One changed letter must make the same signature fail.
    EXPECT_FALSE(key.public_key().verify(as_bytes("hellp"), hex(row[3])));
  }
}

TEST(PeerId, DebugFormAndHashing) {
  const auto key = key_from_hex(std::string(64, '0'));
  const PeerId id = PeerId::from_public_key(key.public_key());
  EXPECT_EQ(support::debug_string(id), "PeerId(\"12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN\")");
  // Equal ids must hash alike, so the set keeps one element.
  std::unordered_set<PeerId> set{id, id};
  EXPECT_EQ(set.size(), 1u);
}

TEST(PeerId, HashedIdsParseButCarryNoKey) {
  auto id = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(id.ok());
  // 34 bytes: a two-byte multihash header plus a 32-byte digest, which holds no key to extract.
  EXPECT_EQ(id->bytes().size(), 34u);
  EXPECT_FALSE(id->ed25519_public_key().has_value());
  EXPECT_EQ(id->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(PeerId, RefusesMalformedBytes) {
  const std::string key = "080112203b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  // The unaltered form parses, so each case below fails because of its own change.
  ASSERT_TRUE(PeerId::from_bytes(hex("0024" + key)).ok());
  // The first four bytes of each case are the multihash code and the declared length; the rest is
  // a changed protobuf key. Shortened or lengthened data gives Truncated or TrailingBytes.
  // Structural faults give Malformed. An unknown key type or multihash code gives UnknownCode.
  const std::pair<std::string, DecodeError> cases[] = {
      {"", DecodeError::Truncated},
      {"0024" + key.substr(0, 70), DecodeError::Truncated},
      {"0024" + key + "00", DecodeError::TrailingBytes},
      {"0023" + key.substr(0, 4) + "1f" + key.substr(6, 62), DecodeError::Truncated},  // 31-byte data, length says 32
      {"0023" + key.substr(0, 4) + "1f" + key.substr(8), DecodeError::Malformed},     // 31-byte Ed25519 key
      {"0002" "0801", DecodeError::Malformed},                                        // no data field
      {"0004" "1200" "0801", DecodeError::Malformed},                                 // empty Ed25519 data
      {"0026" "0801" + key.substr(4) + "0801", DecodeError::Malformed},              // type repeated
      {"0024" "0809" + key.substr(4), DecodeError::UnknownCode},                      // key type 9
      {"0124" + key, DecodeError::UnknownCode},                                       // not a peer-id hash
  };
  for (const auto& [h, error] : cases) {
    auto r = PeerId::from_bytes(hex(h));
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_EQ(r.error(), error) << h;
  }
}

TEST(PeerId, RefusesMalformedText) {
  // The inputs are: empty, a prefix alone, a final '0' outside the base58 alphabet, one character
  // too many, and text in another encoding.
  for (std::string_view bad : {"", "12D3KooW", "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXT0",
                               "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTNN",
                               "bafzbeigai3eoy2ccc7ybwjfz5r3rdxqrinwi4rwytly24tdbh6yk7zslrm"}) {
    EXPECT_FALSE(PeerId::parse(bad).ok()) << bad;
  }
  // Overlong text must be refused as well.
  EXPECT_FALSE(PeerId::parse(std::string(10'000, '2')).ok());
}

TEST(Ed25519Keypair, CopiesSignAlikeAndGenerateDiffers) {
  const auto a = Ed25519Keypair::generate();
  const auto b = Ed25519Keypair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  Ed25519Keypair c = a;
  // Ed25519 signing is deterministic, so a copy of the keypair gives the identical signature.
  EXPECT_EQ(c.sign(as_bytes("m")), a.sign(as_bytes("m")));
  const auto seed = a.seed();
  EXPECT_EQ(Ed25519Keypair::from_seed(seed).public_key(), a.public_key());
  // 63 bytes is one short of an Ed25519 signature, so verification must fail.
  EXPECT_FALSE(a.public_key().verify(as_bytes("m"), Bytes(63, 0)));
}

}  // namespace
}  // namespace corvane::libp2p
