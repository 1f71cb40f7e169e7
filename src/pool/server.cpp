/*
 * Starts the pool server and supplies the session entry points and the statistics view built from
 * its shared values. The start-up coroutine checks the configuration and opens storage, then
 * settles leftovers on the ledger it still owns alone. It waits for a usable template, builds and
 * checks the first dataset, and moves the ledger and the PPLNS window into the SharedState held by
 * ServerParts. It then spawns the poller, the optional snapshot saver and the statistics API on
 * its own executor, each keeping `parts` alive through shared_ptr copies, and ends by awaiting the
 * Stratum accept loop. A failure before the accept loop returns its PoolError at once, while the
 * spawned tasks' failures are dropped by their empty completion handlers.
 */
#include "pool/server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/session.hpp"
#include "pool/startup.hpp"
#include "pool/tls.hpp"
#include "pool/tx_builder.hpp"
#include "pool/vardiff.hpp"
#include "stratum/messages.hpp"
#include "support/hex.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"
#include "vporam/params.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;

namespace {

constexpr std::string_view TARGET = "pool::server";
// Completion token that yields the error code and the result as a tuple instead of throwing, so a
// failed read is just a value to test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads and drops whatever the miner sends until it leaves.
template <class Stream>
asio::awaitable<void> hold(Stream& stream) {
  // One buffer is reused for every read and its contents are never looked at.
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
    // Any error, end of stream included when the miner closes, ends the loop and with it the
    // handling of that connection.
    if (ec) co_return;
  }
}

}  // namespace

// Both transports run the same read-and-drop loop, and the peer endpoint is ignored on each.
SessionEntry holding_session_entry() {
  SessionEntry e;
  e.plain = [](TcpSocket s, asio::ip::tcp::endpoint) -> asio::awaitable<void> { co_await hold(s); };
  e.tls = [](TlsStream s, asio::ip::tcp::endpoint) -> asio::awaitable<void> { co_await hold(s); };
  return e;
}

// Each lambda copies the `state` pointer and `settings`, so every accepted connection keeps the
// state alive on its own and starts from the share target read here. That value defaults to 0 in
// ServerParts, so this must run after start-up has set it and after `state` exists. Only the TLS
// path passes the peer endpoint on.
SessionEntry miner_session_entry(const std::shared_ptr<ServerParts>& parts) {
  SessionSettings settings;
  settings.initial_share_target = parts->initial_share_target;
  auto state = parts->state;
  SessionEntry e;
  e.plain = [state, settings](TcpSocket s, asio::ip::tcp::endpoint) -> asio::awaitable<void> {
    co_await handle_connection(std::move(s), state, settings);
  };
  e.tls = [state, settings](TlsStream s, asio::ip::tcp::endpoint peer) -> asio::awaitable<void> {
    co_await handle_established_tls_connection(std::move(s), peer, state, settings);
  };
  return e;
}

// The `block_target` lambda holds a copy of `parts`, so a StatsSource keeps the ServerParts, and
// through it the state its raw pointers refer to, alive. `state` and `validator` must already be
// set, since both are dereferenced.
StatsSource stats_source(const std::shared_ptr<ServerParts>& parts) {
  StatsSource src;
  src.block_target = [parts] { return parts->validator->block_target(); };
  src.current_height = &parts->state->current_height;
  src.registry = &parts->state->registry;
  src.pplns = &parts->state->pplns;
  src.payout_history = &parts->state->payout_history;
  src.fee_rate_bps = parts->config.fee_rate_bps;
  src.chain_id = parts->config.chain_id;
  src.network_profile = parts->network_profile;
  src.stratum_profile = parts->stratum_profile;
  src.genesis_hash = parts->genesis_hash;
  return src;
}

// The parameters are taken by value, so the coroutine frame owns its own copies for its whole run.
asio::awaitable<PoolError> run_pool_with_startup_readiness_config(PoolConfig config,
                                                                  StartupTemplateReadinessConfig readiness,
                                                                  ServerEnvironment env) {
  // The executor this coroutine runs on; every background task is later spawned on it.
  auto exec = co_await asio::this_coro::executor;
  // Steps 1 to 7: transport, bind, storage, key, ledger.
  if (auto insecure = reject_insecure_mainnet_stratum(config); !insecure) co_return insecure.error();
  // `opened` stays in scope to the end because its `http_bind` is read when the statistics API is
  // spawned, after its ledger and key have been moved out.
  auto opened = check_config_and_open_storage(config);
  if (!opened) co_return opened.error();
  // Step 8: the node client.
  auto node = NodeHttpClient::create(config.node_url);
  if (!node) co_return node.error();
  // Step 9: the found-block journal.
  auto journal = PendingBlockDir::from_ledger_path(config.ledger_path);
  // The journal's error is a plain string, so it is wrapped into a configuration error here.
  if (!journal) co_return PoolError::config("failed to create pending_blocks dir: " + journal.error());
  // Steps 10 and 11: settle what the previous run left open, on the ledger
  // start-up still owns.
  PayoutLedger ledger = std::move(opened->ledger);
  // Neither reconciliation result is inspected, so start-up goes on once both have finished.
  co_await reconcile_pending_blocks(*journal, *node, ledger, config.ledger_path);
  CORVANE_LOG_INFO(TARGET, "block submit reconciliation complete");
  co_await reconcile_pending_submits(ledger, *node, config.ledger_path);
  CORVANE_LOG_INFO(TARGET, "payout reconciliation complete");

  // Step 12: the shared ledger, caches and tier mode.
  const bool tiers = tier_mode(config.chain_id, config.experimental_tier_dataset_size);
  // The node client and the journal are moved out of their Results. At this point `validator` and
  // `state` in the new ServerParts are still null.
  auto parts = std::make_shared<ServerParts>(config, std::move(node).value(), std::move(journal).value(),
                                             std::move(opened->pool_key), tiers);

  // Step 13: usable templates.
  auto tmpl = co_await wait_for_startup_template_readiness(config.chain_id, *parts->node, readiness, tiers);
  if (!tmpl) co_return tmpl.error();
  // Step 14: the genesis hash, asked once.
  auto genesis = co_await parts->node->get_block_hash_at_height(0);
  if (!genesis) co_return genesis.error();
  parts->genesis_hash = genesis->to_hex();
  // Step 15: profile strings.
  parts->network_profile = stratum::expected_network_profile(config.chain_id);
  parts->stratum_profile = stratum::expected_stratum_profile(config.chain_id);
  // Step 16: the parameter record of the template.
  const auto record = vporam::vporam_params(tmpl->vporam_params_id);
  if (!record) co_return PoolError::config("unknown vporam_params_id=" + std::to_string(tmpl->vporam_params_id));
  auto params = params_for_template(*record, tmpl->vporam_tier, tiers);
  if (!params) co_return params.error();
  // Step 17: the first dataset, built on the blocking pool.
  auto first = co_await parts->dataset_cache->get_or_compute_for_tier(tmpl->vporam_epoch, tmpl->vporam_tier, *params,
                                                                      *parts->node, env.blocking);
  if (!first) co_return first.error();
  // A mismatch stops start-up rather than build the validator on a dataset whose root differs from
  // the template's, and the error shows both roots in hex.
  if (first->root != tmpl->vporam_dataset_root) {
    co_return PoolError::dataset("startup VPoRAM dataset root mismatch: computed=" + first->root.to_hex() +
                                 " template=" + tmpl->vporam_dataset_root.to_hex());
  }
  // Step 18: the share validator.
  parts->validator = std::make_shared<ShareValidator>(parts->job_cache, initial_share_target(tmpl->difficulty_target),
                                                      tmpl->difficulty_target, first->dataset, config.chain_id);
  // Step 19: the payout script.
  auto script = support::from_hex(config.payout_script_pubkey);
  // The payout script is decoded only now, so a bad hex value fails after the node has already
  // been contacted and the dataset built.
  if (!script) co_return PoolError::config("invalid payout_script_pubkey: Invalid character or odd number of digits");
  parts->payout_script = std::move(*script);
  // Step 20: the PPLNS window.
  PplnsTracker pplns;
  // Without a snapshot path the window starts empty and no snapshot saver is spawned.
  if (config.pplns_snapshot_path) {
    // Logs "PPLNS snapshot loaded", or the warning with the window empty
    // (an unreadable file is moved aside first, so no save overwrites it).
    auto start = start_from_snapshot(*config.pplns_snapshot_path, support_io::unix_now_secs());
    if (!start) co_return start.error();
    pplns = std::move(start->tracker);
  }
  // Steps 21 and 22: the template sequence at 0, the current template; the
  // state every task shares takes the ledger and the window from here on.
  SharedStateInit init{.payout_script = parts->payout_script,
                       .pool_name = config.pool_name,
                       .chain_id = config.chain_id,
                       .genesis_hash = parts->genesis_hash,
                       .ledger_path = config.ledger_path,
                       .job_cache = parts->job_cache,
                       .validator = parts->validator,
                       .dataset_cache = parts->dataset_cache,
                       .node = parts->node,
                       .pplns = std::move(pplns),
                       .startup_template = std::move(tmpl).value(),
                       .pool_key = parts->pool_key,
                       .ledger = std::move(ledger),
                       .pending_blocks = parts->pending_blocks,
                       .fee_rate_bps = config.fee_rate_bps,
                       .blocking = env.blocking};
  // From here the ledger and window live only in the shared state, and the local `ledger` and
  // `pplns` are moved-from and no longer used.
  parts->state = std::make_shared<SharedState>(std::move(init));
  // Called before any background task is spawned, with `state` set but `initial_share_target`
  // still at its default of 0.
  if (env.on_ready) env.on_ready(parts);

  // Step 23: the template poller.
  PollerContext poll;
  // The poller gets raw pointers into `parts`, and only its callback lambdas hold `parts` by
  // shared_ptr, which keeps those pointees alive for as long as the context lives.
  poll.node = parts->node.get();
  poll.job_cache = parts->job_cache.get();
  poll.dataset_cache = parts->dataset_cache.get();
  poll.current_template = &parts->state->current_template;
  poll.current_height = &parts->state->current_height;
  poll.ledger = &parts->state->ledger;
  poll.ledger_path = config.ledger_path;
  poll.update_dataset = [parts](const SharedDataset& d) { parts->validator->update_dataset(d); };
  poll.update_block_target = [parts](std::uint64_t t) { parts->validator->update_block_target(t); };
  poll.retain_tip = [parts](const Hash& tip) { parts->validator->retain_tip(tip); };
  // Each new template raises the shared template sequence through this callback.
  poll.advance_sequence = [parts] { parts->state->template_seq.raise(); };
  poll.tier_mode = tiers;
  poll.online_check_interval_cycles = config.online_conservation_check_interval_cycles;
  poll.blocking = env.blocking;
  // The completion handler ignores any exception, so the poller can end without a log entry here.
  asio::co_spawn(exec, run_template_poller(std::move(poll)), [](std::exception_ptr) {});
  // Step 24: the snapshot saver, only with a snapshot path.
  if (config.pplns_snapshot_path) {
    // The values go in as coroutine arguments, not lambda captures: arguments are copied into the
    // coroutine frame, whereas captures would belong to the lambda temporary, which is destroyed
    // once this statement ends.
    asio::co_spawn(exec,
                   [](std::shared_ptr<ServerParts> p, std::filesystem::path path,
                      std::chrono::seconds period) -> asio::awaitable<void> {
                     co_await run_snapshot_saver(path, p->state->pplns, period);
                   }(parts, *config.pplns_snapshot_path, snapshot_saver_period(config.pplns_snapshot_interval_secs)),
                   [](std::exception_ptr) {});
  }
  // Step 25: the share target every new connection starts from.
  parts->initial_share_target = initial_share_target(parts->validator->block_target());
  // Step 26: the statistics API; its failure leaves Stratum running.
  asio::co_spawn(exec,
                 [](std::shared_ptr<ServerParts> p, std::string bind,
                    std::string_view setting) -> asio::awaitable<void> {
                   const StatsSource src = stats_source(p);
                   // The call is awaited until it returns a PoolError, which is only logged, so
                   // the Stratum listener keeps running. `setting` names the configuration key
                   // that supplied the address, for use in messages.
                   const PoolError e = co_await run_http_server(bind, setting, src);
                   CORVANE_LOG_ERROR(TARGET, "pool HTTP server error", log::kv("error", e.message()));
                 }(parts, opened->http_bind, config.http_bind ? "http_bind" : "http_port"),
                 [](std::exception_ptr) {});
  // Step 27: TLS.
  auto tls = load_stratum_tls_acceptor(config);
  // A TLS or bind failure here comes after the background tasks have already been spawned.
  if (!tls) co_return tls.error();
  // Step 28: the listener and the accept loop.
  auto acceptor = co_await bind_tcp_listener(config.stratum_bind, "stratum_bind");
  if (!acceptor) co_return acceptor.error();
  // An environment-supplied builder, such as one returning holding_session_entry, replaces the
  // miner sessions.
  SessionEntry entry = env.sessions ? env.sessions(parts) : miner_session_entry(parts);
  // The server's result is whatever PoolError the accept loop finally returns.
  co_return co_await run_accept_loop(std::move(acceptor).value(), config.stratum_bind, std::move(tls).value(),
                                     std::move(entry));
}

}  // namespace corvane::pool
