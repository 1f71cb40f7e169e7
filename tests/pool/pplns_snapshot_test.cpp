/*
 * Exercises the JSON snapshot of the PPLNS share window. save_snapshot writes the window as an
 * array of share objects, load_snapshot reads one back under strict rules, and start_from_snapshot
 * wraps loading for start-up. The tests pin the exact bytes written, the documents that
 * load_snapshot refuses, the trimming of long files to PPLNS_WINDOW_SIZE, and what becomes of the
 * stored file when a save or a load fails.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pool/pplns.hpp"
#include "testkit/temp_dir.hpp"
#include "test_files.hpp"

namespace {

using namespace corvane::pool;
namespace fs = std::filesystem;
using corvane::pool::test::slurp;
using corvane::pool::test::spit;
using corvane::testkit::TempDir;

TEST(PplnsSnapshot, RoundTripAndExactForm) {
  TempDir dir;
  const auto path = dir / "pplns.json";
  PplnsTracker empty;
  ASSERT_TRUE(empty.save_snapshot(path).ok());
  // An empty tracker saves as [] with no whitespace.
  EXPECT_EQ(slurp(path), "[]");

  PplnsTracker t;
  t.record_share({"crv1wallet.rig\"1", 5, 1'700'000'000});
  // The name's invalid UTF-8 byte is written as U+FFFD, and UINT64_MAX survives as an unsigned
  // number.
  t.record_share({"bad\xff", UINT64_MAX, 0});
  ASSERT_TRUE(t.save_snapshot(path).ok());
  EXPECT_EQ(slurp(path),
            "[{\"worker_name\":\"crv1wallet.rig\\\"1\",\"share_difficulty_target\":5,\"timestamp\":1700000000},"
            "{\"worker_name\":\"bad\xef\xbf\xbd\",\"share_difficulty_target\":18446744073709551615,\"timestamp\":0}]");
  // The save goes through pplns.tmp, which is gone after success.
  EXPECT_FALSE(fs::exists(dir / "pplns.tmp"));
  auto back = PplnsTracker::load_snapshot(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->window()[0], t.window()[0]);
  // The name read back is the replaced form, not the original bytes, so invalid UTF-8 does not
  // round-trip unchanged.
  EXPECT_EQ(back->window()[1].worker_name, "bad\xef\xbf\xbd");
}

TEST(PplnsSnapshot, ReadingRules) {
  TempDir dir;
  const auto path = dir / "s.json";
  // A missing file loads as an empty window, not as an error.
  EXPECT_EQ(PplnsTracker::load_snapshot(dir / "missing.json")->size(), 0u);
  struct Case {
    std::string text;
    std::optional<std::size_t> records;  // nothing: refused as "pplns deserialize"
  };
  // Unknown fields and surrounding whitespace are accepted. A non-array, a missing timestamp, a
  // repeated key, a negative difficulty, trailing text, positional arrays and an empty file are
  // all refused.
  const std::vector<Case> cases = {
      {"[]", 0},
      {" [ {\"timestamp\":1,\"extra\":[1,{}],\"worker_name\":\"w\",\"share_difficulty_target\":2} ] ", 1},
      {"{}", std::nullopt},
      {"[{\"worker_name\":\"w\",\"share_difficulty_target\":2}]", std::nullopt},
      {"[{\"worker_name\":\"w\",\"worker_name\":\"v\",\"share_difficulty_target\":2,\"timestamp\":1}]", std::nullopt},
      {"[{\"worker_name\":\"w\",\"share_difficulty_target\":-2,\"timestamp\":1}]", std::nullopt},
      {"[{\"worker_name\":\"w\",\"share_difficulty_target\":2,\"timestamp\":1}] x", std::nullopt},
      {"[[\"w\",2,1]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    const auto r = PplnsTracker::load_snapshot(path);
    if (c.records) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->size(), *c.records);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().is_config());
      EXPECT_TRUE(r.error().message().starts_with("config error: pplns deserialize: ")) << r.error().message();
    }
  }
}

TEST(PplnsSnapshot, LongFileKeepsTheLastWindow) {
  TempDir dir;
  const auto path = dir / "s.json";
  std::string text = "[";
  // 60,000 shares with timestamps 0 to 59,999.
  for (int i = 0; i < 60'000; ++i) {
    if (i) text += ',';
    text += "{\"worker_name\":\"w\",\"share_difficulty_target\":1,\"timestamp\":" + std::to_string(i) + "}";
  }
  text += "]";
  spit(path, text);
  auto t = PplnsTracker::load_snapshot(path);
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->size(), PPLNS_WINDOW_SIZE);
  // Loading keeps the newest shares. The first kept timestamp of 10,000 means a window of 60,000 −
  // 10,000 = 50,000 shares, with the oldest 10,000 dropped.
  EXPECT_EQ(t->window().front().timestamp, 10'000u);
  EXPECT_EQ(t->window().back().timestamp, 59'999u);
}

TEST(PplnsSnapshot, FailuresKeepTheStoredWindow) {
  TempDir dir;
  const auto path = dir / "pplns.json";
  PplnsTracker t;
  t.record_share({"w", 1, 1});
  ASSERT_TRUE(t.save_snapshot(path).ok());
  const auto before = slurp(path);

  // The temporary name is taken: the save fails and the file stays.
  fs::create_directory(dir / "pplns.tmp");
  // A second share makes the pending window differ from the file, so an unchanged file proves
  // nothing was written.
  t.record_share({"w", 1, 2});
  const auto failed = t.save_snapshot(path);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_io());
  EXPECT_EQ(slurp(path), before);
  fs::remove(dir / "pplns.tmp");

  // A file over the bound is refused before it is read.
  const auto big = dir / "big.json";
  spit(big, "[");
  // resize_file pads the file with zero bytes to one past MAX_PPLNS_SNAPSHOT_BYTES, and the size
  // check alone refuses it as an I/O error.
  fs::resize_file(big, MAX_PPLNS_SNAPSHOT_BYTES + 1);
  const auto too_big = PplnsTracker::load_snapshot(big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.error().is_io());
  EXPECT_NE(too_big.error().message().find("larger than"), std::string::npos);

  // Something unreadable at the path is an error, not an empty window, and
  // start-up moves it aside before starting empty.
  const auto unreadable = dir / "dir.json";
  fs::create_directory(unreadable);
  EXPECT_TRUE(PplnsTracker::load_snapshot(unreadable).error().is_io());
  auto start = start_from_snapshot(unreadable, 1'700'000'000);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->tracker.size(), 0u);
  EXPECT_TRUE(start->load_error.has_value());
  // The set-aside name is the path followed by .unreadable- and the timestamp passed in.
  EXPECT_EQ(start->set_aside, std::optional(fs::path(unreadable.string() + ".unreadable-1700000000")));
  EXPECT_FALSE(fs::exists(unreadable));
  EXPECT_TRUE(fs::is_directory(*start->set_aside));

  spit(dir / "garbled.json", "[{");
  auto garbled = start_from_snapshot(dir / "garbled.json", 5);
  ASSERT_TRUE(garbled.ok());
  // A parse failure is kept as a config error, and the file is renamed with its content intact.
  EXPECT_TRUE(garbled->load_error->is_config());
  EXPECT_EQ(slurp(dir / "garbled.json.unreadable-5"), "[{");

  auto fine = start_from_snapshot(path, 5);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->tracker.size(), 1u);
  // A good snapshot loads with no error and no rename.
  EXPECT_FALSE(fine->load_error || fine->set_aside);
  EXPECT_EQ(start_from_snapshot(dir / "absent.json", 5)->tracker.size(), 0u);
  // A missing snapshot is not moved aside.
  EXPECT_FALSE(fs::exists(dir / "absent.json.unreadable-5"));
}

}  // namespace
