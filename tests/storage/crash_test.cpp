#include <gtest/gtest.h>

#include "crash_harness.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;

// A writer killed at random moments leaves a database that reopens at a
// consistent tip. More cycles: the storage_crash_stress program.
TEST(StoreCrash, KilledWriterLeavesConsistentChain) {
  testkit::TempDir dir("corvane-crash");
  const auto db = dir / "chain.db";
  storage_test::CrashRunOptions options;
  options.cycles = 3;
  options.seed = 20240611;
  EXPECT_EQ(storage_test::run_crash_cycles(db, options), "");
  std::uint64_t tip = 0;
  EXPECT_EQ(storage_test::check_consistent(db, &tip), "");
  EXPECT_GT(tip, 0u);  // the writer got somewhere
}

}  // namespace
