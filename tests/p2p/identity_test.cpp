// The identity file, address validation, dial keys and the error texts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "libp2p/peer_id.hpp"
#include "p2p/identity.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::p2p {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

// The temporary stream is destroyed at the end of the statement, so the file is closed before the
// code under test reads it; an existing file is truncated.
void write_file(const std::filesystem::path& p, std::size_t n, char fill = 'k') {
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

// Keys are compared through the peer ids they yield, not byte by byte.
PeerId id_of(const libp2p::Ed25519Keypair& k) { return PeerId::from_public_key(k.public_key()); }

// The key is created together with its missing a/b directories, has 32 bytes and owner-only
// read-write mode, and a second load returns the same identity.
TEST(IdentityFile, MissingIsCreatedWithItsDirectoriesAndKept) {
  testkit::TempDir dir;
  const auto path = dir / "a/b/node_key.bin";
  auto first = load_or_create_identity(path);
  ASSERT_TRUE(first.ok()) << display(first.error());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 0777 mask keeps only the permission bits, dropping the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(id_of(*first), id_of(*second));
}

// A 32-byte file is used as the Ed25519 seed: thirty-two 0x07 bytes give the same peer id as
// from_seed with a seed of all 7s.
TEST(IdentityFile, ThirtyTwoBytesAreTheSeed) {
  testkit::TempDir dir;
  const auto path = dir / "node_key.bin";
  write_file(path, 32, '\x07');
  auto key = load_or_create_identity(path);
  ASSERT_TRUE(key.ok());
  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  EXPECT_EQ(id_of(*key), id_of(libp2p::Ed25519Keypair::from_seed(seed)));
}

TEST(IdentityFile, WrongLengthOrUnreadableIsAnErrorAndNothingIsReplaced) {
  // Every length other than 32, including 0, is refused with InvalidKeyFile, and the file keeps
  // its original size.
  for (std::size_t n : {0u, 31u, 33u, 4096u}) {
    testkit::TempDir dir;
    const auto path = dir / "node_key.bin";
    write_file(path, n);
    auto r = load_or_create_identity(path);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), P2pError{p2p_error::InvalidKeyFile{}});
    EXPECT_EQ(display(r.error()), "key file invalid: expected 32-byte Ed25519 secret key");
    EXPECT_EQ(std::filesystem::file_size(path), n);
  }
  {
    // CI runs as root, so an unreadable file is made with a directory.
    testkit::TempDir dir;
    const auto path = dir / "node_key.bin";
    // A directory at the key path makes reading fail with EISDIR, and nothing is written into the
    // directory.
    std::filesystem::create_directory(path);
    auto r = load_or_create_identity(path);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(std::holds_alternative<p2p_error::Io>(r.error()));
    EXPECT_EQ(std::get<p2p_error::Io>(r.error()).value.code, EISDIR);
    EXPECT_TRUE(display(r.error()).starts_with("I/O error: "));
    EXPECT_TRUE(std::filesystem::is_empty(path));
  }
  {
    // A parent that is a file: the key cannot be created.
    testkit::TempDir dir;
    // A plain file named p2p stands where a directory is needed, so creating the key path fails
    // with an Io error.
    write_file(dir / "p2p", 1);
    auto r = load_or_create_identity(dir / "p2p/node_key.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<p2p_error::Io>(r.error()));
  }
}

// An empty second field means the address is accepted; otherwise the error names the first part
// that is refused, or (empty) and (missing tcp) where a part is absent.
TEST(ValidateMultiaddr, AcceptsIp4TcpWithOptionalPeerAndNamesWhatItRefuses) {
  const std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  const std::pair<std::string, std::string> cases[] = {
      {"/ip4/0.0.0.0/tcp/30333", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer, ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/ws", ""},  // after the peer id nothing is examined
      {"", "(empty)"},
      {"/ip4/1.2.3.4", "(missing tcp)"},
      {"/ip4/1.2.3.4/udp/30333", "/udp/30333"},
      {"/ip6/::1/tcp/30333", "/ip6/::1"},
      {"/dns4/example.com/tcp/30333", "/dns4/example.com"},
      {"/tcp/30333", "/tcp/30333"},
      {"/ip4/1.2.3.4/tcp/1/ws", "/ws"},
      {"/ip4/1.2.3.4/tcp/1/tcp/2", "/tcp/2"},
  };
  for (const auto& [text, refused] : cases) {
    auto addr = Multiaddr::parse(text);
    // Every text must parse, even the empty one, so that only validate_multiaddr does the
    // refusing.
    ASSERT_TRUE(addr.ok()) << text;
    auto r = validate_multiaddr(*addr);
    if (refused.empty()) {
      EXPECT_TRUE(r.ok()) << text;
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(display(r.error()), "unsupported multiaddr protocol: " + refused);
    }
  }
}

TEST(DialAddrKey, IgnoresThePeerId) {
  auto a = Multiaddr::parse("/ip4/1.2.3.4/tcp/30333/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN");
  auto b = Multiaddr::parse("/ip4/1.2.3.4/tcp/30333/p2p/12D3KooWHoSyTgntm77sXShoeX9uNkqKNMhHxKtskaHqnA54SrSG");
  auto c = Multiaddr::parse("/ip4/1.2.3.4/tcp/30333");
  auto d = Multiaddr::parse("/ip4/1.2.3.4/tcp/30334");
  // The /p2p part is dropped, so the same host and port give the same key whichever peer id
  // follows, or none.
  EXPECT_EQ(dial_addr_key(*a), dial_addr_key(*b));
  EXPECT_EQ(dial_addr_key(*a), dial_addr_key(*c));
  // Without a peer id, the key is just the address bytes; a different port gives a different key.
  EXPECT_EQ(dial_addr_key(*c), c->to_bytes());
  EXPECT_NE(dial_addr_key(*c), dial_addr_key(*d));
}

TEST(P2pError, DisplayTexts) {
  using namespace p2p_error;
  // Io errors show the OS message followed by its number.
  EXPECT_EQ(display(Io{OsError::from_errno(ENOENT)}), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(display(Transport{"x"}), "transport error: x");
  EXPECT_EQ(display(Dial{"x"}), "dial error: x");
  EXPECT_EQ(display(GossipSetup{"x"}), "gossipsub setup error: x");
  EXPECT_EQ(display(GossipPublish{"x"}), "gossip publish error: x");
  EXPECT_EQ(display(MessageTooLarge{10, 5}), "message too large: 10 bytes > limit 5 bytes");
  // debug_string shows the variant name and its fields, with strings in quotes.
  EXPECT_EQ(support::debug_string(P2pError{AddrUnsupportedProtocol{"(empty)"}}),
            "AddrUnsupportedProtocol { protocol: \"(empty)\" }");
  EXPECT_EQ(support::debug_string(P2pError{Io{OsError::from_errno(EISDIR)}}),
            "Io(Os { code: 21, message: \"Is a directory\" })");
  // The clock reads wall-clock seconds, above the bound used in these tests.
  EXPECT_GT(system_now_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace corvane::p2p
