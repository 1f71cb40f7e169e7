// The peer table and peers.dat, scores and rate limits, bans and unbans, and
// the bootstrap list.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "p2p/bans.hpp"
#include "p2p/bootstrap.hpp"
#include "p2p/peer_scores.hpp"
#include "p2p/peer_table.hpp"
#include "support_io/log.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::p2p {
namespace {

// Ban length in seconds handed to apply_score_delta, punish_peer and do_check_unbans; a ban set at
// time now ends at now + BAN, e.g. 500 + 3600 = 4100.
constexpr std::uint64_t BAN = 3'600;
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Builds a 34-byte id from a two-byte prefix followed by 32 copies of n, so each n gives a
// distinct id; value() throws if the bytes do not parse.
PeerId peer(std::uint8_t n) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return PeerId::from_bytes(mh).value();
}

Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

// Peer n also gets its own address 10.0.0.n on port 30333; the score defaults to 100 and there is
// no ban unless one is passed.
PeerRecord record(std::uint8_t n, std::uint64_t seen, std::int32_t score = 100,
                  std::optional<std::uint64_t> ban = std::nullopt) {
  PeerRecord r = PeerRecord::make(peer(n), addr("/ip4/10.0.0." + std::to_string(n) + "/tcp/30333"), seen);
  r.score = score;
  r.banned_until_secs = ban;
  return r;
}

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Appends the low n bytes of v, least significant first: le(out, 0x0102, 2) appends 02 01, and a
// score of -7 cast to uint32 with n = 4 appends F9 FF FF FF.
void le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---------------------------------------------------------------- peers.dat

PeerTable one_record_table() {
  // The second constructor argument is the age limit that evict_expired applies, as
  // EvictExpiredAtTheAgeLimit shows.
  PeerTable table(1'024, 604'800);
  table.upsert(record(1, 1'000));
  return table;
}

// The file laid out by hand from its table: count, then per record the id and
// address as length-prefixed bytes, last seen, score, optional ban.
TEST(PeersFile, LayoutAndByteExactRoundTrip) {
  testkit::TempDir dir;
  const auto path = dir / "peers.dat";
  PeerTable table(1'024, 604'800);
  table.upsert(record(1, 1'000, -7));
  table.upsert(record(2, 2'000, 55, 9'999));

  // The expected bytes assume save writes records in the order they were upserted, peer 1 then
  // peer 2.
  Bytes expected;
  le(expected, 2, 8);
  for (const PeerRecord& r : {record(1, 1'000, -7), record(2, 2'000, 55, 9'999)}) {
    le(expected, r.peer_id_bytes.size(), 8);
    expected.insert(expected.end(), r.peer_id_bytes.begin(), r.peer_id_bytes.end());
    le(expected, r.addr_bytes.size(), 8);
    expected.insert(expected.end(), r.addr_bytes.begin(), r.addr_bytes.end());
    le(expected, r.last_seen_secs, 8);
    // The score goes out as its two's-complement bit pattern, so negative scores survive the round
    // trip.
    le(expected, static_cast<std::uint32_t>(r.score), 4);
    if (r.banned_until_secs) {
      expected.push_back(1);
      le(expected, *r.banned_until_secs, 8);
    } else {
      expected.push_back(0);
    }
  }
  ASSERT_TRUE(save_peer_table(table, path).ok());
  EXPECT_EQ(read_all(path), expected);
  // After a successful save only peers.dat remains; the temporary is gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "peers.tmp"));

  auto loaded = load_peer_table(path, 1'024, 604'800);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Loading, then saving again, must give back the same records and the very same bytes.
  EXPECT_EQ(loaded->all_records(), table.all_records());
  const auto again = dir / "again.dat";
  ASSERT_TRUE(save_peer_table(*loaded, again).ok());
  EXPECT_EQ(read_all(again), expected);
  EXPECT_EQ(loaded->get(peer(2).bytes())->peer_id(), peer(2));
  EXPECT_EQ(loaded->get(peer(2).bytes())->addr(), addr("/ip4/10.0.0.2/tcp/30333"));
}

TEST(PeersFile, DamagedFilesAreErrorsWithoutLargeAllocations) {
  testkit::TempDir dir;
  const auto path = dir / "peers.dat";
  PeerTable table = one_record_table();
  ASSERT_TRUE(save_peer_table(table, path).ok());
  const Bytes good = read_all(path);

  Bytes huge_count;
  // A count of 2^60 over an 8-byte file; the loader must fail rather than reserve room for that
  // many records.
  le(huge_count, std::uint64_t{1} << 60, 8);
  // assign throws away the copied count and starts over with a count of 1, followed by an id
  // length of 2^60.
  Bytes huge_id = huge_count;  // count 1 record whose id claims 2^60 bytes
  huge_id.assign({1, 0, 0, 0, 0, 0, 0, 0});
  le(huge_id, std::uint64_t{1} << 60, 8);
  Bytes zero_count;
  le(zero_count, 0, 8);

  const struct {
    const char* name;
    Bytes content;
    bool ok;
  } cases[] = {
      {"0-byte file", {}, false},
      {"truncated", Bytes(good.begin(), good.end() - 3), false},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }(), false},
      {"count far beyond the bytes", huge_count, false},
      {"id length far beyond the bytes", huge_id, false},
      {"count 0", zero_count, true},
      {"unparsable id kept as bytes", [&] {
         // One record: a 3-byte id that does not parse, a 0-byte address, last seen 5, score 100
         // and no ban; it still loads.
         Bytes b;
         le(b, 1, 8);
         le(b, 3, 8);
         b.insert(b.end(), {9, 9, 9});
         le(b, 0, 8);
         le(b, 5, 8);
         le(b, 100, 4);
         b.push_back(0);
         return b;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.content);
    auto r = load_peer_table(path, 1'024, 604'800);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      // Every load failure, whatever its cause, must start with this exact prefix.
      EXPECT_EQ(r.error().rfind("erro de serialização: ", 0), 0u) << r.error();
    }
  }
  // The file still holds the last case, so this loads the record whose id is kept as bytes and
  // whose peer_id() is empty.
  auto odd = load_peer_table(path, 1'024, 604'800);
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_FALSE(odd->all_records()[0].peer_id());

  // A missing file is not an error: it loads as an empty table.
  EXPECT_EQ(load_peer_table(dir / "absent.dat", 1'024, 604'800)->size(), 0u);
}

TEST(PeersFile, FailedSaveLeavesTheOldFile) {
  testkit::TempDir dir;
  const auto path = dir / "peers.dat";
  PeerTable table = one_record_table();
  ASSERT_TRUE(save_peer_table(table, path).ok());
  const Bytes before = read_all(path);

  // A crash after writing peers.tmp but before the rename: the old file is
  // what loads.
  write_all(dir / "peers.tmp", Bytes(17, 0xee));
  auto loaded = load_peer_table(path, 1'024, 604'800);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), 1u);

  // The temporary cannot be created: the save fails, the old file stays.
  std::filesystem::remove(dir / "peers.tmp");
  // A directory where the temporary should go makes creating it fail, so the save stops before it
  // can touch peers.dat.
  std::filesystem::create_directory(dir / "peers.tmp");
  table.upsert(record(2, 2'000));
  EXPECT_FALSE(save_peer_table(table, path).ok());
  EXPECT_EQ(read_all(path), before);
}

TEST(PeersFile, LoadingMoreThanCapacityKeepsTheMostRecent) {
  testkit::TempDir dir;
  const auto path = dir / "peers.dat";
  PeerTable big(10, 604'800);
  for (std::uint8_t i = 1; i <= 5; ++i) big.upsert(record(i, 100 * i));
  ASSERT_TRUE(save_peer_table(big, path).ok());
  // Five records seen at 100 through 500 loaded into a table of capacity 3 keep the three newest:
  // peers 3, 4 and 5.
  auto small = load_peer_table(path, 3, 604'800);
  ASSERT_TRUE(small.ok());
  std::set<Bytes, BytesLess> kept;
  for (const auto& r : small->all_records()) kept.insert(r.peer_id_bytes);
  EXPECT_EQ(kept, (std::set<Bytes, BytesLess>{peer(3).bytes(), peer(4).bytes(), peer(5).bytes()}));
}

// ---------------------------------------------------------------- the table

TEST(PeerTable, CapacityEvictsTheLeastRecentlySeen) {
  PeerTable t(1'024, 604'800);
  for (std::uint32_t i = 0; i < 1'024; ++i) {
    // Each id differs in bytes 30 and 31, which hold i split high/low; for i up to 1023 byte 30
    // runs from 0 to 3.
    Bytes mh{0x12, 0x20};
    mh.resize(34, 0);
    mh[30] = static_cast<std::uint8_t>(i >> 8);
    mh[31] = static_cast<std::uint8_t>(i);
    PeerRecord r = record(1, 10'000 + i);
    r.peer_id_bytes = mh;
    // upsert returns the evicted id only when capacity forces one out, so filling up to exactly
    // 1024 returns nothing.
    EXPECT_FALSE(t.upsert(r));
  }
  // Takes whichever record sits at position 500 of all_records, without assuming an order, and
  // sets its last_seen to 5 so it becomes the oldest.
  PeerRecord stale = *t.get(t.all_records()[500].peer_id_bytes);
  stale.last_seen_secs = 5;
  const Bytes stale_id = stale.peer_id_bytes;
  EXPECT_FALSE(t.upsert(stale));  // a known peer: replaced whole, nothing evicted
  EXPECT_EQ(t.size(), 1'024u);
  EXPECT_EQ(t.get(stale_id)->last_seen_secs, 5u);

  // A 1025th distinct peer must push out the record with the smallest last_seen, which is the
  // stale one.
  const auto evicted = t.upsert(record(200, 50'000));
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->bytes(), stale_id);
  EXPECT_EQ(t.size(), 1'024u);
  EXPECT_FALSE(t.get(stale_id));
}

TEST(PeerTable, EvictExpiredAtTheAgeLimit) {
  PeerTable t(1'024, 604'800);
  const std::uint64_t now = 1'000'000;
  // Age is now minus last_seen: exactly 604800 is kept, 604801 is removed, and a future time
  // counts as age 0; evict_expired returns how many it removed.
  t.upsert(record(1, now - 604'800));      // exactly the limit: stays
  t.upsert(record(2, now - 604'801));      // one second older: goes
  t.upsert(record(3, now + 50));           // in the future: age 0
  EXPECT_EQ(t.evict_expired(now), 1u);
  EXPECT_TRUE(t.get(peer(1).bytes()));
  EXPECT_FALSE(t.get(peer(2).bytes()));
  EXPECT_TRUE(t.get(peer(3).bytes()));
}

// ---------------------------------------------------------------- scores

TEST(PeerScores, DeltaTable) {
  const struct {
    const char* name;
    std::int32_t start;
    std::int32_t delta;
    bool banned;
    std::int32_t score_after;
  } cases[] = {
      {"100 - 50", 100, -50, false, 50},
      {"50 - 50 reaches 0", 50, -50, true, 100},
      {"1 - 2 below 0", 1, -2, true, 100},
      {"saturates at the top", I32_MAX - 5, 10, false, I32_MAX},
      {"saturates at the bottom and bans", I32_MIN + 5, -10, true, 100},
      {"a loaded non-positive score bans on any penalty", -5, -2, true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable t(16, 604'800);
    // Each case starts from a ban ending at 7, so the cases that do not ban show it left as it
    // was.
    t.upsert(record(1, 0, c.start, 7));
    EXPECT_EQ(apply_score_delta(t, peer(1), c.delta, BAN, 1'000), c.banned);
    const PeerRecord* r = t.get(peer(1).bytes());
    EXPECT_EQ(r->score, c.score_after);
    EXPECT_EQ(r->banned_until_secs, c.banned ? std::optional<std::uint64_t>{1'000 + BAN} : std::optional<std::uint64_t>{7});
  }
  PeerTable empty(16, 604'800);
  // An unknown peer is neither banned nor added to the table.
  EXPECT_FALSE(apply_score_delta(empty, peer(1), -1'000, BAN, 1'000));
  EXPECT_EQ(empty.size(), 0u);
}

TEST(PeerScores, PersistedBans) {
  // Only bans ending strictly after now (1000) count, so 1000 is over and 1001 is running; a
  // record whose id does not parse is skipped.
  std::vector<PeerRecord> records{record(1, 0, 100, 1'000),   // ends now: expired
                                  record(2, 0, 100, 1'001),   // still running
                                  record(3, 0, 100),          // never banned
                                  record(4, 0, 100, 5'000)};  // running, but its id is damaged
  records[3].peer_id_bytes = {0x12, 0x20, 1};
  EXPECT_EQ(load_persistent_bans(records, 1'000), (std::vector<PeerId>{peer(2)}));
}

TEST(RateLimits, PerSecondWindowsWithoutCountingRefusals) {
  RateLimiter rl;
  // The limits are counted per peer and per second: 50 transactions and 100 headers within second
  // 10; at second 11 the transaction count starts over.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(rl.check_tx(peer(1), 10));
  EXPECT_FALSE(rl.check_tx(peer(1), 10));
  EXPECT_FALSE(rl.check_tx(peer(1), 10));  // refusals are not recorded
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rl.check_header(peer(1), 10));  // independent limit
  EXPECT_FALSE(rl.check_header(peer(1), 10));
  EXPECT_TRUE(rl.check_tx(peer(2), 10));  // per peer
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(rl.check_tx(peer(1), 11));
  EXPECT_FALSE(rl.check_tx(peer(1), 11));

  // Three queues: peer 1's transactions, peer 1's headers and peer 2's transactions; forget_peer
  // drops both of peer 1's.
  EXPECT_EQ(rl.tracked_queues(), 3u);
  rl.forget_peer(peer(1));
  EXPECT_EQ(rl.tracked_queues(), 1u);
  // prune(t) drops queues whose entries are older than second t, so prune(10) keeps peer 2's entry
  // from second 10 and prune(11) drops it.
  rl.prune(10);  // peer 2's entry is of this second: kept
  EXPECT_EQ(rl.tracked_queues(), 1u);
  rl.prune(11);
  EXPECT_EQ(rl.tracked_queues(), 0u);
}

// ---------------------------------------------------------------- bans

class FakeBlockList : public BlockList {
 public:
  void block(const PeerId& p) override { blocked.insert(p.bytes()); }
  void unblock(const PeerId& p) override { blocked.erase(p.bytes()); }
  // Holds the ids of blocked peers so tests can compare the exact set that was blocked.
  std::set<Bytes, BytesLess> blocked;
};

TEST(Bans, PunishBansAtZeroAndBlocks) {
  PeerTable t(16, 604'800);
  FakeBlockList bl;
  t.upsert(record(1, 0));
  // From a score of 100 the first penalty does not ban, and the second does; a ban blocks the peer
  // and resets its score to 100.
  EXPECT_FALSE(punish_peer(t, bl, peer(1), PENALTY_INVALID, BAN, 500));
  EXPECT_TRUE(bl.blocked.empty());
  EXPECT_TRUE(punish_peer(t, bl, peer(1), PENALTY_INVALID, BAN, 500));
  EXPECT_EQ(bl.blocked, (std::set<Bytes, BytesLess>{peer(1).bytes()}));
  EXPECT_EQ(t.get(peer(1).bytes())->score, 100);
  EXPECT_EQ(t.get(peer(1).bytes())->banned_until_secs, 500 + BAN);
  // With no record nothing is banned and the block list is left alone.
  EXPECT_FALSE(punish_peer(t, bl, peer(9), PENALTY_INVALID, BAN, 500));  // no record
}

TEST(Bans, PeriodicCheck) {
  const std::uint64_t now = 10'000;
  PeerTable t(16, 604'800);
  FakeBlockList bl;
  t.upsert(record(1, 0, 100, now));       // due exactly now
  t.upsert(record(2, 0, 100, now + 1));   // not yet
  t.upsert(record(3, 0, -5));             // loaded with a non-positive score
  // The ban has ended, so the peer is unblocked; with its score at 0 it is banned and blocked
  // again in the same check.
  t.upsert(record(4, 0, 0, now - 10));    // ban over and score 0: lifted, then banned again
  // The table records a ban for this one, but with no parsable id it is never passed to the block
  // list or the report.
  PeerRecord damaged = record(5, 0, -1);  // an id that does not parse: table only
  damaged.peer_id_bytes = {7, 7};
  t.upsert(damaged);
  for (std::uint8_t p : {1, 2, 4}) bl.blocked.insert(peer(p).bytes());
  // A blocked id with no record stays blocked, because the check only goes through table records.
  bl.blocked.insert(peer(6).bytes());     // banned earlier, record since evicted

  PendingBlockRequests pending;
  core_types::Hash h29, h30;
  h29.bytes[0] = 29;
  h30.bytes[0] = 30;
  // Requests aged 29 and 30 seconds: only the one aged 30 is expired and removed, which the counts
  // below confirm.
  pending.insert_or_assign(h29, PendingBlockRequest{peer(1), now - 29});
  pending.insert_or_assign(h30, PendingBlockRequest{peer(1), now - 30});

  const UnbanReport report = do_check_unbans(t, bl, pending, BAN, now);
  // Unblocked and banned peers come in table order; peer 4 shows up in both lists.
  EXPECT_EQ(report.unblocked, (std::vector<PeerId>{peer(1), peer(4)}));
  EXPECT_EQ(report.banned, (std::vector<PeerId>{peer(3), peer(4)}));
  EXPECT_EQ(bl.blocked, (std::set<Bytes, BytesLess>{peer(2).bytes(), peer(3).bytes(), peer(4).bytes(), peer(6).bytes()}));
  EXPECT_FALSE(t.get(peer(1).bytes())->banned_until_secs);
  EXPECT_EQ(t.get(peer(1).bytes())->score, 100);
  EXPECT_EQ(t.get(peer(2).bytes())->banned_until_secs, now + 1);
  EXPECT_EQ(t.get(peer(3).bytes())->banned_until_secs, now + BAN);
  EXPECT_EQ(t.get(peer(3).bytes())->score, 100);
  EXPECT_EQ(t.get(Bytes{7, 7})->banned_until_secs, now + BAN);
  EXPECT_EQ(report.expired_requests, 1u);
  EXPECT_TRUE(pending.contains(h29));
  EXPECT_FALSE(pending.contains(h30));
}

// ---------------------------------------------------------------- bootstrap

class LogCapture {
 public:
  // Captures every line at info level and above; the mutex guards lines_ between the sink and
  // lines().
  LogCapture() {
    support_io::log::set_filter("info");
    support_io::log::set_sink([this](std::string_view line) {
      std::lock_guard g(m_);
      lines_.emplace_back(line);
    });
  }
  // Resetting on destruction leaves no sink pointing at a destroyed capture when the next case
  // starts.
  ~LogCapture() { support_io::log::reset_sink(); }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // Counts lines that contain needle; a line is counted once however often needle appears in it.
  std::size_t count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(Bootstrap, FileTable) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> expected;
    std::size_t warnings;
    const char* warning;
  } cases[] = {
      {"no file", std::nullopt, {}, 0, ""},
      {"empty list", "bootstrap_nodes = []\n", {}, 0, ""},
      {"two entries and other keys",
       "other = 1\nbootstrap_nodes = [\n  \"/ip4/1.2.3.4/tcp/30333\",\n  \"/dns4/seed.example/tcp/1\",\n]\n",
       {"/ip4/1.2.3.4/tcp/30333", "/dns4/seed.example/tcp/1"}, 0, ""},
      {"bad entry skipped", "bootstrap_nodes = [\"not-an-address\", \"/ip4/5.6.7.8/tcp/1\"]\n",
       {"/ip4/5.6.7.8/tcp/1"}, 1, "bootstrap_nodes.toml: invalid multiaddr — skipping"},
      {"key missing", "nodes = []\n", {}, 1, "bootstrap_nodes.toml: TOML parse error — file ignored"},
      {"not TOML", "bootstrap_nodes = [\n", {}, 1, "bootstrap_nodes.toml: TOML parse error — file ignored"},
      {"not strings", "bootstrap_nodes = [1, 2]\n", {}, 1, "bootstrap_nodes.toml: TOML parse error — file ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // Each case gets a fresh directory; with no content no file is written at all.
    if (c.content) {
      std::ofstream(dir / "bootstrap_nodes.toml") << *c.content;
    }
    LogCapture log;
    const auto got = load_bootstrap(dir.path());
    std::vector<std::string> texts;
    for (const auto& a : got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.expected);
    EXPECT_EQ(log.count(" WARN "), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(log.count(c.warning), 1u);
    }
    // The summary line is always logged exactly once, and n_toml counts only entries that were
    // kept, e.g. 1 when one of two is skipped.
    EXPECT_EQ(log.count("bootstrap nodes loaded n_hardcoded=0 n_toml=" + std::to_string(c.expected.size())), 1u);
  }
}

TEST(Bootstrap, UnreadableFileWarnsAndNoDirectoryIsQuiet) {
  testkit::TempDir dir;
  // A directory in place of the file cannot be read as text, which gives a read-error warning and
  // an empty list.
  std::filesystem::create_directory(dir / "bootstrap_nodes.toml");  // there, but not a readable file
  {
    LogCapture log;
    EXPECT_TRUE(load_bootstrap(dir.path()).empty());
    EXPECT_EQ(log.count("bootstrap_nodes.toml: read error"), 1u);
  }
  LogCapture log;
  // With no directory given, nothing is read and nothing is warned, but the summary line is still
  // logged.
  EXPECT_TRUE(load_bootstrap(std::nullopt).empty());
  EXPECT_EQ(log.count(" WARN "), 0u);
  EXPECT_EQ(log.count("bootstrap nodes loaded"), 1u);
}

TEST(Bootstrap, SubnetKeysAndTheOutboundRule) {
  EXPECT_EQ(extract_ipv4_subnet16(addr("/ip4/1.2.3.4/tcp/1")), 1 + 256 * 2);
  EXPECT_EQ(extract_ipv4_subnet16(addr("/ip4/255.255.0.0/tcp/1")), 65'535);
  EXPECT_FALSE(extract_ipv4_subnet16(addr("/dns4/a.example/tcp/1")));
  EXPECT_FALSE(extract_ipv4_subnet16(addr("/ip6/::1/tcp/1")));
  EXPECT_FALSE(extract_ipv4_subnet16(Multiaddr{}));

  // Key 513 (1.2.x.x) and key 127 (127.0.x.x) each already have one connection, so another 1.2
  // address is refused while 1.3 (key 769) is free.
  const SubnetCounts taken{{1 + 256 * 2, 1}, {127, 1}};
  EXPECT_FALSE(outbound_subnet_ok(addr("/ip4/1.2.9.9/tcp/1"), taken));
  EXPECT_TRUE(outbound_subnet_ok(addr("/ip4/1.3.9.9/tcp/1"), taken));
  EXPECT_TRUE(outbound_subnet_ok(addr("/ip4/127.0.0.1/tcp/1"), taken));  // loopback exempt
  EXPECT_TRUE(outbound_subnet_ok(addr("/dns4/a.example/tcp/1"), taken));
  EXPECT_TRUE(outbound_subnet_ok(addr("/ip4/1.2.9.9/tcp/1"), {}));
  // A key function that maps everything to 513 refuses even the DNS address, yet loopback is still
  // let through, so that exemption does not depend on the key.
  const SubnetKeyFn everything_same = [](const Multiaddr&) { return std::optional<std::uint16_t>{513}; };
  EXPECT_FALSE(outbound_subnet_ok(addr("/dns4/a.example/tcp/1"), taken, everything_same));
  EXPECT_TRUE(outbound_subnet_ok(addr("/ip4/127.0.0.1/tcp/1"), taken, everything_same));
}

}  // namespace
}  // namespace corvane::p2p
