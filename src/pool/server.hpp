#pragma once
// The start of the pool server: in one fixed order, the transport and
// storage checks, the key and the ledger, the found-block journal, the
// settling of what a previous run left open (pending found blocks, payouts
// about to be submitted), the wait for usable templates, the first dataset,
// the shared values every task uses, the background tasks (template poller,
// PPLNS snapshot saver, statistics API) and finally the Stratum accept loop.
// It returns only with the PoolError that ended start-up or the server.
//
// Start-up runs on one task; until the background tasks start it owns every
// value alone. The first dataset is built on the blocking pool. The values
// the tasks share live in ServerParts: fixed after start-up, the changing
// ones behind their own locks, taken one at a time and never across a wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "crypto/keys.hpp"
#include "pool/block_journal.hpp"
#include "pool/config.hpp"
#include "pool/dataset_cache.hpp"
#include "pool/error.hpp"
#include "pool/http_api.hpp"
#include "pool/jobs.hpp"
#include "pool/listener.hpp"
#include "pool/node_client.hpp"
#include "pool/p4.hpp"
#include "pool/payout.hpp"
#include "pool/poller.hpp"
#include "pool/pplns.hpp"
#include "pool/session_registry.hpp"
#include "pool/shared_state.hpp"
#include "pool/share_validator.hpp"
#include "pool/template_readiness.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

// The values the server's tasks share, assembled at the end of start-up.
// What the miner sessions work on (ledger, PPLNS window, registry, jobs,
// current template with its Merkle path, template sequence) lives in
// `state`, which the poller, the snapshot saver and the statistics API use
// as well; the rest is the server's own.
struct ServerParts {
  PoolConfig config;
  std::string genesis_hash;
  std::string network_profile;
  std::string stratum_profile;
  std::vector<std::uint8_t> payout_script;
  crypto::SecretKey pool_key;
  std::uint64_t initial_share_target = 0;
  bool tier_mode = false;

  std::shared_ptr<NodeHttpClient> node;
  std::shared_ptr<PendingBlockDir> pending_blocks;
  std::shared_ptr<PoolDatasetCache> dataset_cache;
  std::shared_ptr<JobCache> job_cache = std::make_shared<JobCache>();
  std::shared_ptr<ShareValidator> validator;  // set at start-up step 18
  std::shared_ptr<SharedState> state;  // set at the end of start-up

  ServerParts(PoolConfig c, NodeHttpClient n, PendingBlockDir j, crypto::SecretKey key, bool tier)
      : config(std::move(c)),
        pool_key(std::move(key)),
        tier_mode(tier),
        node(std::make_shared<NodeHttpClient>(std::move(n))),
        pending_blocks(std::make_shared<PendingBlockDir>(std::move(j))),
        dataset_cache(std::make_shared<PoolDatasetCache>(tier)) {}
};

// What the program hands to the server beside its configuration.
struct ServerEnvironment {
  boost::asio::any_io_executor blocking;  // the pool for long work (datasets)
  // Builds the session entry points for accepted connections; the miner
  // sessions when unset.
  std::function<SessionEntry(std::shared_ptr<ServerParts>)> sessions;
  // Told once the shared values exist (the program saves the PPLNS window
  // from them when it is interrupted).
  std::function<void(std::shared_ptr<ServerParts>)> on_ready;
};

// Accepted connections held open and read (their bytes dropped) until the
// miner leaves: the accept loop's permits, limits and TLS on their own.
SessionEntry holding_session_entry();
// The miner sessions over the shared state.
SessionEntry miner_session_entry(const std::shared_ptr<ServerParts>& parts);

boost::asio::awaitable<PoolError> run_pool_with_startup_readiness_config(PoolConfig config,
                                                                         StartupTemplateReadinessConfig readiness,
                                                                         ServerEnvironment env);

// The statistics API's view of the shared values.
StatsSource stats_source(const std::shared_ptr<ServerParts>& parts);

}  // namespace corvane::pool
