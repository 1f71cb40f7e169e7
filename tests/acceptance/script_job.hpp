#pragma once
// What the tests of the run scripts read from a script and its programs:
// the pid a "<name> started (pid N), ..." line names, whether that process
// is gone, a log file whole.
//
// Header-only; no state.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/program.hpp"

namespace corvane::acceptance {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid a "<name> started (pid N), ..." line names; 0 when absent.
inline pid_t started_pid(testkit::Program& job, const std::string& name,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto line = job.wait_for_line(name + " started (pid ", deadline);
  if (!line) return 0;
  return static_cast<pid_t>(std::stol(line->substr(line->find("(pid ") + 5)));
}

inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace corvane::acceptance
