#pragma once
// Kill-and-reopen cycles: a child process connects (and now and then
// disconnects) blocks of a deterministic synthetic chain until it is killed
// with SIGKILL at a random moment; the database is then reopened and checked
// against the chain.

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane::storage_test {

struct CrashRunOptions {
  int cycles = 3;
  unsigned seed = 1;
  // The child writes for between a quarter of this and this long.
  std::chrono::milliseconds max_run{150};
};

// Empty on success; otherwise what was found wrong.
std::string run_crash_cycles(const std::filesystem::path& db, const CrashRunOptions& options);

// Checks the reopened database against the synthetic chain up to its tip:
// tip, blocks, undo records, work, both indexes, the stored outputs, and
// nothing above the tip. Empty on success.
std::string check_consistent(const std::filesystem::path& db, std::uint64_t* tip_out = nullptr);

}  // namespace corvane::storage_test
