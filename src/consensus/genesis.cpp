/*
 * Builds block 0 for a chain id from fixed parts: a coinbase carrying GENESIS_MESSAGE, a Merkle
 * root over that single transaction and GENESIS_TIMESTAMP. The nonce, target and VPoRAM parameter
 * id come per chain from genesis_row.
 */
#include "consensus/genesis.hpp"

#include "consensus/coinbase.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"

namespace corvane::consensus {

namespace {
struct GenesisRow {
  std::uint64_t nonce;
  std::uint64_t target;
  std::uint32_t params_id;
};

GenesisRow genesis_row(std::string_view chain_id) {
  if (chain_id == CHAIN_V1) return {3, 0x2AAAAAAAAAAAAA9ULL, 1};
  if (chain_id == CHAIN_C6_LAB) return {14, 0x2AAAAAAAAAAAAA9ULL, 3};
  if (chain_id == CHAIN_TESTNET) return {244, 0x2AAAAAAAAAAAAA9ULL, 2};
  // Any chain id not matched above gets this row.
  return {260'519, 0xFFFFFFFFFFFFULL, 1};
}
}  // namespace

core_types::Block canonical_genesis_block(std::string_view chain_id) {
  const GenesisRow row = genesis_row(chain_id);
  core_types::Block block;
  block.transactions.push_back(build_genesis_coinbase_tx(std::span(
      reinterpret_cast<const std::uint8_t*>(GENESIS_MESSAGE.data()), GENESIS_MESSAGE.size())));
  const core_types::Hash id = crypto::tx_id(block.transactions[0]);
  auto& h = block.header;
  h.version = 1;
  // The root is taken over the coinbase's id alone, since the block holds only that transaction.
  h.merkle_root = crypto::merkle_root(std::span(&id, 1));
  h.timestamp = GENESIS_TIMESTAMP;
  h.height = 0;
  h.nonce = row.nonce;
  h.difficulty_target = row.target;
  h.vporam_tier = 2;
  h.vporam_params_id = row.params_id;
  h.vporam_epoch = 0;
  return block;
}

}  // namespace corvane::consensus
