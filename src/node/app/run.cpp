#include "node/app/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <sstream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/app/p2p_event_log.hpp"
#include "node/app/p2p_handle.hpp"
#include "node/app/resource_monitor.hpp"
#include "support_io/log.hpp"

namespace corvane::node::app {

namespace asio = boost::asio;
namespace log = support_io::log;
using asio::ip::tcp;

namespace {

constexpr std::string_view ENTRY_TARGET = "corvane_node";
constexpr std::string_view APP_TARGET = "corvane_node::app";
constexpr auto SHUTDOWN_POLL = std::chrono::milliseconds(100);
// The longest a pass of the main loop waits for the next P2P event, and so
// the longest an HTTP handler waits for the P2P node when the network is idle.
constexpr auto P2P_WAIT = std::chrono::milliseconds(100);
// How long the end of the program waits for work still running.
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(500);
// How often shutdown looks whether the block applications under way ended.
constexpr auto APPLY_POLL = std::chrono::milliseconds(10);

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Log lines go to standard output. Directives of --log-level that do not
// parse are left out; with none left, only errors are shown.
void install_logging(const std::string& level_spec) {
  log::set_sink([](std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    write_all(STDOUT_FILENO, l);
  });
  std::string kept;
  std::size_t pos = 0;
  while (pos <= level_spec.size()) {
    const std::size_t comma = level_spec.find(',', pos);
    const std::string part =
        level_spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? level_spec.size() + 1 : comma + 1;
    // A directive is kept when it parses on its own; set_filter leaves the
    // filter unchanged on a refusal, so the trial is harmless.
    if (part.find_first_not_of(" \t") == std::string::npos || !log::set_filter(part)) continue;
    if (!kept.empty()) kept.push_back(',');
    kept += part;
  }
  if (kept.empty() || !log::set_filter(kept)) (void)log::set_filter("error");
}

// Waits for SIGINT once, closes the application gate and sets the flag. The
// signal set stays installed for the life of the process (it is owned by
// node_main), so later interrupts are swallowed instead of killing a node
// that is shutting down.
asio::awaitable<void> signal_watcher(asio::signal_set* signals, std::shared_ptr<ShutdownFlag> flag,
                                     chain::SharedApplyGate gate) {
  // Without a handler there is nothing to wait for.
  if (signals != nullptr) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  CORVANE_LOG_INFO(APP_TARGET, "shutdown signal received");
  // At once, not after the main loop's pass: that pass may hold more blocks.
  gate->close();
  flag->set(true);
}

asio::awaitable<void> http_task(HttpServe serve, tcp::acceptor listener) {
  std::optional<std::string> failure;
  try {
    failure = co_await serve(std::move(listener));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return;  // aborted at shutdown
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log::event(log::Level::Error, APP_TARGET, "HTTP server error: " + *failure, {});
}

// Drives the P2P node until shutdown is asked for or its event stream ends:
// each pass locks the node, waits at most P2P_WAIT for its next event on the
// swarm's strand, unlocks, and only then logs what came out.
asio::awaitable<void> p2p_main_loop(P2pNodeHandle& handle, const ShutdownFlag& shutdown, bool standalone) {
  std::optional<libp2p::PeerId> local_slot;
  {
    auto guard = co_await handle.mutex.async_lock();
    local_slot = handle.node->local_peer_id;
  }
  const libp2p::PeerId& local = *local_slot;
  CORVANE_LOG_INFO(APP_TARGET, "p2p identity peer id for bootstrap_nodes.toml",
                   log::kv("local_peer_id", local.to_base58()));
  while (!shutdown.get()) {
    auto guard = co_await handle.mutex.async_lock();
    const auto deadline = libp2p::SwarmClock::now() + P2P_WAIT;
    p2p::PumpOutcome outcome =
        co_await asio::co_spawn(handle.strand, handle.node->next_event(deadline), asio::use_awaitable);
    guard.release();
    if (outcome.kind == p2p::PumpOutcome::Kind::Event) {
      log_p2p_event(std::move(*outcome.event), standalone, local);
    } else if (outcome.kind == p2p::PumpOutcome::Kind::StreamEnded) {
      CORVANE_LOG_ERROR(APP_TARGET, "p2p event stream closed");
      break;
    }
  }
}

// Closes the swarm on its own strand, optionally saving peers.dat first;
// HTTP handlers that come later find no node.
asio::awaitable<void> stop_p2p(AppState& state, bool save) {
  if (!state.p2p) co_return;
  P2pNodeHandle& handle = *state.p2p;
  auto guard = co_await handle.mutex.async_lock();
  if (save) {
    if (auto saved = handle.node->save_peers(); !saved) {
      log::event(log::Level::Warn, APP_TARGET, "failed to save peers.dat: " + saved.error(), {});
    }
  }
  co_await asio::co_spawn(
      handle.strand,
      [&]() -> asio::awaitable<void> {
        handle.node.reset();
        co_return;
      },
      asio::use_awaitable);
}

// Closes the application gate and waits, holding no thread, until the
// applications already under way have ended: the end of the program may cut
// validations and dataset generations, never a chain write. The HTTP server
// still answers meanwhile, a submission with 503.
asio::awaitable<void> finish_applications(chain::ApplyGate& gate) {
  gate.close();
  if (gate.idle()) co_return;
  CORVANE_LOG_INFO(APP_TARGET, "shutdown: waiting for the block application in progress");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!gate.idle()) {
    timer.expires_after(APPLY_POLL);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> shutdown_sequence(AppState& state, TaskHandle& monitor, TaskHandle& http) {
  co_await finish_applications(*state.apply_gate);
  monitor.abort();
  http.abort();
  co_await stop_p2p(state, true);
  CORVANE_LOG_INFO(APP_TARGET, "shutdown complete");
}

void print_error(const NodeError& e) {
  write_all(STDERR_FILENO, "Error: " + support::debug_string(e) + "\n");
}

// Ends the runtime and answers the exit status. Work still running on its
// threads after SHUTDOWN_GRACE (a handler waiting out a dataset generation)
// is not waited for: connections in progress are dropped, and the process
// ends at once, which also lets go of the chain database for a restart.
// No block application is among that work: shutdown waited for them.
int stop_runtime(Runtime& runtime, int status) {
  if (!runtime.stop(SHUTDOWN_GRACE)) std::_Exit(status);
  return status;
}

}  // namespace

support::Result<tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
  const auto invalid = [] { return support::err(std::string("invalid socket address syntax")); };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v6(std::string(host), ec);
    if (ec || host.find('%') != std::string_view::npos) return invalid();
    (void)addr;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    boost::system::error_code ec;
    (void)asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return invalid();
  }
  if (port.empty()) return invalid();
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return invalid();
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return invalid();
  return tcp::endpoint(addr, static_cast<unsigned short>(value));
}

asio::awaitable<support::Result<void, NodeError>> run(std::shared_ptr<AppState> state, Runtime& runtime,
                                                      const BuildRouter& build_router) {
  auto& io = runtime.io();
  // 1-3. Parse the address, build the router, bind.
  // Failures name the address and its option: the operator's next step.
  const std::string rpc_bind = state->config.resolved_rpc_bind();
  auto addr = parse_socket_addr(rpc_bind);
  if (!addr) {
    co_await stop_p2p(*state, false);
    co_return support::err(NodeError(node_error::Addr{rpc_bind + " (--rpc-bind): " + addr.error()}));
  }
  HttpServe serve = build_router(state, runtime);
  tcp::acceptor listener(io);
  boost::system::error_code ec;
  listener.open(addr->protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(*addr, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A failure before serving saves nothing.
    co_await stop_p2p(*state, false);
    co_return support::err(NodeError(node_error::Io{IoError::from(ec, "listening on " + rpc_bind + " (--rpc-bind)")}));
  }
  std::ostringstream shown;
  shown << *addr;  // the address as bound: [v6]:port, ports without leading zeros
  CORVANE_LOG_INFO(APP_TARGET, "HTTP API listening", log::kv("addr", shown.str()));

  // 5-8.
  auto shutdown = ShutdownFlag::create();
  asio::co_spawn(io, signal_watcher(runtime.interrupt_signal(), shutdown, state->apply_gate), asio::detached);
  TaskHandle monitor = spawn_resource_monitor(io, shutdown->subscribe(io));
  TaskHandle http = TaskHandle::spawn(io, http_task(std::move(serve), std::move(listener)));

  if (state->p2p) {
    // 9.
    co_await p2p_main_loop(*state->p2p, *shutdown, state->config.standalone);
  } else {
    // 10. Without a P2P node the main task only waits for the flag.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!shutdown->get()) {
      timer.expires_after(SHUTDOWN_POLL);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // 11.
  co_await shutdown_sequence(*state, monitor, http);
  co_return support::Result<void, NodeError>{};
}

int node_main(const std::vector<std::string>& args, const BuildRouter& build_router) {
  std::optional<Runtime> runtime_slot;
  try {
    runtime_slot.emplace();
    runtime_slot->start();
  } catch (const std::exception&) {
    write_all(STDERR_FILENO, "Failed building the Runtime\n");
    std::abort();
  }
  Runtime& runtime = *runtime_slot;
  // Before anything is announced: from here on an interrupt is kept for the
  // signal watcher instead of ending the process by its default action.
  (void)runtime.interrupt_signal();

  auto parsed = parse_node_config(args);
  if (!parsed) {
    const auto& exit = parsed.error();
    write_all(exit.status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    return stop_runtime(runtime, exit.status);
  }
  NodeConfig config = std::move(parsed).value();
  install_logging(config.log_level);
  CORVANE_LOG_INFO(ENTRY_TARGET, "corvane-node starting", log::kv("version", NODE_VERSION));
  CORVANE_LOG_INFO(ENTRY_TARGET, "config loaded", log::kv("data_dir", config.resolved_data_dir().string()),
                   log::kv("configured_data_dir", config.data_dir.string()),
                   log::kv("p2p_listen", config.resolved_p2p_listen()),
                   log::kv("rpc_bind", config.resolved_rpc_bind()), log::kv("chain_id", config.chain_id));

  // The main task: start-up, then run. Nothing else runs during start-up.
  std::promise<support::Result<void, NodeError>> done;
  auto result_future = done.get_future();
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        auto created = co_await AppState::start(std::move(config), runtime);
        if (!created) {
          done.set_value(support::err(std::move(created).error()));
          co_return;
        }
        auto state = std::make_shared<AppState>(std::move(created).value());
        done.set_value(co_await run(std::move(state), runtime, build_router));
      },
      [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
      });
  std::optional<support::Result<void, NodeError>> outcome;
  try {
    outcome.emplace(result_future.get());
  } catch (const std::exception& e) {
    // A fault of the program itself, not of its input: reported, never hidden.
    write_all(STDERR_FILENO, std::string("Error: internal failure: ") + e.what() + "\n");
    return stop_runtime(runtime, 1);
  }
  auto& result = *outcome;
  if (!result) {
    print_error(result.error());
    return stop_runtime(runtime, 1);
  }
  CORVANE_LOG_INFO(ENTRY_TARGET, "corvane-node stopped");
  return stop_runtime(runtime, 0);
}

}  // namespace corvane::node::app
