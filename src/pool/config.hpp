#pragma once
// The pool's configuration: one TOML file read once at start-up into
// `PoolConfig`, which is then passed by value and never re-read. This header
// also holds the checks start-up makes on the record before it touches the
// network: the statistics bind address, the fee rate, the storage scope and
// marker (storage_guard.cpp) and the storage path collision check. Plain
// values and functions; no shared state, no locking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace corvane::pool {

inline constexpr std::string_view DEFAULT_CHAIN_ID = "corvane-testnet";
inline constexpr std::string_view STORAGE_BASE_DIR = "corvane_data";
inline constexpr std::string_view DEFAULT_HTTP_HOST = "127.0.0.1";
// A pool.toml is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 1 << 20;
// The whole found-block reward; a larger fee would take more than the block pays.
inline constexpr std::uint64_t MAX_FEE_RATE_BPS = 10'000;

struct PoolConfig {
  std::string stratum_bind;
  std::string node_url;
  std::string payout_script_pubkey;
  std::string pool_name;
  std::uint64_t fee_rate_bps = 100;
  std::uint16_t http_port = 3334;
  std::optional<std::string> http_bind;
  bool allow_public_http = false;
  std::string chain_id{DEFAULT_CHAIN_ID};
  bool experimental_tier_dataset_size = false;
  bool allow_plaintext_stratum = false;
  std::optional<std::filesystem::path> stratum_tls_cert_path;
  std::optional<std::filesystem::path> stratum_tls_key_path;
  std::optional<std::filesystem::path> pplns_snapshot_path;
  std::uint64_t pplns_snapshot_interval_secs = 30;
  std::filesystem::path pool_key_path;  // default_pool_key_path()
  std::filesystem::path ledger_path;    // default_ledger_path()
  std::uint64_t change_utxo_min_confirmations = 100;
  std::uint64_t min_payout_threshold = 1'000'000;
  std::uint64_t online_conservation_check_interval_cycles = 100;

  // The statistics API's listen address as text: `http_bind`, else
  // "127.0.0.1:<http_port>". Numeric addresses only; anything but loopback
  // needs allow_public_http.
  support::Result<std::string, std::string> resolved_http_bind() const;

  // Refuses a fee rate above the whole reward.
  support::Result<void, std::string> validate_fee_rate() const;

  // Every storage path must hold the chain's segment as a whole component.
  support::Result<void, std::string> validate_storage_scope() const;

  // Validates, or creates on first use, the storage marker beside the
  // ledger; gives the marker's path.
  support::Result<std::filesystem::path, std::string> ensure_pool_storage_profile_marker() const;

  // No two of the key file, the ledger, the snapshot and the temporary files
  // the ledger and snapshot are written through may name the same file: the
  // periodic saves would overwrite the other one.
  support::Result<void, std::string> validate_storage_paths_distinct() const;

  bool operator==(const PoolConfig&) const = default;
};

// Reads the TOML text. The error is the first problem in document order.
support::Result<PoolConfig, std::string> parse_pool_config(std::string_view toml_text);

// Reads the whole file as UTF-8, at most MAX_CONFIG_FILE_BYTES. The error is
// the system's description (or says the file is too large or not UTF-8).
support::Result<std::string, std::string> read_config_text(const std::filesystem::path& path);

std::string default_chain_id();
std::string storage_segment_for_chain(std::string_view chain_id);
std::filesystem::path default_pool_key_path_for_chain(std::string_view chain_id);
std::filesystem::path default_ledger_path_for_chain(std::string_view chain_id);
std::filesystem::path default_pool_key_path();
std::filesystem::path default_ledger_path();

}  // namespace corvane::pool
