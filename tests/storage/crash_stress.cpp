// Many kill-and-reopen cycles of the chain database:
//   storage_crash_stress [cycles (200)] [seed (1)] [longest run in ms (150)]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_harness.hpp"
#include "testkit/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  storage_test::CrashRunOptions options;
  options.cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  options.seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
  options.max_run = std::chrono::milliseconds(argc > 3 ? std::atol(argv[3]) : 150);

  testkit::TempDir dir("corvane-crash-stress");
  const auto db = dir / "chain.db";
  // In rounds of ten, to show progress.
  for (int done = 0; done < options.cycles;) {
    storage_test::CrashRunOptions round = options;
    round.cycles = std::min(10, options.cycles - done);
    round.seed = options.seed + static_cast<unsigned>(done);
    const std::string problem = storage_test::run_crash_cycles(db, round);
    if (!problem.empty()) {
      std::fprintf(stderr, "FAILED after %d cycles: %s\n", done, problem.c_str());
      return 1;
    }
    done += round.cycles;
    std::uint64_t tip = 0;
    storage_test::check_consistent(db, &tip);
    std::printf("%d cycles, tip %llu\n", done, static_cast<unsigned long long>(tip));
    std::fflush(stdout);
  }
  std::printf("OK\n");
  return 0;
}
