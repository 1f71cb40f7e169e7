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
#include "pool/share_validator.hpp"
#include "pool/template_readiness.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

// SEAM: the values the server's tasks share, assembled at the end of
// start-up. The miner-session work brings the pool's SharedState; once it
// lands, start-up builds that record instead and this stand-in goes. Until
// then the template sequence is kept here as a plain counter.
struct ServerParts {
  PoolConfig config;
  std::string genesis_hash;
  std::string network_profile;
  std::string stratum_profile;
  std::vector<std::uint8_t> payout_script;
  crypto::SecretKey pool_key;
  std::uint64_t initial_share_target = 0;
  bool tier_mode = false;

  NodeHttpClient node;
  PendingBlockDir pending_blocks;
  LockedLedger ledger;
  PoolDatasetCache dataset_cache;
  std::shared_ptr<JobCache> job_cache = std::make_shared<JobCache>();
  std::shared_ptr<ShareValidator> validator;  // set at start-up step 18
  CurrentTemplate current_template;
  support_io::Locked<std::uint64_t> current_height;
  support_io::Locked<PplnsTracker> pplns;
  support_io::Locked<PayoutHistory> payout_history;
  support_io::Locked<SessionRegistry> registry;

  // Stand-in for the template sequence the sessions wait on.
  std::atomic<std::uint64_t> template_seq{0};

  ServerParts(PoolConfig c, NodeHttpClient n, PendingBlockDir j, PayoutLedger l, crypto::SecretKey key, bool tier)
      : config(std::move(c)),
        pool_key(std::move(key)),
        tier_mode(tier),
        node(std::move(n)),
        pending_blocks(std::move(j)),
        ledger(std::move(l)),
        dataset_cache(tier) {}
};

// What the program hands to the server beside its configuration.
struct ServerEnvironment {
  boost::asio::any_io_executor blocking;  // the pool for long work (datasets)
  // Builds the session entry points for accepted connections.
  std::function<SessionEntry(std::shared_ptr<ServerParts>)> sessions;
  // Told once the shared values exist (the program saves the PPLNS window
  // from them when it is interrupted).
  std::function<void(std::shared_ptr<ServerParts>)> on_ready;
};

// SEAM: until the miner sessions land, accepted connections are held open
// and read (and their bytes dropped) until the miner leaves, so permits,
// limits and TLS can be exercised end to end.
SessionEntry holding_session_entry();

boost::asio::awaitable<PoolError> run_pool_with_startup_readiness_config(PoolConfig config,
                                                                         StartupTemplateReadinessConfig readiness,
                                                                         ServerEnvironment env);

// The statistics API's view of the shared values.
StatsSource stats_source(const std::shared_ptr<ServerParts>& parts);

}  // namespace corvane::pool
