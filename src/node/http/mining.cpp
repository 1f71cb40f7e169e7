#include "node/http/mining.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <set>

#include "chain/adapters.hpp"
#include "chain/block_validator.hpp"
#include "chain/chain_apply.hpp"
#include "chain/dataset_cache.hpp"
#include "consensus/coinbase.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/genesis.hpp"
#include "consensus/multi_tier.hpp"
#include "consensus/outcomes.hpp"
#include "consensus/params.hpp"
#include "consensus/validation.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "node/app/p2p_handle.hpp"
#include "node/http/handlers.hpp"
#include "node/http/middleware.hpp"
#include "node/http/router.hpp"
#include "node/http/types.hpp"
#include "p2p/gossip.hpp"
#include "profile/network_profile.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"

#include <boost/asio/post.hpp>
#include "vporam/proof.hpp"

namespace corvane::node::http {

namespace log = support_io::log;
using core_types::Block;
using core_types::Hash;
using core_types::Transaction;
using node::app::AppState;

namespace {

constexpr std::string_view MINING_LOG_TARGET = "corvane_node::http::mining";
constexpr std::string_view SUBMIT_LOG_TARGET = "corvane_node::http::submit";

// What a block at `next_height` is judged against: the timestamps and tiers
// of up to 91 canonical blocks below it, ascending, and its parent.
struct ParentWindow {
  Hash parent_hash;
  std::uint64_t parent_target = 0;
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> tiers;
};

// Reads the window below `tip` under the caller's store lock; blocks that
// are absent or unreadable are left out.
void read_window(const storage::ChainStore& store, std::uint64_t tip, ParentWindow& w) {
  const std::uint64_t first = tip >= DIFFICULTY_WINDOW_BLOCKS - 1 ? tip - (DIFFICULTY_WINDOW_BLOCKS - 1) : 0;
  for (std::uint64_t h = first; h <= tip; ++h) {
    const auto block = store.get_block(h);
    if (!block || !*block) continue;
    w.timestamps.push_back((*block)->header.timestamp);
    w.tiers.push_back((*block)->header.vporam_tier);
  }
}

std::uint64_t expected_target(std::string_view chain_id, const ParentWindow& w, std::uint64_t next_height) {
  const auto block_time = consensus::block_time_target_for_chain(chain_id);
  const auto genesis = consensus::genesis_difficulty_for_chain(chain_id);
  if (consensus::tier_consensus_enabled(chain_id)) {
    return consensus::next_difficulty_target_adjusted(w.timestamps, std::span<const std::uint8_t>(w.tiers),
                                                      w.parent_target, next_height, block_time, genesis);
  }
  return consensus::next_difficulty_target(w.timestamps, w.parent_target, next_height, block_time, genesis);
}

struct Selected {
  std::vector<Transaction> txs;
  std::vector<Hash> ids;
  std::uint64_t fee_total = 0;
};

// Pooled transactions in fee-rate order that a block at `next_height` can
// carry: every input unspent now (a coinbase output also mature), no input
// shared with one taken before, and the whole block within `max_block`.
Selected select_transactions(const AppState& state, std::uint64_t next_height, std::size_t max_block) {
  struct Candidate {
    Transaction tx;
    Hash id;
    std::uint64_t fee = 0;
  };
  std::vector<Candidate> pooled;
  {
    const auto pool = state.mempool->lock();
    for (auto& tx : pool->select_for_block(std::numeric_limits<std::size_t>::max())) {
      const Hash id = crypto::tx_id(tx);
      const auto* entry = pool->get(id);
      pooled.push_back({std::move(tx), id, entry != nullptr ? entry->fee : 0});
    }
  }
  // Each lookup takes the UTXO-set or store read lock for itself.
  const chain::UtxoSetAdapter utxos(state.utxo_set, state.store);
  std::set<std::pair<Hash, std::uint32_t>> spent;
  Selected out;
  std::size_t size = 0;
  for (auto& c : pooled) {
    const std::size_t tx_size = serialization::encoded_size(c.tx);
    if (tx_size > max_block - size) break;
    bool usable = true;
    for (const auto& in : c.tx.inputs) {
      if (spent.count({in.prev_tx_id, in.prev_output_idx}) != 0 || !utxos.get(in.prev_tx_id, in.prev_output_idx)) {
        usable = false;
        break;
      }
      if (const auto cb = utxos.coinbase_height(in.prev_tx_id);
          cb && support::saturating_sub(next_height, *cb) < consensus::COINBASE_MATURITY) {
        usable = false;
        break;
      }
    }
    if (!usable) continue;
    for (const auto& in : c.tx.inputs) spent.insert({in.prev_tx_id, in.prev_output_idx});
    size += tx_size;
    out.fee_total = support::saturating_add(out.fee_total, c.fee);
    out.ids.push_back(c.id);
    out.txs.push_back(std::move(c.tx));
  }
  return out;
}

Hash genesis_hash_of(const std::string& chain_id) {
  // A running node has one chain id: its genesis block is built once.
  static const std::pair<std::string, Hash> first{
      chain_id, crypto::block_hash(consensus::canonical_genesis_block(chain_id).header)};
  if (first.first == chain_id) return first.second;
  return crypto::block_hash(consensus::canonical_genesis_block(chain_id).header);
}

Response submit_answer(consensus::SubmitBlockOutcome outcome, std::optional<std::string> reason) {
  Json j;
  j["accepted"] = outcome == consensus::SubmitBlockOutcome::AcceptedNew;
  j["outcome"] = std::string(consensus::outcome_str(outcome));
  if (reason) {
    j["reason"] = *reason;
  } else {
    j["reason"] = nullptr;
  }
  return json_response(dump(j));
}

Response rejected_invalid(std::string consensus_reason) {
  const chain::BlockValidationError e{chain::block_validation_error::Invalid{std::move(consensus_reason)}};
  return submit_answer(consensus::SubmitBlockOutcome::RejectedInvalid, support::debug_string(e));
}

// Tells the peers about a block this node just made its tip. Called with
// every store lock released; waits for the main loop to let go of the P2P
// node between two passes, and publishes on the swarm's strand, where the
// swarm lives. A failure (no peer on the topic, say) changes nothing for
// the client.
void announce_new_tip(const AppState& state, const Block& block) {
  if (!state.p2p) return;
  node::app::P2pNodeHandle& handle = *state.p2p;
  auto guard = handle.mutex.lock();
  p2p::P2pNode* p2p_node = handle.node.get();
  if (p2p_node == nullptr) return;
  const core_types::BlockAnnounce announce{crypto::block_hash(block.header), block.header.height, block.header};
  std::promise<support::Result<void, p2p::P2pError>> done;
  auto published = done.get_future();
  boost::asio::post(handle.strand, [&] { done.set_value(p2p::publish_block_announce(*p2p_node, announce)); });
  // A node with no subscribed peer (a lone node, a node still connecting)
  // fails here for every block it takes; that is no fault worth a warning.
  if (auto r = published.get(); !r) {
    CORVANE_LOG_DEBUG(SUBMIT_LOG_TARGET, "block announcement not published", log::kv("error", p2p::display(r.error())),
                     log::kv("height", block.header.height));
  }
}

}  // namespace

std::uint64_t template_timestamp(std::uint64_t now, std::span<const std::uint64_t> timestamps) {
  if (timestamps.empty()) return now;
  const std::size_t d = std::min<std::size_t>(timestamps.size(), 11);
  std::vector<std::uint64_t> recent(timestamps.end() - static_cast<std::ptrdiff_t>(d), timestamps.end());
  std::sort(recent.begin(), recent.end());
  return std::max(now, support::saturating_add(recent[d / 2], std::uint64_t{1}));
}

support::Result<std::uint8_t, HttpError> resolve_template_tier(std::optional<std::uint8_t> requested,
                                                               std::string_view chain_id, std::uint64_t next_height) {
  if (!requested) return TEMPLATE_BASE_TIER;
  const std::uint8_t t = *requested;
  if (!consensus::tier_consensus_enabled(chain_id)) {
    if (t == TEMPLATE_BASE_TIER) return t;
    return support::err(bad_request("chain legada " + std::string(chain_id) + " não seleciona tier; pedido tier=" +
                                    std::to_string(t) + " != piso " + std::to_string(TEMPLATE_BASE_TIER)));
  }
  if (consensus::tier_enabled(t, TEMPLATE_BASE_TIER, next_height)) return t;
  return support::err(bad_request("tier " + std::to_string(t) + " fora do intervalo habilitado [" +
                                  std::to_string(TEMPLATE_BASE_TIER) + ", " +
                                  std::to_string(consensus::max_tier_at_height(next_height)) + "] para a chain " +
                                  std::string(chain_id)));
}

support::Result<vporam::VporamParams, HttpError> params_for_tier_dataset(const AppState& state,
                                                                         const vporam::VporamParams& params,
                                                                         std::uint8_t tier) {
  auto p = chain::dataset_params_for_tier(params, state.config.experimental_tier_dataset_size_enabled(), tier);
  if (!p) return support::err(internal("tier dataset params: " + chain::display(p.error())));
  return *p;
}

std::string expected_network_profile(std::string_view chain_id) {
  return profile::NetworkProfile::for_chain(chain_id).network_profile;
}

std::string expected_stratum_profile(std::string_view chain_id) {
  return profile::NetworkProfile::for_chain(chain_id).stratum_profile();
}

std::size_t max_proof_size(const vporam::VporamParams& params) {
  const std::uint64_t items = params.leaf_size_bytes == 0 ? 0 : params.dataset_size_bytes / params.leaf_size_bytes;
  std::size_t depth = 0;
  while (depth < 64 && (std::uint64_t{1} << depth) < items) ++depth;
  // u64 count ×3 and u32 total, then per access a leaf, an index and a path.
  return 28 + static_cast<std::size_t>(params.access_count) * (params.leaf_size_bytes + 4 + 32 * depth);
}

Response get_mining_template(const AppState& state, Request& req) {
  // 1. The query, before anything else.
  const auto query = parse_query_u64(req.query, {"tier"});
  if (!query) return invalid_query(query.error());
  std::optional<std::uint8_t> requested;
  if (const auto t = query.value()[0]) {
    if (*t > std::numeric_limits<std::uint8_t>::max()) return invalid_query("tier: number too large to fit in u8");
    requested = static_cast<std::uint8_t>(*t);
  }
  const std::string& chain_id = state.config.chain_id;
  const std::uint64_t now = support_io::unix_now_secs();

  // 2. Tip and difficulty window, under one read lock.
  ParentWindow window;
  std::uint64_t next_height = 0;
  {
    const auto store = state.store->read();
    const auto tip = store->tip();
    if (!tip) return store_failure(tip.error());
    if (!*tip) return error_response(internal("chain store missing canonical genesis"));
    const auto block = store->get_block(**tip);
    if (!block) return store_failure(block.error());
    if (!*block) return error_response(internal("tip block missing"));
    window.parent_hash = crypto::block_hash((*block)->header);
    window.parent_target = (*block)->header.difficulty_target;
    next_height = **tip + 1;
    read_window(*store, **tip, window);
  }
  const std::uint64_t target = expected_target(chain_id, window, next_height);

  // 3. Tier and the dataset's parameters.
  const auto tier = resolve_template_tier(requested, chain_id, next_height);
  if (!tier) return error_response(tier.error());
  const auto params = params_for_tier_dataset(state, node::app::selected_params(state.config), *tier);
  if (!params) return error_response(params.error());
  const std::uint32_t params_id = state.config.effective_vporam_params_id();
  CORVANE_LOG_INFO(MINING_LOG_TARGET, "mining template tier resolved", log::kv_debug("requested_tier", requested),
                   log::kv("template_tier", static_cast<unsigned>(*tier)), log::kv("chain_id", chain_id),
                   log::kv("params_id", params_id), log::kv("effective_dataset_size_bytes", params->dataset_size_bytes),
                   log::kv("next_height", next_height));
  const std::uint64_t epoch = next_height / params->epoch_length_blocks;

  // 4. Seeds under the read lock; the root without it, through the cache's
  //    memory check and one-at-a-time generation.
  Hash epoch_seed;
  {
    const auto store = state.store->read();
    auto seed = chain::derive_epoch_seed(epoch, *params, *store);
    if (!seed) return error_response(internal(support::debug_string(seed.error())));
    epoch_seed = *seed;
  }
  Hash dataset_seed = epoch_seed;
  if (state.config.experimental_tier_dataset_size_enabled()) {
    const auto tier_seed = vporam::compute_tier_seed(epoch_seed, *tier);
    if (!tier_seed) {
      return error_response(
          internal(support::debug_string(chain::DatasetCacheError{chain::dataset_cache_error::InvalidTier{*tier}})));
    }
    dataset_seed = *tier_seed;
  }
  const auto root =
      state.dataset_cache->get_or_compute_by_seed(dataset_seed, *params, chain::compute_dataset_params_hash(*params));
  if (!root) return error_response(internal(support::debug_string(root.error())));

  // 5. Transactions that fit a block the submit route will take.
  const std::size_t max_block = std::min<std::size_t>(consensus::MAX_BLOCK_SIZE, REQUEST_BODY_LIMIT);
  const std::size_t fixed = core_types::HEADER_ENCODED_SIZE + 8 + TEMPLATE_COINBASE_ALLOWANCE + 8 + max_proof_size(*params);
  const auto selected = select_transactions(state, next_height, max_block > fixed ? max_block - fixed : 0);
  std::vector<Hash> leaves;
  leaves.reserve(selected.ids.size() + 1);
  leaves.push_back(Hash::zero());
  leaves.insert(leaves.end(), selected.ids.begin(), selected.ids.end());
  Json branches = Json::array();
  for (const auto& h : crypto::merkle_branches(leaves)) branches.push_back(h.to_hex());
  Json txs = Json::array();
  for (const auto& tx : selected.txs) txs.push_back(support::to_hex(serialization::encode(tx)));

  // 6. Amounts.
  const std::uint64_t subsidy = consensus::block_subsidy(next_height);
  const std::uint64_t dev_fund = subsidy / consensus::DEV_FUND_DIVISOR;
  const std::uint64_t miner_subsidy = subsidy - dev_fund;

  Json j;
  j["chain_id"] = chain_id;
  j["network_profile"] = expected_network_profile(chain_id);
  j["genesis_hash"] = genesis_hash_of(chain_id).to_hex();
  j["stratum_profile"] = expected_stratum_profile(chain_id);
  j["height"] = next_height;
  j["version"] = std::uint32_t{1};
  j["prev_hash"] = window.parent_hash.to_hex();
  j["difficulty_target"] = target;
  j["vporam_tier"] = *tier;
  j["timestamp"] = template_timestamp(now, window.timestamps);
  j["vporam_params_id"] = params_id;
  j["vporam_epoch"] = epoch;
  j["vporam_epoch_seed"] = epoch_seed.to_hex();
  j["vporam_dataset_root"] = root->to_hex();
  j["fee_total"] = selected.fee_total;
  j["merkle_branches"] = std::move(branches);
  j["transactions"] = std::move(txs);
  j["block_subsidy"] = subsidy;
  j["miner_subsidy"] = miner_subsidy;
  j["dev_fund_amount"] = dev_fund;
  j["dev_fund_script"] = support::to_hex(consensus::DEV_FUND_SCRIPT);
  j["total_fees"] = selected.fee_total;
  j["miner_total"] = support::saturating_add(miner_subsidy, selected.fee_total);
  return json_response(dump(j));
}

Response post_mining_submit_block(const AppState& state, Request& req) {
  auto decoded = serialization::decode<Block>(body_bytes(req));
  if (!decoded) return error_response(bad_request("invalid block encoding"));
  const Block block = std::move(decoded).value();
  const auto& header = block.header;
  const std::string& chain_id = state.config.chain_id;

  // Proof of work before anything builds a dataset root for the block: on
  // the tip, against the target the chain expects there (the check the
  // validator makes, with its answer); elsewhere, against the block's own
  // target, which any valid block meets.
  const Hash pow = crypto::pow_hash(header);
  {
    std::optional<ParentWindow> window;
    {
      const auto store = state.store->read();
      const auto tip = store->tip();
      if (tip && *tip && header.height == **tip + 1) {
        const auto parent = store->get_block(**tip);
        if (parent && *parent && crypto::block_hash((*parent)->header) == header.prev_hash) {
          window.emplace();
          window->parent_target = (*parent)->header.difficulty_target;
          read_window(*store, **tip, *window);
        }
      }
    }
    if (window) {
      const auto tiers = consensus::tier_consensus_enabled(chain_id)
                             ? consensus::AncestorTiers(std::span<const std::uint8_t>(window->tiers))
                             : consensus::AncestorTiers(std::nullopt);
      if (auto r = consensus::validate_header_pow_and_time_with_tiers(
              pow, header, window->timestamps, window->parent_target, support_io::unix_now_secs(),
              consensus::block_time_target_for_chain(chain_id), consensus::genesis_difficulty_for_chain(chain_id),
              tiers);
          !r) {
        return rejected_invalid(support::debug_string(r.error()));
      }
    } else if (header.height != 0 && !consensus::hash_meets_target(pow, header.difficulty_target)) {
      return rejected_invalid(support::debug_string(
          consensus::BlockValidationError{consensus::block_error::InsufficientProofOfWork{}}));
    }
  }

  const auto ctx = node::app::reorg_validation_ctx(state);
  const chain::NodeBlockValidator validator(chain_id, state.utxo_set, state.store, state.verifier, state.dataset_cache,
                                            ctx.vporam_params, ctx.expected_params_id, ctx.tier_dataset_size);
  if (auto v = validator.validate_block(block, header.height); !v) {
    const bool missing = std::holds_alternative<chain::block_validation_error::MissingAncestor>(v.error());
    return submit_answer(missing ? consensus::SubmitBlockOutcome::RejectedCompeting
                                 : consensus::SubmitBlockOutcome::RejectedInvalid,
                         support::debug_string(v.error()));
  }

  const auto applied =
      chain::apply_block_canonical(*state.apply_lock, state.store, state.utxo_set, state.mempool, block, ctx);
  if (!applied) {
    if (const auto* full = std::get_if<chain::apply_canonical_error::SideStoreFull>(&applied.error())) {
      CORVANE_LOG_WARN(SUBMIT_LOG_TARGET, "side-store local cheio; recusando candidato sem marca-lo invalido",
                       log::kv_debug("scope", full->scope), log::kv("limit", full->limit),
                       log::kv("height", header.height));
      return error_response(unavailable("side-store capacity reached; retry after canonical progress"));
    }
    const std::string text = support::debug_string(applied.error());
    log::event(log::Level::Error, SUBMIT_LOG_TARGET, "apply_block_canonical failed: " + text, {});
    return error_response(internal(text));
  }
  if (*applied == consensus::SubmitBlockOutcome::AcceptedNew) announce_new_tip(state, block);
  return submit_answer(*applied, std::nullopt);
}

}  // namespace corvane::node::http
