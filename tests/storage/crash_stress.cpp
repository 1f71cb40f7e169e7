// Many kill-and-reopen cycles of the chain database:
//   storage_crash_stress [cycles (200)] [seed (1)] [longest run in ms (150)]
// A line of progress every ten cycles, "OK" at the end; a count that is not
// a positive number is refused with the usage line (status 2).
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "crash_harness.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr const char* USAGE =
    "usage: storage_crash_stress [cycles (200)] [seed (1)] [longest run in ms (150)]\n"
    "  Kills a writer of the chain database at random points, cycles times, and checks\n"
    "  the reopened database after each kill. cycles and the longest run are positive.\n";

// The whole text as a number of type T no less than `least`; nothing otherwise.
template <typename T>
std::optional<T> parse_number(std::string_view text, T least) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || at != end || value < least) return std::nullopt;
  return value;
}

int refuse(const std::string& what) {
  std::fprintf(stderr, "storage_crash_stress: %s\n%s", what.c_str(), USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", USAGE);
      return 0;
    }
  }
  if (argc > 4) return refuse("too many arguments");

  storage_test::CrashRunOptions options;
  options.cycles = 200;
  options.seed = 1;
  options.max_run = std::chrono::milliseconds(150);
  if (argc > 1) {
    const auto cycles = parse_number<int>(argv[1], 1);
    if (!cycles) return refuse("cycles must be a positive number, got '" + std::string(argv[1]) + "'");
    options.cycles = *cycles;
  }
  if (argc > 2) {
    const auto seed = parse_number<unsigned>(argv[2], 0);
    if (!seed) return refuse("seed must be a number, got '" + std::string(argv[2]) + "'");
    options.seed = *seed;
  }
  if (argc > 3) {
    const auto ms = parse_number<long>(argv[3], 1);
    if (!ms) return refuse("the longest run must be a positive number of ms, got '" + std::string(argv[3]) + "'");
    options.max_run = std::chrono::milliseconds(*ms);
  }

  testkit::TempDir dir("corvane-crash-stress");
  const auto db = dir / "chain.db";
  // In rounds of ten, to show progress.
  for (int done = 0; done < options.cycles;) {
    storage_test::CrashRunOptions round = options;
    round.cycles = std::min(10, options.cycles - done);
    round.seed = options.seed + static_cast<unsigned>(done);
    std::string problem = storage_test::run_crash_cycles(db, round);
    std::uint64_t tip = 0;
    if (problem.empty()) problem = storage_test::check_consistent(db, &tip);
    if (!problem.empty()) {
      std::fprintf(stderr, "FAILED after %d cycles: %s\n", done, problem.c_str());
      return 1;
    }
    done += round.cycles;
    std::printf("%d of %d cycles, tip %llu\n", done, options.cycles, static_cast<unsigned long long>(tip));
    std::fflush(stdout);
  }
  std::printf("OK\n");
  return 0;
}
