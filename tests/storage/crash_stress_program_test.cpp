// The crash-stress tool as an operator runs it: a count that is not a
// positive number is refused with the usage line, --help shows it, and a
// one-cycle run reports its progress line before its "OK".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

// Runs the built tool with dir as its working directory, allowing it 120 seconds.
testkit::ProgramRun stress(std::vector<std::string> args, const testkit::TempDir& dir) {
  testkit::ProgramOptions options;
  options.binary = CORVANE_CRASH_STRESS_BIN;
  options.args = std::move(args);
  options.cwd = dir.path();
  return testkit::run_program(std::move(options), 120s);
}

TEST(CrashStressTool, RefusesArgumentsThatAreNotPositiveNumbers) {
  testkit::TempDir dir("corvane-stress-args");
  // Each case breaks one rule: no digits, zero, negative, trailing text, empty, too large for int,
  // a non-numeric seed, a zero longest run, four arguments.
  const std::vector<std::vector<std::string>> cases = {
      {"abc"}, {"0"}, {"-5"}, {"10x"}, {""}, {"99999999999999999999"}, {"5", "seed"}, {"5", "1", "0"}, {"5", "1", "2", "3"},
  };
  for (const auto& args : cases) {
    const auto run = stress(args, dir);
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    ASSERT_TRUE(run.status) << shown;
    EXPECT_EQ(run.status->describe(), "exit status 2") << shown;
    EXPECT_NE(run.err.find("usage: storage_crash_stress [cycles (200)]"), std::string::npos) << shown << run.err;
    // No OK shows that no cycle ran after the refusal.
    EXPECT_EQ(run.out.find("OK"), std::string::npos) << shown << run.out;
  }
}

TEST(CrashStressTool, HelpShowsUsage) {
  testkit::TempDir dir("corvane-stress-help");
  // Both spellings must print usage and succeed without running a cycle.
  for (const std::string flag : {"--help", "-h"}) {
    const auto run = stress({flag}, dir);
    ASSERT_TRUE(run.status) << flag;
    EXPECT_TRUE(run.status->success()) << flag << " " << run.status->describe();
    // rfind at position 0 matches only when the usage text opens stdout.
    EXPECT_EQ(run.out.rfind("usage: storage_crash_stress", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find("OK"), std::string::npos) << run.out;
  }
}

TEST(CrashStressTool, ShortRunReportsProgressThenOk) {
  testkit::TempDir dir("corvane-stress-run");
  // One cycle, seed 7, longest run 40 ms, so the writer runs 10 to 40 ms before it is killed.
  const auto run = stress({"1", "7", "40"}, dir);
  ASSERT_TRUE(run.status);
  ASSERT_TRUE(run.status->success()) << run.status->describe() << "\n" << run.out << run.err;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // The single round's progress line must come before the final OK.
  EXPECT_TRUE(testkit::find_in_order(lines, {"1 of 1 cycles, tip ", "OK"})) << run.out;
}

}  // namespace
