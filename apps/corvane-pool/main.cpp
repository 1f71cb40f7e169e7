// corvane-pool: the pool server's entry. `keygen` creates the pool key file;
// `run` reads pool.toml and starts the server. Every error that reaches this
// point ends the process with one "Error: …" line and status 1.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pool/config.hpp"
#include "pool/pool_key.hpp"
#include "pool/server.hpp"
#include "pool/shared_state.hpp"
#include "support/hex.hpp"
#include "support_io/log.hpp"
#include "support_io/process.hpp"

namespace {

namespace log = corvane::support_io::log;
namespace pool = corvane::pool;
namespace asio = boost::asio;

constexpr const char* LOG_FILTER_ENV = "CORVANE_LOG";
// Used whenever the environment variable is unset or its value is refused by set_filter.
constexpr const char* DEFAULT_LOG_FILTER = "off,corvane_pool=info,pool=info";

// Loops because write may accept only part of the buffer: a short count drops that many bytes from
// the view and retries. An error or a zero-byte write abandons the rest silently.
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;  // logging never takes the process down
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines go to standard output; the level word is coloured only on a
// terminal, and not even there when NO_COLOR is set to a non-empty value:
// a log file or a pipe gets plain text.
void install_logging() {
  const char* filter = std::getenv(LOG_FILTER_ENV);
  // An unset variable and a filter that set_filter rejects both end with the default.
  if (filter == nullptr || !log::set_filter(filter)) log::set_filter(DEFAULT_LOG_FILTER);
  // Decided once here; the sink captures the flag by value, so later changes to the terminal are
  // not seen.
  const bool colour = log::colour_output(STDOUT_FILENO);
  log::set_sink([colour](std::string_view line) {
    std::string out;
    // "<time stamp> <level, right-aligned in 5> <target>: …"
    const std::size_t space = line.find(' ');
    // Needs room for the space and five level characters, so a line with no space or too short is
    // written uncoloured. Example: a stamp ending at index 4 puts the space at 5, the padded level
    // " INFO" at 6..10, and the text resumes at 11.
    if (colour && space != std::string_view::npos && line.size() >= space + 6) {
      const auto level = line.substr(space + 1, 5);
      // Matched by substring because the level is right-aligned with padding; any level word not
      // listed gets code 35.
      const char* code = level.find("ERROR") != std::string_view::npos  ? "31"
                         : level.find("WARN") != std::string_view::npos ? "33"
                         : level.find("INFO") != std::string_view::npos ? "32"
                         : level.find("DEBUG") != std::string_view::npos ? "34"
                                                                         : "35";
      out.append(line.substr(0, space + 1));
      // Only the five level characters sit inside the escape sequence, and the reset follows at
      // once, so the target and message keep the terminal's own colour.
      out.append("\x1b[").append(code).append("m").append(level).append("\x1b[0m");
      out.append(line.substr(space + 6));
    } else {
      out.append(line);
    }
    // The newline is added here, so each record and its terminator go to write_stdout together.
    out.push_back('\n');
    write_stdout(out);
  });
}

// Single error exit: one "Error: " line on stderr and status 1, which callers return straight to
// main.
int fail(const std::string& message) {
  std::cerr << "Error: " << message << '\n';
  return 1;
}

// On failure nothing reaches stdout; on success the saved path, the hex key and the warning are
// built into one string and flushed together.
int keygen(const std::string& output, bool force) {
  auto key = pool::generate_and_save_pool_key(output, force);
  if (!key) return fail("keygen failed: " + key.error().message());
  std::string out;
  out += "Secret key saved to: " + output + "\n";
  out += "Public key (paste into pool.toml as payout_script_pubkey):\n";
  out += corvane::support::to_hex(key->bytes()) + "\n";
  out += "\n";
  out += "IMPORTANT: Keep " + output + " secret and out of version control.\n";
  std::cout << out << std::flush;
  return 0;
}

// Saves the PPLNS window on SIGINT, so an operator's stop loses no shares
// recorded since the last periodic save; the ledger is saved on every change.
void save_on_interrupt(const std::shared_ptr<pool::SharedState>& state,
                       const std::optional<std::filesystem::path>& snapshot_path) {
  // Nothing to save when the server never reported ready or the config names no snapshot path.
  if (!state || !snapshot_path) return;
  const auto& path = *snapshot_path;
  // The same window object serves both the save and the size logged after it.
  auto window = state->pplns.read();
  // A failed save is only logged as a warning; shutdown carries on either way.
  if (auto saved = window->save_snapshot(path); !saved) {
    CORVANE_LOG_WARN("pool::server", "PPLNS snapshot save failed", log::kv("error", saved.error().message()));
  } else {
    CORVANE_LOG_INFO("pool::server", "PPLNS snapshot saved at shutdown", log::kv("path", path.string()),
                     log::kv("size", window->size()));
  }
}

// Reads and parses the config, then drives the server on an io_context shared by several threads
// until the server returns, an exception escapes it, or SIGINT arrives.
int run(const std::string& config_path) {
  auto text = pool::read_config_text(config_path);
  if (!text) return fail("failed to read " + config_path + ": " + text.error());
  auto config = pool::parse_pool_config(*text);
  if (!config) return fail("invalid config: " + config.error());
  const auto& c = *config;
  CORVANE_LOG_INFO("corvane_pool", "corvane-pool starting", log::kv("stratum_bind", c.stratum_bind),
                   log::kv("http_port", c.http_port), log::kv("chain_id", c.chain_id),
                   log::kv("pool_name", c.pool_name), log::kv("fee_rate_bps", c.fee_rate_bps));
  // Raised before the server opens any socket; logged only when the limit actually changed.
  const auto limit = pool::raise_open_file_limit();
  if (limit.after != limit.before) {
    CORVANE_LOG_INFO("corvane_pool", "open file limit raised", log::kv("from", limit.before),
                     log::kv("to", limit.after));
  }

  // io runs the server's coroutines; blocking is a separate two-thread pool handed to the server
  // through env.blocking.
  asio::io_context io;
  asio::thread_pool blocking(2);
  // The shared state is held here from the moment it exists, so the window
  // can be saved on SIGINT whatever the server's tasks have released.
  std::shared_ptr<pool::SharedState> state;
  // state is written by on_ready on one io thread and read by the SIGINT handler on possibly
  // another, hence the mutex.
  std::mutex state_mutex;
  // Set by the server coroutine or its completion handler, and read only after every io thread has
  // returned.
  std::optional<std::string> failure;
  // Set only by the SIGINT handler; when set, run returns 0 whatever failure holds.
  bool interrupted = false;

  asio::signal_set signals(io, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error code means the wait ended without a signal, so nothing is saved or stopped.
    if (ec) return;
    interrupted = true;
    // The pointer is copied under the lock and the save runs outside it, so on_ready never waits
    // on a disk write.
    std::shared_ptr<pool::SharedState> ready;
    {
      std::lock_guard g(state_mutex);
      ready = state;
    }
    // The save completes before io.stop() is called.
    save_on_interrupt(ready, config->pplns_snapshot_path);
    // Stopping io makes every io.run() return, which ends run().
    io.stop();
  });

  pool::ServerEnvironment env;
  env.blocking = blocking.get_executor();
  // Called with the server's parts once it is up; only the shared state is kept, for the SIGINT
  // save.
  env.on_ready = [&](std::shared_ptr<pool::ServerParts> p) {
    std::lock_guard g(state_mutex);
    state = p->state;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        pool::StartupTemplateReadinessConfig readiness;  // fixed: 2 in a row, 180 s, 1 s..5 s, 10 s
        const pool::PoolError e =
            co_await pool::run_pool_with_startup_readiness_config(*config, readiness, std::move(env));
        // Any return from the server yields a PoolError, so its message is recorded as a failure
        // and io stops.
        failure = e.message();
        io.stop();
      },
      [&](std::exception_ptr ep) {
        // A null pointer means the coroutine finished normally and already set failure itself.
        if (!ep) return;
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          // Only std::exception types are caught here; their message becomes the failure.
          failure = e.what();
        }
        io.stop();
      });

  // At least two threads even when hardware_concurrency reports 0 or 1; with 8 cores it gives 7
  // extra threads plus this one.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // i starts at 1 because the calling thread runs io too, on the next line.
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // The blocking pool is stopped and joined only after every io thread has returned.
  blocking.stop();
  blocking.join();
  // An interrupt wins over any recorded failure: an operator's stop ends with status 0.
  if (interrupted) {
    CORVANE_LOG_INFO("corvane_pool", "corvane-pool stopped");
    return 0;
  }
  if (failure) return fail(*failure);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::support_io::ignore_broken_pipe();
  // Installed before parsing, so everything run logs uses the chosen filter and sink.
  install_logging();

  CLI::App app{"Corvane Stratum mining pool server", "corvane-pool"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);

  std::string config_path = "pool.toml";
  auto* run_cmd = app.add_subcommand("run", "Run the Stratum pool server");
  run_cmd->add_option("--config", config_path, "Path to the pool TOML configuration file")
      ->type_name("CONFIG")
      ->capture_default_str();

  std::string output = "pool_key.bin";
  bool force = false;
  auto* keygen_cmd =
      app.add_subcommand("keygen", "Generate a new pool secret key (pool_key.bin) and print the public key hex");
  keygen_cmd->add_option("--output", output, "Output path for the secret key file")
      ->type_name("OUTPUT")
      ->capture_default_str();
  keygen_cmd->add_flag("--force", force,
                       "Overwrite an existing key file (USE WITH CAUTION — destroys existing key)");

  std::vector<std::string> help_topics;
  auto* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->add_option("subcommand", help_topics, "Subcommand to show the help of");

  // With no arguments at all, help goes to stderr with status 2 before CLI11 sees anything.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  // CLI11 would report an unknown first word as a missing subcommand.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Options are skipped, so the first non-option word is the one checked; "corvane-pool mine"
    // names "mine" in the error rather than reporting a missing subcommand.
    if (word.starts_with("-")) continue;
    if (word != "run" && word != "keygen" && word != "help") {
      std::cerr << "error: unrecognized subcommand '" << word << "'\n\n" << app.help();
      return 2;
    }
    // Only the first non-option word is checked; the rest are left to CLI11.
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    // All-mode formatting also prints every subcommand's options.
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    // A subcommand's own --help also lands here, with that subcommand's text.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // A success exit code here is a help request, whose text is the error's message.
      std::cout << e.what();
      return 0;
    }
    // Any other parse error: its message, a blank line and the full help on stderr, status 2.
    std::cerr << "error: " << e.what() << "\n\n" << app.help();
    return 2;
  }

  try {
    if (help_cmd->parsed()) {
      // "help" with no topic prints the top-level help.
      if (help_topics.empty()) {
        std::cout << app.help();
        return 0;
      }
      for (const auto& topic : help_topics) {
        CLI::App* sub = nullptr;
        try {
          // get_subcommand throws OptionNotFound for an unknown name; the first unknown topic ends
          // with status 2, after the help of any earlier topics was printed.
          sub = app.get_subcommand(topic);
        } catch (const CLI::OptionNotFound&) {
          std::cerr << "error: unrecognized subcommand '" << topic << "'\n\n" << app.help();
          return 2;
        }
        std::cout << sub->help();
      }
      return 0;
    }
    // keygen if parsed; otherwise run, the only subcommand left once help is handled.
    if (keygen_cmd->parsed()) return keygen(output, force);
    return run(config_path);
  } catch (const std::exception& e) {
    // Exceptions escaping help, keygen or run become one Error line with status 1.
    return fail(e.what());
  }
}
