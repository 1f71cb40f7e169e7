// The main job, scripts/run.sh, as an operator runs it: in a fresh working
// directory, with the built programs (CORVANE_BUILD_DIR, so nothing is
// installed or built) and its node on free loopback ports. A node killed
// with SIGKILL is reported by name with its status and the last lines of its
// log, before the miner is stopped with SIGINT, and the script fails;
// Ctrl-C, a SIGINT to the script's whole process group as a terminal sends
// it, stops both programs cleanly and the script succeeds.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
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

// The release build's programs when all are there (mining under the
// sanitizers is many times slower), else this build's.
std::string build_dir() {
  for (const char* name : {"corvane-node", "corvane-miner", "corvane-keygen"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(CORVANE_RELEASE_BUILD_DIR) / "apps" / name / name, ec)) {
      return CORVANE_OWN_BUILD_DIR;
    }
  }
  return CORVANE_RELEASE_BUILD_DIR;
}

std::unique_ptr<testkit::Program> start_main_job(const testkit::TempDir& dir) {
  const auto rpc = testkit::free_loopback_port();
  const auto p2p = testkit::free_loopback_port();
  // The script's two streams in one file, in the order a terminal shows them.
  return std::make_unique<testkit::Program>(testkit::ProgramOptions{
      .binary = "/bin/bash",
      .args = {"-c", "exec \"$0\" \"$@\" 2>&1", std::string(CORVANE_SCRIPTS_DIR) + "/run.sh", "--rpc-bind",
               "127.0.0.1:" + std::to_string(rpc), "--p2p-listen", "/ip4/127.0.0.1/tcp/" + std::to_string(p2p)},
      .cwd = dir.path(),
      .log_dir = dir / "script",
      .drop_env_prefixes = {"CORVANE_"},
      // One mining thread: the suite runs beside it.
      .env = {{"CORVANE_BUILD_DIR", build_dir()}, {"CORVANE_MINER_THREADS", "1"}},
      .own_process_group = true,
  });
}

// Every height line carries a height or says why there is none.
void expect_height_lines_filled(const std::vector<std::string>& lines) {
  const std::regex shape(R"(chain height: (\d+( \(\+\d+ in 5 s\))?|unreachable \(.+\)))");
  for (const auto& line : lines) {
    if (line.starts_with("chain height:")) {
      EXPECT_TRUE(std::regex_match(line, shape)) << "'" << line << "'";
    }
  }
}

TEST(MainJobScript, KilledNodeIsReportedAndTheMinerStoppedCleanly) {
  testkit::TempDir dir("corvane-run-script");
  fs::create_directories(dir / "script");
  auto job = start_main_job(dir);
  const pid_t node = started_pid(*job, "corvane-node");
  ASSERT_NE(node, 0) << job->logs();
  ASSERT_TRUE(job->wait_for_line("chain height: ", 120s)) << job->logs();
  const pid_t miner = started_pid(*job, "corvane-miner");
  ASSERT_NE(miner, 0) << job->logs();

  ASSERT_EQ(::kill(node, SIGKILL), 0);
  const auto status = job->wait_exit(60s);
  ASSERT_TRUE(status) << job->logs();
  EXPECT_EQ(status->describe(), "exit status 1") << job->logs();

  const auto lines = job->stdout_lines();
  const auto node_log = read_file(dir / "corvane_data" / "node.log");
  ASSERT_FALSE(node_log.empty());
  std::string last_node_line = node_log.ends_with('\n') ? node_log.substr(0, node_log.size() - 1) : node_log;
  last_node_line = last_node_line.substr(last_node_line.rfind('\n') + 1);
  // The report, the node's last line among the log lines it shows, and only
  // then the miner's stop.
  EXPECT_TRUE(testkit::find_in_order(
      lines, {"corvane-node ended on its own: killed by signal 9 (SIGKILL); the last lines of ./corvane_data/node.log:",
              "  | " + last_node_line, "stopping corvane-miner (SIGINT)", "corvane-miner stopped (exit status 0)"}))
      << job->logs();
  expect_height_lines_filled(lines);
  EXPECT_NE(read_file(dir / "corvane_data" / "miner.log").find("Ctrl-C received"), std::string::npos);
  EXPECT_TRUE(gone(miner));
}

TEST(MainJobScript, CtrlCStopsBothProgramsCleanly) {
  testkit::TempDir dir("corvane-run-script");
  fs::create_directories(dir / "script");
  auto job = start_main_job(dir);
  ASSERT_TRUE(job->wait_for_line("chain height: ", 120s)) << job->logs();
  const pid_t node = started_pid(*job, "corvane-node");
  const pid_t miner = started_pid(*job, "corvane-miner");
  ASSERT_NE(node, 0) << job->logs();
  ASSERT_NE(miner, 0) << job->logs();

  job->signal_group(SIGINT);
  const auto status = job->wait_exit(60s);
  ASSERT_TRUE(status) << job->logs();
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << job->logs();

  const auto out = job->stdout_text();
  EXPECT_EQ(out.find("ended on its own"), std::string::npos) << out;
  EXPECT_NE(out.find("corvane-miner stopped (exit status 0)"), std::string::npos) << out;
  EXPECT_NE(out.find("corvane-node stopped (exit status 0)"), std::string::npos) << out;
  expect_height_lines_filled(job->stdout_lines());
  EXPECT_NE(read_file(dir / "corvane_data" / "node.log").find("corvane-node stopped"), std::string::npos);
  EXPECT_NE(read_file(dir / "corvane_data" / "miner.log").find("Ctrl-C received"), std::string::npos);
  EXPECT_TRUE(gone(node));
  EXPECT_TRUE(gone(miner));
}

}  // namespace
