/*
 * Tests of the support layer: the Debug renderer's unit, struct and tuple forms and its string
 * escaping, checked and saturating arithmetic, hex round trips, the log filter and sink, the
 * choice of colour, and atomic file writes with bounded reads. The log tests replace the
 * process-wide sink with one that collects lines and restore it with reset_sink before returning.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/checked.hpp"
#include "support/debug.hpp"
#include "support/hex.hpp"
#include "support_io/atomic_file.hpp"
#include "support_io/log.hpp"

namespace {

using namespace corvane;
using support::debug_string;

struct Pair {
  std::uint64_t a;
  std::string b;
};
// This overload is what debug_string uses for Pair below. debug_struct takes the type name and
// then name/value pairs, giving Pair { a: 1, b: "x" }.
void debug_fmt(support::DebugOut& out, const Pair& p) {
  support::debug_struct(out, "Pair", "a", p.a, "b", p.b);
}

TEST(Debug, RenderingForms) {
  std::string s;
  // DebugOut appends into s, so s is cleared before the next form is checked.
  support::DebugOut out(s);
  support::debug_unit(out, "Empty");
  EXPECT_EQ(s, "Empty");
  EXPECT_EQ(debug_string(Pair{1, "x"}), "Pair { a: 1, b: \"x\" }");
  s.clear();
  support::debug_tuple(out, "Wrapped", std::uint32_t{7});
  EXPECT_EQ(s, "Wrapped(7)");
  EXPECT_EQ(debug_string(std::string("a\"b\\c\nd\x01 ção")), "\"a\\\"b\\\\c\\nd\\u{1} ção\"");
  EXPECT_EQ(debug_string(std::optional<std::uint8_t>{}), "None");
  EXPECT_EQ(debug_string(std::optional<std::uint8_t>{3}), "Some(3)");
  EXPECT_EQ(debug_string(std::vector<std::uint8_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(support::U128_MAX), "340282366920938463463374607431768211455");
}

TEST(Checked, OverflowIsReported) {
  // checked_* return an empty result on overflow, while saturating_* clamp to the maximum or to
  // zero.
  EXPECT_FALSE(support::checked_add<std::uint64_t>(support::U64_MAX, 1));
  EXPECT_EQ(support::saturating_add<std::uint64_t>(support::U64_MAX, 5), support::U64_MAX);
  EXPECT_EQ(support::saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_FALSE(support::checked_mul(support::U128_MAX, support::u128{2}));
  // The high half of the 128-bit product: (2^64−1)² = 2^128 − 2^65 + 1, whose upper 64 bits are
  // 2^64 − 2.
  EXPECT_EQ(support::mul_high_u64(support::U64_MAX, support::U64_MAX), support::U64_MAX - 1);
}

TEST(Hex, EitherCaseRoundTrip) {
  EXPECT_EQ(support::to_hex(std::vector<std::uint8_t>{0xAB, 0x01}), "ab01");
  // from_hex accepts uppercase even though to_hex writes lowercase; an odd length or a non-hex
  // digit is refused.
  EXPECT_EQ(support::from_hex("AB01"), (std::vector<std::uint8_t>{0xAB, 0x01}));
  EXPECT_FALSE(support::from_hex("abc"));
  EXPECT_FALSE(support::from_hex("zz"));
}

TEST(Log, FilterAndFormat) {
  namespace log = support_io::log;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  // miner=debug covers "miner::mining" but not "minerx", and corvane_miner is held to info; an
  // unlisted target still passes at Error.
  ASSERT_TRUE(log::set_filter("corvane_miner=info,miner=debug"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "miner::mining"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "corvane_miner"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "minerx"));
  EXPECT_TRUE(log::enabled(log::Level::Error, "anything"));
  // A bare level applies to every target, so the debug line is dropped and only one line arrives,
  // with kv pairs appended as key=value.
  ASSERT_TRUE(log::set_filter("info"));
  CORVANE_LOG_INFO("corvane_node::app", "config loaded", log::kv("port", 8080), log::kv("mode", "x"));
  CORVANE_LOG_DEBUG("corvane_node::app", "hidden");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO corvane_node::app: config loaded port=8080 mode=x"), std::string::npos);
  // An unknown level name makes the whole filter fail to parse.
  EXPECT_FALSE(log::set_filter("miner=loud"));
  log::reset_sink();
}

// Colour only on a terminal, and there only without a non-empty NO_COLOR.
TEST(Log, ColourOnlyOnATerminalWithoutNoColor) {
  namespace log = support_io::log;
  const struct {
    bool terminal;
    const char* no_color;
    bool colour;
  } cases[] = {{true, nullptr, true}, {true, "", true},    {true, "1", false},
               {false, nullptr, false}, {false, "", false}, {false, "1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(log::colour_wanted(c.terminal, c.no_color), c.colour)
        << c.terminal << " " << (c.no_color ? c.no_color : "(unset)");
  }
  // A pipe is no terminal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end of a pipe is not a terminal, so no colour is wanted.
  EXPECT_FALSE(log::colour_output(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(AtomicFile, WritesReplacesAndSetsMode) {
  // The process id in the name keeps test runs that overlap from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-af-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "key.bin";
  ASSERT_TRUE(support_io::write_file_atomic(path, std::string_view("first"), {.mode = 0600, .temp_path = {}}).ok());
  // The second write replaces the first, and the mode is applied to the final file.
  ASSERT_TRUE(support_io::write_file_atomic(path, std::string_view("second"), {.mode = 0600, .temp_path = {}}).ok());
  auto content = support_io::read_file_bounded(path, 100);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // key.bin.tmp is checked because no temporary name was given, and it must not remain after the
  // write.
  EXPECT_FALSE(std::filesystem::exists(dir / "key.bin.tmp"));
  // A bound of 3 is below the 6 bytes of "second", so the read fails.
  EXPECT_FALSE(support_io::read_file_bounded(path, 3).ok());
  // Writing fails when the parent directory does not exist.
  EXPECT_FALSE(support_io::write_file_atomic(dir / "missing" / "x", std::string_view("x")).ok());
  // The detailed read keeps the system's error beside the same text.
  const auto missing = support_io::read_file_bounded_detailed(dir / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message, support_io::read_file_bounded(dir / "none", 100).error());
  EXPECT_EQ(support_io::read_file_bounded_detailed(path, 3).error().code, std::errc::file_too_large);
  // A given temporary name is used, and gone after the rename.
  ASSERT_TRUE(
      support_io::write_file_atomic(path, std::string_view("third"), {.mode = 0600, .temp_path = dir / "key.tmp"}).ok());
  EXPECT_EQ(*support_io::read_file_bounded(path, 100), "third");
  EXPECT_FALSE(std::filesystem::exists(dir / "key.tmp"));
  std::filesystem::remove_all(dir);
}

}  // namespace
