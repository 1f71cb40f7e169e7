/*
 * Runs the built corvane-miner as a child process and checks its exit codes, log lines and output
 * files. The Program helper forks, can restrict the child's CPUs, redirects the child's standard
 * output and error into files in its own temporary directory and execs the binary; the tests then
 * poll those files and reap the child. The cases cover command lines refused before any work, the
 * long help text, `--threads 0` sizing, Ctrl-C during dataset generation, the per-chain pending
 * directory, and solo mining against a scripted HTTP node whose first posted block is decoded and
 * its proof verified.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "miner/program.hpp"
#include "scripted_server.hpp"
#include "serialization/encoding.hpp"
#include "testkit/temp_dir.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
using namespace std::chrono_literals;
using miner_test::answer;
using miner_test::ScriptedServer;
namespace fs = std::filesystem;

// The built program, started in a temporary directory with its output kept
// in files there.
struct Program {
  // Each Program gets its own directory, so output files and the `pending` directory given on
  // command lines never mix between runs or cases.
  testkit::TempDir dir{"corvane-miner-test"};
  // -1 means no child to reap or kill; poll sets it back to -1 once the child is reaped, so the
  // destructor never signals a pid that is no longer ours.
  pid_t pid = -1;

  // `cpus`: the affinity set to start it with (taskset's -c), when given.
  void start(std::vector<std::string> args, std::optional<cpu_set_t> cpus = std::nullopt) {
    // The child below only sets itself up and execs; the parent returns at once and follows the
    // child through poll and the output files.
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Affinity set before execv is inherited by the program, so it sees only these CPUs; exit
      // code 126 keeps an affinity failure apart from an exec failure (127).
      if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
      ::chdir(dir.path().c_str());
      // Truncated on each start, so text() and wait_for only ever see this run's output.
      const int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The pointers into `args` stay valid because the vector lives in the child until execv
      // replaces the process image; execv needs the trailing null.
      std::vector<char*> argv{const_cast<char*>(CORVANE_MINER_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(CORVANE_MINER_BIN, argv.data());
      ::_exit(127);
    }
  }
  // The exit status once the program has ended, or nothing yet.
  std::optional<int> poll() {
    // With WNOHANG, waitpid returns 0 while the child still runs, which is reported as no status
    // yet.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid = -1;
    // A death by signal maps to 128 plus its number, so a SIGKILL reads as 137 and never collides
    // with the program's own exit codes 0 and 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Gives the child 60 s; on timeout it is killed and -1 returned, while pid stays set so the
  // destructor reaps it.
  int wait() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = poll()) return *s;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    return -1;
  }
  // Waits until the named output holds `needle`.
  bool wait_for(const char* name, const std::string& needle, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (text(name).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string text(const char* name) const {
    std::ifstream in(dir / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A child still running when a test fails or returns early is killed and reaped here, leaving no
  // miner behind.
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Every case must fail with exit code 1, print its own error, and never reach mining.
TEST(MinerProgram, RefusesBadCommandLinesBeforeAnyWork) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--mode", "solo"}, "--node is required in solo mode"},
      // A node URL no request could ever reach.
      {{"--node", "notaurl"}, "--node 'notaurl' is not an http URL with a host"},
      {{"--node", "ftp://x"}, "--node 'ftp://x' is not an http URL with a host"},
      {{"--node", "http://"}, "--node 'http://' is not an http URL with a host"},
      {{"--node", "http:///path"}, "--node 'http:///path' is not an http URL with a host"},
      {{"--mode", "pool"}, "--pool is required in pool mode"},
      {{"--mode", "pool", "--pool", "p:1", "--pool-tls", "--pool-tls-server-name", "x"},
       "--pool-tls requires --pool-tls-server-name and --pool-tls-ca-cert"},
      {{"--mode", "pool", "--pool", "p:1", "--pool-tls-ca-cert", "ca.pem"}, "TLS options require --pool-tls"},
      {{"--node", "http://n", "--allow-c6-lab"}, "--allow-c6-lab só pode ser usado com --chain-id corvane-c6-lab"},
      {{"--node", "http://n", "--chain-id", "corvane-c6-lab"},
       "o perfil laboratorial 'corvane-c6-lab' exige a flag explícita --allow-c6-lab"},
      {{"--node", "http://n", "--chain-id", "corvane-c6-lab", "--allow-c6-lab", "--vporam-params-id", "1"},
       "c6-lab isolation violada: chain_id=corvane-c6-lab params_id=1"},
      {{"--node", "http://n", "--tier", "10"}, "--tier 10 inválido: a faixa habilitada é 2..=9"},
      {{"--node", "http://n", "--tier", "1"}, "--tier 1 inválido: a faixa habilitada é 2..=9"},
      {{"--node", "http://n", "--miner-script", "zz"}, "invalid --miner-script hex: "},
  };
  for (const auto& [args, text] : cases) {
    // A fresh Program per case, so each run's stderr is read on its own.
    Program p;
    p.start(args);
    EXPECT_EQ(p.wait(), 1) << text;
    const std::string err = p.text("stderr");
    EXPECT_NE(err.find("Error: " + text), std::string::npos) << err;
    EXPECT_NE(err.find("event=MINER_EXIT exit_code=1"), std::string::npos) << err;
    EXPECT_EQ(err.find("Mining started."), std::string::npos) << err;
    // For the `--miner-script` case both sides find the same position, so the dataset message may
    // appear there; for every other case it must be absent, as they fail before generation starts.
    EXPECT_EQ(err.find("Generating VPoRAM dataset"), err.find("invalid --miner-script") == std::string::npos
                                                          ? std::string::npos
                                                          : err.find("Generating VPoRAM dataset"));
  }
}

TEST(MinerProgram, LongHelpExplainsTierAndLabOptions) {
  Program p;
  p.start({"--help"});
  EXPECT_EQ(p.wait(), 0);
  // The help formatter indents continuation lines; the texts are compared
  // with the layout's white space folded.
  std::string out;
  // Spaces and newlines fold into one space, dropping any leading run, so the paragraphs match
  // however the formatter wrapped and indented them.
  for (const char c : p.text("stdout")) {
    if (c == ' ' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  for (const char* paragraph :
       {"Confirmação EXPLÍCITA do perfil laboratorial C-6B (`corvane-c6-lab`). O perfil laboratorial só é aceito "
        "com esta flag E `--chain-id corvane-c6-lab` juntos. Impede ativar o laboratório por acidente. Não é "
        "V1/testnet/mainnet.",
        "VPoRAM tier a SOLICITAR ao node (C-5A). Faixa habilitada na V1: 2..=9. O node é a fonte de verdade: o "
        "miner pede este tier no template (`GET /v1/mining/template?tier=N`) e mina exatamente o tier que o "
        "template devolver. Omitir mantém o piso habilitado (tier 2). Valores fora da faixa (0, 1, 10, …) falham "
        "claramente, sem fallback silencioso.",
        "Use vporam_tier to choose the physical dataset size (binding tier→dataset). Fase A: flag incondicional. "
        "Default false preserva datasets do params_id; obrigatório (true) na chain V1."}) {
    EXPECT_NE(out.find(paragraph), std::string::npos) << paragraph << "\n" << p.text("stdout");
  }
  const std::string raw = p.text("stdout");
  // Checked on the unfolded text: the help must break the line right after this sentence.
  EXPECT_NE(raw.find("(`corvane-c6-lab`).\n"), std::string::npos) << "no empty line before the long paragraph";
}

// Started as `taskset -c <one CPU>` would: one CPU, so one worker.
TEST(MinerProgram, ThreadsZeroCountsTheCpusThisProcessMayUse) {
  // The child gets the first CPU this test process may use, as `taskset -c` with one CPU would
  // give it.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // sched_getaffinity succeeded, so at least one bit is set and the scan below ends.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  Program p;
  // Only the banner and the dataset message are awaited, so the node address at port 1 never has
  // to answer; `pending` resolves in the child's temporary directory.
  p.start({"--node", "http://127.0.0.1:1", "--threads", "0", "--pending-dir", "pending"}, one);
  ASSERT_TRUE(p.wait_for("stderr", "Dataset ready. Mining started.", 60s)) << p.text("stderr");
  ::kill(p.pid, SIGINT);
  // SIGINT must end the run with exit code 0, and the banner must report one thread.
  EXPECT_EQ(p.wait(), 0) << p.text("stderr");
  EXPECT_NE(p.text("stderr").find("corvane-miner starting | mode=Solo threads=1\n"), std::string::npos)
      << p.text("stderr");
}

// A 2 GiB parameter set takes minutes to generate; Ctrl-C does not wait for it.
TEST(MinerProgram, CtrlCDuringTheBootDatasetEndsAtOnce) {
  Program p;
  // Parameter set 1 is the large one, so generation is still running when the signal arrives.
  p.start({"--node", "http://127.0.0.1:1", "--threads", "1", "--vporam-params-id", "1", "--pending-dir", "pending"});
  ASSERT_TRUE(p.wait_for("stderr", "Generating VPoRAM dataset (params_id=1", 30s)) << p.text("stderr");
  // The pause lets generation get under way; poll confirms the child has not already exited.
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(p.poll()) << p.text("stderr");
  const auto sent = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGINT);
  std::optional<int> status;
  // Polled every 10 ms for up to 10 s; `took` is measured from the signal and must stay under 2 s.
  while (!status && std::chrono::steady_clock::now() - sent < 10s) {
    std::this_thread::sleep_for(10ms);
    status = p.poll();
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(status, std::optional<int>(0)) << p.text("stderr");
  EXPECT_LT(took, 2s);
  EXPECT_NE(p.text("stderr").find("Ctrl-C received — shutting down..."), std::string::npos);
  EXPECT_NE(p.text("stderr").find("event=MINER_EXIT exit_code=0 reason=clean"), std::string::npos);
}

TEST(MinerProgram, DefaultPendingDirectoryPerChain) {
  // A plain chain id is used as one directory under corvane_data.
  EXPECT_EQ(default_solo_pending_dir_for_chain("corvane-testnet"),
            fs::path("corvane_data/corvane-testnet/miner/solo_pending"));
  EXPECT_EQ(default_solo_pending_dir_for_chain("lab/é x"), fs::path("corvane_data/lab---x/miner/solo_pending"));
  // Each '.' and '/' in "../.." becomes '-', five for five, so the chain id cannot climb out of
  // corvane_data.
  EXPECT_EQ(default_solo_pending_dir_for_chain("../.."), fs::path("corvane_data/-----/miner/solo_pending"));
}

// The program as an operator runs it, against a node stand-in serving
// parameter set 2's epoch-0 template: blocks arrive, Ctrl-C stops it cleanly.
TEST(MinerProgram, MinesSoloBlocksAndStopsOnCtrlC) {
  const std::uint64_t target = ~std::uint64_t{0} / 64;
  // The root the template announces; the posted block's proof is verified against this same root
  // below.
  const std::string root = "8a6353e129134a10aa652b9ebea1b359c07e55d706f53c935e3388827051f791";
  nlohmann::ordered_json t = {{"chain_id", "corvane-testnet"},
                              {"network_profile", "corvane-testnet-legacy-profile-v1"},
                              {"genesis_hash", std::string(64, '0')},
                              {"stratum_profile", "corvane-testnet-stratum-v1"},
                              {"height", 9},
                              {"version", 1},
                              {"prev_hash", std::string(64, 'c')},
                              {"difficulty_target", target},
                              {"vporam_tier", 2},
                              {"timestamp", 1781222600},
                              {"vporam_params_id", 2},
                              {"vporam_epoch", 0},
                              {"vporam_epoch_seed", std::string(64, '0')},
                              {"vporam_dataset_root", root},
                              {"fee_total", 0},
                              {"merkle_branches", nlohmann::json::array()},
                              {"transactions", nlohmann::json::array()},
                              {"block_subsidy", 5000000000ULL},
                              {"miner_subsidy", 4750000000ULL},
                              {"dev_fund_amount", 250000000},
                              {"dev_fund_script", "02"},
                              {"total_fees", 0},
                              {"miner_total", 4750000000ULL}};
  boost::asio::io_context io;
  ScriptedServer node(io);
  const std::string body = t.dump();
  // Every GET gets the template and any other request the acceptance answer; the server records
  // each request in `seen`.
  node.script = [&](const auto& req) {
    if (req.method() == miner_test::http::verb::get) return answer(200, body);
    return answer(200, R"({"accepted":true,"outcome":"accepted_new","reason":null})");
  };
  node.start();
  // POST bodies are the encoded blocks the miner submits.
  auto posts = [&] {
    std::vector<std::string> out;
    for (const auto& r : node.seen) {
      if (r.method() == miner_test::http::verb::post) out.push_back(r.body());
    }
    return out;
  };

  Program p;
  // Sixty-six '3' hex digits give the 33 bytes of 0x33 checked below as the coinbase's first
  // output script.
  p.start({"--node", node.url(), "--threads", "2", "--poll-interval", "1", "--pending-dir", "pending",
           "--miner-script", std::string(66, '3')});
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (posts().empty() && std::chrono::steady_clock::now() < end && !p.poll()) io.run_one_for(10ms);
  ASSERT_FALSE(posts().empty()) << p.text("stderr");
  ::kill(p.pid, SIGINT);
  std::optional<int> status;
  // The io_context keeps running after SIGINT so requests in flight during shutdown are still
  // answered; this shares the same 90 s deadline.
  while (!status && std::chrono::steady_clock::now() < end) {
    io.run_one_for(10ms);
    status = p.poll();
  }
  ASSERT_EQ(status, std::optional<int>(0)) << p.text("stderr");

  // The first posted block must decode, carry a proof valid for this chain id and root, and have a
  // pow hash meeting the template's target.
  const std::string block_bytes = posts()[0];
  auto block = serialization::decode<core_types::Block>(
      std::span(reinterpret_cast<const std::uint8_t*>(block_bytes.data()), block_bytes.size()));
  ASSERT_TRUE(block.ok());
  const std::string chain = "corvane-testnet";
  const auto verified = vporam::verify_block_proof(
      *block, std::span(reinterpret_cast<const std::uint8_t*>(chain.data()), chain.size()), *core_types::Hash::from_hex(root));
  EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error());
  EXPECT_TRUE(consensus::hash_meets_target(crypto::pow_hash(block->header), target));
  EXPECT_EQ(block->transactions[0].outputs[0].script_pubkey, core_types::Bytes(33, 0x33));

  const std::string err = p.text("stderr");
  for (const char* line : {"corvane-miner starting | mode=Solo threads=2\n",
                           "Generating VPoRAM dataset (params_id=2 tier=2) — this may take a moment...\n",
                           "Dataset ready. Mining started.\n", "\nCtrl-C received — shutting down...\n",
                           "event=MINER_STARTED", "event=DATASET_READY", "event=WORKER_STOPPED mode=solo",
                           "event=MINER_EXIT exit_code=0 reason=clean"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_NE(p.text("stdout").find("corvane-miner status"), std::string::npos);
  // Standard output is a file: the panel comes without colour sequences.
  EXPECT_EQ(p.text("stdout").find('\x1b'), std::string::npos) << p.text("stdout");
  // Ctrl-C may come between saving a block and its answer: whatever is
  // still pending is a whole block, kept for the next start.
  for (const auto& e : fs::directory_iterator(p.dir / "pending")) {
    // Only `.pending` files may be left, each a whole block that decodes and verifies like the
    // posted one.
    EXPECT_EQ(e.path().extension(), ".pending") << e.path();
    std::ifstream in(e.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    auto kept = serialization::decode<core_types::Block>(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    ASSERT_TRUE(kept.ok()) << e.path();
    EXPECT_TRUE(vporam::verify_block_proof(*kept, std::span(reinterpret_cast<const std::uint8_t*>(chain.data()),
                                                            chain.size()),
                                           *core_types::Hash::from_hex(root))
                    .ok());
  }
}

}  // namespace
