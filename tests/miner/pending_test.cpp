/*
 * Exercises SoloPendingBlockDir, the directory of mined blocks awaiting submission, along with
 * decode_submit_response and reconcile_solo_pending, which posts every stored block and settles
 * each file according to the node's answer. A block is stored under the lower-case hex of its hash
 * with a .pending suffix; mark_fatal moves it to .fatal and remove deletes it. Reconciliation runs
 * against FakeNode, which answers each posted body with a scripted PostResult. LogCapture collects
 * the log output, so each test checks both the files left behind and the lines logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "miner/pending_blocks.hpp"
#include "serialization/encoding.hpp"
#include "chain/log_capture.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using core_types::Bytes;
using core_types::Hash;

// A hash with every byte equal to b, so its hex name is those two digits 32 times: 0xab gives
// "abab…ab".
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Writes bytes straight to a path, bypassing save, to plant files the store itself never wrote.
void write_raw(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts matching lines, not occurrences; a line with the text twice still counts once.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(PendingDir, SaveReplaceRemoveAndMarkFatal) {
  testkit::TempDir tmp;
  node_test::LogCapture logs;
  // create makes the missing parents a and b as well as the final directory.
  const auto dir = SoloPendingBlockDir::create(tmp / "a/b/solo_pending").value();
  const Hash h = hash_of(0xab);
  const fs::path pending = dir.pending_path(h);
  std::string name;
  for (int i = 0; i < 32; ++i) name += "ab";
  EXPECT_EQ(pending, tmp / "a/b/solo_pending" / (name + ".pending"));

  ASSERT_TRUE(dir.save(h, Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(dir.save(h, Bytes{4, 5}).ok());  // replaces
  EXPECT_EQ(read_raw(pending), std::string("\x04\x05", 2));
  EXPECT_FALSE(fs::exists(dir.dir() / (h.to_hex() + ".tmp")));
  const auto loaded = dir.load_pending();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].first, h);
  EXPECT_EQ(loaded[0].second, (Bytes{4, 5}));

  dir.remove(h);
  EXPECT_FALSE(fs::exists(pending));
  // remove and mark_fatal on a file that is not there do nothing and log nothing, as the empty log
  // below shows.
  dir.remove(h);      // already gone: silent
  dir.mark_fatal(h);  // nothing to mark: silent
  EXPECT_TRUE(logs.lines().empty());

  ASSERT_TRUE(dir.save(h, Bytes{6}).ok());
  // mark_fatal keeps the bytes and only changes the suffix. load_pending then skips the file,
  // while fatal_files reports it by its full path.
  dir.mark_fatal(h);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(read_raw(dir.dir() / (h.to_hex() + ".fatal")), "\x06");
  EXPECT_TRUE(dir.load_pending().empty());
  EXPECT_EQ(dir.fatal_files(), std::vector<std::string>{(dir.dir() / (h.to_hex() + ".fatal")).string()});
}

TEST(PendingDir, LoadSkipsWhatIsNotAPendingBlock) {
  testkit::TempDir tmp;
  const auto dir = SoloPendingBlockDir::create(tmp.path()).value();
  // An upper-case name is accepted and loaded as the hash whose bytes are all 0xcc.
  const std::string upper(64, 'C');
  write_raw(tmp / (upper + ".pending"), "block");
  // A name one hex digit short is rejected with an "invalid filename" log line. The .tmp, .fatal
  // and notes.txt files are skipped without any log line.
  write_raw(tmp / (std::string(63, 'a') + ".pending"), "short name");
  write_raw(tmp / (hash_of(1).to_hex() + ".tmp"), "half");
  write_raw(tmp / (hash_of(2).to_hex() + ".fatal"), "rejected");
  write_raw(tmp / "notes.txt", "x");
  // One byte over MAX_PENDING_BLOCK_BYTES, so the read fails and the file is logged and skipped.
  write_raw(tmp / (hash_of(3).to_hex() + ".pending"), std::string(MAX_PENDING_BLOCK_BYTES + 1, 'x'));

  node_test::LogCapture logs;
  const auto loaded = dir.load_pending();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].first, hash_of(0xcc));
  EXPECT_EQ(count_containing(logs.lines(), "solo pending: invalid filename, skipping"), 1u);
  EXPECT_EQ(count_containing(logs.lines(), "solo: failed to read pending block"), 1u);
  // Exactly two lines in total, which shows that the other skips are silent.
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(PendingDir, CreationFailureIsAnError) {
  testkit::TempDir tmp;
  write_raw(tmp / "file", "x");
  // A regular file in the middle of the path makes creation fail; this shows up as a failed
  // result.
  EXPECT_FALSE(SoloPendingBlockDir::create(tmp / "file/sub").ok());
}

TEST(SubmitResponse, Decoding) {
  // Only the outcome string decides the result; accepted and reason may be present or absent. An
  // unknown outcome word, a duplicate key, a missing or non-string outcome, an array, non-JSON
  // text and an empty body are all rejected.
  const std::vector<std::pair<std::string, std::optional<SubmitBlockOutcome>>> cases = {
      {R"({"accepted":true,"outcome":"accepted_new","reason":null})", SubmitBlockOutcome::AcceptedNew},
      {R"({"outcome":"accepted_new"})", SubmitBlockOutcome::AcceptedNew},
      {R"({"accepted":false,"outcome":"already_known","reason":"dup"})", SubmitBlockOutcome::AlreadyKnown},
      {R"({"outcome":"rejected_competing"})", SubmitBlockOutcome::RejectedCompeting},
      {R"({"outcome":"rejected_invalid"})", SubmitBlockOutcome::RejectedInvalid},
      {R"({"outcome":"accepted"})", std::nullopt},
      {R"({"outcome":"accepted_new","outcome":"accepted_new"})", std::nullopt},
      {R"({"error":"bad block","code":400})", std::nullopt},
      {R"({"outcome":1})", std::nullopt},
      {R"(["accepted_new"])", std::nullopt},
      {"<html>Bad Gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, outcome] : cases) {
    const auto r = decode_submit_response(body);
    if (outcome) {
      ASSERT_TRUE(r.ok()) << body;
      EXPECT_EQ(*r, *outcome) << body;
    } else {
      EXPECT_FALSE(r.ok()) << body;
    }
  }
}

// The node as the reconciliation meets it: one scripted reply per block.
struct FakeNode {
  // Keyed by the posted bytes read as a string, so each saved block's content selects its reply.
  std::map<std::string, PostResult> replies;  // by the body posted
  // The URLs in the order they were posted, one entry per post.
  std::vector<std::string> urls;

  // The coroutine captures this, so the FakeNode must outlive every post; run_reconcile keeps it
  // alive until io.run returns.
  BlockPoster poster() {
    return [this](std::string url, Bytes body) -> asio::awaitable<PostResult> {
      urls.push_back(std::move(url));
      co_return replies.at(std::string(body.begin(), body.end()));
    };
  }
};

// A fresh io_context with only this coroutine queued, so run returns once reconciliation has
// finished.
void run_reconcile(const SoloPendingBlockDir& dir, FakeNode& node, std::string url) {
  asio::io_context io;
  asio::co_spawn(io, reconcile_solo_pending(dir, node.poster(), std::move(url)), asio::detached);
  io.run();
}

// Each block's content is its row name, so the fake node answers row by row. Afterwards every file
// must be in its row's state: pending, fatal or removed.
TEST(Reconcile, EveryAnswerDecidesTheFileItsState) {
  testkit::TempDir tmp;
  const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();
  struct Row {
    PostResult reply;
    const char* state;  // what the answer leaves of the file
  };
  using K = PostResult::Kind;
  const std::map<std::string, Row> rows = {
      {"new", {{K::Body, R"({"accepted":true,"outcome":"accepted_new","reason":null})", 200}, "removed"}},
      {"known", {{K::Body, R"({"outcome":"already_known"})", 200}, "removed"}},
      {"invalid", {{K::Body, R"({"accepted":false,"outcome":"rejected_invalid","reason":"x"})", 200}, "fatal"}},
      {"competing", {{K::Body, R"({"outcome":"rejected_competing"})", 200}, "fatal"}},
      // The node's own words for a body it never takes as a block.
      {"undecodable", {{K::Body, R"({"error":"invalid block encoding"})", 400}, "fatal"}},
      {"oversized", {{K::Body, "length limit exceeded", 413}, "fatal"}},
      // Anything else judges nothing: the URL, the way it was reached, a
      // proxy in between or the node's load.
      {"no_route", {{K::Body, "", 404}, "pending"}},
      {"no_method", {{K::Body, "", 405}, "pending"}},
      {"media_type", {{K::Body, "", 415}, "pending"}},
      {"proxy400", {{K::Body, "<html><h1>400 Bad Request</h1></html>", 400}, "pending"}},
      {"other400", {{K::Body, R"({"error":"tier 1 fora do intervalo habilitado"})", 400}, "pending"}},
      {"proxy413", {{K::Body, "<html><h1>413 Request Entity Too Large</h1></html>", 413}, "pending"}},
      {"rate_limited", {{K::Body, "", 429}, "pending"}},
      {"busy", {{K::Body, R"({"error":"side-store capacity reached"})", 503}, "pending"}},
      {"bogus", {{K::Body, R"({"outcome":"accepted"})", 200}, "pending"}},
      {"down", {{K::NoResponse, "connection refused"}, "pending"}},
      {"cut", {{K::Unreadable, "body ended early"}, "pending"}},
  };
  std::map<std::string, PostResult> replies;
  std::map<std::string, Hash> hashes;
  // Tags are handed out in the map's sorted key order, which gives each row a distinct hash.
  std::uint8_t tag = 1;
  for (const auto& [body, row] : rows) {
    replies[body] = row.reply;
    hashes[body] = hash_of(tag++);
    ASSERT_TRUE(dir.save(hashes[body], Bytes(body.begin(), body.end())).ok());
  }
  // A stray .fatal file and a .tmp file are planted to show that reconciliation neither posts nor
  // moves them; old.fatal is named in the FATAL warning.
  write_raw(tmp / "pending" / "old.fatal", "kept");
  write_raw(tmp / "pending" / (hash_of(0xee).to_hex() + ".tmp"), "half-written");

  FakeNode node{replies, {}};
  node_test::LogCapture logs;
  run_reconcile(dir, node, "http://127.0.0.1:8080");

  // Every saved block is posted exactly once, to the base URL followed by /v1/mining/submit_block.
  ASSERT_EQ(node.urls.size(), rows.size());
  for (const auto& u : node.urls) EXPECT_EQ(u, "http://127.0.0.1:8080/v1/mining/submit_block");
  // Checks .pending first, then .fatal; a hash with neither file counts as removed.
  auto state = [&](const std::string& body) {
    const std::string base = (tmp / "pending" / hashes[body].to_hex()).string();
    if (fs::exists(base + ".pending")) return "pending";
    if (fs::exists(base + ".fatal")) return "fatal";
    return "removed";
  };
  std::size_t still_pending = 0;
  for (const auto& [body, row] : rows) {
    EXPECT_STREQ(state(body), row.state) << body;
    still_pending += std::string_view(row.state) == "pending";
  }
  EXPECT_TRUE(fs::exists(tmp / "pending" / "old.fatal"));
  EXPECT_TRUE(fs::exists(tmp / "pending" / (hash_of(0xee).to_hex() + ".tmp")));

  const auto& l = logs.lines();
  EXPECT_EQ(count_containing(l, "solo reconcile: FATAL blocks require manual inspection"), 1u);
  EXPECT_EQ(count_containing(l, (tmp / "pending" / "old.fatal").string()), 1u);
  EXPECT_EQ(count_containing(l, "reconcile_solo_pending: re-submitting pending blocks count=" +
                                    std::to_string(rows.size())),
            1u);
  EXPECT_EQ(count_containing(l, "reconcile_solo: AcceptedNew — removing pending block_hash=" + hashes["new"].to_hex()),
            1u);
  EXPECT_EQ(count_containing(l, "reconcile_solo: AlreadyKnown — removing pending block_hash=" +
                                    hashes["known"].to_hex()),
            1u);
  // rejected_invalid and rejected_competing log "block rejected", while the 400 encoding error and
  // the 413 length-limit text log "refused for good". Both pairs end as fatal.
  EXPECT_EQ(count_containing(l, "reconcile_solo: block rejected — marking fatal"), 2u);
  EXPECT_EQ(count_containing(l, "reconcile_solo: block refused for good — marking fatal"), 2u);
  // Eleven rows stay pending. One of them logs the temporary-failure line and the other ten log
  // "invalid response", so the count is still_pending - 1.
  EXPECT_EQ(count_containing(l, "reconcile_solo: invalid response — keeping pending"), still_pending - 1);
  EXPECT_EQ(count_containing(l, "reconcile_solo: submit failed (temporary) — retry on next boot"), 1u);

  // The next start posts only what is still pending.
  FakeNode again{replies, {}};
  // The trailing slash is kept, so the submit URL gets a double slash. Only the eleven
  // still-pending files are posted again.
  run_reconcile(dir, again, "http://127.0.0.1:8080/");
  EXPECT_EQ(again.urls.size(), still_pending);
  EXPECT_EQ(again.urls[0], "http://127.0.0.1:8080//v1/mining/submit_block");
}

// Blocks left by a run whose node was down: two on one parent, one named in
// upper case.
TEST(Reconcile, OneBlockPerParentAndNamesInEitherCase) {
  testkit::TempDir tmp;
  const auto dir = SoloPendingBlockDir::create(tmp / "pending").value();
  // Encoded blocks that differ only in parent hash and nonce, so reconciliation can tell which
  // files share a parent.
  auto block_on = [](std::uint8_t parent, std::uint64_t nonce) {
    core_types::Block b;
    b.header.prev_hash = hash_of(parent);
    b.header.nonce = nonce;
    return serialization::encode(b);
  };
  const std::vector<Bytes> siblings = {block_on(1, 1), block_on(1, 2)};
  const Bytes other = block_on(2, 3);
  ASSERT_TRUE(dir.save(hash_of(0xa1), siblings[0]).ok());
  ASSERT_TRUE(dir.save(hash_of(0xa2), siblings[1]).ok());
  std::string upper = hash_of(0xbc).to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Written raw under an upper-case name, because save only produces lower-case names.
  write_raw(tmp / "pending" / (upper + ".pending"), std::string(other.begin(), other.end()));
  // Gives all three blocks the same reply.
  auto replies_for = [&](PostResult r) {
    std::map<std::string, PostResult> out;
    for (const Bytes& b : {siblings[0], siblings[1], other}) out[std::string(b.begin(), b.end())] = r;
    return out;
  };
  auto pending_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp / "pending")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  // Answers that settle nothing leave every sibling its own try: the one
  // answered first may be the one the node never takes.
  for (const PostResult& unsettled : {PostResult{PostResult::Kind::NoResponse, "connection refused"},
                                      PostResult{PostResult::Kind::Body, "", 404}}) {
    FakeNode down{replies_for(unsettled), {}};
    run_reconcile(dir, down, "http://n");
    EXPECT_EQ(down.urls.size(), 3u) << unsettled.text;
    // After an unsettled pass all three blocks are still pending, and the listing shows the third
    // block under its lower-case name.
    EXPECT_EQ(pending_files(), (std::vector<std::string>{hash_of(0xa1).to_hex() + ".pending",
                                                         hash_of(0xa2).to_hex() + ".pending",
                                                         hash_of(0xbc).to_hex() + ".pending"}));
  }

  // Back: the node takes the first sibling posted and the other goes
  // unposted; the upper-case block was found under its lower-case name.
  FakeNode back{replies_for({PostResult::Kind::Body, R"({"outcome":"accepted_new"})", 200}), {}};
  run_reconcile(dir, back, "http://n");
  // Only two posts. Once the first sibling is accepted, the second is not posted, yet the listing
  // is empty, so its file was removed without being sent.
  EXPECT_EQ(back.urls.size(), 2u);
  EXPECT_TRUE(pending_files().empty());
}

// With nothing stored there are no posts and no log lines at all, not even the count line.
TEST(Reconcile, EmptyDirectoryIsQuiet) {
  testkit::TempDir tmp;
  const auto dir = SoloPendingBlockDir::create(tmp / "fresh").value();
  FakeNode node;
  node_test::LogCapture logs;
  run_reconcile(dir, node, "http://x");
  EXPECT_TRUE(node.urls.empty());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
