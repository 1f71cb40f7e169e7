#pragma once
// The mining routes: the block template a miner or the pool builds its next
// block from, and the submission through which a found block enters the
// chain.
//
// Locks are taken one at a time and never held across a dataset-root
// computation: the template reads the tip and difficulty window under the
// store's read lock, derives the epoch seed under it again, releases it,
// and only then asks the dataset-root cache (which checks memory and
// generates one dataset at a time); it reads the mempool under the mempool
// mutex and checks the selected transactions against the UTXO set after
// releasing it. Submission checks a block's proof of work against the
// target its own ancestry expects before anything computes its dataset
// root, validates it with the node's block validator and hands it to
// canonical application, which takes the application, store, UTXO-set and
// mempool locks itself.
//
// As routes both are asynchronous: their reads and checks run on the
// blocking pool, a template's dataset generation on the runtime's
// generation thread (one at a time, and at most TEMPLATE_DATASET_WAITERS
// template requests waiting for it, suspended rather than holding a
// thread; more are answered 503), and the announcement of a new tip waits
// for the P2P node without a thread. The plain forms run everything on the
// calling thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/app/app_state.hpp"
#include "node/http/error.hpp"
#include "node/http/message.hpp"
#include "node/http/pools.hpp"
#include "vporam/params.hpp"

namespace corvane::node::http {

// The tier every chain mines when the client asks for none, and the only
// one of the chains without tier consensus.
inline constexpr std::uint8_t TEMPLATE_BASE_TIER = 2;
// Blocks read for the difficulty window below a new block.
inline constexpr std::uint64_t DIFFICULTY_WINDOW_BLOCKS = 91;
// Bytes kept free in a template's block for the coinbase the miner adds:
// its fixed fields and two standard outputs take 170 bytes, leaving room for
// a signature script of some 340 bytes.
inline constexpr std::size_t TEMPLATE_COINBASE_ALLOWANCE = 512;

// Unix seconds for a new block: one more than the median of the last (up
// to) 11 timestamps, or `now` when later. `timestamps` ascend by height.
std::uint64_t template_timestamp(std::uint64_t now, std::span<const std::uint64_t> timestamps);

// The tier of a template; a 400 for a tier the chain does not mine.
support::Result<std::uint8_t, HttpError> resolve_template_tier(std::optional<std::uint8_t> requested,
                                                               std::string_view chain_id, std::uint64_t next_height);

// The record a template's dataset is built with (tier-bound size when the
// node's dataset is tier-bound); a 500 for a tier that has no size.
support::Result<vporam::VporamParams, HttpError> params_for_tier_dataset(const node::app::AppState& state,
                                                                         const vporam::VporamParams& params,
                                                                         std::uint8_t tier);

std::string expected_network_profile(std::string_view chain_id);
std::string expected_stratum_profile(std::string_view chain_id);

// The largest encoded VPoRAM proof a block on `params` can carry: one leaf,
// one index and a full Merkle path per access.
std::size_t max_proof_size(const vporam::VporamParams& params);

// Template requests that may wait for a dataset generation at once, and
// the answer to one more.
inline constexpr std::size_t TEMPLATE_DATASET_WAITERS = 16;
inline constexpr std::string_view TEMPLATE_BUSY_TEXT =
    "dataset generation in progress; too many template requests waiting, retry later";

// What the template route shares between its requests.
struct TemplateDatasets {
  std::atomic<std::size_t> waiting{0};
};

// The answer (503) to a block submitted once shutdown has begun, whether it
// arrives then or is still being validated: the node applies no more blocks.
inline constexpr std::string_view SUBMIT_SHUTTING_DOWN_TEXT = "node shutting down; block not applied, retry later";

Response get_mining_template(const node::app::AppState& state, Request& req);
Response post_mining_submit_block(const node::app::AppState& state, Request& req);

boost::asio::awaitable<Response> get_mining_template(std::shared_ptr<node::app::AppState> state, Request& req,
                                                     RoutePools pools, std::shared_ptr<TemplateDatasets> datasets);
boost::asio::awaitable<Response> post_mining_submit_block(std::shared_ptr<node::app::AppState> state, Request& req,
                                                          RoutePools pools);

}  // namespace corvane::node::http
