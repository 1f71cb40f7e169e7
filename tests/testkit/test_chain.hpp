#pragma once
// Real chains for tests: canonical genesis, coinbases with the development
// fund, signed spends, LWMA targets, steady timestamps and real VPoRAM proofs
// over the test network's 32 MiB dataset (built once per test binary).

#include <memory>
#include <string>
#include <vector>

#include "testkit/chain_builder.hpp"
#include "vporam/dataset.hpp"

namespace corvane::testkit {

// The epoch-0 dataset of parameter set 2 (32 MiB), generated on first use.
const vporam::Dataset& testnet_dataset();

// The parameter-set-2 dataset generated from `seed` (the epoch seed: zero
// for epoch 0, else the hash of the block that ends the epoch before). The
// last few are kept; generating one takes about a second.
std::shared_ptr<const vporam::Dataset> testnet_dataset_for_seed(const Hash& seed);

// Fills the header's VPoRAM fields (epoch 0, dataset root, final mix, proof
// hash), finds a nonce that meets its difficulty target and stores the proof.
void mine_with_proof(Block& block, const vporam::Dataset& dataset, std::string_view chain_id);

struct BlockSpec {
  std::vector<Transaction> txs;  // after the coinbase
  std::uint64_t spacing = 30;    // seconds after the parent
  const TestKey* miner = nullptr;
  std::uint8_t tier = 2;
};

// A chain from the canonical genesis of a test-network chain (tier consensus
// off, parameter set 2), each block mined over its own epoch's dataset. `blocks` holds the whole branch, genesis first;
// branches are plain copies that diverge after `build` on a shorter prefix.
class TestChain {
 public:
  explicit TestChain(std::string chain_id = "corvane-testnet");

  const std::string& chain_id() const { return chain_id_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  const Block& tip() const { return blocks_.back(); }
  std::uint64_t height() const { return blocks_.size() - 1; }
  const TestKey& miner() const { return miner_; }

  // The block that would follow the tip, valid with real work and proof.
  Block build(const BlockSpec& spec = {}) const;
  // Builds and appends.
  const Block& extend(const BlockSpec& spec = {});
  // Appends a block built elsewhere.
  void append(Block block) { blocks_.push_back(std::move(block)); }
  // A copy of this chain cut back to `height` (genesis is height 0).
  TestChain prefix(std::uint64_t height) const;

  // The outputs the chain leaves unspent, with coinbase heights.
  MapUtxoView utxos() const;
  std::vector<std::uint64_t> timestamps() const;

 private:
  std::string chain_id_;
  TestKey miner_ = TestKey::from_seed(200);
  std::vector<Block> blocks_;
};

}  // namespace corvane::testkit
