/*
 * Builds the node's AppState in two stages. create checks the chain id and parameter set, opens
 * the data directory and chain database, checks genesis, replays the stored chain into a fresh
 * UTXO set and bundles the shared handles; a failure returns a NodeError and the objects made so
 * far are released. start runs create and, unless P2P is skipped, derives P2P settings from the
 * state, wires adapters and a block validator to the same shared records, and starts the P2P node
 * on a strand. display and reorg_validation_ctx serve callers that report errors or judge side
 * branches.
 */
#include "node/app/app_state.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/params.hpp"
#include "chain/adapters.hpp"
#include "node/app/data_dir.hpp"
#include "node/app/p2p_handle.hpp"
#include "node/app/runtime.hpp"
#include "chain/block_validator.hpp"
#include "chain/chain_apply.hpp"
#include "p2p/identity.hpp"
#include "p2p/start.hpp"
#include "consensus/proof_verifier.hpp"
#include "profile/network_profile.hpp"
#include "replay/replay.hpp"
#include "support_io/log.hpp"

namespace corvane::node::app {

namespace {

constexpr std::string_view TARGET = "corvane_node::app";

// Exact text comparison against the four chain ids consensus names; anything else, case variants
// included, is refused.
bool known_chain(std::string_view id) {
  return id == consensus::CHAIN_MAINNET || id == consensus::CHAIN_TESTNET || id == consensus::CHAIN_C6_LAB ||
         id == consensus::CHAIN_V1;
}

// Every configuration refusal takes this one shape, so display shows it as "configuration error:
// …".
support::Err<NodeError> config_error(std::string text) { return support::err(NodeError(node_error::Config{std::move(text)})); }

}  // namespace

std::string display(const NodeError& e) {
  // One compile-time branch per NodeError alternative; a new alternative needs its own branch
  // here.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, node_error::Io>) return "I/O error: " + v.value.message;
        if constexpr (std::is_same_v<V, node_error::Storage>) return "storage error: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Replay>) return "replay failed: " + v.value;
        if constexpr (std::is_same_v<V, node_error::P2p>) return "P2P error: " + p2p::display(v.value);
        if constexpr (std::is_same_v<V, node_error::Addr>) return "invalid address: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Config>) return "configuration error: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Genesis>) return "genesis error: " + chain::display(v.value);
      },
      e);
}

vporam::VporamParams selected_params(const NodeConfig& config) {
  // Falls back to a default-constructed record for an id vporam_params does not know; create
  // refuses such ids, so states it builds never take the fallback.
  return vporam::vporam_params(config.effective_vporam_params_id()).value_or(vporam::VporamParams{});
}

// Gathers fork choice's inputs from the configuration plus the state's own verifier and
// dataset-root cache, so reorganisation shares those objects with the state.
chain::ReorgValidationCtx reorg_validation_ctx(const AppState& state) {
  const NodeConfig& c = state.config;
  chain::ReorgValidationCtx ctx;
  ctx.vporam_params = selected_params(c);
  ctx.verifier = state.verifier;
  ctx.block_time_target = consensus::block_time_target_for_chain(c.chain_id);
  ctx.genesis_difficulty = consensus::genesis_difficulty_for_chain(c.chain_id);
  ctx.root_cache = state.dataset_cache;
  ctx.expected_params_id = c.effective_vporam_params_id();
  ctx.tier_dataset_size = c.experimental_tier_dataset_size_enabled();
  ctx.tier_consensus = consensus::tier_consensus_enabled(c.chain_id);
  return ctx;
}

support::Result<AppState, NodeError> AppState::create(NodeConfig config) {
  // 1. Nothing may touch the disk before the chain id is known to be one of ours.
  if (!known_chain(config.chain_id)) return config_error("unknown chain_id: " + config.chain_id);

  // 2. The parameter set and the guards that keep chains on their own sets.
  const std::uint32_t params_id = config.effective_vporam_params_id();
  // Both guards run before the parameter lookup, so a known id on the wrong chain is reported with
  // the guard's text rather than as unknown.
  if (auto g = consensus::assert_mainnet_params_safe(config.chain_id, params_id); !g) return config_error(g.error());
  if (auto g = consensus::assert_c6_lab_isolation(config.chain_id, params_id); !g) return config_error(g.error());
  const auto params = vporam::vporam_params(params_id);
  if (!params) return config_error("unknown vporam_params_id: " + std::to_string(params_id));

  // 3. The laboratory chain announces itself before it touches anything.
  if (config.chain_id == consensus::CHAIN_C6_LAB) {
    CORVANE_LOG_WARN(TARGET, "LAB PROFILE — NOT V1 / NOT PUBLIC TESTNET / NOT MAINNET (epoch rollover lab)",
                     support_io::log::kv("chain_id", config.chain_id),
                     support_io::log::kv("profile", consensus::chain_profile_label(config.chain_id)),
                     support_io::log::kv("params_id", params_id),
                     support_io::log::kv("epoch_length_blocks", params->epoch_length_blocks),
                     support_io::log::kv("base_dataset_size_bytes", params->dataset_size_bytes));
  }

  // 4.
  std::shared_ptr<const consensus::ProofVerifier> verifier =
      std::make_shared<consensus::VporamProofVerifier>(config.chain_id);
  // Shared with the block validator and every reorg context built from this state, so all of them
  // work on one cache.
  auto dataset_cache = std::make_shared<chain::DatasetRootCache>();

  // 5. Mode 0777 less the umask, the default of create_directories.
  const std::filesystem::path dir = config.resolved_data_dir();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; a directory that
  // already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return support::err(
        NodeError(node_error::Io{IoError::from(ec, "creating data directory " + dir.string() + " (--data-dir)")}));
  }

  // 6.
  if (auto m = ensure_data_dir_profile_marker(config); !m) return config_error(std::move(m).error());

  // 7, 8.
  auto opened = storage::ChainStore::open(dir / "chain.db");
  // Store errors survive only as their debug text, so the Storage variant carries no typed error.
  if (!opened) return support::err(NodeError(node_error::Storage{support::debug_string(opened.error())}));
  storage::ChainStore store_value = std::move(opened).value();
  // Runs on the bare store before it is wrapped in a lock, since nothing else holds it yet.
  if (auto g = chain::ensure_canonical_genesis(store_value, config.chain_id); !g) {
    return support::err(NodeError(node_error::Genesis{std::move(g).error()}));
  }

  // 9.
  auto store = std::make_shared<chain::LockedStore>(std::move(store_value));

  // 10-12. Two separate read locks, never held together.
  CORVANE_LOG_INFO(TARGET, "replaying chain from disk...");
  // Each lambda scopes its own guard, so the first read lock is released before the second is
  // taken.
  auto rebuilt = [&] {
    auto guard = store->read();
    return replay::rebuild_utxo_set_for_chain(*guard, config.chain_id);
  }();
  if (!rebuilt) return support::err(NodeError(node_error::Replay{support::debug_string(rebuilt.error())}));
  auto tip = [&] {
    auto guard = store->read();
    return guard->tip();
  }();
  if (!tip) return support::err(NodeError(node_error::Storage{support::debug_string(tip.error())}));
  // A chain with no tip logs as 0.
  CORVANE_LOG_INFO(TARGET, "replay complete", support_io::log::kv("tip", tip->value_or(0)));

  // 13.
  auto utxo_set = std::make_shared<chain::LockedUtxoSet>(std::move(rebuilt).value());
  auto mempool = std::make_shared<chain::GuardedMempool>();
  auto apply_lock = std::make_shared<std::mutex>();

  // 14. The P2P branch is `start`'s.
  return AppState{std::move(config), std::move(store),   std::move(utxo_set), std::move(mempool),
                  std::move(apply_lock), nullptr, std::move(verifier), std::move(dataset_cache)};
}

boost::asio::awaitable<support::Result<AppState, NodeError>> AppState::start(NodeConfig config, Runtime& runtime) {
  namespace asio = boost::asio;
  namespace log = support_io::log;
  auto created = create(std::move(config));
  // A failed create, or a node run with skip_p2p, returns create's result untouched, with p2p
  // still null.
  if (!created || created->config.skip_p2p) co_return created;
  AppState state = std::move(created).value();
  const NodeConfig& c = state.config;

  // 15.1-15.4.
  const profile::NetworkProfile profile = profile::NetworkProfile::for_chain(c.chain_id);
  if (auto b = ensure_cli_bootstrap_config(c); !b) co_return config_error(std::move(b).error());
  auto key = p2p::load_or_create_identity(c.p2p_identity_path());
  if (!key) co_return support::err(NodeError(node_error::P2p{std::move(key).error()}));
  // The listen text is the configured address or, when left at the default, the chain's own
  // default.
  auto listen = libp2p::Multiaddr::parse(c.resolved_p2p_listen());
  if (!listen) {
    co_return support::err(NodeError(
        node_error::Addr{c.resolved_p2p_listen() + " (--p2p-listen): " + libp2p::display(listen.error())}));
  }

  // 15.5. Standalone: no bootstrap file is read and no peers.dat kept.
  std::optional<std::filesystem::path> p2p_dir;
  // Under --standalone p2p_dir stays empty and the P2P node receives that empty optional.
  if (!c.standalone) p2p_dir = c.p2p_profile_dir();

  // 15.6. The adapters and the validator share the records of the state.
  const std::uint32_t params_id = c.effective_vporam_params_id();
  const vporam::VporamParams params = selected_params(c);
  const bool tier_dataset_size = c.experimental_tier_dataset_size_enabled();
  // Held by shared pointer because the store adapter keeps it; the timing and difficulty fields
  // below are copied from it so P2P and reorganisation use the same numbers.
  auto reorg_ctx = std::make_shared<chain::ReorgValidationCtx>(reorg_validation_ctx(state));

  // 15.7.
  p2p::P2pConfig p2p_config;
  p2p_config.profile = profile;
  p2p_config.p2p_dir = p2p_dir;
  p2p_config.listen_addr = *listen;
  p2p_config.utxo_view = std::make_shared<chain::UtxoSetAdapter>(state.utxo_set, state.store);
  p2p_config.mempool = state.mempool;
  p2p_config.chain_tip = std::make_shared<chain::ChainTipAdapter>(state.store);
  p2p_config.store_view = std::make_shared<chain::ChainStoreAdapter>(state.store, state.utxo_set, state.apply_lock,
                                                                     state.mempool, reorg_ctx, state.apply_gate);
  // Datasets made ahead of their blocks run on the generation thread, so
  // that the runtime's stop covers them like any other generation.
  chain::BackgroundRunner ahead = [pool = &runtime.generation()](std::function<void()> job) {
    asio::post(*pool, std::move(job));
    return true;
  };
  // The validator gets the state's own UTXO set, store, verifier and cache, so blocks it checks
  // meet the same records and locks as HTTP.
  p2p_config.block_validation_hook = std::make_shared<chain::NodeBlockValidator>(
      c.chain_id, state.utxo_set, state.store, state.verifier, state.dataset_cache, params, params_id,
      tier_dataset_size, std::move(ahead));
  p2p_config.sync_majority_threshold = consensus::sync_majority_threshold_for_chain(c.chain_id);
  p2p_config.block_time_target_secs = reorg_ctx->block_time_target;
  p2p_config.genesis_difficulty = reorg_ctx->genesis_difficulty;
  p2p_config.tier_consensus_enabled = reorg_ctx->tier_consensus;
  CORVANE_LOG_INFO(TARGET, "p2p: sync config (Phase-A)", log::kv("chain_id", c.chain_id),
                   log::kv("network_profile", profile.network_profile), log::kv("p2p_profile", profile.p2p_profile),
                   log::kv("p2p_storage_segment", profile.storage_segment()), log::kv("vporam_params_id", params_id),
                   log::kv("tier_dataset_size", tier_dataset_size),
                   log::kv("sync_majority_threshold", p2p_config.sync_majority_threshold));

  // 15.8. The swarm belongs to its strand from the start.
  auto strand = asio::make_strand(runtime.io());
  // co_spawn runs start_node on the strand; awaiting with use_awaitable resumes this coroutine
  // only after the lambda finishes, so slot is filled when read below, and the reference captures
  // stay valid because this frame waits for the spawned one.
  std::optional<support::Result<std::unique_ptr<p2p::P2pNode>, p2p::P2pError>> slot;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        slot.emplace(p2p::start_node(strand, *key, p2p_config));
        co_return;
      },
      asio::use_awaitable);
  auto started = std::move(*slot);
  if (!started) co_return support::err(NodeError(node_error::P2p{std::move(started).error()}));

  // 15.9.
  state.p2p = std::make_shared<P2pNodeHandle>(std::move(strand), std::move(started).value());
  co_return state;
}

}  // namespace corvane::node::app
