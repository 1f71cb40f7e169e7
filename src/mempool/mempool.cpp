/*
 * Admits transactions into the pool after a fixed series of checks and serves them back for blocks
 * or removal. Two maps hold the state: `entries_` maps each admitted txid to its entry, and
 * `spent_outpoints_` maps every input of a pooled transaction to that transaction's id.
 * `add_transaction` only changes the maps after every check has passed, and `remove_transaction`
 * undoes both maps for one transaction. Both maps hash with `KeyedHasher`, whose key is drawn once
 * per process.
 */
#include "mempool/mempool.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/keys.hpp"
#include "crypto/sig.hpp"
#include "serialization/encoding.hpp"
#include "support/checked.hpp"

namespace corvane::mempool {

namespace me = mempool_error;
using core_types::TransactionOutput;
using support::err;

namespace {

// Multiplies into a full 128-bit product and XORs its high half onto its low half, so bits from
// both halves of the product reach the result.
std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
  const support::u128 p = static_cast<support::u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::array<std::uint64_t, 4> draw_process_key() {
  std::array<std::uint8_t, 32> raw{};
  if (!crypto::os_random(raw)) {
    // Without the random source the maps still work, only less hardened.
    const auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto a = reinterpret_cast<std::uintptr_t>(&raw);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Each byte comes from a different 8-bit slice of a product of the clock reading and the
      // buffer's address; the `| 1` keeps the multiplier odd and never zero.
      raw[i] = static_cast<std::uint8_t>(fold_mul(t + i, a | 1) >> (8 * (i % 8)));
    }
  }
  std::array<std::uint64_t, 4> key{};
  std::memcpy(key.data(), raw.data(), raw.size());
  return key;
}

template <class E>
support::Result<Hash, MempoolError> refuse(E e) {
  return err(MempoolError{std::move(e)});
}

}  // namespace

KeyedHasher::KeyedHasher() {
  // A function-local static is initialised once, so every hasher in the process shares one key and
  // equal keys hash equally across all maps.
  static const std::array<std::uint64_t, 4> process_key = draw_process_key();
  key_ = process_key;
}

std::size_t KeyedHasher::mix(const Hash& h, std::uint64_t extra) const noexcept {
  std::array<std::uint64_t, 4> w;
  // Reads the hash bytes into four 64-bit words, which are folded in pairs with the key.
  std::memcpy(w.data(), h.data(), Hash::size());
  const std::uint64_t a = fold_mul(w[0] ^ key_[0], w[1] ^ key_[1]);
  const std::uint64_t b = fold_mul(w[2] ^ key_[2], w[3] ^ key_[3]);
  // `extra` is 0 for a bare hash and the output index for an outpoint, so outputs of one
  // transaction land apart.
  return fold_mul(a ^ extra ^ key_[1], b ^ key_[2]);
}

support::Result<Hash, MempoolError> Mempool::add_transaction(Transaction tx, std::uint64_t now,
                                                             const consensus::UtxoView& utxos) {
  const auto& inputs = tx.inputs;
  const auto& outputs = tx.outputs;

  // The checks run cheapest first, and nothing below changes the pool before the final inserts, so
  // any refusal leaves it untouched.
  if (inputs.empty()) return refuse(me::Coinbase{});
  if (std::ranges::any_of(inputs, [](const auto& in) { return in.is_coinbase_marker(); })) {
    return refuse(me::InvalidCoinbase{});
  }
  const std::size_t size = serialization::encoded_size(tx);
  if (size > MAX_TX_SIZE) return refuse(me::TxTooLarge{size, MAX_TX_SIZE});
  if (outputs.empty()) return refuse(me::NoOutputs{});
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].value == 0) return refuse(me::ZeroOutput{i});
  }

  const Hash txid = crypto::tx_id(tx);
  if (entries_.contains(txid)) return refuse(me::DuplicateTx{txid});

  {
    // Maps each outpoint to the index of its first use, so both positions can be reported: inputs
    // 0 and 2 naming one outpoint give DuplicateInputInTx{0, 2}.
    std::unordered_map<OutPoint, std::size_t, KeyedHasher> first_spend;
    first_spend.reserve(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const auto [it, fresh] =
          first_spend.try_emplace(OutPoint{inputs[j].prev_tx_id, inputs[j].prev_output_idx}, j);
      if (!fresh) return refuse(me::DuplicateInputInTx{it->second, j});
    }
  }

  for (const auto& in : inputs) {
    const auto it = spent_outpoints_.find(OutPoint{in.prev_tx_id, in.prev_output_idx});
    if (it != spent_outpoints_.end()) {
      // Reports the contested outpoint and the id of the pooled transaction that already spends
      // it.
      return refuse(me::ConflictsWithMempool{in.prev_tx_id.to_hex(), in.prev_output_idx,
                                             it->second.to_hex()});
    }
  }

  // Only confirmed outputs: one created by another pooled transaction is not
  // in the view and counts as missing.
  std::vector<TransactionOutput> spent;
  spent.reserve(inputs.size());
  std::uint64_t in_sum = 0;
  for (const auto& in : inputs) {
    auto prev = utxos.get(in.prev_tx_id, in.prev_output_idx);
    if (!prev) return refuse(me::MissingInput{in.prev_tx_id, in.prev_output_idx});
    // `checked_add` gives nothing on overflow, which refuses the transaction instead of wrapping.
    const auto sum = support::checked_add(in_sum, prev->value);
    if (!sum) return refuse(me::OutputOverflow{});
    in_sum = *sum;
    spent.push_back(std::move(*prev));
  }

  std::uint64_t out_sum = 0;
  for (const auto& o : outputs) {
    const auto sum = support::checked_add(out_sum, o.value);
    if (!sum) return refuse(me::OutputOverflow{});
    out_sum = *sum;
  }
  // Tested before the subtraction so the fee cannot wrap. For example, inputs of 5000 and outputs
  // of 3500 give a fee of 1500, which clears MIN_FEE.
  if (in_sum < out_sum) return refuse(me::ValueExceedsInputs{});
  const std::uint64_t fee = in_sum - out_sum;
  if (fee < MIN_FEE) return refuse(me::FeeTooLow{fee, MIN_FEE});
  // The capacity check comes after the value checks, so a malformed transaction reports its own
  // fault even when the pool is full.
  if (entries_.size() >= MEMPOOL_CAPACITY) return refuse(me::MempoolFull{MEMPOOL_CAPACITY});

  // Signatures last: they are the only expensive check.
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const auto& script = spent[j].script_pubkey;
    const auto& sig = inputs[j].script_sig;
    // The spent output's script must be exactly one parseable public key and the signature must
    // have exactly the signature length. Anything else is a format error, not a failed signature.
    if (script.size() != crypto::PUBLIC_KEY_LEN || sig.size() != crypto::SIGNATURE_LEN ||
        !crypto::PublicKey::from_bytes(script)) {
      return refuse(me::InvalidScriptFormat{j});
    }
    // The size bound keeps the input count far below 2^32.
    const Hash msg = crypto::sighash(tx, static_cast<std::uint32_t>(j), spent[j]);
    if (!crypto::verify(script, msg, sig)) return refuse(me::InvalidSignature{j});
  }

  for (const auto& in : inputs) {
    // The conflict check above guarantees that none of these outpoints is present yet, so
    // `emplace` always inserts.
    spent_outpoints_.emplace(OutPoint{in.prev_tx_id, in.prev_output_idx}, txid);
  }
  // Rounded down. For example, a fee of 1500 over 250 bytes gives a rate of 6. The `max` guards
  // against division by zero.
  const std::uint64_t fee_rate = fee / std::max<std::uint64_t>(size, 1);
  entries_.emplace(txid, MempoolEntry{std::move(tx), fee, fee_rate, now});
  return txid;
}

std::vector<Transaction> Mempool::select_for_block(std::size_t max) const {
  std::vector<const MempoolEntry*> ranked;
  ranked.reserve(entries_.size());
  // Ranks pointers so that only the chosen transactions are copied.
  for (const auto& [id, entry] : entries_) ranked.push_back(&entry);
  const auto higher_rate = [](const MempoolEntry* a, const MempoolEntry* b) {
    return a->fee_rate > b->fee_rate;
  };
  const std::size_t take = std::min(max, ranked.size());
  // `take` is at most the pool size. When max is 0, `cut` equals `begin` and the result is empty.
  const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(take);
  if (take < ranked.size()) {
    // Orders only the first `take` pointers, leaving the rest unsorted.
    std::partial_sort(ranked.begin(), cut, ranked.end(), higher_rate);
  } else {
    std::sort(ranked.begin(), ranked.end(), higher_rate);
  }
  std::vector<Transaction> selected;
  selected.reserve(take);
  for (auto it = ranked.begin(); it != cut; ++it) selected.push_back((*it)->tx);
  return selected;
}

std::optional<MempoolEntry> Mempool::remove_transaction(const Hash& txid) {
  // Extracting the node lets the entry be returned by move rather than copied.
  auto node = entries_.extract(txid);
  if (node.empty()) return std::nullopt;
  for (const auto& in : node.mapped().tx.inputs) {
    // Frees the outpoints so that a transaction spending them can be admitted again. Each one
    // belongs only to this transaction, because admission refuses conflicts.
    spent_outpoints_.erase(OutPoint{in.prev_tx_id, in.prev_output_idx});
  }
  return std::move(node.mapped());
}

const MempoolEntry* Mempool::get(const Hash& txid) const {
  const auto it = entries_.find(txid);
  // Points into the map node itself.
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace corvane::mempool
