#pragma once
// The first steps of the pool's start-up: the checks on the configuration
// that need no node (statistics bind address, fee rate, storage file names,
// storage scope and marker), the opening of the pool key and the loading of
// the payout ledger. They run on the
// start-up task before any other pool task exists; every failure is a
// `PoolError` of the configuration kind that ends start-up.

#include <filesystem>
#include <string>

#include "crypto/keys.hpp"
#include "pool/config.hpp"
#include "pool/error.hpp"
#include "pool/ledger.hpp"
#include "support/result.hpp"

namespace corvane::pool {

struct OpenedStorage {
  std::string http_bind;             // the statistics API's listen address
  std::filesystem::path marker_path;
  crypto::SecretKey pool_key;        // proven to match payout_script_pubkey
  PayoutLedger ledger;
};

support::Result<OpenedStorage, PoolError> check_config_and_open_storage(const PoolConfig& config);

}  // namespace corvane::pool
