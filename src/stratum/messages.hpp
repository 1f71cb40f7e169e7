#pragma once
// The Stratum records the pool and its miners exchange, one compact JSON text
// per line: the miner's request, the pool's reply and error member, the
// share-target and job notifications, the reading of the subscribe and
// submit parameters, the error codes, and the two profile strings derived
// from a chain id. Requests are read strictly (one value, nothing after it
// but white space, no member given twice, nesting at most 128 deep); writers
// keep members in the order given, replace invalid UTF-8 and never throw.
//
// Pure values and functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace corvane::stratum {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Codes of the error member: 20 a bad request or a pool-side failure, 21 a
// job that is gone, 22 a repeated share, 23 a share above the share target,
// 24 a request the connection may not make.
inline constexpr std::int32_t CODE_BAD_REQUEST = 20;
inline constexpr std::int32_t CODE_JOB_GONE = 21;
inline constexpr std::int32_t CODE_DUPLICATE = 22;
inline constexpr std::int32_t CODE_LOW_DIFFICULTY = 23;
inline constexpr std::int32_t CODE_NOT_PERMITTED = 24;

// A miner's request: id (absent or null: none), method, params.
struct RawRequest {
  std::optional<Json> id;
  std::string method;
  Json params;
  // The id as the miner wrote it, white space outside strings removed: the
  // reply echoes this text, so numbers past 64 bits, fractions and
  // exponents come back exactly as sent.
  std::optional<std::string> id_text;
};

// Reads one line (without its line feed): an object with "method" (a string)
// and "params" (any value), "id" optional, other members ignored; or an
// array of exactly [id, method, params]. The error text says why not.
support::Result<RawRequest, std::string> parse_request(std::string_view line);

struct StratumError {
  std::int32_t code = 0;
  std::string message;
};

// The one reply to every request: {"id":..,"result":..,"error":..}.
struct StratumResponse {
  Json id;  // the request's id unchanged, or null
  Json result;
  std::optional<StratumError> error;
  std::optional<std::string> id_text;  // when set, written in place of `id`

  static StratumResponse ok(const std::optional<Json>& id, Json result);
  static StratumResponse err(const std::optional<Json>& id, std::int32_t code, std::string message);
  // The same, echoing the request's id text.
  static StratumResponse ok(const RawRequest& request, Json result);
  static StratumResponse err(const RawRequest& request, std::int32_t code, std::string message);
  // The compact JSON text, without the line feed.
  std::string to_json() const;
};

// {"id":null,"method":"mining.set_difficulty","params":[target]}
struct SetDifficulty {
  std::uint64_t share_target = 0;
  std::string to_json() const;
};

// {"id":null,"method":"mining.notify","params":params}
std::string notify_json(const Json& params);

// Any value as compact JSON, invalid UTF-8 replaced; never throws.
std::string write_json(const Json& value);

// Six strings, unchanged: worker, job id, extranonce2, time, nonce, final mix.
struct SubmitParams {
  std::string worker;
  std::string job_id;
  std::string extranonce2;
  std::string time;
  std::string nonce;
  std::string vporam_final_mix;
};
// Nothing unless the params are an array of exactly six strings.
std::optional<SubmitParams> parse_submit_params(const Json& params);

struct SubscribeParams {
  std::optional<std::string> agent;
  std::optional<std::string> chain_id;
  std::optional<std::string> network_profile;
  std::optional<std::string> stratum_profile;
  std::optional<std::string> genesis_hash;
  bool operator==(const SubscribeParams&) const = default;
};
// Any array succeeds: [agent, (unread), {profile object}], missing or
// mistyped parts absent. Nothing when the params are not an array.
std::optional<SubscribeParams> parse_subscribe_params(const Json& params);

std::string expected_network_profile(std::string_view chain_id);
std::string expected_stratum_profile(std::string_view chain_id);

}  // namespace corvane::stratum
