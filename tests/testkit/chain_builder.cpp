/*
 * Helpers tests use to build blocks: deterministic keys, coinbases, signed spends, Merkle roots, a
 * nonce search, an in-memory UTXO view and a stub proof verifier to hand to consensus code.
 * signed_spend gathers each spend's outpoint, previous output and key into parallel vectors and
 * passes them to sign_inputs, which signs every input over the output it spends.
 */
#include "testkit/chain_builder.hpp"

#include <cassert>

#include "consensus/coinbase.hpp"
#include "consensus/params.hpp"
#include "crypto/blake3.hpp"
#include "crypto/merkle.hpp"

namespace corvane::testkit {

TestKey TestKey::from_seed(std::uint8_t seed) {
  // The secret is the BLAKE3 of these two bytes, so a seed yields the same key on every run. The
  // assert is checked only in builds without NDEBUG.
  const std::array<std::uint8_t, 2> in{0xC0, seed};
  auto secret = crypto::SecretKey::from_bytes(crypto::blake3(in).bytes);
  assert(secret.ok());
  const auto pub = secret->public_key().bytes();
  return TestKey{*secret, Bytes(pub.begin(), pub.end())};
}

Bytes dev_fund_script() {
  return Bytes(consensus::DEV_FUND_SCRIPT.begin(), consensus::DEV_FUND_SCRIPT.end());
}

Transaction coinbase_tx(std::uint64_t height, const Bytes& miner_script, std::uint64_t fees) {
  return consensus::build_coinbase_tx(height, fees, miner_script, {});
}

void sign_inputs(Transaction& tx, const std::vector<TransactionOutput>& prevs,
                 const std::vector<const TestKey*>& keys) {
  // Index i ties together the input, prevs[i] and keys[i], so both vectors need at least as many
  // entries as tx.inputs.
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const auto msg = crypto::sighash(tx, static_cast<std::uint32_t>(i), prevs[i]);
    const auto sig = keys[i]->secret.sign(msg);
    tx.inputs[i].script_sig.assign(sig.begin(), sig.end());
  }
}

Transaction signed_spend(const std::vector<Spend>& spends, std::vector<TransactionOutput> outputs) {
  Transaction tx;
  tx.version = 1;
  std::vector<TransactionOutput> prevs;
  std::vector<const TestKey*> keys;
  for (const auto& s : spends) {
    tx.inputs.push_back(TransactionInput{s.outpoint.prev_tx_id, s.outpoint.prev_output_idx, {}});
    prevs.push_back(s.prev);
    keys.push_back(s.key);
  }
  tx.outputs = std::move(outputs);
  sign_inputs(tx, prevs, keys);
  return tx;
}

void set_merkle_root(Block& block) {
  std::vector<Hash> ids;
  for (const auto& tx : block.transactions) ids.push_back(crypto::tx_id(tx));
  block.header.merkle_root = crypto::merkle_root(ids);
}

// The search counts upward from the current nonce, so a header that already meets the target is
// left unchanged.
void grind_nonce(BlockHeader& header, std::optional<std::uint64_t> target) {
  const std::uint64_t t = target.value_or(header.difficulty_target);
  while (!consensus::hash_meets_target(crypto::pow_hash(header), t)) ++header.nonce;
}

void MapUtxoView::add_tx(const Transaction& tx, std::optional<std::uint64_t> coinbase_height) {
  const Hash id = crypto::tx_id(tx);
  for (std::size_t i = 0; i < tx.outputs.size(); ++i) add(id, static_cast<std::uint32_t>(i), tx.outputs[i]);
  // A height is recorded only when one is given, so coinbase_height returns std::nullopt for
  // ordinary transactions.
  if (coinbase_height) coinbase_heights_[id] = *coinbase_height;
}

std::optional<TransactionOutput> MapUtxoView::get(const Hash& txid, std::uint32_t idx) const {
  auto it = outs_.find({txid, idx});
  if (it == outs_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> MapUtxoView::coinbase_height(const Hash& txid) const {
  auto it = coinbase_heights_.find(txid);
  if (it == coinbase_heights_.end()) return std::nullopt;
  return it->second;
}

support::Result<void, std::string> StubProofVerifier::verify(const Block&, const Hash&) const {
  // Once error_ is set, every call fails with that same text.
  if (error_) return support::err(*error_);
  return {};
}

}  // namespace corvane::testkit
