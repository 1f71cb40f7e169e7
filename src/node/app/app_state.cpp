#include "node/app/app_state.hpp"

#include <filesystem>

#include "consensus/params.hpp"
#include "node/app/data_dir.hpp"
#include "consensus/proof_verifier.hpp"
#include "profile/network_profile.hpp"
#include "replay/replay.hpp"
#include "support_io/log.hpp"

namespace corvane::node_app {

namespace {

constexpr std::string_view TARGET = "corvane_node::app";

bool known_chain(std::string_view id) {
  return id == consensus::CHAIN_MAINNET || id == consensus::CHAIN_TESTNET || id == consensus::CHAIN_C6_LAB ||
         id == consensus::CHAIN_V1;
}

support::Err<NodeError> config_error(std::string text) { return support::err(NodeError(node_error::Config{std::move(text)})); }

}  // namespace

std::string display(const NodeError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, node_error::Io>) return "I/O error: " + v.value.message;
        if constexpr (std::is_same_v<V, node_error::Storage>) return "storage error: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Replay>) return "replay failed: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Addr>) return "invalid address: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Config>) return "configuration error: " + v.value;
        if constexpr (std::is_same_v<V, node_error::Genesis>) return "genesis error: " + node::display(v.value);
      },
      e);
}

vporam::VporamParams selected_params(const NodeConfig& config) {
  return vporam::vporam_params(config.effective_vporam_params_id()).value_or(vporam::VporamParams{});
}

support::Result<AppState, NodeError> AppState::create(NodeConfig config) {
  // 1. Nothing may touch the disk before the chain id is known to be one of ours.
  if (!known_chain(config.chain_id)) return config_error("unknown chain_id: " + config.chain_id);

  // 2. The parameter set and the guards that keep chains on their own sets.
  const std::uint32_t params_id = config.effective_vporam_params_id();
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
  auto dataset_cache = std::make_shared<node::DatasetRootCache>();

  // 5. Mode 0777 less the umask, the default of create_directories.
  const std::filesystem::path dir = config.resolved_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::err(NodeError(node_error::Io{IoError::from(ec)}));

  // 6.
  if (auto m = ensure_data_dir_profile_marker(config); !m) return config_error(std::move(m).error());

  // 7, 8.
  auto opened = storage::ChainStore::open(dir / "chain.db");
  if (!opened) return support::err(NodeError(node_error::Storage{support::debug_string(opened.error())}));
  storage::ChainStore store_value = std::move(opened).value();
  if (auto g = node::ensure_canonical_genesis(store_value, config.chain_id); !g) {
    return support::err(NodeError(node_error::Genesis{std::move(g).error()}));
  }

  // 9.
  auto store = std::make_shared<node::LockedStore>(std::move(store_value));

  // 10-12. Two separate read locks, never held together.
  CORVANE_LOG_INFO(TARGET, "replaying chain from disk...");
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
  CORVANE_LOG_INFO(TARGET, "replay complete", support_io::log::kv("tip", tip->value_or(0)));

  // 13.
  auto utxo_set = std::make_shared<node::LockedUtxoSet>(std::move(rebuilt).value());
  auto mempool = std::make_shared<node::GuardedMempool>();
  auto apply_lock = std::make_shared<std::mutex>();

  // 14, 15. The P2P node itself is not part of this build yet; of its
  // branch, the bootstrap file is written, where the P2P node's start-up
  // will follow it.
  if (!config.skip_p2p) {
    if (auto b = ensure_cli_bootstrap_config(config); !b) return config_error(std::move(b).error());
  }

  return AppState{std::move(config), std::move(store),   std::move(utxo_set), std::move(mempool),
                  std::move(apply_lock), nullptr, std::move(verifier), std::move(dataset_cache)};
}

}  // namespace corvane::node_app
