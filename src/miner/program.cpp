/*
 * Runs the miner program. The command line is parsed, logging is filtered, and one coroutine
 * drives the whole lifecycle on a single io_context. That coroutine validates the arguments,
 * derives the VPoRAM params id and tier from the chain, and builds the boot dataset while watching
 * for Ctrl-C. It then starts the mining workers through a coordinator and runs either the solo
 * node client or the pool client until that client ends or Ctrl-C arrives. Shutdown goes submitter
 * first, then the worker supervisor join, and only then is a client error reported. A failure
 * becomes the "Error: " line and exit code 1.
 */
#include "miner/program.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/params.hpp"
#include "http_client/http_client.hpp"
#include "miner/coordinator.hpp"
#include "miner/dataset.hpp"
#include "miner/pool_client.hpp"
#include "miner/solo_client.hpp"
#include "profile/network_profile.hpp"
#include "support/hex.hpp"
#include "support_io/log.hpp"

namespace corvane::miner {

namespace asio = boost::asio;
namespace log = support_io::log;
using support::err;
using RunResult = support::Result<void, std::string>;

namespace {

// Environment variable read for the log filter; when it is unset or rejected by log::set_filter,
// DEFAULT_LOG_FILTER applies.
constexpr const char* LOG_FILTER_ENV = "CORVANE_LOG";
constexpr const char* DEFAULT_LOG_FILTER = "off,corvane_miner=info,miner=info";
constexpr std::string_view TARGET = "corvane_miner";
// Lowest tier accepted, and the tier used when --tier is omitted.
constexpr std::uint8_t MIN_TIER = 2;

// Defaults here are what CLI11 leaves in place when an option is absent. threads 0 means
// default_threads(), and the optionals stay empty unless given, which lets validate_args_inner
// tell present options from absent ones.
struct Cli {
  std::string mode = "solo";
  unsigned threads = 0;
  std::optional<std::string> pool;
  bool pool_tls = false;
  std::optional<std::string> pool_tls_server_name;
  std::optional<std::string> pool_tls_ca_cert;
  std::string wallet = "default_wallet";
  std::string worker = "w0";
  std::optional<std::string> node;
  std::string miner_script = "00";
  std::uint64_t poll_interval = 5;
  std::optional<std::string> pending_dir;
  std::string chain_id = "corvane-testnet";
  bool allow_c6_lab = false;
  std::optional<std::uint32_t> vporam_params_id;
  std::optional<unsigned> tier;
  bool experimental_tier_dataset_size = false;
};

// Flushed at once, so each line shows before the next slow step, such as dataset generation.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The CPUs this process may run on (its affinity set, as taskset or a
// container's cpuset leave it), not the machine's: more workers than those
// only take turns on them.
std::size_t default_threads() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  // One CPU is left free: an affinity set of 8 CPUs gives 7 workers, and a set of 1 gives 1. If
  // sched_getaffinity fails, hardware_concurrency is used, and when that also reports 0 the result
  // is still 1.
  return cpus > 1 ? cpus - 1 : 1;
}

// Start-up to shutdown; the error becomes the "Error: " line.
asio::awaitable<RunResult> run(const Cli& cli, MinerMode mode) {
  // Arguments are checked before anything is printed or generated, so a bad combination exits with
  // its message alone.
  if (auto bad = validate_args_inner(mode, cli.pool, cli.node, cli.pool_tls, cli.pool_tls_server_name,
                                     cli.pool_tls_ca_cert)) {
    co_return err(*bad);
  }
  const std::size_t threads = cli.threads != 0 ? cli.threads : default_threads();
  say("corvane-miner starting | mode=" + std::string(mode_debug_name(mode)) + " threads=" + std::to_string(threads) +
      "\n");

  const std::string_view lab = consensus::CHAIN_C6_LAB;
  // The lab flag and the lab chain id must come together: the flag on any other chain, or the lab
  // chain without the flag, is an error.
  if (cli.chain_id != lab && cli.allow_c6_lab) co_return err("--allow-c6-lab só pode ser usado com --chain-id " + std::string(lab));
  if (cli.chain_id == lab && !cli.allow_c6_lab) {
    co_return err("o perfil laboratorial '" + std::string(lab) + "' exige a flag explícita --allow-c6-lab");
  }
  // An explicit --vporam-params-id wins. Otherwise the lab chain uses C6_LAB_PARAMS_ID,
  // CHAIN_TESTNET uses 2 and every other chain uses 1. The pair then goes to
  // consensus::assert_c6_lab_isolation, whose error text is returned unchanged.
  const std::uint32_t params_id = cli.vporam_params_id ? *cli.vporam_params_id
                                  : cli.chain_id == lab                    ? consensus::C6_LAB_PARAMS_ID
                                  : cli.chain_id == consensus::CHAIN_TESTNET ? 2u
                                                                             : 1u;
  if (auto iso = consensus::assert_c6_lab_isolation(cli.chain_id, params_id); !iso) co_return err(iso.error());
  if (cli.chain_id == lab) {
    say("LAB PROFILE — NOT V1 / NOT PUBLIC TESTNET / NOT MAINNET (chain_id=" + cli.chain_id +
        " params_id=" + std::to_string(params_id) + ")\n");
  }
  // CLI11 already limits --tier to 0..255. Here the range narrows to MIN_TIER..vporam::MAX_TIER
  // with no fallback, so --tier 1 fails. Because the value is at most 255, the uint8_t cast below
  // keeps it.
  const unsigned tier_value = cli.tier.value_or(MIN_TIER);
  if (tier_value < MIN_TIER || tier_value > vporam::MAX_TIER) {
    co_return err("--tier " + std::to_string(tier_value) + " inválido: a faixa habilitada é " +
                  std::to_string(MIN_TIER) + "..=" + std::to_string(vporam::MAX_TIER));
  }
  const auto tier = static_cast<std::uint8_t>(tier_value);
  CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "MINER_STARTED"),
                   log::kv("mode", mode_debug_name(mode)), log::kv("chain_id", cli.chain_id),
                   log::kv("params_id", params_id), log::kv("requested_tier", tier), log::kv("threads", threads));
  say("Generating VPoRAM dataset (params_id=" + std::to_string(params_id) + " tier=" + std::to_string(tier) +
      ") — this may take a moment...\n");
  // One stats object is shared by the chosen client config, the coordinator and the status task.
  auto stats = MinerStats::create();
  const auto start = std::chrono::steady_clock::now();

  // The chains whose nodes always bind datasets to the tier get the same
  // binding here, or every block mined would be refused.
  const bool tier_bound = consensus::effective_tier_dataset_size(cli.chain_id, cli.experimental_tier_dataset_size);
  SoloClientConfig config;
  PoolMinerConfig pool_config;
  // Only the config of the chosen mode is filled; the other stays default and is never passed on.
  if (mode == MinerMode::Solo) {
    auto script = support::from_hex(cli.miner_script);
    if (!script) co_return err(std::string("invalid --miner-script hex: odd length or a non-hexadecimal character"));
    // The dereference holds because validate_args_inner already required --node in solo mode.
    config.node_url = *cli.node;
    config.miner_script = std::move(*script);
    config.chain_id = cli.chain_id;
    // Without --pending-dir the directory is scoped by chain through
    // default_solo_pending_dir_for_chain.
    config.pending_dir = cli.pending_dir ? std::filesystem::path(*cli.pending_dir)
                                         : default_solo_pending_dir_for_chain(cli.chain_id);
    config.stats = stats;
    config.poll_interval_secs = cli.poll_interval;
    config.vporam_params_id = params_id;
    config.experimental_tier_dataset_size = tier_bound;
    config.tier = tier;
  } else {
    // The dereference holds because validate_args_inner already required --pool in pool mode.
    pool_config.pool = *cli.pool;
    pool_config.pool_tls = cli.pool_tls;
    pool_config.pool_tls_server_name = cli.pool_tls_server_name;
    if (cli.pool_tls_ca_cert) pool_config.pool_tls_ca_cert_path = std::filesystem::path(*cli.pool_tls_ca_cert);
    pool_config.wallet = cli.wallet;
    pool_config.worker = cli.worker;
    pool_config.chain_id = cli.chain_id;
    pool_config.experimental_tier_dataset_size = tier_bound;
    pool_config.stats = stats;
  }

  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  // Watched from here on: a stop during the boot dataset is as prompt as
  // one later.
  asio::signal_set interrupt(ex, SIGINT);
  // The || operator waits for whichever side finishes first and cancels the other, so Ctrl-C stops
  // dataset generation. The variant index tells which side won.
  auto booted = co_await (generate_in_background(Hash::zero(), params_id, tier, tier_bound) ||
                          interrupt.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A signal (index 1) or an empty outcome from the generator both end the program with no error;
  // an outcome holding an error becomes the run's error below.
  if (booted.index() == 1 || !std::get<0>(booted)) {
    say("\nCtrl-C received — shutting down...\n");
    co_return RunResult{};
  }
  auto& boot = *std::get<0>(booted);
  if (!boot) co_return err(display(boot.error()));
  CORVANE_LOG_INFO(TARGET, "miner dataset booted", log::kv("params_id", params_id), log::kv("chain_id", cli.chain_id),
                   log::kv("requested_tier", tier), log::kv("dataset_tier", boot->tier),
                   log::kv("dataset_root", short_hash(boot->root)), log::kv("leaves", boot->item_count()),
                   log::kv("threads", threads));
  CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "DATASET_READY"), log::kv("chain_id", cli.chain_id),
                   log::kv("params_id", params_id), log::kv("tier", boot->tier),
                   log::kv("dataset_root", short_hash(boot->root)));
  say("Dataset ready. Mining started.\n");

  // The share receiver is taken and the workers are started before into_submitter, which consumes
  // the coordinator.
  auto coordinator = MiningCoordinator::new_with_stats(threads, stats);
  auto shares = coordinator.take_share_receiver();
  auto supervisor = coordinator.run_mining_workers_with_handle();
  if (!supervisor) co_return err(supervisor.error());
  // Shared because the client holds one reference and this function needs another to shut it down.
  auto submitter = std::make_shared<JobSubmitter>(std::move(coordinator).into_submitter());

  // Never awaited; it runs until miner_main stops the io_context.
  asio::co_spawn(ex, run_status_task(start, mode, threads, stats), asio::detached);

  std::optional<std::string> client_error;
  // Only the pool client receives the watch, which is fired on Ctrl-C. The solo client is stopped
  // only through the race's cancellation.
  ShutdownWatch shutdown(ex);
  auto client = mode == MinerMode::Solo
                    ? run_solo_client(std::move(config), submitter, std::move(boot).value(), std::move(*shares))
                    : run_pool_client(std::move(pool_config), submitter, std::move(boot).value(), std::move(*shares),
                                      shutdown);
  auto race = co_await (std::move(client) || interrupt.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (race.index() == 0) {
    // A client error is stored rather than returned, so the workers are still shut down and joined
    // first.
    if (auto& r = std::get<0>(race); !r) client_error = display(r.error());
  } else {
    say("\nCtrl-C received — shutting down...\n");
    shutdown.fire();
  }

  submitter->shutdown();
  // A failed join is returned in place of any stored client error.
  if (auto joined = supervisor->join(); !joined) co_return err(std::string("worker supervisor panicked"));
  CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "WORKER_STOPPED"), log::kv("mode", mode_name(mode)));
  if (client_error) co_return err(*client_error);
  co_return RunResult{};
}

}  // namespace

// Solo mode checks only --node and ignores the pool and TLS options. Pool mode checks only that
// --pool is present, not its form, and that the TLS options come together: --pool-tls needs both
// the server name and the CA file, and either of those without --pool-tls is refused.
std::optional<std::string> validate_args_inner(MinerMode mode, const std::optional<std::string>& pool,
                                               const std::optional<std::string>& node, bool pool_tls,
                                               const std::optional<std::string>& tls_server_name,
                                               const std::optional<std::string>& tls_ca_cert) {
  if (mode == MinerMode::Solo) {
    if (!node) return "--node is required in solo mode";
    if (!http_client::is_supported_url(*node)) {
      return "--node '" + *node + "' is not an http URL with a host, e.g. \"http://127.0.0.1:8080\"";
    }
    return std::nullopt;
  }
  if (!pool) return "--pool is required in pool mode";
  if (pool_tls && (!tls_server_name || !tls_ca_cert)) {
    return "--pool-tls requires --pool-tls-server-name and --pool-tls-ca-cert";
  }
  if (!pool_tls && (tls_server_name || tls_ca_cert)) return "TLS options require --pool-tls";
  return std::nullopt;
}

// Relative to the working directory: corvane_data, then the storage segment of the chain's
// profile, then miner/solo_pending.
std::filesystem::path default_solo_pending_dir_for_chain(std::string_view chain_id) {
  return std::filesystem::path("corvane_data") / profile::NetworkProfile::for_chain(chain_id).storage_segment() /
         "miner" / "solo_pending";
}

// Three options explain themselves further in the long help (--help); -h
// keeps to the one-line texts.
constexpr std::string_view ALLOW_C6_LAB_LONG =
    "O perfil laboratorial só é aceito com esta flag E `--chain-id corvane-c6-lab` juntos. Impede ativar o "
    "laboratório por acidente. Não é V1/testnet/mainnet.";
constexpr std::string_view TIER_LONG =
    "O node é a fonte de verdade: o miner pede este tier no template (`GET /v1/mining/template?tier=N`) e mina "
    "exatamente o tier que o template devolver. Omitir mantém o piso habilitado (tier 2). Valores fora da faixa "
    "(0, 1, 10, …) falham claramente, sem fallback silencioso.";
constexpr std::string_view TIER_DATASET_SIZE_LONG =
    "Fase A: flag incondicional. Default false preserva datasets do params_id; obrigatório (true) na chain V1.";

int miner_main(int argc, char** argv) {
  CLI::App app{"Corvane VPoRAM miner", "corvane-miner"};
  Cli cli;
  // Help texts are built before parsing, so the raw argv is scanned for an exact "--help" first;
  // -h gets the short texts.
  const bool long_help = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--help"; });
  const auto help = [long_help](std::string_view short_text, std::string_view more) {
    std::string text(short_text);
    if (long_help) text.append(".\n\n").append(more);
    return text;
  };
  app.add_option("--mode", cli.mode, "Mining mode: 'pool' (Stratum client) or 'solo' (direct node)")
      ->option_text("MODE")
      ->check(CLI::IsMember({"pool", "solo"}));
  app.add_option("--threads", cli.threads, "Number of mining threads (0 = all available cores minus 1, min 1)")
      ->option_text("THREADS");
  app.add_option("--pool", cli.pool, "Pool address for pool mode, e.g. \"127.0.0.1:3333\"")->option_text("POOL");
  app.add_flag("--pool-tls", cli.pool_tls, "Enable TLS for the Stratum pool connection");
  app.add_option("--pool-tls-server-name", cli.pool_tls_server_name, "DNS name expected in the Stratum TLS certificate")
      ->option_text("POOL_TLS_SERVER_NAME");
  app.add_option("--pool-tls-ca-cert", cli.pool_tls_ca_cert, "PEM CA bundle used to validate the Stratum TLS certificate")
      ->option_text("POOL_TLS_CA_CERT");
  app.add_option("--wallet", cli.wallet, "Wallet address (part before '.' in Stratum worker name)")
      ->option_text("WALLET");
  app.add_option("--worker", cli.worker, "Worker identifier (part after '.' in Stratum worker name)")
      ->option_text("WORKER");
  app.add_option("--node", cli.node, "Node HTTP URL for solo mode, e.g. \"http://127.0.0.1:8080\"")->option_text("NODE");
  app.add_option("--miner-script", cli.miner_script, "Miner wallet script bytes as hex (P2PKH-style script_pubkey)")
      ->option_text("MINER_SCRIPT");
  app.add_option("--poll-interval", cli.poll_interval, "Poll interval in seconds for solo mode block template")
      ->option_text("POLL_INTERVAL");
  app.add_option("--pending-dir", cli.pending_dir,
                 "Diretório para blocos solo pendentes. Omitir usa caminho escopado por chain_id")
      ->option_text("PENDING_DIR");
  app.add_option("--chain-id", cli.chain_id, "Chain ID for VPoRAM challenge seed")->option_text("CHAIN_ID");
  app.add_flag("--allow-c6-lab", cli.allow_c6_lab,
               help("Confirmação EXPLÍCITA do perfil laboratorial C-6B (`corvane-c6-lab`)", ALLOW_C6_LAB_LONG));
  app.add_option("--vporam-params-id", cli.vporam_params_id, "VPoRAM params ID override. Omit to use the chain default")
      ->option_text("VPORAM_PARAMS_ID");
  app.add_option("--tier", cli.tier, help("VPoRAM tier a SOLICITAR ao node (C-5A). Faixa habilitada na V1: 2..=9", TIER_LONG))
      ->option_text("TIER")
      ->check(CLI::Range(0u, 255u));
  app.add_flag("--experimental-tier-dataset-size", cli.experimental_tier_dataset_size,
               help("Use vporam_tier to choose the physical dataset size (binding tier→dataset)", TIER_DATASET_SIZE_LONG));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's exit prints the help or the parse error and returns the matching code, so help exits
    // before logging or mining start.
    return app.exit(e);
  }

  const char* filter = std::getenv(LOG_FILTER_ENV);
  // A filter value that set_filter rejects falls back to the default rather than failing the
  // start.
  if (filter == nullptr || !log::set_filter(filter)) log::set_filter(DEFAULT_LOG_FILTER);

  const MinerMode mode = cli.mode == "pool" ? MinerMode::Pool : MinerMode::Solo;
  asio::io_context io;
  std::optional<RunResult> result;
  // Wrapped so that any exception from run leaves a result with an internal error text instead of
  // escaping io.run.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          result.emplace(co_await run(cli, mode));
        } catch (const std::exception& e) {
          result.emplace(err(std::string("internal error: ") + e.what()));
        }
        io.stop();  // the status task would otherwise keep the loop alive
      },
      asio::detached);
  io.run();
  // The loop can also return without the task having stored a result, which is reported as an
  // internal error.
  if (!result) result.emplace(err(std::string("internal error: the start-up task did not finish")));

  // Exit code 0 on success, otherwise 1, with the reason both logged and printed as the Error
  // line.
  if (result->ok()) {
    CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "MINER_EXIT"), log::kv("exit_code", 0),
                     log::kv("reason", "clean"));
    return 0;
  }
  CORVANE_LOG_ERROR(TARGET, "miner lifecycle", log::kv("event", "MINER_EXIT"), log::kv("exit_code", 1),
                    log::kv("reason", result->error()));
  say("Error: " + result->error() + "\n");
  return 1;
}

}  // namespace corvane::miner
