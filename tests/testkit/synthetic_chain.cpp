/*
 * Builds blocks and transactions from counters alone, with no keys or randomness, so the same
 * calls always give the same bytes. SyntheticChain links them into a chain: extend() makes a
 * coinbase, spends the oldest unspent outputs first from a deque, adds every new output to the
 * back of that deque, and links the block to the previous tip.
 */
#include "testkit/synthetic_chain.hpp"

#include <cassert>

#include "crypto/merkle.hpp"

namespace corvane::testkit {

namespace {
// Writes the low n bytes of v, least significant first, at `at`; out must already hold at + n
// bytes. v = 0x0102 with n = 2 gives 02 01.
void put_le(Bytes& out, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

Bytes synthetic_script(std::uint64_t a, std::uint64_t b, std::uint32_t c) {
  // Only bytes 0 to 20 are set; bytes 21 to 32 stay zero.
  Bytes s(33, 0);
  s[0] = 0x02;
  put_le(s, 1, a, 8);
  put_le(s, 9, b, 8);
  put_le(s, 17, c, 4);
  return s;
}

Transaction synthetic_coinbase(std::uint64_t height, std::size_t outputs, std::uint64_t tag) {
  Transaction tx;
  tx.version = 1;
  core_types::TransactionInput in;
  in.prev_output_idx = core_types::COINBASE_OUTPUT_IDX;
  in.script_sig = Bytes(8, 0);
  // The height in the script_sig keeps coinbases at different heights distinct.
  put_le(in.script_sig, 0, height, 8);
  tx.inputs.push_back(std::move(in));
  for (std::size_t i = 0; i < outputs; ++i) {
    tx.outputs.push_back({1000 + i, synthetic_script(height, tag, static_cast<std::uint32_t>(i))});
  }
  return tx;
}

Transaction synthetic_spend(const std::vector<OutPoint>& inputs,
                            const std::vector<std::uint64_t>& values) {
  Transaction tx;
  tx.version = 1;
  // Every input gets the same 64-byte script_sig of 0x5a.
  for (const auto& op : inputs) tx.inputs.push_back({op.prev_tx_id, op.prev_output_idx, Bytes(64, 0x5a)});
  std::uint32_t i = 0;
  // Output scripts come from the value, an all-ones second field and the output index.
  for (std::uint64_t v : values) tx.outputs.push_back({v, synthetic_script(v, ~std::uint64_t{0}, i++)});
  return tx;
}

Block synthetic_block(const Hash& prev_hash, std::uint64_t height, std::vector<Transaction> txs,
                      std::uint64_t nonce) {
  Block b;
  b.header.version = 1;
  b.header.prev_hash = prev_hash;
  // Sixty seconds per height: height 10 gets 1'700'000'600.
  b.header.timestamp = 1'700'000'000 + height * 60;
  b.header.height = height;
  b.header.nonce = nonce;
  b.header.difficulty_target = 0x00ff'ffff'ffff'ffffULL;
  b.header.vporam_params_id = 1;
  std::vector<Hash> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(crypto::tx_id(tx));
  b.header.merkle_root = crypto::merkle_root(ids);
  b.transactions = std::move(txs);
  return b;
}

support::u128 synthetic_work(std::uint64_t height) {
  // The upper half is height + 1, so work rises with height; height 2 gives upper 3 and lower 17.
  return (static_cast<support::u128>(height + 1) << 64) | (height * 7 + 3);
}

Hash SyntheticChain::tip_hash() const {
  // With no block yet, the first block's prev_hash is a default-constructed Hash.
  return blocks_.empty() ? Hash{} : crypto::block_hash(blocks_.back().header);
}

const Block& SyntheticChain::extend(std::size_t spends) {
  // The check runs only in builds where assert is enabled.
  assert(spendable() >= spends);
  const std::uint64_t height = next_height();
  std::vector<Transaction> txs;
  txs.reserve(1 + spends);
  txs.push_back(synthetic_coinbase(height, coinbase_outputs_));
  for (std::size_t i = 0; i < spends; ++i) {
    const Coin coin = unspent_.front();
    unspent_.pop_front();
    // Each spend moves the whole value to one output, so no fee is left over.
    txs.push_back(synthetic_spend({coin.outpoint}, {coin.value}));
  }
  // Outputs of the spends also join the queue, behind the coinbase's.
  for (const auto& tx : txs) {
    const Hash id = crypto::tx_id(tx);
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
      unspent_.push_back({OutPoint{id, static_cast<std::uint32_t>(i)}, tx.outputs[i].value});
    }
  }
  // tip_hash() is read before push_back, so it is the parent's hash.
  blocks_.push_back(synthetic_block(tip_hash(), height, std::move(txs)));
  return blocks_.back();
}

}  // namespace corvane::testkit
