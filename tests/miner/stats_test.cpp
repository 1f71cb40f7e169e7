/*
 * Pins the miner's terminal output and error texts to exact bytes. The status panel is rendered
 * from a MinerStats whose counters are set through reference accessors, and it is compared whole
 * in coloured and plain form. The uptime and hashrate formatters are checked at each unit
 * boundary. The status coroutine runs on an io_context for a short window while standard output is
 * captured. short_hash and the MinerError display and debug strings are held to fixed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "miner/error.hpp"
#include "miner/stats.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;

// Cyan, reset: every box-drawing run is wrapped in these.
#define C "\x1b[36m"
#define R "\x1b[0m"
#define BAR "─────────────────────────────────────────────"  // 45 of them

// Arguments after the mode are threads 7, uptime 3661 s, an earlier nonce count of 0 and an
// interval of 10.0 s. So the rate is (15,000,000 − 0) / 10.0 = 1,500,000 H/s, shown as 1.50 MH/s.
// Accepted is shares plus blocks, 2 + 3 = 5, and 3661 s reads 1h 1m 1s.
TEST(StatusPanel, BytesOfAFullPanel) {
  MinerStats stats;
  stats.nonces() = 15'000'000;
  stats.accepted_shares() = 2;
  stats.accepted_blocks() = 3;
  stats.rejected() = 1;
  stats.current_height() = 1234;
  const std::string expected =
      C "┌" BAR "┐" R "\n"
      C "│" R "  corvane-miner status                        " C "│" R "\n"
      C "├" BAR "┤" R "\n"
      C "│" R "  Mode     : solo                             " C "│" R "\n"
      C "│" R "  Threads  : 7                                " C "│" R "\n"
      C "│" R "  Uptime   : 1h 1m 1s                         " C "│" R "\n"
      C "│" R "  Height   : 1234                             " C "│" R "\n"
      C "│" R "  Hashrate : 1.50 MH/s                        " C "│" R "\n"
      C "│" R "  Nonces   : 15000000                         " C "│" R "\n"
      C "│" R "  Accepted : 5                                " C "│" R "\n"
      C "│" R "  Rejected : 1                                " C "│" R "\n"
      C "└" BAR "┘" R "\n";
  EXPECT_EQ(status_panel(stats, MinerMode::Solo, 7, 3661, 0, 10.0, true), expected);

  // Without colour: the same panel, byte for byte, less the sequences.
  std::string plain = expected;
  // Each pass searches again from the start after an erase, so every occurrence of both sequences
  // is removed, not just the first.
  for (const std::string_view seq : {C, R}) {
    for (std::size_t at; (at = plain.find(seq)) != std::string::npos;) plain.erase(at, seq.size());
  }
  EXPECT_EQ(status_panel(stats, MinerMode::Solo, 7, 3661, 0, 10.0, false), plain);
}

TEST(StatusPanel, FirstPanelAndLongValues) {
  MinerStats stats;
  // Zero uptime and a zero interval must still give a panel: the rate shows as 0.0 H/s and the
  // uptime as a bare 0s.
  const std::string first = status_panel(stats, MinerMode::Pool, 1, 0, 0, 0.0, true);
  EXPECT_NE(first.find("  Mode     : pool "), std::string::npos);
  EXPECT_NE(first.find("  Hashrate : 0.0 H/s "), std::string::npos);
  EXPECT_NE(first.find("  Uptime   : 0s "), std::string::npos);

  // A value longer than the column is written whole; a count that went down
  // gives a rate of 0.
  stats.nonces() = 5;
  // The largest 64-bit height appears whole, followed by padding and the coloured border.
  stats.current_height() = 18'446'744'073'709'551'615ULL;
  // The current count of 5 is below the earlier count of 100, so the difference does not wrap into
  // a huge rate; it is shown as 0.
  const std::string odd = status_panel(stats, MinerMode::Pool, 1, 0, 100, 1.0, true);
  EXPECT_NE(odd.find("  Height   : 18446744073709551615             " C "│"), std::string::npos);
  EXPECT_NE(odd.find("  Hashrate : 0.0 H/s "), std::string::npos);
}

TEST(StatusPanel, UptimeAndHashrateForms) {
  const std::vector<std::pair<std::uint64_t, std::string>> uptimes = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3661, "1h 1m 1s"},
      {90'061, "25h 1m 1s"}};
  // Seconds alone below 60, minutes from 60, hours from 3600. Hours never roll over into days:
  // 90,061 s is 25h 1m 1s.
  for (const auto& [secs, text] : uptimes) EXPECT_EQ(format_uptime(secs), text) << secs;

  const std::vector<std::pair<double, std::string>> rates = {
      {0.0, "0.0 H/s"},         {12.34, "12.3 H/s"},          {999.96, "1000.0 H/s"},
      {1000.0, "1.00 kH/s"},    {45'678.0, "45.68 kH/s"},     {999'999.0, "1000.00 kH/s"},
      {1'500'000.0, "1.50 MH/s"}, {2'345'678'901.0, "2345.68 MH/s"}};
  // The unit is picked from the unrounded rate, so 999.96 stays in H/s and rounds to 1000.0; the
  // same holds at 999,999 for kH/s. Below 1000 one decimal is shown, above it two. MH/s is the
  // largest unit, so 2,345,678,901 reads 2345.68 MH/s.
  for (const auto& [rate, text] : rates) EXPECT_EQ(format_hashrate(rate), text) << rate;
}

// The first panel comes at once, the next only 10 s later. Standard output
// is a file here, not a terminal: no colour sequence reaches it.
TEST(StatusTask, FirstPanelAtOnceInPlainText) {
  auto stats = MinerStats::create();
  stats->current_height() = 42;
  boost::asio::io_context io;
  testing::internal::CaptureStdout();
  // The start instant is now, so the panel's uptime is near zero and no nonces give 0.0 H/s.
  boost::asio::co_spawn(io, run_status_task(std::chrono::steady_clock::now(), MinerMode::Solo, 3, stats),
                        boost::asio::detached);
  // 300 ms is enough for the immediate panel and far short of the 10 s before a second one.
  io.run_for(std::chrono::milliseconds(300));
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t panels = 0;
  // Each search resumes one byte past the last hit, so every heading is counted once.
  for (std::size_t at = out.find("corvane-miner status"); at != std::string::npos;
       at = out.find("corvane-miner status", at + 1)) {
    ++panels;
  }
  EXPECT_EQ(panels, 1u);
  EXPECT_NE(out.find("  Height   : 42 "), std::string::npos);
  EXPECT_NE(out.find("  Hashrate : 0.0 H/s "), std::string::npos);
  EXPECT_NE(out.find("  Threads  : 3 "), std::string::npos);
  // No ESC byte at all: colour is off because captured output is not a terminal.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(ShortHash, SixteenDigitsAndAnEllipsis) {
  core_types::Hash h;
  // Only these first eight bytes become the sixteen digits; byte 31 is set so that a printed tail
  // would show.
  const std::uint8_t head[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
  std::copy(std::begin(head), std::end(head), h.bytes.begin());
  h.bytes[31] = 0xff;
  // The trailing three bytes are the UTF-8 encoding of the ellipsis character.
  EXPECT_EQ(short_hash(h), "0a1b2c3d4e5f6071\xe2\x80\xa6");
}

TEST(MinerErrors, Texts) {
  const std::vector<std::pair<MinerError, std::string>> cases = {
      {miner_error::Dataset{vporam::DatasetError::too_few_items()},
       "dataset generation failed: dataset has fewer than 2 items (dataset_size_bytes / leaf_size_bytes < 2)"},
      {miner_error::Dataset{vporam::DatasetError::out_of_memory({.needed = 10, .available = 4})},
       "dataset generation failed: not enough memory for the dataset: 10 bytes needed, 4 bytes available"},
      {miner_error::UnknownParams{4}, "unknown vporam_params_id: 4"},
      {miner_error::InvalidTier{10}, "invalid vporam_tier: 10"},
      {miner_error::Pool{"connection refused"}, "pool client error: connection refused"},
      {miner_error::Solo{"bad template"}, "solo client error: bad template"},
  };
  // display prefixes each variant's own text with its kind: dataset, pool or solo client.
  for (const auto& [e, text] : cases) EXPECT_EQ(display(e), text);
  // debug_string gives the variant's name with its payload in parentheses.
  EXPECT_EQ(support::debug_string(MinerError{miner_error::InvalidTier{10}}), "InvalidTier(10)");
}

}  // namespace
