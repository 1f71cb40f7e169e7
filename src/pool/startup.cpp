/*
 * Validates the pool configuration and opens its storage in a fixed order. It returns the resolved
 * HTTP bind address, the marker path, the pool key and the payout ledger together. Each step's
 * failure is wrapped as a configuration error, with a prefix naming the step, and ends the call
 * before any later file is opened.
 */
#include "pool/startup.hpp"

#include "pool/pool_key.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace log = support_io::log;
using support::err;

namespace {
// The log target for every message written here.
constexpr std::string_view TARGET = "pool::server";
}

support::Result<OpenedStorage, PoolError> check_config_and_open_storage(const PoolConfig& config) {
  auto http_bind = config.resolved_http_bind();
  if (!http_bind) return err(PoolError::config(std::move(http_bind).error()));
  // Refused before any file is touched: a fee above the reward breaks every
  // later conservation check, and colliding storage names let one periodic
  // save overwrite another file (the secret key included).
  if (auto fee = config.validate_fee_rate(); !fee) return err(PoolError::config(std::move(fee).error()));
  if (auto distinct = config.validate_storage_paths_distinct(); !distinct) {
    return err(PoolError::config(std::move(distinct).error()));
  }
  if (auto scope = config.validate_storage_scope(); !scope) {
    return err(PoolError::config("storage scope: " + scope.error()));
  }
  auto marker = config.ensure_pool_storage_profile_marker();
  if (!marker) return err(PoolError::config("pool storage profile marker: " + marker.error()));
  CORVANE_LOG_INFO(TARGET, "pool storage profile marker verified", log::kv("path", marker->string()),
                   log::kv("chain_id", config.chain_id));

  // Loaded only after the storage profile marker has been verified for this chain.
  auto key = load_pool_key(config.pool_key_path);
  if (!key) return err(PoolError::config("pool key load failed: " + key.error().message()));
  // A key that does not match the configured payout script stops start-up here, before the ledger
  // is read.
  if (auto match = verify_key_matches_config(*key, config.payout_script_pubkey); !match) {
    return err(PoolError::config("pool key boot guard: " + match.error().message()));
  }
  CORVANE_LOG_INFO(TARGET, "pool key loaded and verified", log::kv("pool_key_path", config.pool_key_path.string()));

  // Loaded last, so a bad key or marker never leaves the ledger open.
  auto ledger = PayoutLedger::load(config.ledger_path);
  if (!ledger) return err(PoolError::config("ledger load failed: " + ledger.error().message()));
  CORVANE_LOG_INFO(TARGET, "payout ledger loaded", log::kv("path", config.ledger_path.string()),
                   log::kv("credits", ledger->credits.size()));
  // Results are moved out only after every check has passed, so a failure never returns partly
  // opened storage.
  return OpenedStorage{std::move(http_bind).value(), std::move(marker).value(), std::move(key).value(),
                       std::move(ledger).value()};
}

}  // namespace corvane::pool
