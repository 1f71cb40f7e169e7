#pragma once
// Runs a built program as an operator would, for tests: in a directory of
// the test's choosing, with its standard output and error captured in
// files, and every wait bounded by a deadline. A program still running
// when its handle goes away is killed and reaped, so a failing test never
// leaves one behind.
//
// Not thread-safe: one test thread drives a Program. Spawning forks the
// test process; the child only rearranges descriptors and execs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testkit {

using namespace std::chrono_literals;

// A TCP port for a program under test to listen on: unused on every
// address, outside the kernel's ephemeral range (so no outgoing connection
// can take it before the program binds it), and never handed to another
// call, in this test process or any other, while this process lives.
// Thread-safe.
std::uint16_t free_loopback_port();

// The same pick on a kernel whose ephemeral range is [first, last]. Where
// that range leaves fewer than 256 ports outside it, the port is one the
// kernel hands out for a port-0 bind, claimed all the same; 0 when none
// could be had.
std::uint16_t free_loopback_port(std::uint32_t ephemeral_first, std::uint32_t ephemeral_last);

// Claims `port` for this process's life, as the picks above do; false when
// a claim of any test process, or anything bound, holds it already.
bool claim_loopback_port(std::uint16_t port);

// A loopback TCP port bound and listening for as long as this lives, so a
// program under test finds it taken. port() is 0 when nothing could be bound.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ProgramOptions {
  std::filesystem::path binary;
  std::vector<std::string> args;
  // The working directory; also where stdout.log and stderr.log are written
  // unless log_dir says otherwise.
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> log_dir;
  // Variables whose name starts with one of these prefixes are not passed on
  // (e.g. "CORVANE_", so a developer's settings never leak into a test).
  std::vector<std::string> drop_env_prefixes;
  // Set (or replaced) in the program's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The program leads a process group of its own, which its children join
  // unless they move: signal_group() reaches them all, as Ctrl-C in a
  // terminal does, and the handle's end kills them all.
  bool own_process_group = false;
};

// How a program ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is its status
  int code = 0;
  int signal = 0;  // the signal that ended it, when not exited

  bool success() const { return exited && code == 0; }
  std::string describe() const;
};

class Program {
 public:
  // Starts the program; a failure to start (no binary, fork failure) is
  // reported by `start_error()` and the program counts as ended.
  explicit Program(ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<std::string> stdout_lines() const;
  // Both outputs, labelled; for assertion messages, so that a failing test
  // shows what the program said.
  std::string logs() const;

  // Waits until a line of standard output contains `needle`; the first such
  // line, or nothing when the deadline passes or the program ends first.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds deadline = 20s);

  void send_signal(int sig);
  void interrupt();  // SIGINT
  // To the whole process group (own_process_group), leader ended or not.
  void signal_group(int sig);
  // The exit status once the program has ended; nothing when the deadline passes first.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds deadline = 20s);
  bool running();

 private:
  bool poll_exit();
  std::string read_log(const std::filesystem::path& p) const;

  ProgramOptions options_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string start_error_;
};

// Runs a program to its end (killing it at the deadline): its status and output.
struct ProgramRun {
  std::optional<ExitStatus> status;  // nothing: killed at the deadline
  std::string out;
  std::string err;
};
ProgramRun run_program(ProgramOptions options, std::chrono::milliseconds deadline = 30s);

// The value of `key=` in a log line: the text after " key=" up to the next
// space; empty when the line has no such field.
std::string log_field(const std::string& line, std::string_view key);

// The index of the first line containing each needle, in order, each
// searched after the previous one; nothing when one is missing.
std::optional<std::vector<std::size_t>> find_in_order(const std::vector<std::string>& lines,
                                                      const std::vector<std::string_view>& needles);

}  // namespace corvane::testkit
