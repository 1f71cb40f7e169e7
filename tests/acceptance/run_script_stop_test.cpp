// How the run scripts stop, with stand-ins in place of the programs
// (CORVANE_BUILD_DIR points at a directory of small wrappers around
// run_script_stand_in, so nothing real runs and each program behaves as the
// case needs): a program that ignores SIGINT is ended with SIGKILL past the
// limit, also after another ended on its own; a second Ctrl-C or a SIGTERM
// while the script waits ends the rest at once; a script whose output
// reader died with the same Ctrl-C still waits for its programs and
// succeeds; the height is read on an IPv6 bind; a script started in the
// background of a non-interactive shell stops on Ctrl-C. Whatever the case,
// no program outlives the script.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

  // NAME runs the stand-in with OPTIONS (see stand_in_program.cpp) before
  // the script's arguments.
  void program(const std::string& name, const std::vector<std::string>& options) {
    write_executable(program_path(name), "#!/bin/sh\nexec " + stand_in_line(options) + "\n");
  }

  // NAME runs the stand-in with the options of the first key found in the
  // script's arguments (as text), e.g. a node's data directory.
  void program_by_argument(const std::string& name, const std::map<std::string, std::vector<std::string>>& cases) {
    std::string text = "#!/bin/sh\ncase \"$*\" in\n";
    for (const auto& [key, options] : cases) {
      text += "  *" + quoted(key) + "*) exec " + stand_in_line(options) + " ;;\n";
    }
    text += "esac\nexit 99\n";
    write_executable(program_path(name), text);
  }

  // A file whose creation ends the stand-ins given --end-when it.
  fs::path trigger() const { return dir_ / "end-now"; }
  fs::path run_dir() const { return dir_ / "run"; }

  std::unique_ptr<testkit::Program> start(const std::string& script, const char* how,
                                          const std::vector<std::string>& args = {},
                                          const std::string& stop_limit = "") {
    std::vector<std::string> argv = {"-c", how, std::string(CORVANE_SCRIPTS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env = {{"CORVANE_BUILD_DIR", dir_.path().string()}};
    if (!stop_limit.empty()) env.emplace_back("CORVANE_STOP_LIMIT", stop_limit);
    return std::make_unique<testkit::Program>(testkit::ProgramOptions{
        .binary = "/bin/bash",
        .args = argv,
        .cwd = run_dir(),
        .log_dir = dir_ / "script",
        .drop_env_prefixes = {"CORVANE_"},
        .env = env,
        .own_process_group = true,
    });
  }

 private:
  fs::path program_path(const std::string& name) const { return dir_ / "apps" / name / name; }

  static std::string stand_in_line(const std::vector<std::string>& options) {
    std::string line = quoted(CORVANE_STAND_IN_BIN);
    for (const auto& o : options) line.append(" ").append(quoted(o));
    return line + " -- \"$@\"";
  }

  testkit::TempDir dir_;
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

// The network's stop after node b ended: newest first, and node a is only
// asked once node c, which ignores SIGINT, has been ended past the limit.
TEST(RunNetworkScriptStop, TheOthersStopNewestFirstEachUnderTheLimit) {
  StandIns s;
  const auto node = [](const std::string& id, std::vector<std::string> options) {
    options.insert(options.end(),
                   {"--say", "p2p identity peer id for bootstrap_nodes.toml local_peer_id=12D3KooWstandin" + id});
    return options;
  };
  s.program_by_argument("corvane-node", {{"corvane-network/a ", node("a", {})},
                                         {"corvane-network/b ", node("b", {"--end-when", s.trigger().string()})},
                                         {"corvane-network/c ", node("c", {"--on-sigint", "ignore"})}});
  s.program("corvane-miner", {});
  auto job = s.start("run-network.sh", PLAIN, {}, "3");
  std::map<std::string, pid_t> pids;
  for (const std::string name : {"node a", "node b", "node c", "corvane-miner"}) {
    pids[name] = started_pid(*job, name, STEP);
    ASSERT_NE(pids[name], 0) << name << "\n" << job->logs();
  }
  for (const char* log : {"a.log", "b.log", "c.log", "miner.log"}) {
    ASSERT_TRUE(stand_in_up(s.run_dir() / "corvane-network" / log)) << log << "\n" << job->logs();
  }

  std::ofstream(s.trigger()) << "now\n";
  EXPECT_EQ(status_of(*job), "exit status 1");
  expect_lines_in_order(*job, {"node b ended on its own: exit status 3", "stopping corvane-miner (SIGINT)",
                               "corvane-miner stopped (exit status 0)", "stopping node c (SIGINT)",
                               "node c still running 3 s after its SIGINT: ending it (SIGKILL)",
                               "node c stopped (killed by signal 9 (SIGKILL))", "stopping node a (SIGINT)",
                               "node a stopped (exit status 0)"});
  for (const auto& [name, pid] : pids) EXPECT_TRUE(gone(pid)) << name;
}

}  // namespace
