#include "replay/replay.hpp"

#include <algorithm>
#include <vector>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"

namespace corvane::replay {

namespace re = replay_error;
using support::err;

support::Result<state::UtxoSet, ReplayError> rebuild_utxo_set_for_chain(const storage::ChainStore& store,
                                                                         std::string_view chain_id) {
  return rebuild_utxo_set_with_tier_lwma(store, consensus::tier_consensus_enabled(chain_id));
}

support::Result<state::UtxoSet, ReplayError> rebuild_utxo_set_with_tier_lwma(
    const storage::ChainStore& store, bool tier_lwma) {
  constexpr std::uint64_t FAST_GENESIS_TARGET = 0x2AAAAAAAAAAAAA9ULL;
  state::UtxoSet set;

  auto tip = store.tip();
  if (!tip) return err(ReplayError{re::Store{std::move(tip).error()}});
  if (!*tip) return set;

  auto genesis = store.get_block(0);
  if (!genesis) return err(ReplayError{re::Store{std::move(genesis).error()}});
  if (!*genesis) return err(ReplayError{re::MissingBlock{0}});
  const std::uint64_t g0 = (*genesis)->header.difficulty_target;
  const std::uint64_t block_time = (tier_lwma || g0 == FAST_GENESIS_TARGET) ? 30 : 120;
  const std::uint64_t genesis_target = tier_lwma ? FAST_GENESIS_TARGET : g0;
  std::uint64_t prev_target = g0;

  // The histories grow by one entry per block and are handed to the
  // difficulty check as views, so a replay stays linear in the chain length.
  // Room is reserved for at most a few million entries up front: the tip
  // pointer is stored data, and a damaged one must end the replay at the
  // first missing height, not in an allocation of its size.
  constexpr std::uint64_t RESERVE_LIMIT = std::uint64_t{1} << 22;
  const auto expected_blocks = static_cast<std::size_t>(std::min(**tip, RESERVE_LIMIT) + 1);
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> tiers;
  timestamps.reserve(expected_blocks);
  if (tier_lwma) tiers.reserve(expected_blocks);

  const UtxoSetView view(set);
  for (std::uint64_t h = 0; h <= **tip; ++h) {
    std::optional<core_types::Block> stored;
    if (h == 0) {
      stored = std::move(*genesis);
    } else {
      auto read = store.get_block(h);
      if (!read) return err(ReplayError{re::Store{std::move(read).error()}});
      stored = std::move(*read);
    }
    if (!stored) return err(ReplayError{re::MissingBlock{h}});
    const core_types::Block& block = *stored;

    if (auto r = consensus::validate_block_structure(block); !r) {
      return err(ReplayError{re::Invalid{h, std::move(r).error()}});
    }
    if (auto r = consensus::validate_block_transactions(block, h, view); !r) {
      return err(ReplayError{re::Invalid{h, std::move(r).error()}});
    }
    consensus::AncestorTiers tier_view;
    if (tier_lwma) tier_view = std::span<const std::uint8_t>(tiers);
    if (auto r = consensus::validate_header_pow_and_time_with_tiers(
            crypto::pow_hash(block.header), block.header, timestamps, prev_target, support::U64_MAX,
            block_time, genesis_target, tier_view);
        !r) {
      return err(ReplayError{re::Invalid{h, std::move(r).error()}});
    }
    if (auto r = set.apply_block(block); !r) return err(ReplayError{re::Apply{h, std::move(r).error()}});

    timestamps.push_back(block.header.timestamp);
    if (tier_lwma) tiers.push_back(block.header.vporam_tier);
    prev_target = block.header.difficulty_target;
  }
  return set;
}

}  // namespace corvane::replay
