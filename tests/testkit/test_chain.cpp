/*
 * Builds chains that pass proof of work: each block gets the target the consensus code computes
 * from the chain so far, and a nonce whose vporam proof meets it. Datasets are built on demand:
 * the epoch-0 one once per process, later ones per seed in a small mutex-guarded cache shared by
 * all chains. A TestChain starts from the canonical genesis for its chain id; build() makes a
 * child of the tip without keeping it, extend() keeps it, and utxos() replays every block into a
 * view.
 */
#include "testkit/test_chain.hpp"

#include <cassert>
#include <deque>
#include <map>
#include <mutex>

#include "consensus/difficulty.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "vporam/params.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"

namespace corvane::testkit {

const vporam::Dataset& testnet_dataset() {
  // A function-local static is built once, on the first call, even with several threads calling.
  static const vporam::Dataset dataset = [] {
    auto d = vporam::build_dataset(Hash::zero(), *vporam::vporam_params(2), std::nullopt);
    assert(d.ok());
    return std::move(d).value();
  }();
  return dataset;
}

std::shared_ptr<const vporam::Dataset> testnet_dataset_for_seed(const Hash& seed) {
  // Two: the epoch being mined and the one before, for branches that cross
  // an epoch boundary. 32 MiB each.
  constexpr std::size_t KEPT = 2;
  static std::mutex mutex;
  static std::deque<std::pair<Hash, std::shared_ptr<const vporam::Dataset>>> kept;
  const std::lock_guard lock(mutex);
  // The cache is searched linearly.
  for (const auto& [s, d] : kept) {
    if (s == seed) return d;
  }
  auto built = vporam::build_dataset(seed, *vporam::vporam_params(2), std::nullopt);
  assert(built.ok());
  auto dataset = std::make_shared<const vporam::Dataset>(std::move(built).value());
  kept.emplace_back(seed, dataset);
  // The oldest entry is evicted; callers still holding its shared_ptr keep that dataset alive.
  if (kept.size() > KEPT) kept.pop_front();
  return dataset;
}

void mine_with_proof(Block& block, const vporam::Dataset& dataset, std::string_view chain_id) {
  auto& h = block.header;
  const auto params = *vporam::vporam_params(h.vporam_params_id);
  // Epoch and dataset root are set once; only the nonce changes inside the loop.
  h.vporam_epoch = h.height / params.epoch_length_blocks;
  h.vporam_dataset_root = dataset.root().value();
  const std::span<const std::uint8_t> context(reinterpret_cast<const std::uint8_t*>(chain_id.data()),
                                              chain_id.size());
  // Starts from the header's current nonce and loops until one meets the target; each try sets the
  // final mix before pow_hash is checked, and the proof is built only for the winning nonce.
  for (;; ++h.nonce) {
    const Hash challenge = vporam::compute_challenge_seed(context, vporam::compute_header_preimage(h));
    const auto trace = vporam::vporam_hash(challenge, dataset.items(), params.access_count);
    h.vporam_final_mix = trace.final_mix;
    if (!consensus::hash_meets_target(crypto::pow_hash(h), h.difficulty_target)) continue;
    auto built = vporam::build_proof(challenge, dataset, params.access_count);
    assert(built.ok());
    h.vporam_proof_hash = vporam::proof_hash(built->proof);
    block.vporam_proof.bytes = built->proof.to_bytes();
    return;
  }
}

TestChain::TestChain(std::string chain_id) : chain_id_(std::move(chain_id)) {
  blocks_.push_back(consensus::canonical_genesis_block(chain_id_));
}

std::vector<std::uint64_t> TestChain::timestamps() const {
  std::vector<std::uint64_t> ts;
  for (const auto& b : blocks_) ts.push_back(b.header.timestamp);
  return ts;
}

Block TestChain::build(const BlockSpec& spec) const {
  const Block& parent = tip();
  const std::uint64_t height = parent.header.height + 1;

  // Fees of the given transactions, from outputs anywhere in the chain or
  // earlier in the block.
  std::map<Hash, const Transaction*> by_id;
  if (!spec.txs.empty()) {
    for (const auto& b : blocks_)
      for (const auto& tx : b.transactions) by_id[crypto::tx_id(tx)] = &tx;
    // Transactions of this block are added last, so they can be looked up as well.
    for (const auto& tx : spec.txs) by_id[crypto::tx_id(tx)] = &tx;
  }
  std::uint64_t fees = 0;
  for (const auto& tx : spec.txs) {
    std::uint64_t in = 0, out = 0;
    for (const auto& i : tx.inputs) {
      auto it = by_id.find(i.prev_tx_id);
      // Inputs whose transaction or output is unknown add nothing to `in`.
      if (it != by_id.end() && i.prev_output_idx < it->second->outputs.size()) {
        in += it->second->outputs[i.prev_output_idx].value;
      }
    }
    for (const auto& o : tx.outputs) out += o.value;
    // Fees count only when inputs exceed outputs: in 5000 and out 4200 add 800.
    if (in > out) fees += in - out;
  }

  Block block;
  // Falls back to the chain's own miner when the spec names none.
  block.transactions.push_back(coinbase_tx(height, (spec.miner ? spec.miner : &miner_)->script, fees));
  block.transactions.insert(block.transactions.end(), spec.txs.begin(), spec.txs.end());
  set_merkle_root(block);
  auto& h = block.header;
  h.version = 1;
  h.prev_hash = crypto::block_hash(parent.header);
  h.timestamp = parent.header.timestamp + spec.spacing;
  h.height = height;
  h.vporam_tier = spec.tier;
  h.vporam_params_id = parent.header.vporam_params_id;
  const auto ts = timestamps();
  std::vector<std::uint8_t> tiers;
  for (const auto& b : blocks_) tiers.push_back(b.header.vporam_tier);
  consensus::AncestorTiers tier_view;
  // tier_view stays default unless the chain id enables tier consensus.
  if (consensus::tier_consensus_enabled(chain_id_)) tier_view = std::span<const std::uint8_t>(tiers);
  h.difficulty_target = consensus::next_difficulty_target_adjusted(
      ts, tier_view, parent.header.difficulty_target, height,
      consensus::block_time_target_for_chain(chain_id_), consensus::genesis_difficulty_for_chain(chain_id_));
  const std::uint64_t epoch_length = vporam::vporam_params(h.vporam_params_id)->epoch_length_blocks;
  const std::uint64_t epoch = height / epoch_length;
  if (epoch == 0) {
    mine_with_proof(block, testnet_dataset(), chain_id_);
  } else {
    // The seed is the hash of the block just before the epoch: with an epoch length of 100, height
    // 250 is epoch 2 and uses blocks_[199].
    const Hash seed = crypto::block_hash(blocks_[epoch * epoch_length - 1].header);
    mine_with_proof(block, *testnet_dataset_for_seed(seed), chain_id_);
  }
  return block;
}

const Block& TestChain::extend(const BlockSpec& spec) {
  blocks_.push_back(build(spec));
  return blocks_.back();
}

TestChain TestChain::prefix(std::uint64_t height) const {
  TestChain c = *this;
  // Keeps entries 0 to `height`, so prefix(0) holds only the genesis.
  c.blocks_.resize(height + 1);
  return c;
}

MapUtxoView TestChain::utxos() const {
  MapUtxoView view;
  // Every output is added first, coinbases with their block height, and every non-coinbase input
  // removed afterwards, so spends are removed whatever block their output came from.
  for (const auto& b : blocks_) {
    for (std::size_t t = 0; t < b.transactions.size(); ++t) {
      const auto& tx = b.transactions[t];
      view.add_tx(tx, t == 0 ? std::optional<std::uint64_t>(b.header.height) : std::nullopt);
    }
  }
  for (const auto& b : blocks_) {
    for (std::size_t t = 1; t < b.transactions.size(); ++t) {
      for (const auto& in : b.transactions[t].inputs) view.remove(in.prev_tx_id, in.prev_output_idx);
    }
  }
  return view;
}

}  // namespace corvane::testkit
