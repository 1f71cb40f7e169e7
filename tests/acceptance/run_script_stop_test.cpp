// How the run scripts stop, with stand-ins in place of the programs
// (CORVANE_BUILD_DIR points at a directory of small wrappers around
// run_script_stand_in, so nothing real runs and each program behaves as the
// case needs): a program that ignores SIGINT is ended with SIGKILL past the
// limit, also after another ended on its own; a second Ctrl-C or a SIGTERM
// while the script waits ends the rest at once; one after a program ended
// on its own leaves the status at 1; a script whose output reader died
// with the same Ctrl-C still waits for its programs and succeeds; the
// height is read on an IPv6 bind; a script started in the background of a
// non-interactive shell stops on Ctrl-C, and where env cannot restore
// SIGINT it runs and stops on SIGTERM; a program that outlives its SIGKILL
// is still named until it is gone; the network's nodes are dialled by the
// peer ids of this run, however late their programs open their logs and
// whatever an earlier run left in them. Whatever the case, no program
// outlives the script.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "script_job.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using acceptance::gone;
using acceptance::read_file;
using acceptance::started_pid;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a script under a loaded machine to reach the point
// waited for; the script itself is plain bash, the stand-ins are small.
constexpr auto STEP = 60s;

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// How the script is started, as the shell line that runs it ("$0" is the
// script, "$@" its arguments).
// Straight, both of its streams in the test's log.
const char* const PLAIN = R"(exec "$0" "$@" 2>&1)";
// Through `| tee`, which the terminal's Ctrl-C ends as well.
const char* const THROUGH_TEE = R"(exec "$0" "$@" > >(exec tee reader.log) 2>&1)";
// In the background of a non-interactive shell, which starts it with
// SIGINT ignored and then, ignoring SIGINT itself, reports how it ended.
const char* const IN_BACKGROUND = R"(trap '' INT; "$0" "$@" 2>&1 & wait $!; echo "script exit status $?")";
// The same, saying the script's pid first, for a SIGTERM to the script alone.
const char* const IN_BACKGROUND_SAYING_PID =
    R"(trap '' INT; "$0" "$@" 2>&1 & echo "script pid $!"; wait $!; echo "script exit status $?")";

// A build directory of stand-ins for one script run, and the script's
// working directory beside it.
class StandIns {
 public:
  StandIns() : dir_("corvane-run-stop") {
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "script");
    write_executable(program_path("corvane-keygen"),
                     "#!/bin/sh\necho SCRIPT_PUBKEY_HEX=5120aa\necho ADDRESS_TCRV1P=tcrv1pstandin\n");
  }

  // NAME runs the stand-in (or the copy of it at BINARY) with OPTIONS (see
  // stand_in_program.cpp) before the script's arguments.
  void program(const std::string& name, const std::vector<std::string>& options, const fs::path& binary = {}) {
    write_executable(program_path(name),
                     "#!/bin/sh\nexec " + stand_in_line(options, binary.empty() ? stand_in_ : binary) + "\n");
  }

  // NAME runs the stand-in with the options of the first key found in the
  // script's arguments (as text), e.g. a node's data directory.
  void program_by_argument(const std::string& name, const std::map<std::string, std::vector<std::string>>& cases) {
    std::string text = "#!/bin/sh\ncase \"$*\" in\n";
    for (const auto& [key, options] : cases) {
      text += "  *" + quoted(key) + "*) exec " + stand_in_line(options, stand_in_) + " ;;\n";
    }
    text += "esac\nexit 99\n";
    write_executable(program_path(name), text);
  }

  // A file whose creation ends the stand-ins given --end-when it.
  fs::path trigger() const { return dir_ / "end-now"; }
  fs::path run_dir() const { return dir_ / "run"; }
  fs::path dir() const { return dir_.path(); }

  // The script finds this COMMAND (a shell script of TEXT) first on its
  // PATH, in place of the system's; its programs are started by full path
  // and never look for it.
  void command_first(const std::string& command, const std::string& text) {
    write_executable(dir_ / "path-first" / command, text);
    path_first_ = true;
  }

  // Every program the script starts opens its log a second late, with no
  // hook in the scripts: bash traces a command it starts in the background
  // in the forked shell, before that command's redirections. Tracing is on
  // (to nowhere), and the trace's prompt PS4 sleeps in start_program's
  // forked shell only: not in the script's command substitutions, which
  // read the logs, nor in the one PS4 runs.
  void open_logs_late() {
    bash_env_ = dir_ / "open-logs-late.bash";
    std::ofstream(bash_env_) << "exec {late_trace}>/dev/null\n"
                                "BASH_XTRACEFD=$late_trace\n"
                                "declare -A late_in=([start_program]=1)\n"
                                "late_at_level=('' 1)\n"
                                "PS4='${late_in[${FUNCNAME[0]:-main}]:+${late_at_level[BASH_SUBSHELL]:+$(sleep 1)}}+ '\n"
                                "set -x\n";
  }

  // The script runs as this user and group (no other groups), with what it
  // reads and runs opened to every user and its working directory its own.
  // The scripts and the stand-in are run from copies in the test's own
  // directory, whatever the checkout's permissions. Call it before naming
  // the programs.
  void run_as(uid_t uid, gid_t gid) {
    fs::copy(CORVANE_SCRIPTS_DIR, dir_ / "scripts", fs::copy_options::recursive);
    scripts_ = dir_ / "scripts";
    fs::create_directories(dir_ / "bin");
    fs::copy_file(CORVANE_STAND_IN_BIN, dir_ / "bin" / "stand-in");
    stand_in_ = dir_ / "bin" / "stand-in";
    run_as_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
               "--clear-groups"};
    run_as_ids_ = {uid, gid};
  }

  // A setuid copy of the stand-in owned by OWNER (user and group).
  fs::path setuid_stand_in(uid_t owner) {
    const auto copy = dir_ / "setuid" / "stand-in";
    fs::create_directories(copy.parent_path());
    fs::copy_file(CORVANE_STAND_IN_BIN, copy);
    if (::chown(copy.c_str(), owner, owner) != 0 || ::chmod(copy.c_str(), 04755) != 0) return {};
    return copy;
  }

  std::unique_ptr<testkit::Program> start(const std::string& script, const char* how,
                                          const std::vector<std::string>& args = {},
                                          const std::string& stop_limit = "") {
    std::vector<std::string> argv = run_as_;
    argv.insert(argv.end(), {"/bin/bash", "-c", how, (scripts_ / script).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env = {{"CORVANE_BUILD_DIR", dir_.path().string()}};
    if (!stop_limit.empty()) env.emplace_back("CORVANE_STOP_LIMIT", stop_limit);
    if (!bash_env_.empty()) env.emplace_back("BASH_ENV", bash_env_.string());
    if (path_first_) {
      const char* path = std::getenv("PATH");
      env.emplace_back("PATH", (dir_ / "path-first").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    if (run_as_ids_) open_to(run_as_ids_->first, run_as_ids_->second);
    return std::make_unique<testkit::Program>(testkit::ProgramOptions{
        .binary = argv.front(),
        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
        .cwd = run_dir(),
        .log_dir = dir_ / "script",
        .drop_env_prefixes = {"CORVANE_"},
        .env = env,
        .own_process_group = true,
    });
  }

 private:
  fs::path program_path(const std::string& name) const { return dir_ / "apps" / name / name; }

  static std::string stand_in_line(const std::vector<std::string>& options, const fs::path& binary) {
    std::string line = quoted(binary.string());
    for (const auto& o : options) line.append(" ").append(quoted(o));
    return line + " -- \"$@\"";
  }

  void open_to(uid_t uid, gid_t gid) const {
    const auto readable = fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec;
    fs::permissions(dir_.path(), readable, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.path() != dir_ / "setuid" / "stand-in") fs::permissions(entry.path(), readable, fs::perm_options::add);
    }
    for (const auto& entry : fs::recursive_directory_iterator(run_dir())) {
      EXPECT_EQ(::chown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
    EXPECT_EQ(::chown(run_dir().c_str(), uid, gid), 0);
  }

  testkit::TempDir dir_;
  bool path_first_ = false;
  fs::path bash_env_;
  std::vector<std::string> run_as_;
  std::optional<std::pair<uid_t, gid_t>> run_as_ids_;
  fs::path scripts_ = CORVANE_SCRIPTS_DIR;
  fs::path stand_in_ = CORVANE_STAND_IN_BIN;
};

// The main job with a stand-in node answering height 7 on a free loopback
// port: the script's arguments.
std::vector<std::string> node_on_free_port() {
  return {"--rpc-bind", "127.0.0.1:" + std::to_string(testkit::free_loopback_port())};
}

// Waits until the stand-in writing LOG is up, its SIGINT handler in place.
bool stand_in_up(const fs::path& log) {
  const auto until = std::chrono::steady_clock::now() + STEP;
  while (read_file(log).find("stand-in up") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct MainJob {
  std::unique_ptr<testkit::Program> script;
  pid_t node = 0;
  pid_t miner = 0;
};

// Starts run.sh and waits until both programs are up and the script
// watches them.
MainJob start_main_job(StandIns& s, const char* how, const std::string& stop_limit = "",
                       std::vector<std::string> args = node_on_free_port()) {
  MainJob job{s.start("run.sh", how, args, stop_limit)};
  job.node = started_pid(*job.script, "corvane-node", STEP);
  job.miner = started_pid(*job.script, "corvane-miner", STEP);
  for (const char* log : {"node.log", "miner.log"}) {
    EXPECT_TRUE(stand_in_up(s.run_dir() / "corvane_data" / log)) << log << "\n" << job.script->logs();
  }
  return job;
}

void expect_lines_in_order(testkit::Program& job, const std::vector<std::string_view>& lines) {
  EXPECT_TRUE(testkit::find_in_order(job.stdout_lines(), lines)) << job.logs();
}

std::string status_of(testkit::Program& job) {
  const auto status = job.wait_exit(STEP);
  return status ? status->describe() : "still running";
}

std::size_t lines_with(testkit::Program& job, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : job.stdout_lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Waits until COUNT lines of the script's output contain NEEDLE.
bool wait_for_lines(testkit::Program& job, std::string_view needle, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + STEP;
  while (lines_with(job, needle) < count) {
    if (std::chrono::steady_clock::now() >= until || !job.running()) return lines_with(job, needle) >= count;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RunScriptStop, CtrlCEndsAProgramThatIgnoresItWithSigkillPastTheLimit) {
  StandIns s;
  s.program("corvane-node", {"--height", "7"});
  s.program("corvane-miner", {"--on-sigint", "ignore"});
  auto job = start_main_job(s, PLAIN, "10");
  ASSERT_NE(job.miner, 0) << job.script->logs();

  job.script->signal_group(SIGINT);
  EXPECT_EQ(status_of(*job.script), "exit status 1");
  // The miner gets a SIGINT of its own after 5 s, is waited for (said
  // every 5 s) and ended 10 s after the terminal's.
  expect_lines_in_order(*job.script, {"Ctrl-C: waiting for the programs to stop",
                                      "corvane-miner still running after 5 s: sending it SIGINT",
                                      "waiting for corvane-miner (SIGINT ",
                                      "corvane-miner still running 10 s after its SIGINT: ending it (SIGKILL)",
                                      "corvane-miner stopped (killed by signal 9 (SIGKILL))"});
  EXPECT_NE(job.script->stdout_text().find("corvane-node stopped (exit status 0)"), std::string::npos);
  const auto miner_log = read_file(s.run_dir() / "corvane_data" / "miner.log");
  EXPECT_NE(miner_log.find("SIGINT received, ignored\nSIGINT received, ignored"), std::string::npos) << miner_log;
  EXPECT_TRUE(gone(job.node));
  EXPECT_TRUE(gone(job.miner));
}

TEST(RunScriptStop, AfterAProgramEndsOnItsOwnTheOtherIsEndedPastTheLimit) {
  StandIns s;
  s.program("corvane-node", {"--height", "7", "--end-when", s.trigger().string()});
  s.program("corvane-miner", {"--on-sigint", "ignore"});
  auto job = start_main_job(s, PLAIN, "10");
  ASSERT_NE(job.miner, 0) << job.script->logs();

  std::ofstream(s.trigger()) << "now\n";
  EXPECT_EQ(status_of(*job.script), "exit status 1");
  expect_lines_in_order(*job.script, {"corvane-node ended on its own: exit status 3",
                                      "  | ending on its own (exit status 3)", "stopping corvane-miner (SIGINT)",
                                      "waiting for corvane-miner (SIGINT ",
                                      "corvane-miner still running 10 s after its SIGINT: ending it (SIGKILL)",
                                      "corvane-miner stopped (killed by signal 9 (SIGKILL))"});
  EXPECT_TRUE(gone(job.node));
  EXPECT_TRUE(gone(job.miner));
}

// The default limit (60 s) stays: only the second signal ends the programs
// well within it.
TEST(RunScriptStop, ASecondSignalWhileWaitingEndsTheRestAtOnce) {
  struct Case {
    int first;
    std::string first_line;
    int second;
    std::string second_line;
  };
  const std::vector<Case> cases = {
      {SIGINT, "Ctrl-C: waiting for the programs to stop", SIGINT, "Ctrl-C while stopping: "},
      {SIGINT, "Ctrl-C: waiting for the programs to stop", SIGTERM, "SIGTERM while stopping: "},
      {SIGTERM, "SIGTERM: stopping the programs", SIGTERM, "SIGTERM while stopping: "},
      {SIGTERM, "SIGTERM: stopping the programs", SIGINT, "Ctrl-C while stopping: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line + ", then " + c.second_line);
    StandIns s;
    s.program("corvane-node", {"--height", "7", "--on-sigint", "ignore"});
    s.program("corvane-miner", {"--on-sigint", "ignore"});
    auto job = start_main_job(s, PLAIN);
    ASSERT_NE(job.miner, 0) << job.script->logs();

    // A Ctrl-C reaches the whole group, a SIGTERM the script alone.
    const auto send = [&](int sig) { sig == SIGINT ? job.script->signal_group(sig) : job.script->send_signal(sig); };
    send(c.first);
    ASSERT_TRUE(job.script->wait_for_line(c.first_line, STEP)) << job.script->logs();
    send(c.second);
    const auto status = job.script->wait_exit(30s);
    ASSERT_TRUE(status) << "still waiting well into the 60 s\n" << job.script->logs();
    EXPECT_EQ(status->describe(), "exit status 1");
    // The node, which a stop on SIGTERM had not asked yet, is ended too.
    expect_lines_in_order(*job.script, {c.first_line, c.second_line + "ending corvane-miner, corvane-node at once (SIGKILL)",
                                        "corvane-miner stopped (killed by signal 9 (SIGKILL))",
                                        "corvane-node stopped (killed by signal 9 (SIGKILL))"});
    EXPECT_TRUE(gone(job.node));
    EXPECT_TRUE(gone(job.miner));
  }
}

// The same Ctrl-C ends the reader; the node takes 6 s to stop, so the
// script writes its lines, the 5 s one among them, to nobody.
TEST(RunScriptStop, WithItsOutputReaderGoneTheScriptStillWaitsAndSucceeds) {
  StandIns s;
  s.program("corvane-node", {"--height", "7", "--on-sigint", "slow:6"});
  s.program("corvane-miner", {});
  auto job = start_main_job(s, THROUGH_TEE);
  ASSERT_NE(job.miner, 0) << job.script->logs();

  job.script->signal_group(SIGINT);
  EXPECT_EQ(status_of(*job.script), "exit status 0") << job.script->logs();
  EXPECT_TRUE(gone(job.node));
  EXPECT_TRUE(gone(job.miner));
  for (const char* log : {"node.log", "miner.log"}) {
    const auto text = read_file(s.run_dir() / "corvane_data" / log);
    EXPECT_NE(text.find("stopped cleanly"), std::string::npos) << log << ":\n" << text;
  }
}

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The node's --rpc-bind is where the script reads the height; an address
// for every interface is read on loopback.
TEST(RunScriptStop, HeightIsReadWhereTheNodeListens) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const std::string host : {"[::1]", "[::]", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    StandIns s;
    s.program("corvane-node", {"--height", "7"});
    s.program("corvane-miner", {});
    const auto bind = host + ":" + std::to_string(testkit::free_loopback_port());
    auto job = start_main_job(s, PLAIN, "", {"--rpc-bind=" + bind});
    ASSERT_NE(job.miner, 0) << job.script->logs();
    EXPECT_TRUE(job.script->wait_for_line("chain height: 7", STEP)) << job.script->logs();

    job.script->signal_group(SIGINT);
    EXPECT_EQ(status_of(*job.script), "exit status 0") << job.script->logs();
    EXPECT_EQ(job.script->stdout_text().find("unreachable"), std::string::npos) << job.script->logs();
    EXPECT_TRUE(gone(job.node));
    EXPECT_TRUE(gone(job.miner));
  }
}

TEST(RunScriptStop, StartedInTheBackgroundItStopsOnCtrlC) {
  StandIns s;
  s.program("corvane-node", {"--height", "7"});
  s.program("corvane-miner", {});
  auto job = start_main_job(s, IN_BACKGROUND);
  ASSERT_NE(job.miner, 0) << job.script->logs();

  job.script->signal_group(SIGINT);
  ASSERT_TRUE(job.script->wait_for_line("script exit status ", STEP)) << job.script->logs();
  expect_lines_in_order(*job.script, {"Ctrl-C: waiting for the programs to stop", "script exit status 0"});
  EXPECT_EQ(job.script->stdout_text().find("ended on its own"), std::string::npos) << job.script->logs();
  EXPECT_TRUE(gone(job.node));
  EXPECT_TRUE(gone(job.miner));
}

// A Ctrl-C or SIGTERM that comes after a program ended on its own, while
// the script reports that end (its `tail` of the log held until the signal
// is in) or while it waits for the other to stop, is a signal during the
// stop: the other is ended at once, and the own end keeps the status at 1.
TEST(RunScriptStop, ASignalAfterAProgramEndedOnItsOwnLeavesTheStatusAt1) {
  struct Case {
    std::string name;
    int sig;
    bool while_reporting;
    std::vector<std::string> miner;
    std::string line;  // expected after the report; "" when the miner may stop by itself first
  };
  const std::vector<Case> cases = {
      {"Ctrl-C while reporting", SIGINT, true, {}, ""},
      {"SIGTERM while reporting", SIGTERM, true, {}, "SIGTERM while stopping: ending corvane-miner at once (SIGKILL)"},
      {"Ctrl-C while stopping", SIGINT, false, {"--on-sigint", "ignore"},
       "Ctrl-C while stopping: ending corvane-miner at once (SIGKILL)"},
      {"SIGTERM while stopping", SIGTERM, false, {"--on-sigint", "ignore"},
       "SIGTERM while stopping: ending corvane-miner at once (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    s.program("corvane-node", {"--height", "7", "--end-when", s.trigger().string()});
    s.program("corvane-miner", c.miner);
    const auto release = s.dir() / "release-tail";
    if (c.while_reporting) {
      s.command_first("tail", "#!/bin/sh\nwhile [ ! -e " + quoted(release.string()) +
                                  " ]; do sleep 0.05; done\nexec /usr/bin/tail \"$@\"\n");
    }
    auto job = start_main_job(s, PLAIN);
    ASSERT_NE(job.miner, 0) << job.script->logs();

    std::ofstream(s.trigger()) << "now\n";
    const auto* at = c.while_reporting ? "corvane-node ended on its own: exit status 3" : "stopping corvane-miner (SIGINT)";
    ASSERT_TRUE(job.script->wait_for_line(at, STEP)) << job.script->logs();
    c.sig == SIGINT ? job.script->signal_group(SIGINT) : job.script->send_signal(SIGTERM);
    std::ofstream(release) << "go\n";
    // Well within the 60 s limit.
    const auto status = job.script->wait_exit(30s);
    ASSERT_TRUE(status) << job.script->logs();
    EXPECT_EQ(status->describe(), "exit status 1") << job.script->logs();
    std::vector<std::string_view> lines = {"corvane-node ended on its own: exit status 3"};
    if (!c.line.empty()) lines.insert(lines.end(), {c.line, "corvane-miner stopped (killed by signal 9 (SIGKILL))"});
    expect_lines_in_order(*job.script, lines);
    EXPECT_TRUE(gone(job.node));
    EXPECT_TRUE(gone(job.miner));
  }
}

// An `env` that cannot start the script over with SIGINT at its default:
// the script says so once and runs all the same, and SIGTERM stops it as
// ever (a second one ends a program that ignores SIGINT at once). The
// stub is first on the script's PATH alone, and hands everything else to
// the real env (run-pool.sh's `env -C`).
TEST(RunScriptStop, StartedInTheBackgroundWhereEnvCannotRestoreSigintItRunsAndStopsOnSigterm) {
  const auto env_with = [](const std::string& on_default_signal) {
    return "#!/bin/sh\ncase \"$1\" in\n  --default-signal*) " + on_default_signal + " ;;\nesac\nexec /usr/bin/env \"$@\"\n";
  };
  const std::map<std::string, std::string> envs = {
      {"env without --default-signal",
       env_with("echo \"env: unrecognized option '$1'\" >&2; echo \"Try 'env --help' for more information.\" >&2; exit 125")},
      {"env whose --default-signal does nothing", env_with("shift")},
  };
  struct Stop {
    std::string name;
    std::vector<std::string> miner;
    bool second_sigterm;
    std::vector<std::string_view> lines;
  };
  const std::vector<Stop> stops = {
      {"SIGTERM", {}, false,
       {"SIGTERM: stopping the programs", "corvane-miner stopped (exit status 0)", "corvane-node stopped (exit status 0)",
        "script exit status 0"}},
      {"SIGTERM twice", {"--on-sigint", "ignore"}, true,
       {"SIGTERM: stopping the programs", "SIGTERM while stopping: ending corvane-miner, corvane-node at once (SIGKILL)",
        "corvane-miner stopped (killed by signal 9 (SIGKILL))", "script exit status 1"}},
  };
  if (!fs::exists("/usr/bin/env")) GTEST_SKIP() << "no /usr/bin/env to hand the rest to";
  for (const auto& [env_name, env_text] : envs) {
    for (const auto& stop : stops) {
      SCOPED_TRACE(env_name + ", " + stop.name);
      StandIns s;
      s.command_first("env", env_text);
      s.program("corvane-node", {"--height", "7"});
      s.program("corvane-miner", stop.miner);
      auto job = start_main_job(s, IN_BACKGROUND_SAYING_PID);
      ASSERT_NE(job.miner, 0) << job.script->logs();
      const auto pid_line = job.script->wait_for_line("script pid ", STEP);
      ASSERT_TRUE(pid_line) << job.script->logs();
      const auto script = static_cast<pid_t>(std::stol(pid_line->substr(11)));
      EXPECT_EQ(lines_with(*job.script, "cannot start over with SIGINT at its default"), 1u) << job.script->logs();

      ::kill(script, SIGTERM);
      if (stop.second_sigterm) {
        ASSERT_TRUE(job.script->wait_for_line("SIGTERM: stopping the programs", STEP)) << job.script->logs();
        ::kill(script, SIGTERM);
      }
      // Well within the 60 s limit.
      ASSERT_TRUE(job.script->wait_for_line("script exit status ", 30s)) << job.script->logs();
      expect_lines_in_order(*job.script, stop.lines);
      EXPECT_TRUE(gone(job.node));
      EXPECT_TRUE(gone(job.miner));
    }
  }
}

// A program that outlives its SIGKILL (stuck in the kernel; here one the
// script may not signal, as it took another user for good) is still named
// every 5 s, without the SIGKILL to come, until it is gone; then the script
// stops the rest and exits 1.
TEST(RunScriptStop, AProgramThatOutlivesItsSigkillIsStillNamedUntilGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the script runs as one user, the program as another";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv";
  constexpr uid_t script_user = 65534;
  constexpr uid_t program_user = 65533;
  StandIns s;
  s.run_as(script_user, script_user);
  const auto stand_in = s.setuid_stand_in(program_user);
  ASSERT_FALSE(stand_in.empty()) << "cannot make a setuid copy of the stand-in";
  s.program("corvane-node", {"--height", "7"});
  s.program("corvane-miner", {"--user", "owner"}, stand_in);
  auto job = start_main_job(s, PLAIN, "2");
  ASSERT_NE(job.miner, 0) << job.script->logs();
  const auto miner_log = read_file(s.run_dir() / "corvane_data" / "miner.log");
  if (miner_log.find("took uid " + std::to_string(program_user) + " for good") == std::string::npos) {
    GTEST_SKIP() << "the setuid bit has no effect here (nosuid, no_new_privs):\n" << miner_log;
  }

  job.script->send_signal(SIGTERM);
  ASSERT_TRUE(job.script->wait_for_line("corvane-miner still running 2 s after its SIGINT: ending it (SIGKILL)", STEP))
      << job.script->logs();
  const std::string note = "waiting for corvane-miner (SIGKILL ";
  ASSERT_TRUE(wait_for_lines(*job.script, note, 2)) << job.script->logs();
  for (const auto& line : job.script->stdout_lines()) {
    if (line.starts_with(note)) {
      EXPECT_TRUE(line.ends_with(" s ago) to stop")) << line;
    }
  }
  EXPECT_FALSE(gone(job.miner));

  ::kill(job.miner, SIGKILL);
  EXPECT_EQ(status_of(*job.script), "exit status 1");
  expect_lines_in_order(*job.script, {"SIGTERM: stopping the programs", "stopping corvane-miner (SIGINT)",
                                      "corvane-miner still running 2 s after its SIGINT: ending it (SIGKILL)", note,
                                      "corvane-miner stopped (killed by signal 9 (SIGKILL))",
                                      "stopping corvane-node (SIGINT)", "corvane-node stopped (exit status 0)"});
  EXPECT_TRUE(gone(job.node));
  EXPECT_TRUE(gone(job.miner));
}

// The peer id the stand-in for run-network.sh's node NODE (a, b, c) says.
std::string peer_id(const std::string& node) { return "12D3KooWstandin" + node; }

// Stand-ins for run-network.sh's nodes, told apart by their data
// directories: each says its peer id as the node does, and takes the
// options given for it.
void network_nodes(StandIns& s, std::map<std::string, std::vector<std::string>> options) {
  std::map<std::string, std::vector<std::string>> by_directory;
  for (const std::string node : {"a", "b", "c"}) {
    auto& o = options[node];
    o.insert(o.end(), {"--say", "p2p identity peer id for bootstrap_nodes.toml local_peer_id=" + peer_id(node)});
    by_directory["corvane-network/" + node + " "] = o;
  }
  s.program_by_argument("corvane-node", by_directory);
}

struct NetworkJob {
  std::unique_ptr<testkit::Program> script;
  std::map<std::string, pid_t> pids;  // by the name the script gives; 0 when not started
};

// Starts run-network.sh and waits until each of its programs started is up.
NetworkJob start_network(StandIns& s, const std::string& stop_limit = "") {
  NetworkJob job{s.start("run-network.sh", PLAIN, {}, stop_limit)};
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"node a", "a.log"}, {"node b", "b.log"}, {"node c", "c.log"}, {"corvane-miner", "miner.log"}};
  for (const auto& [name, log] : programs) {
    job.pids[name] = started_pid(*job.script, name, STEP);
    if (job.pids[name] != 0) {
      EXPECT_TRUE(stand_in_up(s.run_dir() / "corvane-network" / log)) << log << "\n" << job.script->logs();
    }
  }
  return job;
}

// The network's stop after node b ended: newest first, and node a is only
// asked once node c, which ignores SIGINT, has been ended past the limit.
TEST(RunNetworkScriptStop, TheOthersStopNewestFirstEachUnderTheLimit) {
  StandIns s;
  network_nodes(s, {{"b", {"--end-when", s.trigger().string()}}, {"c", {"--on-sigint", "ignore"}}});
  s.program("corvane-miner", {});
  auto job = start_network(s, "3");
  for (const auto& [name, pid] : job.pids) ASSERT_NE(pid, 0) << name << "\n" << job.script->logs();

  std::ofstream(s.trigger()) << "now\n";
  EXPECT_EQ(status_of(*job.script), "exit status 1");
  expect_lines_in_order(*job.script, {"node b ended on its own: exit status 3", "stopping corvane-miner (SIGINT)",
                                      "corvane-miner stopped (exit status 0)", "stopping node c (SIGINT)",
                                      "node c still running 3 s after its SIGINT: ending it (SIGKILL)",
                                      "node c stopped (killed by signal 9 (SIGKILL))", "stopping node a (SIGINT)",
                                      "node a stopped (exit status 0)"});
  for (const auto& [name, pid] : job.pids) EXPECT_TRUE(gone(pid)) << name;
}

// Each node's peer id is read from its log right after its start, and
// dialled by the next ones: the read must find this run's log, also when
// the program opens it a second late, and never take the peer id a log
// of an earlier run still holds.
TEST(RunNetworkScriptStop, EachNodeIsDialledByThePeerIdOfThisRunHoweverLateItsLogIsOpened) {
  struct Case {
    std::string name;
    std::string earlier;  // what each program's log holds before the start; "" for no log
  };
  const std::vector<Case> cases = {
      {"no logs yet", ""},
      {"logs of an earlier run", "p2p identity peer id for bootstrap_nodes.toml local_peer_id=12D3KooWearlier\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    network_nodes(s, {});
    s.program("corvane-miner", {});
    s.open_logs_late();
    if (!c.earlier.empty()) {
      fs::create_directories(s.run_dir() / "corvane-network");
      for (const char* log : {"a.log", "b.log", "c.log", "miner.log"}) {
        std::ofstream(s.run_dir() / "corvane-network" / log) << c.earlier;
      }
    }
    auto job = start_network(s);
    for (const auto& [name, pid] : job.pids) ASSERT_NE(pid, 0) << name << "\n" << job.script->logs();
    // Node b bootstraps to a, node c to a and b, by the addresses said.
    expect_lines_in_order(*job.script, {"node a: /ip4/127.0.0.1/tcp/30511/p2p/" + peer_id("a"),
                                        "node b: /ip4/127.0.0.1/tcp/30512/p2p/" + peer_id("b"),
                                        "node c: /ip4/127.0.0.1/tcp/30513/p2p/" + peer_id("c")});
    for (const char* log : {"a.log", "b.log", "c.log", "miner.log"}) {
      const auto text = read_file(s.run_dir() / "corvane-network" / log);
      EXPECT_EQ(text.find("earlier"), std::string::npos) << log << ":\n" << text;
    }

    job.script->send_signal(SIGTERM);
    EXPECT_EQ(status_of(*job.script), "exit status 0") << job.script->logs();
    for (const auto& [name, pid] : job.pids) EXPECT_TRUE(gone(pid)) << name;
  }
}

}  // namespace
