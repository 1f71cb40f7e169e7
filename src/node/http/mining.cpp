#include "node/http/mining.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <variant>

#include "consensus/coinbase.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/genesis.hpp"
#include "consensus/multi_tier.hpp"
#include "consensus/outcomes.hpp"
#include "consensus/params.hpp"
#include "consensus/validation.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "chain/adapters.hpp"
#include "node/app/p2p_handle.hpp"
#include "node/app/runtime.hpp"
#include "chain/block_validator.hpp"
#include "chain/candidate_context.hpp"
#include "chain/chain_apply.hpp"
#include "chain/dataset_cache.hpp"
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// A node with no subscribed peer (a lone node, a node still connecting)
// fails to publish every block it takes; that is no fault worth a warning.
void note_unpublished(const support::Result<void, p2p::P2pError>& r, const Block& block) {
  if (r) return;
  CORVANE_LOG_DEBUG(SUBMIT_LOG_TARGET, "block announcement not published", log::kv("error", p2p::display(r.error())),
                    log::kv("height", block.header.height));
}

core_types::BlockAnnounce announce_of(const Block& block) {
  return {crypto::block_hash(block.header), block.header.height, block.header};
}

void announce_new_tip(const AppState& state, const Block& block) {
  if (!state.p2p) return;
  node::app::P2pNodeHandle& handle = *state.p2p;
  auto guard = handle.mutex.lock();
  p2p::P2pNode* p2p_node = handle.node.get();
  if (p2p_node == nullptr) return;
  const auto announce = announce_of(block);
  std::promise<support::Result<void, p2p::P2pError>> done;
  auto published = done.get_future();
  boost::asio::post(handle.strand, [&] { done.set_value(p2p::publish_block_announce(*p2p_node, announce)); });
  note_unpublished(published.get(), block);
}

// The same without a thread held while the main loop has the node.
boost::asio::awaitable<void> announce_new_tip_async(const AppState& state, const Block& block) {
  if (!state.p2p) co_return;
  node::app::P2pNodeHandle& handle = *state.p2p;
  auto guard = co_await handle.mutex.async_lock();
  p2p::P2pNode* p2p_node = handle.node.get();
  if (p2p_node == nullptr) co_return;
  const auto announce = announce_of(block);
  const auto published = co_await boost::asio::co_spawn(
      handle.strand,
      [&]() -> boost::asio::awaitable<support::Result<void, p2p::P2pError>> {
        co_return p2p::publish_block_announce(*p2p_node, announce);
      },
      boost::asio::use_awaitable);
  note_unpublished(published, block);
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

namespace {

// A template up to its dataset root: everything read from the chain and
// the query. Built on the blocking pool.
struct TemplatePlan {
  std::uint64_t now = 0;
  ParentWindow window;
  std::uint64_t next_height = 0;
  std::uint64_t target = 0;
  std::uint8_t tier = 0;
  vporam::VporamParams params;
  std::uint32_t params_id = 0;
  std::uint64_t epoch = 0;
  Hash epoch_seed;
  Hash dataset_seed;
  Hash params_hash;
};

// The plan, or the answer that ends the request before the root.
std::variant<TemplatePlan, Response> plan_template(const AppState& state, const Request& req) {
  TemplatePlan plan;
  // 1. The query, before anything else.
  const auto query = parse_query_u64(req.query, {"tier"});
  if (!query) return invalid_query(query.error());
  std::optional<std::uint8_t> requested;
  if (const auto t = query.value()[0]) {
    if (*t > std::numeric_limits<std::uint8_t>::max()) return invalid_query("tier: number too large to fit in u8");
    requested = static_cast<std::uint8_t>(*t);
  }
  const std::string& chain_id = state.config.chain_id;
  plan.now = support_io::unix_now_secs();

  // 2. Tip and difficulty window, under one read lock.
  {
    const auto store = state.store->read();
    const auto tip = store->tip();
    if (!tip) return store_failure(tip.error());
    if (!*tip) return error_response(internal("chain store missing canonical genesis"));
    const auto block = store->get_block(**tip);
    if (!block) return store_failure(block.error());
    if (!*block) return error_response(internal("tip block missing"));
    plan.window.parent_hash = crypto::block_hash((*block)->header);
    plan.window.parent_target = (*block)->header.difficulty_target;
    plan.next_height = **tip + 1;
    read_window(*store, **tip, plan.window);
  }
  plan.target = expected_target(chain_id, plan.window, plan.next_height);

  // 3. Tier and the dataset's parameters.
  const auto tier = resolve_template_tier(requested, chain_id, plan.next_height);
  if (!tier) return error_response(tier.error());
  plan.tier = *tier;
  const auto params = params_for_tier_dataset(state, node::app::selected_params(state.config), *tier);
  if (!params) return error_response(params.error());
  plan.params = *params;
  plan.params_id = state.config.effective_vporam_params_id();
  CORVANE_LOG_INFO(MINING_LOG_TARGET, "mining template tier resolved", log::kv_debug("requested_tier", requested),
                   log::kv("template_tier", static_cast<unsigned>(*tier)), log::kv("chain_id", chain_id),
                   log::kv("params_id", plan.params_id),
                   log::kv("effective_dataset_size_bytes", params->dataset_size_bytes),
                   log::kv("next_height", plan.next_height));
  plan.epoch = plan.next_height / params->epoch_length_blocks;

  // 4. Seeds under the read lock; the root is looked up without it.
  {
    const auto store = state.store->read();
    auto seed = chain::derive_epoch_seed(plan.epoch, *params, *store);
    if (!seed) return error_response(internal(support::debug_string(seed.error())));
    plan.epoch_seed = *seed;
  }
  plan.dataset_seed = plan.epoch_seed;
  if (state.config.experimental_tier_dataset_size_enabled()) {
    const auto tier_seed = vporam::compute_tier_seed(plan.epoch_seed, *tier);
    if (!tier_seed) {
      return error_response(internal(support::debug_string(chain::DatasetCacheError{chain::dataset_cache_error::InvalidTier{*tier}})));
    }
    plan.dataset_seed = *tier_seed;
  }
  plan.params_hash = chain::compute_dataset_params_hash(*params);
  return plan;
}

// The root through the cache: at once when cached, else after generating
// the dataset (one generation at a time in the process).
std::variant<Hash, Response> template_root(const AppState& state, const TemplatePlan& plan) {
  const auto root = state.dataset_cache->get_or_compute_by_seed(plan.dataset_seed, plan.params, plan.params_hash);
  if (!root) return error_response(internal(support::debug_string(root.error())));
  return *root;
}

Response finish_template(const AppState& state, const TemplatePlan& plan, const Hash& root) {
  const std::string& chain_id = state.config.chain_id;
  // 5. Transactions that fit a block the submit route will take.
  const std::size_t max_block = std::min<std::size_t>(consensus::MAX_BLOCK_SIZE, REQUEST_BODY_LIMIT);
  const std::size_t fixed =
      core_types::HEADER_ENCODED_SIZE + 8 + TEMPLATE_COINBASE_ALLOWANCE + 8 + max_proof_size(plan.params);
  const auto selected = select_transactions(state, plan.next_height, max_block > fixed ? max_block - fixed : 0);
  std::vector<Hash> leaves;
  leaves.reserve(selected.ids.size() + 1);
  leaves.push_back(Hash::zero());
  leaves.insert(leaves.end(), selected.ids.begin(), selected.ids.end());
  Json branches = Json::array();
  for (const auto& h : crypto::merkle_branches(leaves)) branches.push_back(h.to_hex());
  Json txs = Json::array();
  for (const auto& tx : selected.txs) txs.push_back(support::to_hex(serialization::encode(tx)));

  // 6. Amounts.
  const std::uint64_t subsidy = consensus::block_subsidy(plan.next_height);
  const std::uint64_t dev_fund = subsidy / consensus::DEV_FUND_DIVISOR;
  const std::uint64_t miner_subsidy = subsidy - dev_fund;

  Json j;
  j["chain_id"] = chain_id;
  j["network_profile"] = expected_network_profile(chain_id);
  j["genesis_hash"] = genesis_hash_of(chain_id).to_hex();
  j["stratum_profile"] = expected_stratum_profile(chain_id);
  j["height"] = plan.next_height;
  j["version"] = std::uint32_t{1};
  j["prev_hash"] = plan.window.parent_hash.to_hex();
  j["difficulty_target"] = plan.target;
  j["vporam_tier"] = plan.tier;
  j["timestamp"] = template_timestamp(plan.now, plan.window.timestamps);
  j["vporam_params_id"] = plan.params_id;
  j["vporam_epoch"] = plan.epoch;
  j["vporam_epoch_seed"] = plan.epoch_seed.to_hex();
  j["vporam_dataset_root"] = root.to_hex();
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

// Counts a template request among those waiting for a generation for as
// long as it lives.
class DatasetWaiter {
 public:
  explicit DatasetWaiter(std::shared_ptr<TemplateDatasets> datasets) : datasets_(std::move(datasets)) {
    admitted_ = datasets_->waiting.fetch_add(1) < TEMPLATE_DATASET_WAITERS;
  }
  DatasetWaiter(const DatasetWaiter&) = delete;
  DatasetWaiter& operator=(const DatasetWaiter&) = delete;
  ~DatasetWaiter() { datasets_->waiting.fetch_sub(1); }
  bool admitted() const { return admitted_; }

 private:
  std::shared_ptr<TemplateDatasets> datasets_;
  bool admitted_ = false;
};

// The verdict on a submitted block, and the block to announce when it
// became the tip.
struct Judged {
  Response answer;
  std::optional<Block> announce;
};

Judged judge_submitted_block(const AppState& state, const Request& req);

}  // namespace

Response get_mining_template(const AppState& state, Request& req) {
  auto plan = plan_template(state, req);
  if (auto* refused = std::get_if<Response>(&plan)) return std::move(*refused);
  const auto& p = std::get<TemplatePlan>(plan);
  auto root = template_root(state, p);
  if (auto* failed = std::get_if<Response>(&root)) return std::move(*failed);
  return finish_template(state, p, std::get<Hash>(root));
}

boost::asio::awaitable<Response> get_mining_template(std::shared_ptr<AppState> state, Request& req, RoutePools pools,
                                                     std::shared_ptr<TemplateDatasets> datasets) {
  auto plan = co_await node::app::run_blocking(*pools.blocking, [&] { return plan_template(*state, req); });
  if (auto* refused = std::get_if<Response>(&plan)) co_return std::move(*refused);
  const auto& p = std::get<TemplatePlan>(plan);
  // A dataset not yet cached is generated on the generation thread; this
  // request waits for it suspended, holding no thread, and only so many may.
  // A key generated meanwhile by someone else is a cache hit there.
  std::optional<std::variant<Hash, Response>> root;
  if (!state->dataset_cache->contains(p.dataset_seed, p.params_hash)) {
    const DatasetWaiter waiter(datasets);
    if (!waiter.admitted()) co_return error_response(unavailable(std::string(TEMPLATE_BUSY_TEXT)));
    root = co_await node::app::run_blocking(*pools.generation, [&] { return template_root(*state, p); });
  }
  co_return co_await node::app::run_blocking(*pools.blocking, [&]() -> Response {
    if (!root) root = template_root(*state, p);
    if (auto* failed = std::get_if<Response>(&*root)) return std::move(*failed);
    return finish_template(*state, p, std::get<Hash>(*root));
  });
}

namespace {

// Proof of work before anything builds a dataset root for the block:
// against the target the block's own ancestry expects there (canonical or
// side branch alike: the check the validator makes later, with its answer),
// so that whatever the block makes the node compute has cost its sender the
// work the chain asks at that point. A target the sender picked for itself
// proves nothing. A block whose ancestry the node lacks, or whose tier has
// no dataset, is left to the validator, which answers without a dataset;
// it still has to meet its own target.
std::optional<Response> precheck_proof_of_work(const AppState& state, const Block& block) {
  const auto& header = block.header;
  if (header.height == 0) return std::nullopt;
  const std::string& chain_id = state.config.chain_id;
  const Hash pow = crypto::pow_hash(header);
  const auto rules = node::app::reorg_validation_ctx(state);
  const auto params = chain::dataset_params_for_tier(rules.vporam_params, rules.tier_dataset_size, header.vporam_tier);
  if (params) {
    auto context = [&] {
      const auto store = state.store->read();
      return chain::collect_candidate_context(chain::CandidateBlockSource(*store), block, *params, rules.tier_dataset_size);
    }();
    if (context) {
      const auto tiers = rules.tier_consensus ? consensus::AncestorTiers(std::span<const std::uint8_t>(context->tiers))
                                              : consensus::AncestorTiers(std::nullopt);
      if (auto r = consensus::validate_header_pow_and_time_with_tiers(
              pow, header, context->timestamps, context->previous_target, support_io::unix_now_secs(),
              consensus::block_time_target_for_chain(chain_id), consensus::genesis_difficulty_for_chain(chain_id),
              tiers);
          !r) {
        return rejected_invalid(support::debug_string(r.error()));
      }
      return std::nullopt;
    }
  }
  if (!consensus::hash_meets_target(pow, header.difficulty_target)) {
    return rejected_invalid(
        support::debug_string(consensus::BlockValidationError{consensus::block_error::InsufficientProofOfWork{}}));
  }
  return std::nullopt;
}

Response shutting_down() { return error_response(unavailable(std::string(SUBMIT_SHUTTING_DOWN_TEXT))); }

Judged judge_submitted_block(const AppState& state, const Request& req) {
  if (state.apply_gate->closed()) return {shutting_down(), std::nullopt};
  auto decoded = serialization::decode<Block>(body_bytes(req));
  if (!decoded) return {error_response(bad_request("invalid block encoding")), std::nullopt};
  Block block = std::move(decoded).value();
  const auto& header = block.header;
  if (auto refused = precheck_proof_of_work(state, block)) return {std::move(*refused), std::nullopt};

  const auto ctx = node::app::reorg_validation_ctx(state);
  const chain::NodeBlockValidator validator(state.config.chain_id, state.utxo_set, state.store, state.verifier,
                                            state.dataset_cache, ctx.vporam_params, ctx.expected_params_id,
                                            ctx.tier_dataset_size);
  if (auto v = validator.validate_block(block, header.height); !v) {
    const bool missing = std::holds_alternative<chain::block_validation_error::MissingAncestor>(v.error());
    return {submit_answer(missing ? consensus::SubmitBlockOutcome::RejectedCompeting
                                  : consensus::SubmitBlockOutcome::RejectedInvalid,
                          support::debug_string(v.error())),
            std::nullopt};
  }

  // A shutdown that began during the validation keeps the block out; one
  // that begins from here on waits for this application to end.
  const auto pass = state.apply_gate->enter();
  if (!pass) return {shutting_down(), std::nullopt};
  const auto applied =
      chain::apply_block_canonical(*state.apply_lock, state.store, state.utxo_set, state.mempool, block, ctx);
  if (!applied) {
    if (const auto* full = std::get_if<chain::apply_canonical_error::SideStoreFull>(&applied.error())) {
      CORVANE_LOG_WARN(SUBMIT_LOG_TARGET, "side-store local cheio; recusando candidato sem marca-lo invalido",
                       log::kv_debug("scope", full->scope), log::kv("limit", full->limit),
                       log::kv("height", header.height));
      return {error_response(unavailable("side-store capacity reached; retry after canonical progress")), std::nullopt};
    }
    const std::string text = support::debug_string(applied.error());
    log::event(log::Level::Error, SUBMIT_LOG_TARGET, "apply_block_canonical failed: " + text, {});
    return {error_response(internal(text)), std::nullopt};
  }
  Judged out{submit_answer(*applied, std::nullopt), std::nullopt};
  if (*applied == consensus::SubmitBlockOutcome::AcceptedNew) out.announce = std::move(block);
  return out;
}

}  // namespace

Response post_mining_submit_block(const AppState& state, Request& req) {
  auto judged = judge_submitted_block(state, req);
  if (judged.announce) announce_new_tip(state, *judged.announce);
  return std::move(judged.answer);
}

boost::asio::awaitable<Response> post_mining_submit_block(std::shared_ptr<AppState> state, Request& req,
                                                          RoutePools pools) {
  auto judged = co_await node::app::run_blocking(*pools.blocking, [&] { return judge_submitted_block(*state, req); });
  if (judged.announce) co_await announce_new_tip_async(*state, *judged.announce);
  co_return std::move(judged.answer);
}

}  // namespace corvane::node::http
