#pragma once
// The node's pool of unconfirmed transactions. Admission runs every cheap
// check before any signature is verified and refuses rather than evicts; the
// pool never watches the chain, so transactions leave only when block
// application removes them.
//
// Not internally locked: the node keeps the pool behind one mutex and holds
// it around every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "consensus/validation.hpp"
#include "core_types/records.hpp"
#include "crypto/hash.hpp"
#include "support/error_variant.hpp"
#include "support/result.hpp"

namespace corvane::mempool {

using core_types::Hash;
using core_types::Transaction;
using crypto::OutPoint;

inline constexpr std::size_t MAX_TX_SIZE = 100'000;     // encoded bytes, inclusive
inline constexpr std::uint64_t MIN_FEE = 1'000;         // base units, inclusive
inline constexpr std::size_t MEMPOOL_CAPACITY = 5'000;  // pooled transactions

struct MempoolEntry {
  Transaction tx;
  std::uint64_t fee = 0;       // spent values minus output values
  std::uint64_t fee_rate = 0;  // fee per encoded byte, rounded down
  std::uint64_t added_at = 0;  // admission time, Unix seconds
  bool operator==(const MempoolEntry&) const = default;
};

namespace mempool_error {
CORVANE_STRUCT_VARIANT2(TxTooLarge, std::size_t, size, std::size_t, max)
CORVANE_STRUCT_VARIANT2(FeeTooLow, std::uint64_t, fee, std::uint64_t, min)
CORVANE_STRUCT_VARIANT1(MempoolFull, std::size_t, capacity)
CORVANE_STRUCT_VARIANT1(DuplicateTx, Hash, txid)
CORVANE_UNIT_VARIANT(InvalidCoinbase)
CORVANE_STRUCT_VARIANT2(MissingInput, Hash, txid, std::uint32_t, idx)
CORVANE_UNIT_VARIANT(OutputOverflow)
CORVANE_UNIT_VARIANT(ValueExceedsInputs)
CORVANE_STRUCT_VARIANT1(InvalidScriptFormat, std::size_t, input_index)
CORVANE_STRUCT_VARIANT1(InvalidSignature, std::size_t, input_index)
CORVANE_UNIT_VARIANT(Coinbase)
CORVANE_UNIT_VARIANT(NoOutputs)
CORVANE_TUPLE_VARIANT(ZeroOutput, std::size_t)
CORVANE_STRUCT_VARIANT2(DuplicateInputInTx, std::size_t, first, std::size_t, second)
// txid and existing are 64-digit lower-case hex.
CORVANE_STRUCT_VARIANT3(ConflictsWithMempool, std::string, txid, std::uint32_t, idx, std::string,
                        existing)
}  // namespace mempool_error

// Why a transaction was refused. It has no display text: callers report its
// debug rendering (support::debug_string).
using MempoolError =
    std::variant<mempool_error::TxTooLarge, mempool_error::FeeTooLow, mempool_error::MempoolFull,
                 mempool_error::DuplicateTx, mempool_error::InvalidCoinbase,
                 mempool_error::MissingInput, mempool_error::OutputOverflow,
                 mempool_error::ValueExceedsInputs, mempool_error::InvalidScriptFormat,
                 mempool_error::InvalidSignature, mempool_error::Coinbase, mempool_error::NoOutputs,
                 mempool_error::ZeroOutput, mempool_error::DuplicateInputInTx,
                 mempool_error::ConflictsWithMempool>;

// Hash-map hashing keyed once per process, so that nobody who can choose
// transaction ids can aim them at one bucket.
class KeyedHasher {
 public:
  KeyedHasher();
  std::size_t operator()(const Hash& h) const noexcept { return mix(h, 0); }
  std::size_t operator()(const OutPoint& o) const noexcept {
    return mix(o.prev_tx_id, o.prev_output_idx);
  }

 private:
  std::size_t mix(const Hash& h, std::uint64_t extra) const noexcept;
  std::array<std::uint64_t, 4> key_;
};

class Mempool {
 public:
  Mempool() = default;

  // Admits tx at time `now` (Unix seconds) against the confirmed outputs of
  // `utxos`, or says why not; a refusal leaves the pool as it was.
  support::Result<Hash, MempoolError> add_transaction(Transaction tx, std::uint64_t now,
                                                      const consensus::UtxoView& utxos);

  // Copies of at most `max` pooled transactions, highest fee rate first;
  // equal fee rates come in no fixed order.
  std::vector<Transaction> select_for_block(std::size_t max) const;

  // The entry taken out, or none when txid was not pooled.
  std::optional<MempoolEntry> remove_transaction(const Hash& txid);

  // The pooled entry, valid until the pool next changes; null when absent.
  const MempoolEntry* get(const Hash& txid) const;

 private:
  std::unordered_map<Hash, MempoolEntry, KeyedHasher> entries_;
  // Every input of every pooled transaction, to the id of that transaction.
  std::unordered_map<OutPoint, Hash, KeyedHasher> spent_outpoints_;
};

}  // namespace corvane::mempool
