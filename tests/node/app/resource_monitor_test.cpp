/*
 * Checks the text parsers that turn proc-style status, meminfo and limits text into optional
 * values, the thresholds behind the descriptor and memory warnings, the log line built from a
 * sample, and one live sample of this test process. The parsers give absent rather than zero for
 * anything malformed, and the log line leaves absent fields out instead of printing them. Sample
 * fields are, in order, RSS, VM size, available memory, open descriptors and the descriptor soft
 * limit, as the log test shows.
 */
#include "node/app/resource_monitor.hpp"

#include <gtest/gtest.h>

#include "chain/log_capture.hpp"

namespace corvane::node::app {
namespace {

using U = std::optional<std::uint64_t>;

// The number after the colon may be padded and may lack a unit; a plus sign is accepted but not on
// its own, a minus or a trailing letter refuses the line, and 18446744073709551615 fits while one
// more overflows to absent.
TEST(ResourceMonitorParsers, KibValueOfOneLine) {
  const std::vector<std::pair<std::string, U>> cases = {
      {"VmRSS:\t    123456 kB", 123456},
      {"VmRSS:", std::nullopt},
      {"VmRSS:   -5 kB", std::nullopt},
      {"VmRSS:   +7 kB", 7},
      {"VmRSS:   + kB", std::nullopt},
      {"VmRSS:   12a kB", std::nullopt},
      {"VmRSS:   18446744073709551615 kB", UINT64_MAX},
      {"VmRSS:   18446744073709551616 kB", std::nullopt},
      {"VmRSS: 42", 42},
      {"   ", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_kib_value(line), want);
  }
}

TEST(ResourceMonitorParsers, ProcFilesIncludingOddLines) {
  struct Case {
    std::string text;
    ProcStatus want;
  };
  // Each result is {RSS, VM size}; a carriage return before the line break is tolerated.
  const std::vector<Case> status_cases = {
      {"Name:\tnode\nVmSize:\t  500 kB\nVmRSS:\t  100 kB\n", {100, 500}},
      {"VmRSS:\t100 kB\r\nThreads: 4\r\n", {100, std::nullopt}},
      // A later line replaces the earlier result, also with absent.
      {"VmRSS: 1 kB\nVmRSS: 2 kB\nVmSize: 3 kB\nVmSize: bad kB\n", {2, std::nullopt}},
      {"VmRSS 100 kB\n VmSize: 5 kB\n", {std::nullopt, std::nullopt}},  // the key must start the line
      {"", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : status_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_proc_status(c.text), c.want);
  }

  // Unlike the status file, where the last match wins, a bad first MemAvailable line here gives
  // absent even though a good one follows.
  const std::vector<std::pair<std::string, U>> meminfo_cases = {
      {"MemTotal: 100 kB\nMemFree: 1 kB\nMemAvailable:   2048 kB\n", 2048},
      {"MemAvailable: x kB\nMemAvailable: 5 kB\n", std::nullopt},  // the first such line decides
      {"MemTotal: 100 kB\n", std::nullopt},
  };
  for (const auto& [text, want] : meminfo_cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_mem_available_kib(text), want);
  }

  const std::string header = "Limit                     Soft Limit           Hard Limit           Units     \n";
  // The soft limit is the first number of the Max open files row; unlimited gives absent, and
  // other rows such as Max processes are not read.
  const std::vector<std::pair<std::string, U>> limits_cases = {
      {header + "Max open files            1024                 524288               files     \n", 1024},
      {header + "Max open files            unlimited            unlimited            files     \n", std::nullopt},
      // A line that does not qualify is passed over and the search goes on.
      {"Max open files\nMax open files  unlimited  1\nMax open files 4096 4096 files\n", 4096},
      {header + "Max processes             63499                63499                processes \n", std::nullopt},
  };
  for (const auto& [text, want] : limits_cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_nofile_soft_limit(text), want);
  }
}

TEST(ResourceMonitor, WarningThresholds) {
  struct Case {
    ResourceSample sample;
    bool fd_warn;
    bool mem_warn;
  };
  // fd_warn needs at least 80% of a known nonzero limit (800 of 1000 warns, 799 does not);
  // mem_warn needs available memory at or below 1,048,576 KiB, so one more stays quiet and absent
  // never warns.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, 2'000'000, 800, 1000}, true, false},
      {{std::nullopt, std::nullopt, 2'000'000, 799, 1000}, false, false},
      {{std::nullopt, std::nullopt, std::nullopt, 5000, 0}, false, false},
      {{std::nullopt, std::nullopt, std::nullopt, 5000, std::nullopt}, false, false},
      {{std::nullopt, std::nullopt, std::nullopt, UINT64_MAX, UINT64_MAX}, true, false},  // saturating products
      {{std::nullopt, std::nullopt, 1'048'576, 1, 1000}, false, true},
      {{std::nullopt, std::nullopt, 1'048'577, 1, 1000}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto w = resource_warnings(cases[i].sample);
    EXPECT_EQ(w.fd_warn, cases[i].fd_warn);
    EXPECT_EQ(w.mem_warn, cases[i].mem_warn);
  }
}

TEST(ResourceMonitor, LogLinesLeaveAbsentValuesOut) {
  node_test::LogCapture capture;
  log_resource_sample({10, 20, std::nullopt, 3, 1000});
  log_resource_sample({10, std::nullopt, 1'048'576, 800, 1000});
  ASSERT_EQ(capture.lines().size(), 2u);
  // Matched with find because each captured line starts with a time stamp; the second sample meets
  // both thresholds, so it is a WARN carrying both flags and without the absent VM size.
  EXPECT_NE(capture.lines()[0].find(" INFO corvane_node::resource_monitor: node resource monitor vm_rss_kib=10 "
                                    "vm_size_kib=20 fd_open=3 fd_soft_limit=1000"),
            std::string::npos)
      << capture.lines()[0];
  EXPECT_EQ(capture.lines()[0].find("mem_"), std::string::npos);
  EXPECT_NE(capture.lines()[1].find(" WARN corvane_node::resource_monitor: node resource monitor warning "
                                    "vm_rss_kib=10 mem_available_kib=1048576 fd_open=800 fd_soft_limit=1000 "
                                    "fd_warn=true mem_warn=true"),
            std::string::npos)
      << capture.lines()[1];
}

TEST(ResourceMonitor, SampleOfThisProcess) {
  const auto s = sample_resource_usage();
  EXPECT_TRUE(s.vm_rss_kib.has_value());
  EXPECT_TRUE(s.fd_open.has_value());
  EXPECT_GT(*s.fd_open, 2u);
}

}  // namespace
}  // namespace corvane::node::app
