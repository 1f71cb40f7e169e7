/*
 * Opens or creates the data directory through the node's own AppState start-up, with peer-to-peer
 * skipped. Each block is then fed to the canonical block application with the node's reorg
 * context, in order. For any block above height 0, the store must first hold its parent, either
 * canonical or as a side block. The first failure ends the run with its text.
 */
#include "testkit/node_store.hpp"

#include "chain/chain_apply.hpp"
#include "consensus/outcomes.hpp"
#include "node/app/app_state.hpp"
#include "support/debug.hpp"

namespace corvane::testkit {

support::Result<void, std::string> write_node_store(const std::filesystem::path& data_dir, std::string_view chain_id,
                                                    std::span<const core_types::Block> blocks) {
  node::app::NodeConfig config;
  config.data_dir = data_dir;
  config.chain_id = std::string(chain_id);
  config.skip_p2p = true;
  auto created = node::app::AppState::create(std::move(config));
  if (!created) return support::err(node::app::display(created.error()));
  const node::app::AppState& state = *created;
  const chain::ReorgValidationCtx ctx = node::app::reorg_validation_ctx(state);
  for (const auto& block : blocks) {
    const std::string at = "block at height " + std::to_string(block.header.height);
    // Genesis has no parent to check.
    if (block.header.height > 0) {
      // The node would drop an orphan without a word; set-up wants to know.
      const auto guard = state.store->read();
      auto canonical = guard->get_block_height_by_hash(block.header.prev_hash);
      auto side = guard->side_block_exists(block.header.prev_hash);
      // Either lookup failing to read is an error in its own right, separate from a missing
      // parent.
      if (!canonical || !side) return support::err(at + ": store read failed");
      if (!*canonical && !*side) return support::err(at + ": parent unknown");
    }
    auto applied =
        chain::apply_block_canonical(*state.apply_lock, state.store, state.utxo_set, state.mempool, block, ctx);
    if (!applied) return support::err(support::debug_string(applied.error()));
    // Every other outcome is accepted, including blocks kept as side blocks.
    if (*applied == consensus::SubmitBlockOutcome::RejectedInvalid) return support::err(at + ": rejected_invalid");
  }
  return {};
}

}  // namespace corvane::testkit
