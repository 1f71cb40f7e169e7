#pragma once
// The pool miner's reading of what a Stratum pool sends: one line to one JSON
// value, the positional parameters of "mining.notify" (by the shared layout
// table of the stratum module, so the miner reads exactly where the pool
// writes), the share target of "mining.set_difficulty" parsed exactly as a
// 64-bit integer (never through a double), the profile check of the v1 chain
// and the profile object sent with "mining.subscribe".
//
// Pure functions over values, except handle_set_difficulty, which stores into
// the connection's shared atomic share target. Safe from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "miner/error.hpp"
#include "support/result.hpp"

namespace corvane::miner {

// Members of a pool's value keep their order (a reply's error is echoed in
// logs as the pool wrote it); the client's own messages are written with
// sorted members.
using PoolJson = nlohmann::ordered_json;

// The longest pool line accepted, without its line terminator.
inline constexpr std::size_t MAX_POOL_LINE_BYTES = 65'536;
// Nesting of a pool's JSON value; a notify nests three levels.
inline constexpr std::size_t MAX_POOL_JSON_DEPTH = 128;

// The block hash of the v1 chain's canonical genesis block, as profiles carry it.
inline constexpr std::string_view V1_GENESIS_HASH = "01cf9687d8b39a27b3e3fc18e68b020f42b7fac683ffa2e7768d248eeee92b3e";

// One line (without its terminator) as one JSON value: Pool errors "message
// too large" (over MAX_POOL_LINE_BYTES) and "json parse: {}".
support::Result<PoolJson, MinerError> parse_pool_line(std::string_view line);

struct NotifyParams {
  std::string job_id;
  core_types::Hash prev_hash;
  core_types::Bytes coinbase_part1;
  core_types::Bytes coinbase_part2;
  std::vector<core_types::Hash> merkle_branches;
  std::uint32_t version = 0;
  std::uint64_t difficulty_target = 0;
  std::uint32_t timestamp = 0;
  bool clean = false;
  std::uint32_t vporam_params_id = 0;
  std::uint64_t vporam_epoch = 0;
  core_types::Hash vporam_dataset_root;
  core_types::Hash vporam_epoch_seed;
  std::uint8_t vporam_tier = 2;
  std::optional<std::string> chain_id;
  std::optional<std::string> network_profile;
  std::optional<std::string> genesis_hash;
  std::optional<std::string> stratum_profile;

  bool operator==(const NotifyParams&) const = default;
};

// The 13-, 14- or 18-value params array; nothing when any value is of the
// wrong JSON type or does not parse to its width.
std::optional<NotifyParams> parse_notify_params(const PoolJson& params);

// The first element of the params array: a non-negative integer number, or
// a text (trimmed) read as hexadecimal with "0x", or when 16 characters long,
// or when it holds a letter a-f; else decimal.
std::optional<std::uint64_t> parse_set_difficulty_target(const PoolJson& params);

// Stores the message's parsed target into `share_target` (DEBUG
// "set_difficulty"), or keeps it with a WARN when the params do not parse.
void handle_set_difficulty(const PoolJson& message, std::atomic<std::uint64_t>& share_target);

// Nothing when the notify carries the chain's profile (and, on "corvane-v1",
// its genesis hash), else the first mismatch as text.
std::optional<std::string> validate_notify_profile(const NotifyParams& notify, std::string_view chain_id);

// The third parameter of "mining.subscribe".
nlohmann::json subscribe_profile_payload(std::string_view chain_id);

// Exactly 8 hexadecimal digits, bytes in text order.
std::optional<std::array<std::uint8_t, 4>> hex_to_4bytes(std::string_view text);

}  // namespace corvane::miner
