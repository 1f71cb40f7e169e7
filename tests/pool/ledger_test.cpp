/*
 * Tests the PayoutLedger file: the exact JSON it writes, reading rules for what a stored or
 * hand-edited document may hold, I/O errors and atomic saving. save goes through a temporary file
 * beside the target and leaves none behind. load treats only an absent file as an empty ledger,
 * reporting other read problems as I/O errors and bad content as JSON errors. The last two tests
 * rerun this program as a child that saves ever newer ledgers while the parent kills it at random
 * moments. The file must still load as one whole version.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "pool/ledger.hpp"
#include "pool/ledger_ops.hpp"
#include "testkit/temp_dir.hpp"
#include "test_files.hpp"

namespace {

using namespace corvane::pool;
namespace fs = std::filesystem;
using corvane::pool::test::slurp;
using corvane::pool::test::spit;
using corvane::testkit::TempDir;

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// A hash as the file writes it: 32 integers.
std::string hash_text(std::uint8_t b, std::size_t n = 32) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(b);
  }
  return s + "]";
}

BlockCredit example_credit() {
  // Payouts plus fee equal the total: 2,821,500,594 + 1,881,000,396 + 47,500,010 = 4,750,001,000.
  return BlockCredit{filled(1), 100, filled(2), {{"alice", 2'821'500'594}, {"bob", 1'881'000'396}},
                     47'500'010, 4'750'001'000, credit_status::Immature{100}};
}

TEST(LedgerFile, OneBlockDocumentIsExact) {
  PayoutLedger l;
  ASSERT_TRUE(record_block(l, example_credit()).ok());
  // Keys come in a fixed order, and the status is an object keyed by its variant name.
  EXPECT_EQ(ledger_to_json(l),
            "{\"credits\":[{\"block_hash\":" + hash_text(1) + ",\"height\":100,\"coinbase_txid\":" + hash_text(2) +
                ",\"miner_payouts\":{\"alice\":2821500594,\"bob\":1881000396},\"pool_fee\":47500010,"
                "\"total_pool_received\":4750001000,\"status\":{\"Immature\":{\"registered_at_tip\":100}}}],"
                "\"pool_utxos\":[],\"wallet_carry\":{},\"pool_fee_retained\":0,\"paid_payouts\":[],"
                "\"pending_submits\":{}}");
  // An empty ledger still writes every top-level key.
  EXPECT_EQ(ledger_to_json(PayoutLedger{}),
            "{\"credits\":[],\"pool_utxos\":[],\"wallet_carry\":{},\"pool_fee_retained\":0,\"paid_payouts\":[],"
            "\"pending_submits\":{}}");
}

PayoutLedger every_kind() {
  using namespace credit_status;
  PayoutLedger l;
  const PayoutOutputs outs = {{"alice", 5}, {"bob", 7}};
  // One credit per status, so every variant passes through the file.
  const std::vector<BlockCreditStatus> statuses = {
      Immature{9},      Pending{},        RolledToCarry{10}, SubmitIntent{filled(3), outs},
      Submitted{filled(4), 11, outs},    Confirmed{filled(5), 12, filled(6), outs},
      Paid{filled(7), 13}, Discarded{"reorg: hash at height 14 changed"}};
  std::uint8_t n = 20;
  for (const auto& s : statuses) {
    l.credits.push_back(BlockCredit{filled(n), n, filled(static_cast<std::uint8_t>(n + 100)), {{"alice", 1}}, 2, 3, s});
    ++n;
  }
  l.pool_utxos = {
      {filled(40), 0, 10, utxo_kind::Coinbase{filled(41), 5}, utxo_status::PendingConfirmations{5, 100}},
      {filled(42), UINT32_MAX, 11, utxo_kind::Change{filled(43)}, utxo_status::Available{}},
      {filled(44), 2, 12, utxo_kind::Change{filled(45)}, utxo_status::InFlight{filled(46)}},
      {filled(47), 3, 13, utxo_kind::Change{filled(48)}, utxo_status::Spent{filled(49)}},
  };
  l.wallet_carry = {{"alice", UINT64_MAX}, {"", 0}};
  l.pool_fee_retained = 77;
  l.paid_payouts = {{filled(50), 60}};
  // pending_submits maps hex txids to byte lists, one of them empty.
  l.pending_submits = {{filled(51).to_hex(), {0, 1, 255}}, {filled(52).to_hex(), {}}};
  return l;
}

TEST(LedgerFile, SaveThenLoadGivesAnEqualLedger) {
  TempDir dir;
  const auto path = dir / "pool_ledger.json";
  // An absent file loads as an empty ledger.
  EXPECT_EQ(PayoutLedger::load(path)->credits.size(), 0u);
  EXPECT_FALSE(fs::exists(path));  // loading creates nothing
  const auto l = every_kind();
  ASSERT_TRUE(l.save(path).ok());
  // Neither possible temporary name is left after a successful save.
  EXPECT_FALSE(fs::exists(dir / "pool_ledger.tmp"));
  EXPECT_FALSE(fs::exists(dir / "pool_ledger.json.tmp"));
  auto back = PayoutLedger::load(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, l);
  const auto first = slurp(path);
  ASSERT_TRUE(back->save(path).ok());
  // Saving what was loaded reproduces the file byte for byte.
  EXPECT_EQ(slurp(path), first);
  // A path without an extension gets one for its temporary file.
  ASSERT_TRUE(l.save(dir / "ledger").ok());
  EXPECT_EQ(*PayoutLedger::load(dir / "ledger"), l);
}

TEST(LedgerFile, NamesThatAreNotUtf8AreReplacedAndMerged) {
  TempDir dir;
  PayoutLedger l;
  auto c = example_credit();
  // Both invalid names become w followed by U+FFFD; loading merges them into one entry of 10 + 20
  // = 30, and the ok amount keeps payouts plus fee equal to the total.
  c.miner_payouts = {{"w\xff", 10}, {"w\xfe", 20}, {"ok", 4'750'001'000 - 47'500'010 - 30}};
  l.credits.push_back(c);
  ASSERT_TRUE(l.save(dir / "l.json").ok());
  auto back = PayoutLedger::load(dir / "l.json");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->credits[0].miner_payouts.at("w\xef\xbf\xbd"), 30u);
  EXPECT_TRUE(verify_conservation(*back).credits_consistent);
}

TEST(LedgerFile, ReadingRules) {
  const std::string credit_head = "{\"block_hash\":" + hash_text(1) + ",\"height\":100,\"coinbase_txid\":" +
                                  hash_text(2) + ",\"miner_payouts\":{\"a\":1},\"pool_fee\":2,\"total_pool_received\":3,";
  const auto with_status = [&](const std::string& status) {
    // Wraps one credit with the given status text into a minimal ledger.
    return "{\"credits\":[" + credit_head + "\"status\":" + status + "}]}";
  };
  const auto with_utxo = [&](const std::string& idx) {
    return "{\"credits\":[],\"pool_utxos\":[{\"txid\":" + hash_text(3) + ",\"idx\":" + idx +
           ",\"value\":1,\"kind\":{\"Change\":{\"from_payout_txid\":" + hash_text(4) + "}},\"status\":\"Available\"}]}";
  };
  const std::string txid = ",\"payout_txid\":" + hash_text(5);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string fragment = "";  // in the error, or in the re-saved document
  };
  // Missing top-level fields other than credits default; duplicate map keys keep the last value
  // while duplicate struct fields fail; positional arrays load only at an accepted length; an
  // empty fragment matches any text.
  const std::vector<Case> cases = {
      {"only credits", "{\"credits\":[]}", true},
      {"no credits", "{\"pool_utxos\":[]}", false, "missing field `credits`"},
      {"empty file", "", false},
      {"only whitespace around", " \n{ \"credits\" : [ ] }\n\t", true},
      {"trailing text", "{\"credits\":[]} {}", false},
      {"bare Immature", with_status("\"Immature\""), false, "Immature"},
      {"Immature with null", with_status("{\"Immature\":null}"), false},
      {"Pending as null object", with_status("{\"Pending\":null}"), true, "\"status\":\"Pending\""},
      {"Pending with a body", with_status("{\"Pending\":{}}"), false},
      {"two variant keys", with_status("{\"Pending\":null,\"Paid\":null}"), false},
      {"unknown variant", with_status("\"Lost\""), false, "Lost"},
      {"Submitted without outputs", with_status("{\"Submitted\":{\"submitted_at_tip\":4" + txid + "}}"), true,
       "\"outputs\":[]"},
      {"Confirmed without outputs",
       with_status("{\"Confirmed\":{\"confirmed_at_height\":4,\"block_hash\":" + hash_text(6) + txid + "}}"), true},
      {"SubmitIntent without outputs", with_status("{\"SubmitIntent\":{\"payout_txid\":" + hash_text(5) + "}}"), false,
       "missing field `outputs`"},
      {"outputs pair of three", with_status("{\"SubmitIntent\":{\"outputs\":[[\"a\",1,2]]" + txid + "}}"), false},
      {"hash of 31", "{\"credits\":[" + credit_head + "\"status\":\"Pending\"}],\"paid_payouts\":[{\"payout_txid\":" +
                         hash_text(1, 31) + ",\"paid_at_height\":1}]}", false, "invalid length 31"},
      {"hash of 33", "{\"credits\":[],\"paid_payouts\":[{\"payout_txid\":" + hash_text(1, 33) + ",\"paid_at_height\":1}]}",
       false, "invalid length 33"},
      {"hash with 256", "{\"credits\":[],\"paid_payouts\":[[" + hash_text(1, 31).substr(0, hash_text(1, 31).size() - 1) +
                            ",256],1]]}", false},
      {"hash as text", "{\"credits\":[],\"paid_payouts\":[{\"payout_txid\":\"00\",\"paid_at_height\":1}]}", false},
      {"idx 2^32 - 1", with_utxo("4294967295"), true},
      {"idx 2^32", with_utxo("4294967296"), false, "u32"},
      {"negative amount", "{\"credits\":[],\"pool_fee_retained\":-1}", false, "u64"},
      {"fractional amount", "{\"credits\":[],\"pool_fee_retained\":1.5}", false},
      {"amount past 2^64", "{\"credits\":[],\"pool_fee_retained\":18446744073709551616}", false},
      {"duplicate key in a record", "{\"credits\":[],\"credits\":[]}", false, "duplicate field `credits`"},
      {"duplicate key in a credit",
       "{\"credits\":[" + credit_head + "\"height\":5,\"status\":\"Pending\"}]}", false, "duplicate field `height`"},
      {"duplicate key in a map keeps the last",
       "{\"credits\":[],\"wallet_carry\":{\"a\":1,\"a\":2},\"pending_submits\":{\"t\":[1],\"t\":[2,3]}}", true,
       "\"wallet_carry\":{\"a\":2},\"pool_fee_retained\":0,\"paid_payouts\":[],\"pending_submits\":{\"t\":[2,3]}"},
      {"unknown keys", "{\"note\":{\"x\":[1,2]},\"credits\":[" + credit_head +
                           "\"extra\":null,\"status\":{\"Discarded\":{\"reason\":\"r\",\"why\":1}}}]}", true,
       "\"status\":{\"Discarded\":{\"reason\":\"r\"}}}]"},
      {"positional forms", "[[[" + hash_text(1) + ",100," + hash_text(2) + ",{},0,0,{\"Immature\":[100]}]],[],{},7]", true,
       "\"pool_fee_retained\":7"},
      {"positional short", "[[[" + hash_text(1) + ",100]]]", false},
      {"positional long", "[[],[],{},0,[],{},1]", false},
      {"map as array", "{\"credits\":[],\"wallet_carry\":[]}", false},
      {"deep nesting", "{\"credits\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", false,
       "nesting"},
  };
  for (const auto& c : cases) {
    auto r = ledger_from_json(c.text);
    // A success must survive re-saving: unknown keys such as note are dropped, the fragment must
    // appear, and the re-saved text must read back equal.
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      const auto again = ledger_to_json(*r);
      EXPECT_NE(again.find(c.fragment), std::string::npos) << c.name << ": " << again;
      EXPECT_EQ(again.find("note"), std::string::npos);
      EXPECT_EQ(*ledger_from_json(again), *r) << c.name;
    } else {
      // Every content problem, from a hash of the wrong length or with a byte over 255 to an
      // out-of-range integer or nesting 200 deep, is a JSON error, not an I/O one.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(std::holds_alternative<LedgerError::Json>(r.error().kind())) << c.name;
      EXPECT_TRUE(r.error().message().starts_with("JSON error: ")) << c.name;
      EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(LedgerFile, OnlyAbsenceMeansEmpty) {
  TempDir dir;
  // Accepts only an I/O error that carries the I/O prefix in its message.
  const auto is_io = [](const auto& r) {
    return !r.ok() && std::holds_alternative<LedgerError::Io>(r.error().kind()) &&
           r.error().message().starts_with("I/O error: ");
  };
  fs::create_directory(dir / "dir.json");
  // A directory where the file should be is an error, not an empty ledger.
  EXPECT_TRUE(is_io(PayoutLedger::load(dir / "dir.json")));
  spit(dir / "file", "x");
  EXPECT_TRUE(is_io(PayoutLedger::load(dir / "file" / "ledger.json")));  // not a directory
  spit(dir / "latin1.json", "{\"credits\":[],\"wallet_carry\":{\"\xe9\":1}}");
  // Bytes that are not UTF-8 inside the file fail as I/O, unlike invalid names in memory, which
  // save replaces.
  EXPECT_TRUE(is_io(PayoutLedger::load(dir / "latin1.json")));
  if (::geteuid() != 0) {  // permissions do not stop root
    spit(dir / "locked.json", "{\"credits\":[]}");
    fs::permissions(dir / "locked.json", fs::perms::none);
    EXPECT_TRUE(is_io(PayoutLedger::load(dir / "locked.json")));
  }

  // A failed save leaves the stored document as it was.
  const auto path = dir / "pool_ledger.json";
  ASSERT_TRUE(every_kind().save(path).ok());
  const auto before = slurp(path);
  // A directory at pool_ledger.tmp takes the temporary name a save of pool_ledger.json uses, so
  // the save must fail and leave the target's bytes unchanged.
  fs::create_directory(dir / "pool_ledger.tmp");
  const auto failed = PayoutLedger{}.save(path);
  EXPECT_TRUE(is_io(failed));
  EXPECT_EQ(slurp(path), before);
}

// Version v of the ledger the crash test writes: every field says v.
PayoutLedger version(std::uint64_t v) {
  PayoutLedger l;
  l.pool_fee_retained = v;
  // The credit count, 50 to 99, varies with v, so successive saves differ in size.
  for (std::uint64_t i = 0; i < 50 + v % 50; ++i) {
    l.credits.push_back(BlockCredit{filled(static_cast<std::uint8_t>(i)), v, filled(9), {{std::string("w").append(std::to_string(i)), v}},
                                    0, v, credit_status::Pending{}});
  }
  return l;
}

// A ledger is whole only if it equals the version its pool_fee_retained names; a file mixing two
// saves fails this.
bool is_version(const PayoutLedger& l) { return l == version(l.pool_fee_retained); }

constexpr const char* CRASH_WRITER_ENV = "CORVANE_TEST_LEDGER_WRITER_PATH";

// Not a test of its own: the writer process of the crash test below (this
// same program, started again), which saves ever newer versions until killed.
TEST(LedgerFile, CrashTestWriter) {
  const char* target = std::getenv(CRASH_WRITER_ENV);
  // Without the variable this test is skipped, so a normal run of the suite does nothing here.
  if (target == nullptr) GTEST_SKIP() << "runs only as the writer of the crash test";
  const fs::path path = target;
  auto current = PayoutLedger::load(path);
  // Exit codes 3 and 4 tell a failed load from a failed save in the parent's report.
  if (!current.ok()) _exit(3);
  // Continues from the version on disk, so each round's versions exceed those of the round before.
  for (std::uint64_t v = current->pool_fee_retained + 1;; ++v) {
    if (!version(v).save(path).ok()) _exit(4);
    // After one whole save the kill may come at any point of the next ones.
    if (v == current->pool_fee_retained + 1) spit(path.string() + ".ready", "");
  }
}

TEST(LedgerFile, KilledWriterLeavesTheOldOrTheNewDocument) {
  TempDir dir;
  const auto path = dir / "pool_ledger.json";
  const auto ready = fs::path(path.string() + ".ready");
  // The child re-executes this binary, found through the Linux /proc link.
  const std::string self = fs::read_symlink("/proc/self/exe");
  // A fixed seed makes the kill delays repeat between runs.
  std::mt19937 rng(12345);
  std::uint64_t last = 0;
  for (int round = 0; round < 25; ++round) {
    fs::remove(ready);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child: point the writer at the file and run only the writer test; 127 reports a
    // failed exec.
    if (child == 0) {
      ::setenv(CRASH_WRITER_ENV, path.c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=LedgerFile.CrashTestWriter", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the writer has made progress: one save of this round is done.
    for (int i = 0; i < 20'000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After the marker, up to 60 ms more so the kill lands at a varying point of a later save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A writer that ended on its own would prove nothing, so its exit code is reported.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    auto l = PayoutLedger::load(path);
    ASSERT_TRUE(l.ok()) << "round " << round << ": " << l.error().message();
    EXPECT_TRUE(is_version(*l)) << "round " << round;
    // Each round must find a newer version than the last, showing saves made real progress.
    EXPECT_GT(l->pool_fee_retained, last);
    last = l->pool_fee_retained;
  }
}

}  // namespace
