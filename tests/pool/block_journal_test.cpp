/*
 * Tests the journal of found blocks kept in a directory beside the payout ledger, and the
 * reconciliation run at start that posts each pending block to a fake node and settles its files
 * by the verdict. Each test builds a Journal: a temporary tree, the journal directory derived from
 * the ledger path, and a fake node reached through an HTTP client with a two-second timeout. put
 * writes a block and optionally its credit; reconcile loads the ledger from disk, runs
 * reconciliation to its end and returns the ledger. Tests then check the files left, log lines
 * captured through LogCapture, requests the fake node recorded and the ledger file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "accounting_support.hpp"
#include "node_link_support.hpp"
#include "pool/block_journal.hpp"
#include "pool/pplns.hpp"
#include "pool/session.hpp"
#include "pool/ledger_ops.hpp"
#include "test_files.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using pool_test::LogCapture;
using pool_test::run;
using ::testkit::FakeNode;
using ::testkit::FakeReply;

// Route that reconciliation posts each pending block to; tests attach replies to it and count
// requests made to it.
constexpr const char* SUBMIT = "/v1/mining/submit_block";

// Sorted, so a listing compares equal to an expected list whatever order the directory iterator
// yields; it does not descend into subdirectories.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Members initialise in declaration order, so each may use those above it: the ledger path lies
// inside tmp, the journal directory derives from that path, and the client is built on the node's
// URL.
struct Journal {
  corvane::testkit::TempDir tmp{"pool-journal"};
  fs::path ledger_path = tmp / "data/pool_ledger.json";
  PendingBlockDir dir = PendingBlockDir::from_ledger_path(ledger_path).value();
  asio::io_context io;
  FakeNode node{io};
  NodeHttpClient client = NodeHttpClient::with_timeout(node.url(), std::chrono::seconds(2)).value();

  // EXPECT rather than ASSERT, so a failed save is recorded but the hash is still returned for the
  // rest of the test.
  Hash put(const core_types::Block& b, bool with_credit = false) {
    const Hash h = crypto::block_hash(b.header);
    EXPECT_TRUE(dir.save(h, serialization::encode(b)).ok());
    if (with_credit) EXPECT_TRUE(dir.save_credit(h, pool_test::credit_for(b)).ok());
    return h;
  }
  // Loads the ledger afresh on each call, so a second call sees what the first one saved; the
  // returned in-memory ledger is what tests compare with the file.
  PayoutLedger reconcile() {
    auto ledger = PayoutLedger::load(ledger_path).value();
    pool_test::run_void(io, reconcile_pending_blocks(dir, client, ledger, ledger_path));
    return ledger;
  }
};

// from_ledger_path puts pending_blocks beside the ledger file and creates the missing parent
// directories; a bare file name yields ./pending_blocks in the working directory.
TEST(BlockJournal, DirectoryFilesAndAtomicSave) {
  corvane::testkit::TempDir tmp{"pool-journal"};
  const auto dir = PendingBlockDir::from_ledger_path(tmp / "a/b/pool_ledger.json");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->dir(), tmp / "a/b/pending_blocks");
  EXPECT_TRUE(fs::is_directory(dir->dir()));
  EXPECT_EQ(PendingBlockDir::from_ledger_path("pool_ledger.json").value().dir(), fs::path("./pending_blocks"));
  // The bare-name call above created this directory in the working directory, outside tmp.
  fs::remove_all("pending_blocks");

  const Hash h = pool_test::filled(0xab);
  ASSERT_TRUE(dir->save(h, std::vector<std::uint8_t>{1, 2, 3}).ok());
  // A second save under the same hash replaces the content wholly: the file then holds 4,5, not
  // 4,5,3, and it is the only file in the directory.
  ASSERT_TRUE(dir->save(h, std::vector<std::uint8_t>{4, 5}).ok());
  EXPECT_EQ(corvane::pool::test::slurp(dir->pending_path(h)), std::string("\x04\x05"));
  EXPECT_EQ(names_in(dir->dir()), std::vector<std::string>{h.to_hex() + ".pending"});

  // A credit survives its round trip and is not listed as a pending block.
  const auto block = pool_test::sample_block(7, 1);
  const Hash bh = crypto::block_hash(block.header);
  ASSERT_TRUE(dir->save_credit(bh, pool_test::credit_for(block)).ok());
  EXPECT_EQ(dir->load_credit(bh).value(), pool_test::credit_for(block));
  // A hash with no credit file loads as success holding an empty optional, not as an error.
  EXPECT_FALSE(dir->load_credit(h).value().has_value());
  // The credit file sits beside the one .pending file but is not counted among pending blocks.
  EXPECT_EQ(dir->load_pending().size(), 1u);
  // A credit file that names another block is refused, not credited.
  fs::copy_file(dir->credit_path(bh), dir->credit_path(h));
  // The copied file records bh as its block hash while sitting at h's path; the mismatch makes the
  // load fail.
  EXPECT_FALSE(dir->load_credit(h).ok());

  // Removing and marking files that are not there is silent.
  LogCapture logs;
  dir->remove(pool_test::filled(1));
  dir->mark_fatal(pool_test::filled(1));
  EXPECT_EQ(logs.lines().size(), 0u) << logs.all();
  // Marking h leaves h.fatal and takes away h's credit file.
  dir->mark_fatal(h);
  EXPECT_TRUE(fs::exists(dir->fatal_path(h)));
  EXPECT_FALSE(fs::exists(dir->credit_path(h)));
}

// Root is skipped because permission bits do not stop it, so the save would succeed.
TEST(BlockJournal, SaveFailsOnAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  corvane::testkit::TempDir tmp{"pool-journal"};
  const auto dir = PendingBlockDir::from_ledger_path(tmp / "pool_ledger.json").value();
  fs::permissions(dir.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(dir.save(pool_test::filled(3), std::vector<std::uint8_t>{1}).ok());
  // Owner access is restored before the check and before the temporary tree is removed.
  fs::permissions(dir.dir(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir.pending_path(pool_test::filled(3))));
}

// Empty replies mean the node refuses connections. Accepted, known and competing verdicts remove
// the pending file; an invalid verdict marks it fatal and logs the reason, or (missing) without
// one; a garbled reply or a refused connection leaves it pending for the next start.
TEST(BlockJournal, ReconciliationSettlesEachVerdict) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // empty: node down
    std::string log;
    std::string left;  // extension left behind, or empty
  };
  const std::vector<Case> cases = {
      {"accepted", {FakeReply::json(200, pool_test::submit_reply("accepted_new"))},
       "reconcile: AcceptedNew — removing pending", ""},
      {"known", {FakeReply::json(200, pool_test::submit_reply("already_known"))},
       "reconcile: AlreadyKnown — removing pending", ""},
      {"competing", {FakeReply::json(200, pool_test::submit_reply("rejected_competing"))},
       "reconcile: RejectedCompeting — removing pending (benign race)", ""},
      {"invalid", {FakeReply::json(200, pool_test::submit_reply("rejected_invalid", "bad pow"))},
       "marking fatal, manual inspection required block_hash=", ".fatal"},
      {"invalid, no reason", {FakeReply::json(200, pool_test::submit_reply("rejected_invalid"))},
       "reason=(missing)", ".fatal"},
      {"garbled reply", {FakeReply::json(200, "{}")},
       "reconcile: submit_block failed (temporary) — retry on next boot", ".pending"},
      {"node down", {}, "reconcile: submit_block failed (temporary) — retry on next boot", ".pending"},
  };
  // A fresh Journal per case, so files and routes do not carry over; capture starts after put, and
  // a count of exactly one shows each verdict is logged once.
  for (const auto& c : cases) {
    Journal j;
    const Hash h = j.put(pool_test::sample_block(7, 1));
    if (c.replies.empty()) {
      j.node.refuse();
    } else {
      j.node.route("POST", SUBMIT, c.replies);
    }
    LogCapture logs;
    j.reconcile();
    EXPECT_EQ(logs.count(c.log), 1u) << c.name << "\n" << logs.all();
    if (c.left.empty()) {
      EXPECT_TRUE(names_in(j.dir.dir()).empty()) << c.name;
    } else {
      EXPECT_EQ(names_in(j.dir.dir()), std::vector<std::string>{h.to_hex() + c.left}) << c.name;
    }
    // When the node answered, the request body is exactly the encoded block bytes.
    if (!c.replies.empty()) {
      const auto bytes = serialization::encode(pool_test::sample_block(7, 1));
      EXPECT_EQ(j.node.requests().at(0).body, std::string(bytes.begin(), bytes.end())) << c.name;
    }
  }
}

// Three names are invalid: 62 and 66 characters long, and 64 with a non-hex z. The .tmp files with
// a 64-character hex stem are the unfinished writes; notes.tmp is not.
TEST(BlockJournal, BadFilesAreReportedAndLeftAlone) {
  Journal j;
  j.node.route("POST", SUBMIT, FakeReply::json(200, pool_test::submit_reply("accepted_new")));
  const fs::path d = j.dir.dir();
  corvane::pool::test::spit(d / (std::string(62, 'a') + ".pending"), "x");
  corvane::pool::test::spit(d / (std::string(66, 'a') + ".pending"), "x");
  corvane::pool::test::spit(d / (std::string(63, 'a') + "z.pending"), "x");
  // Writes a killed pool never finished, and a temporary file of another name.
  corvane::pool::test::spit(d / (std::string(64, 'c') + ".tmp"), "x");
  corvane::pool::test::spit(d / (std::string(64, 'c') + ".credit.tmp"), "x");
  corvane::pool::test::spit(d / "notes.tmp", "x");
  corvane::pool::test::spit(d / (std::string(64, 'd') + ".fatal"), "x");
  corvane::pool::test::spit(d / (std::string(64, 'e') + ".pending"), "not a block");
  // Upper-case hex passes the name check (the invalid count stays three), so this file fails at
  // the size limit instead, giving the single read failure, and stays where it is.
  corvane::pool::test::spit(d / (std::string(64, 'F') + ".pending"), std::string(MAX_JOURNAL_FILE_BYTES + 1, 'x'));
  const auto before = names_in(d);

  LogCapture logs;
  j.reconcile();
  EXPECT_EQ(logs.count("pending_blocks: invalid filename, skipping"), 3u) << logs.all();
  EXPECT_EQ(logs.count("failed to read pending block file"), 1u) << logs.all();
  EXPECT_EQ(logs.count("reconcile: FATAL blocks require manual inspection"), 1u);
  EXPECT_EQ(logs.count(std::string(64, 'd') + ".fatal"), 1u) << "the fatal file is named";
  EXPECT_EQ(logs.count("failed to decode pending block — marking fatal"), 1u);
  EXPECT_EQ(j.node.count(SUBMIT), 0u) << "nothing decodable was pending";
  EXPECT_EQ(logs.count("reconcile: unfinished journal writes removed"), 1u) << logs.all();
  // Expected listing: only the undecodable e.pending becomes e.fatal and the two hex-named
  // temporaries go; invalid names, notes.tmp, the oversized file and the existing fatal file all
  // stay.
  auto after = before;
  std::replace(after.begin(), after.end(), std::string(64, 'e') + ".pending", std::string(64, 'e') + ".fatal");
  std::erase(after, std::string(64, 'c') + ".tmp");
  std::erase(after, std::string(64, 'c') + ".credit.tmp");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(names_in(d), after);
  // The fatal file already present keeps its content.
  EXPECT_EQ(corvane::pool::test::slurp(d / (std::string(64, 'd') + ".fatal")), "x");
}

// A kill between a found block's write and its rename leaves the whole block
// in H.tmp beside its credit, never posted: the next start makes it pending,
// posts it and credits it, once. A temporary that is not the whole block of
// its name cannot be posted: it goes, and the credit with it.
TEST(BlockJournal, UnfinishedBlockWriteIsKeptOnlyWhenWhole) {
  const auto block = pool_test::sample_block(7, 1);
  const Hash h = crypto::block_hash(block.header);
  const auto whole = serialization::encode(block);
  const auto other = serialization::encode(pool_test::sample_block(8, 2));
  // Converts encoded bytes to the text form that spit writes and that request bodies are compared
  // with.
  const auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  struct Case {
    const char* name;
    std::string tmp;  // content of H.tmp
    bool kept;
  };
  const std::vector<Case> cases = {
      {"whole block", text(whole), true},
      {"cut short", text(whole).substr(0, whole.size() - 1), false},
      {"garbage", "not a block", false},
      {"another block", text(other), false},
  };
  for (const auto& c : cases) {
    Journal j;
    // The credit is saved first and H.tmp is written beside it, the state left by a kill before
    // the rename.
    ASSERT_TRUE(j.dir.save_credit(h, pool_test::credit_for(block)).ok());
    corvane::pool::test::spit(j.dir.dir() / (h.to_hex() + ".tmp"), c.tmp);
    j.node.route("POST", SUBMIT, FakeReply::json(200, pool_test::submit_reply("accepted_new")));
    j.reconcile();
    // Two runs per case; a post count of at most one and a single credit show the second run
    // repeats nothing.
    const auto ledger = j.reconcile();  // a second start finds nothing left to do
    EXPECT_EQ(j.node.count(SUBMIT), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(ledger.credits.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(PayoutLedger::load(j.ledger_path).value(), ledger) << c.name;
    // Every case ends with an empty directory, whether the block was posted or its temporary and
    // credit were discarded.
    EXPECT_TRUE(names_in(j.dir.dir()).empty()) << c.name;
    // The size guard keeps credits[0] in range when the count check above has already failed.
    if (c.kept && !ledger.credits.empty()) {
      EXPECT_EQ(ledger.credits[0], pool_test::credit_for(block));
      EXPECT_EQ(j.node.requests().at(0).body, text(whole));
    }
  }
}

TEST(BlockJournal, CreditOfTheWorstSizeLoadsFromTheJournalAndTheLedger) {
  // A window of 50,000 shares under 50,000 names of the longest kind, every
  // character escaped in the file: the largest credit the bounds allow.
  BlockCredit credit = pool_test::credit_for(pool_test::sample_block(7, 1));
  credit.miner_payouts.clear();
  // Each name is padded with 0x01 bytes so that it reaches exactly MAX_WORKER_NAME_BYTES: for i =
  // 42 that is MAX_WORKER_NAME_BYTES - 2 padding bytes then "42", so all names are distinct and of
  // the longest length.
  for (std::size_t i = 0; i < PPLNS_WINDOW_SIZE; ++i) {
    const std::string number = std::to_string(i);
    credit.miner_payouts[std::string(MAX_WORKER_NAME_BYTES - number.size(), '\x01') + number] = i;
  }
  Journal j;
  const Hash h = credit.block_hash;
  ASSERT_TRUE(j.dir.save_credit(h, credit).ok());
  // Checks that the saved file really carries the escaped form, over five bytes for each name
  // byte, so both loads below meet the largest size.
  EXPECT_GT(fs::file_size(j.dir.credit_path(h)), std::uintmax_t{MAX_WORKER_NAME_BYTES * 5 * PPLNS_WINDOW_SIZE});
  const auto from_journal = j.dir.load_credit(h);
  ASSERT_TRUE(from_journal.ok()) << from_journal.error();
  EXPECT_EQ(*from_journal, std::optional<BlockCredit>(credit));

  // The same credit must also survive a save and load of the whole ledger file.
  PayoutLedger ledger;
  ledger.credits.push_back(std::move(credit));
  ASSERT_TRUE(ledger.save(j.ledger_path).ok());
  const auto loaded = PayoutLedger::load(j.ledger_path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded.value(), ledger);
}

// The node takes a found block and the connection drops before its answer:
// the pool never learns the verdict. The saved credit settles it at the next
// start, once; a later start changes nothing.
TEST(BlockJournal, LostReplyIsCreditedOnceAtTheNextStart) {
  Journal j;
  const auto block = pool_test::sample_block(7, 1);
  const Hash h = j.put(block, /*with_credit=*/true);
  // The node receives the post but closes the connection partway through its reply, so
  // submit_block returns an error.
  j.node.route("POST", SUBMIT, FakeReply::close_mid_body(pool_test::submit_reply("accepted_new")));
  const auto lost = run(j.io, j.client.submit_block(block));
  ASSERT_FALSE(lost.ok());

  // Restart: the node now knows the block as canonical at its height.
  j.node.route("POST", SUBMIT, FakeReply::json(200, pool_test::submit_reply("already_known")));
  // The canonical hash at height 7 equals the block's own hash, which is what lets an
  // already_known verdict count as credited.
  j.node.route("GET", "/v1/blocks/height/7", FakeReply::json(200, pool_test::hash_at_height_reply(h)));
  const auto first = j.reconcile();
  ASSERT_EQ(first.credits.size(), 1u);
  EXPECT_EQ(first.credits[0], pool_test::credit_for(block));
  EXPECT_EQ(PayoutLedger::load(j.ledger_path).value(), first);
  EXPECT_TRUE(names_in(j.dir.dir()).empty());
  EXPECT_TRUE(verify_conservation(first).balanced);

  // A second start must leave the in-memory ledger equal, the file byte for byte the same and the
  // post count unchanged.
  const std::string file = corvane::pool::test::slurp(j.ledger_path);
  const auto posts = j.node.count(SUBMIT);
  const auto second = j.reconcile();
  EXPECT_EQ(second, first);
  EXPECT_EQ(corvane::pool::test::slurp(j.ledger_path), file);
  EXPECT_EQ(j.node.count(SUBMIT), posts);
}

// A kill between the credit and the block leaves a credit alone: the block
// was never posted, so the credit goes at the next start; a credit beside
// its block stays until the block is settled.
TEST(BlockJournal, CreditWithoutItsBlockIsDroppedAtTheNextStart) {
  Journal j;
  const auto orphan = pool_test::sample_block(7, 1);
  const Hash orphan_hash = crypto::block_hash(orphan.header);
  ASSERT_TRUE(j.dir.save_credit(orphan_hash, pool_test::credit_for(orphan)).ok());
  const auto kept = pool_test::sample_block(8, 2);
  const Hash kept_hash = j.put(kept, /*with_credit=*/true);
  // A 503 is a temporary failure: the kept block's pending and credit files both stay, and no
  // credit is recorded.
  j.node.route("POST", SUBMIT, FakeReply::json(503, R"({"error":"busy"})"));
  const auto ledger = j.reconcile();
  EXPECT_TRUE(ledger.credits.empty());
  EXPECT_EQ(names_in(j.dir.dir()), (std::vector<std::string>{kept_hash.to_hex() + ".credit",
                                                              kept_hash.to_hex() + ".pending"}));
  // One post only: the orphan credit's block is never sent to the node.
  EXPECT_EQ(j.node.count(SUBMIT), 1u);
}

TEST(BlockJournal, CreditFollowsTheNodesCanonicalChain) {
  struct Case {
    const char* name;
    std::string outcome;
    std::vector<FakeReply> canonical;  // answers for the block's height
    bool ledger_in_the_way;            // the ledger file cannot be replaced
    std::size_t credits;
    bool files_left;
  };
  const auto block = pool_test::sample_block(7, 1);
  const Hash h = crypto::block_hash(block.header);
  // accepted_new credits without asking for the height. already_known credits only if the height
  // lookup returns this block's hash: another hash drops the files uncredited, while a failed
  // lookup keeps both files for retry. A failed ledger save keeps both files and records no
  // credit.
  const std::vector<Case> cases = {
      {"new", "accepted_new", {}, false, 1, false},
      {"known and canonical", "already_known", {FakeReply::json(200, pool_test::hash_at_height_reply(h))}, false, 1,
       false},
      {"known on a side branch", "already_known",
       {FakeReply::json(200, pool_test::hash_at_height_reply(pool_test::filled(9)))}, false, 0, false},
      {"canonical hash unknown", "already_known", {FakeReply::json(503, "{}")}, false, 0, true},
      {"competing", "rejected_competing", {}, false, 0, false},
      {"save fails", "accepted_new", {}, true, 0, true},
  };
  for (const auto& c : cases) {
    Journal j;
    j.put(block, true);
    j.node.route("POST", SUBMIT, FakeReply::json(200, pool_test::submit_reply(c.outcome)));
    if (!c.canonical.empty()) j.node.route("GET", "/v1/blocks/height/7", c.canonical);
    // A directory where the ledger's temporary file goes makes every save fail.
    if (c.ledger_in_the_way) fs::create_directories(j.tmp / "data/pool_ledger.tmp/x");
    const auto ledger = j.reconcile();
    EXPECT_EQ(ledger.credits.size(), c.credits) << c.name;
    EXPECT_EQ(PayoutLedger::load(j.ledger_path).value().credits.size(), c.credits) << c.name;
    // Two files left means the block's .pending and .credit both stay.
    EXPECT_EQ(names_in(j.dir.dir()).size(), c.files_left ? 2u : 0u) << c.name;
  }
}

// The credit is already in the saved ledger, so an accepted_new verdict adds no second copy, and
// the journal files are still removed.
TEST(BlockJournal, AlreadyRecordedCreditCountsAsSettled) {
  Journal j;
  const auto block = pool_test::sample_block(7, 1);
  j.put(block, true);
  PayoutLedger stored;
  ASSERT_TRUE(record_block(stored, pool_test::credit_for(block)).ok());
  ASSERT_TRUE(stored.save(j.ledger_path).ok());
  j.node.route("POST", SUBMIT, FakeReply::json(200, pool_test::submit_reply("accepted_new")));
  const auto ledger = j.reconcile();
  EXPECT_EQ(ledger.credits.size(), 1u);
  EXPECT_TRUE(names_in(j.dir.dir()).empty());
}

}  // namespace
