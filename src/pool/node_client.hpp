#pragma once
// The pool's one way to the node: every call of the node's HTTP API (mining
// template, block and transaction submission, tip, block hash by height,
// confirmations, mempool, unspent outputs) and the strict readers of what the
// node answers.
//
// Every request runs under one deadline (15 s by default) covering connect,
// send and the whole answer; a template body is read up to 8 MiB and every
// other body up to 1 MiB, and no JSON answer may nest deeper than 128 levels.
// A failure ends that call only: nothing is kept, and the next call starts
// afresh. No request is retried here; retrying is the callers' business.
//
// Thread-safety: a client holds only its settings, so one instance is shared
// by reference between tasks and may serve any number of calls at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "consensus/outcomes.hpp"
#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "http_client/http_client.hpp"
#include "pool/error.hpp"
#include "support/result.hpp"

namespace corvane::pool {

using core_types::Hash;

inline constexpr std::chrono::seconds NODE_TIMEOUT{15};
// A 2 MiB block hex-encoded, with its keys, fits a template body.
inline constexpr std::size_t NODE_TEMPLATE_MAX_BODY = std::size_t{8} << 20;
inline constexpr std::size_t NODE_MAX_BODY = std::size_t{1} << 20;
inline constexpr std::size_t NODE_JSON_MAX_DEPTH = 128;

// The pool's reading of the node's mining template; the node's other keys
// are not read (the pool builds its coinbase and branches itself).
struct NodeTemplate {
  std::uint64_t height = 0;
  std::uint32_t version = 0;  // the low 32 bits of the number sent
  Hash prev_hash;
  std::uint64_t difficulty_target = 0;
  std::uint8_t vporam_tier = 2;  // absent: 2; the low 8 bits of the number sent
  std::uint64_t timestamp = 0;
  std::uint32_t vporam_params_id = 0;  // the low 32 bits of the number sent
  std::uint64_t vporam_epoch = 0;
  Hash vporam_epoch_seed;  // absent or not a string: zero
  Hash vporam_dataset_root;
  std::uint64_t fee_total = 0;  // absent: 0
  std::vector<core_types::Transaction> transactions;
};

// The node's verdict on a posted block.
struct SubmitResponse {
  consensus::SubmitBlockOutcome outcome = consensus::SubmitBlockOutcome::RejectedInvalid;
  std::optional<std::string> reason;
  bool operator==(const SubmitResponse&) const = default;
};

struct TxConfirmation {
  std::uint64_t block_height = 0;
  Hash block_hash;
  bool operator==(const TxConfirmation&) const = default;
};

// "invalid hash hex: {why}" or "hash not 32 bytes". The first serves the
// request operations, the second the template reader; both check the same.
support::Result<Hash, std::string> parse_hash_hex(std::string_view text);
support::Result<Hash, std::string> parse_hash_hex_str(std::string_view text);

// Reads the template's keys in a fixed order and stops at the first problem,
// whose text is returned bare ("missing height", "tx not string", ...).
support::Result<NodeTemplate, std::string> parse_template_response(const nlohmann::json& body);

// Reads a submission answer: `outcome` required, `reason` optional text or
// null, other keys ignored, a repeated key refused.
support::Result<SubmitResponse, std::string> parse_submit_response(std::string_view body);

// `http://host:port` with an optional path prefix; anything else is a
// Config error naming the URL.
support::Result<void, PoolError> check_node_url(std::string_view url);

class NodeHttpClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  template <class T>
  using Call = boost::asio::awaitable<support::Result<T, PoolError>>;

  // The URL is kept exactly as given (a trailing slash stays, giving "//v1").
  static support::Result<NodeHttpClient, PoolError> create(std::string base_url);
  static support::Result<NodeHttpClient, PoolError> with_timeout(std::string base_url, Duration timeout);

  const std::string& base_url() const { return base_url_; }

  Call<NodeTemplate> get_template() const;
  Call<SubmitResponse> submit_block(const core_types::Block& block) const;
  Call<std::optional<TxConfirmation>> get_tx_confirmation(const Hash& txid) const;
  Call<Hash> get_block_hash_at_height(std::uint64_t height) const;
  Call<std::uint64_t> get_current_tip() const;
  Call<std::set<Hash>> get_mempool() const;
  Call<bool> get_utxo_exists(const Hash& txid, std::uint32_t index) const;
  Call<std::optional<std::uint64_t>> get_utxo_value(const Hash& txid, std::uint32_t index) const;
  // On a 400 naming DuplicateTx the node already holds it: the local txid.
  Call<Hash> submit_tx(const core_types::Transaction& tx) const;

 private:
  NodeHttpClient(std::string base_url, Duration timeout)
      : base_url_(std::move(base_url)),
        template_http_(timeout, NODE_TEMPLATE_MAX_BODY),
        http_(timeout, NODE_MAX_BODY) {}

  Call<http_client::HttpResponse> get(const std::string& path, bool is_template = false) const;
  Call<http_client::HttpResponse> post(const std::string& path, core_types::Bytes body) const;
  Call<nlohmann::json> get_json(const std::string& path) const;

  std::string base_url_;
  http_client::HttpClient template_http_;
  http_client::HttpClient http_;
};

}  // namespace corvane::pool
