/*
 * Makes sure the chain store starts from the genesis block defined for the given chain id. An
 * empty store receives that block with its effective work; a store that has a tip must already
 * hold an identical block 0. Store failures, a missing block 0 and a different block 0 are
 * reported as distinct GenesisError cases.
 */
#include "chain/genesis.hpp"

#include "consensus/chain_work.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "support_io/log.hpp"

namespace corvane::chain {

namespace ge = genesis_error;
namespace log = support_io::log;
using support::err;

std::string display(const GenesisError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ge::Store>) {
          return "storage error: " + support::debug_string(v.value);
        } else if constexpr (std::is_same_v<T, ge::MissingGenesis>) {
          return "chain has tip " + std::to_string(v.tip) + " but missing block 0";
        } else {
          return "stored genesis does not match canonical " + v.chain_id + ": expected " + v.expected +
                 ", got " + v.got;
        }
      },
      e);
}

support::Result<void, GenesisError> ensure_canonical_genesis(storage::ChainStore& store,
                                                             std::string_view chain_id) {
  // Built before the store is read, since both the empty-store and the existing-store paths need
  // the block or its hash.
  const core_types::Block genesis = consensus::canonical_genesis_block(chain_id);
  const core_types::Hash genesis_hash = crypto::block_hash(genesis.header);

  auto tip = store.tip();
  if (!tip) return err(GenesisError{ge::Store{std::move(tip).error()}});
  // No tip means an empty chain. Genesis is applied with its effective work, computed with tier
  // consensus as this chain id enables it, so cumulative work starts from that block.
  if (!*tip) {
    const auto work = consensus::header_effective_work_with_activation(
        genesis.header, consensus::tier_consensus_enabled(chain_id));
    if (auto r = store.apply_block(genesis, work); !r) return err(GenesisError{ge::Store{std::move(r).error()}});
    CORVANE_LOG_INFO("corvane_node::genesis", "canonical genesis initialized", log::kv("chain_id", chain_id),
                     log::kv("genesis_hash", genesis_hash.to_hex()), log::kv("timestamp", genesis.header.timestamp),
                     log::kv("nonce", genesis.header.nonce),
                     log::kv("difficulty_target", genesis.header.difficulty_target));
    return {};
  }

  auto stored = store.get_block(0);
  if (!stored) return err(GenesisError{ge::Store{std::move(stored).error()}});
  // A tip without block 0 is an inconsistent store; it is reported with the tip height and left as
  // it is.
  if (!*stored) return err(GenesisError{ge::MissingGenesis{**tip}});
  // The whole block is compared, not only its hash, so any stored difference is refused.
  if (**stored == genesis) return {};
  // chain_id is copied into the error so that the error does not depend on the caller's view
  // staying alive. Both hashes are given in hex.
  return err(GenesisError{ge::GenesisMismatch{std::string(chain_id), genesis_hash.to_hex(),
                                              crypto::block_hash((*stored)->header).to_hex()}});
}

}  // namespace corvane::chain
