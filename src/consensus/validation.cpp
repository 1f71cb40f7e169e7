/*
 * Checks one block in a fixed order and answers with the first rule it breaks. The full check
 * tests the params id and tier, then structure (size, count, coinbase placement, Merkle root),
 * then difficulty, median time, the future limit and work, then every transaction against the UTXO
 * view, and finally the VPoRAM proof. Transaction ids are computed once and shared by the
 * structure and transaction steps. The narrower public entry points run single stages on their own
 * and recompute the ids they need.
 */
#include "consensus/validation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/difficulty.hpp"
#include "consensus/multi_tier.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "crypto/sig.hpp"
#include "serialization/encoding.hpp"
#include "support/checked.hpp"

namespace corvane::consensus {

namespace be = block_error;
using crypto::OutPoint;
using support::err;

namespace {

struct OutPointHasher {
  std::size_t operator()(const OutPoint& o) const noexcept {
    // Mixes the first bytes of the txid through HashHasher with the output index times a fixed odd
    // constant. Two outputs of one transaction therefore land in different buckets.
    return core_types::HashHasher{}(o.prev_tx_id) ^ (static_cast<std::size_t>(o.prev_output_idx) * 0x9E3779B97F4A7C15ULL);
  }
};

// Wraps any single block_error alternative into the variant, so each check can return its error in
// one line.
template <class E>
ValidationResult<void> fail(E e) {
  return err(BlockValidationError{std::move(e)});
}

// A transaction counts as a coinbase when any of its inputs carries the marker index, not only its
// first input.
bool is_coinbase_like(const Transaction& tx) {
  return std::ranges::any_of(tx.inputs, [](const auto& in) { return in.is_coinbase_marker(); });
}

std::vector<Hash> tx_ids_of(const Block& block) {
  std::vector<Hash> ids;
  ids.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) ids.push_back(crypto::tx_id(tx));
  return ids;
}

// The structure check with the transaction ids computed by the caller, so
// that the full check computes each id once.
ValidationResult<Hash> check_structure(const Block& block, std::span<const Hash> ids) {
  const std::size_t size = serialization::encoded_size(block);
  if (size > MAX_BLOCK_SIZE) return err(BlockValidationError{be::BlockTooLarge{size, MAX_BLOCK_SIZE}});
  const auto& txs = block.transactions;
  if (txs.size() > MAX_BLOCK_TRANSACTIONS) {
    return err(BlockValidationError{be::TooManyTransactions{txs.size(), MAX_BLOCK_TRANSACTIONS}});
  }
  // When the count is zero the function returns before front() is reached, so an empty transaction
  // list never dereferences an element.
  const auto coinbases = std::ranges::count_if(txs, is_coinbase_like);
  if (coinbases == 0) return err(BlockValidationError{be::NoCoinbase{}});
  if (coinbases > 1) return err(BlockValidationError{be::MultipleCoinbase{}});
  if (!is_coinbase_like(txs.front())) return err(BlockValidationError{be::CoinbaseNotFirst{}});
  const Hash computed = crypto::merkle_root(ids);
  if (computed != block.header.merkle_root) {
    return err(BlockValidationError{be::MerkleRootMismatch{block.header.merkle_root, computed}});
  }
  // The returned hash covers the header alone; the Merkle check just above is what ties the
  // transactions to it.
  return crypto::block_hash(block.header);
}

ValidationResult<void> check_transactions(const Block& block, std::uint64_t height,
                                          const UtxoView& utxos, std::span<const Hash> ids) {
  const auto& txs = block.transactions;
  // Guards direct callers of validate_block_transactions, which reach this point without the
  // structure check.
  if (txs.empty()) return fail(be::NoCoinbase{});

  // 1. Outputs created by this block, by the position of their transaction.
  std::size_t output_count = 0, input_count = 0;
  for (const auto& tx : txs) {
    output_count += tx.outputs.size();
    input_count += tx.inputs.size();
  }
  std::unordered_map<OutPoint, std::size_t, OutPointHasher> created;
  created.reserve(output_count);
  for (std::size_t t = 0; t < txs.size(); ++t) {
    for (std::size_t o = 0; o < txs[t].outputs.size(); ++o) {
      // emplace keeps the first position when two transactions share an id. Indices run only over
      // real outputs, so the later lookup through this map stays in range.
      created.emplace(OutPoint{ids[t], static_cast<std::uint32_t>(o)}, t);
    }
  }

  // 2. Coinbase form.
  const Transaction& coinbase = txs.front();
  // The coinbase needs exactly one input, with a zero txid and the marker index. Later
  // transactions are tested again because this function can also run without check_structure.
  if (coinbase.inputs.size() != 1 || !coinbase.inputs[0].prev_tx_id.is_zero() ||
      !coinbase.inputs[0].is_coinbase_marker()) {
    return fail(be::CoinbaseMalformed{});
  }
  for (std::size_t t = 1; t < txs.size(); ++t) {
    if (is_coinbase_like(txs[t])) return fail(be::CoinbaseMalformed{});
  }

  // 3. Shapes.
  if (coinbase.outputs.empty()) return fail(be::TxNoOutputs{0});
  for (std::size_t t = 1; t < txs.size(); ++t) {
    const auto& tx = txs[t];
    if (tx.inputs.empty()) return fail(be::TxNoInputs{t});
    if (tx.outputs.empty()) return fail(be::TxNoOutputs{t});
    if (std::ranges::any_of(tx.outputs, [](const auto& o) { return o.value == 0; })) {
      return fail(be::ZeroValueOutput{t});
    }
  }

  // 4. Inputs and values. The spent outputs are kept, in input order, for
  // the signature checks, which run only after every value check.
  std::unordered_set<OutPoint, OutPointHasher> spent;
  spent.reserve(input_count);
  std::vector<TransactionOutput> spent_outputs;
  spent_outputs.reserve(input_count);
  std::uint64_t fees = 0;
  for (std::size_t t = 1; t < txs.size(); ++t) {
    const auto& tx = txs[t];
    std::uint64_t in_sum = 0;
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
      const OutPoint op{tx.inputs[i].prev_tx_id, tx.inputs[i].prev_output_idx};
      // The set spans the whole block, so two different transactions spending one outpoint fail as
      // well.
      if (spent.contains(op)) return fail(be::DoubleSpendInBlock{op.prev_tx_id, op.prev_output_idx});
      TransactionOutput prev;
      if (auto it = created.find(op); it != created.end()) {
        // A position equal to t means the transaction spends its own output; a greater one means a
        // later transaction's output. Either fails.
        if (it->second >= t) return fail(be::SpendsFutureOutput{t, i});
        // An output created earlier in this block is taken from the block itself, so neither the
        // UTXO view nor the maturity rule is consulted.
        prev = txs[it->second].outputs[op.prev_output_idx];
      } else {
        auto found = utxos.get(op.prev_tx_id, op.prev_output_idx);
        if (!found) return fail(be::MissingUtxo{op.prev_tx_id, op.prev_output_idx});
        if (auto cb_height = utxos.coinbase_height(op.prev_tx_id)) {
          // Example: validating at height 150 a coinbase confirmed at 60 gives 90, below the
          // maturity of 100. A cb_height above height saturates to 0 rather than wrapping.
          const std::uint64_t confirmations = support::saturating_sub(height, *cb_height);
          if (confirmations < COINBASE_MATURITY) {
            return fail(be::CoinbaseImmature{op.prev_tx_id, confirmations, COINBASE_MATURITY});
          }
        }
        prev = std::move(*found);
      }
      const auto sum = support::checked_add(in_sum, prev.value);
      if (!sum) return fail(be::ValueOverflow{t});
      in_sum = *sum;
      spent.insert(op);
      spent_outputs.push_back(std::move(prev));
    }
    std::uint64_t out_sum = 0;
    for (const auto& o : tx.outputs) {
      const auto sum = support::checked_add(out_sum, o.value);
      if (!sum) return fail(be::ValueOverflow{t});
      out_sum = *sum;
    }
    // in_sum - out_sum below cannot wrap once this holds. Example: inputs 700 and outputs 650 add
    // a fee of 50.
    if (out_sum > in_sum) return fail(be::ValueExceedsInputs{t});
    const auto total = support::checked_add(fees, in_sum - out_sum);
    if (!total) return fail(be::ValueOverflow{t});
    fees = *total;
  }

  // 5. Development fund.
  if (auto r = validate_coinbase_dev_fund_payment(height, fees, coinbase); !r) {
    return fail(be::InvalidDevFundPayment{std::move(r).error()});
  }

  // 6. Coinbase value cap.
  const std::uint64_t cap = support::saturating_add(fees, block_subsidy(height));
  std::uint64_t coinbase_sum = 0;
  for (const auto& o : coinbase.outputs) {
    const auto sum = support::checked_add(coinbase_sum, o.value);
    if (!sum) return fail(be::ValueOverflow{0});
    coinbase_sum = *sum;
  }
  // Only an excess is refused; a coinbase paying less than the cap passes.
  if (coinbase_sum > cap) return fail(be::CoinbaseOverflow{});

  // 7. Scripts and signatures.
  std::size_t k = 0;
  for (std::size_t t = 1; t < txs.size(); ++t) {
    const auto& tx = txs[t];
    for (std::size_t i = 0; i < tx.inputs.size(); ++i, ++k) {
      const TransactionOutput& prev = spent_outputs[k];
      const auto& script = prev.script_pubkey;
      // Every spendable script must be exactly one public key of PUBKEY_LEN bytes.
      if (script.size() != core_types::PUBKEY_LEN) {
        // The length is tested first, so indexing bytes 0 and 1 is in range.
        if (script.size() == RESERVED_SCRIPT_LEN && script[0] == 0x51 && script[1] == 0x01) {
          return fail(be::UnsupportedScriptVersion{t, i});
        }
        return fail(be::InvalidScriptFormat{t, i});
      }
      const auto& sig = tx.inputs[i].script_sig;
      if (sig.size() != core_types::SIGNATURE_LEN) return fail(be::InvalidScriptFormat{t, i});
      if (!crypto::PublicKey::from_bytes(script)) return fail(be::InvalidScriptFormat{t, i});
      // The signed message covers the transaction, the input's position and the output it spends.
      const Hash msg = crypto::sighash(tx, static_cast<std::uint32_t>(i), prev);
      if (!crypto::verify(script, msg, sig)) return fail(be::InvalidSignature{t, i});
    }
  }
  return {};
}

}  // namespace

ValidationResult<void> validate_vporam_tier(const Block& block) {
  const std::uint8_t tier = block.header.vporam_tier;
  if (tier < MIN_TIER || tier > MAX_TIER) return fail(be::InvalidVporamTier{MIN_TIER, MAX_TIER, tier});
  return {};
}

ValidationResult<Hash> validate_block_structure(const Block& block) {
  // Computes the ids itself; the full check instead shares one computation with
  // check_transactions.
  const auto ids = tx_ids_of(block);
  return check_structure(block, ids);
}

ValidationResult<void> validate_block_transactions(const Block& block, std::uint64_t height,
                                                   const UtxoView& utxos) {
  const auto ids = tx_ids_of(block);
  return check_transactions(block, height, utxos, ids);
}

ValidationResult<void> validate_header_pow_and_time_with_tiers(
    const Hash& pow, const BlockHeader& header, std::span<const std::uint64_t> ancestor_timestamps,
    std::uint64_t parent_target, std::uint64_t now, std::uint64_t block_time,
    std::uint64_t genesis_target, AncestorTiers ancestor_tiers) {
  const std::size_t n = ancestor_timestamps.size();
  // Below DIFFICULTY_HISTORY_LEN a short history is expected and allowed; from that height on it
  // must be complete.
  if (header.height >= DIFFICULTY_HISTORY_LEN && n < DIFFICULTY_HISTORY_LEN) {
    return fail(be::InsufficientDifficultyHistory{header.height, n, DIFFICULTY_HISTORY_LEN});
  }
  const std::uint64_t expected = next_difficulty_target_adjusted(
      ancestor_timestamps, ancestor_tiers, parent_target, header.height, block_time, genesis_target);
  // The header's target must equal the recomputed one exactly; a harder target is refused as well.
  if (header.difficulty_target != expected) {
    return fail(be::DifficultyMismatch{expected, header.difficulty_target});
  }
  if (n > 0) {
    const std::size_t m = std::min(n, MEDIAN_TIME_SPAN);
    std::array<std::uint64_t, MEDIAN_TIME_SPAN> recent{};
    std::copy(ancestor_timestamps.end() - static_cast<std::ptrdiff_t>(m), ancestor_timestamps.end(),
              recent.begin());
    std::sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(m));
    // Median of the last min(n, 11) ancestors, and the timestamp must exceed it. Example: 100,
    // 130, 110, 160 sort to 100, 110, 130, 160, and index 2 gives 130, so 130 itself fails. With n
    // = 0 the check is skipped.
    if (header.timestamp <= recent[m / 2]) return fail(be::TimestampTooOld{});
  }
  // With now at the u64 maximum the sum saturates and no timestamp can exceed it.
  if (header.timestamp > support::saturating_add(now, MAX_FUTURE_DRIFT_SECS)) {
    return fail(be::TimestampTooFarInFuture{});
  }
  // The work is measured against the recomputed target, which by this point equals the header's
  // own.
  if (!hash_meets_target(pow, expected)) return fail(be::InsufficientProofOfWork{});
  return {};
}

ValidationResult<void> validate_block_pow_and_time_with_tiers(
    const Block& block, std::span<const std::uint64_t> ancestor_timestamps,
    std::uint64_t parent_target, std::uint64_t now, std::uint64_t block_time,
    std::uint64_t genesis_target, AncestorTiers ancestor_tiers) {
  return validate_header_pow_and_time_with_tiers(crypto::pow_hash(block.header), block.header,
                                                 ancestor_timestamps, parent_target, now, block_time,
                                                 genesis_target, ancestor_tiers);
}

ValidationResult<Hash> validate_block_with_vporam_with_tiers(const Block& block, const UtxoView& utxos,
                                                             const ProofVerifier& verifier,
                                                             const BlockContext& ctx) {
  const auto& h = block.header;
  // Checked before anything is hashed, so a block for another parameter set is refused cheaply.
  if (h.vporam_params_id != ctx.expected_params_id) {
    return err(BlockValidationError{be::InvalidVporamParamsId{ctx.expected_params_id, h.vporam_params_id}});
  }
  if (auto r = validate_vporam_tier(block); !r) return err(std::move(r).error());
  // Computed once here and passed to both check_structure and check_transactions.
  const auto ids = tx_ids_of(block);
  auto hash = check_structure(block, ids);
  if (!hash) return hash;
  if (auto r = validate_header_pow_and_time_with_tiers(crypto::pow_hash(h), h, ctx.ancestor_timestamps,
                                                       ctx.parent_target, ctx.now, ctx.block_time,
                                                       ctx.genesis_target, ctx.ancestor_tiers);
      !r) {
    return err(std::move(r).error());
  }
  if (auto r = check_transactions(block, ctx.height, utxos, ids); !r) return err(std::move(r).error());
  // The proof runs only after every other rule has passed; its error text is kept inside
  // ProofInvalid.
  if (auto r = verifier.verify(block, ctx.expected_dataset_root); !r) {
    return err(BlockValidationError{be::ProofInvalid{std::move(r).error()}});
  }
  // The hash comes from the structure step, which covers the header alone.
  return hash;
}

}  // namespace corvane::consensus
