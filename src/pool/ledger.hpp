#pragma once
// The payout ledger: one credit per block the pool found, the outputs the
// pool owns, balances carried per payee, retained pool fees, finished
// payouts and payout transactions waiting to be sent. Kept in memory and
// persisted whole, after every change, as one compact JSON document
// replaced through "<stem>.tmp" and a rename, so a reader (or a restart
// after a crash) finds the previous document or the next, never a mix.
//
// No lock of its own: the shared state holds the ledger behind one
// reader/writer lock. Every change and the save that follows it happen under
// the writer side, so saves never overlap and the single temporary name is
// safe. The operations of ledger_ops do no I/O and never save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "support/debug.hpp"
#include "support/result.hpp"

namespace corvane::pool {

using core_types::Amount;
using core_types::Hash;
using core_types::Height;

// The outputs of a payout transaction that pays a credit: (payee, amount).
using PayoutOutputs = std::vector<std::pair<std::string, Amount>>;

namespace credit_status {
struct Immature {
  Height registered_at_tip;  // the found block's height
  bool operator==(const Immature&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct RolledToCarry {
  Height accounted_at_tip;
  bool operator==(const RolledToCarry&) const = default;
};
struct SubmitIntent {
  Hash payout_txid;
  PayoutOutputs outputs;
  bool operator==(const SubmitIntent&) const = default;
};
struct Submitted {
  Hash payout_txid;
  Height submitted_at_tip;
  PayoutOutputs outputs;
  bool operator==(const Submitted&) const = default;
};
struct Confirmed {
  Hash payout_txid;
  Height confirmed_at_height;
  Hash block_hash;
  PayoutOutputs outputs;
  bool operator==(const Confirmed&) const = default;
};
struct Paid {
  Hash payout_txid;
  Height paid_at_height;
  bool operator==(const Paid&) const = default;
};
struct Discarded {
  std::string reason;
  bool operator==(const Discarded&) const = default;
};
}  // namespace credit_status

using BlockCreditStatus =
    std::variant<credit_status::Immature, credit_status::Pending, credit_status::RolledToCarry,
                 credit_status::SubmitIntent, credit_status::Submitted, credit_status::Confirmed,
                 credit_status::Paid, credit_status::Discarded>;

struct BlockCredit {
  Hash block_hash;  // no two credits share it
  Height height = 0;
  Hash coinbase_txid;
  std::map<std::string, Amount> miner_payouts;
  Amount pool_fee = 0;
  Amount total_pool_received = 0;
  BlockCreditStatus status;
  bool operator==(const BlockCredit&) const = default;
};

namespace utxo_kind {
struct Coinbase {
  Hash block_hash;
  Height block_height;
  bool operator==(const Coinbase&) const = default;
};
struct Change {
  Hash from_payout_txid;
  bool operator==(const Change&) const = default;
};
}  // namespace utxo_kind
using PoolUtxoKind = std::variant<utxo_kind::Coinbase, utxo_kind::Change>;

namespace utxo_status {
struct PendingConfirmations {
  Height confirmed_at_height;
  std::uint64_t required;
  bool operator==(const PendingConfirmations&) const = default;
};
struct Available {
  bool operator==(const Available&) const = default;
};
struct InFlight {
  Hash in_payout_txid;
  bool operator==(const InFlight&) const = default;
};
struct Spent {
  Hash from_payout_txid;
  bool operator==(const Spent&) const = default;
};
}  // namespace utxo_status
using PoolUtxoStatus =
    std::variant<utxo_status::PendingConfirmations, utxo_status::Available, utxo_status::InFlight, utxo_status::Spent>;

struct PoolUtxo {
  Hash txid;  // (txid, idx) is unique in the ledger
  std::uint32_t idx = 0;
  Amount value = 0;
  PoolUtxoKind kind;
  PoolUtxoStatus status;
  bool operator==(const PoolUtxo&) const = default;
};

struct PaidRecord {
  Hash payout_txid;
  Height paid_at_height = 0;
  bool operator==(const PaidRecord&) const = default;
};

class LedgerError {
 public:
  // record_block was offered a block hash the ledger already holds.
  struct BlockAlreadyInLedger {
    Hash block_hash;
  };
  // A change output is already listed among the pool's outputs.
  struct UtxoAlreadyInPool {
    Hash txid;
    std::uint32_t idx;
  };
  // The file could not be examined, read, written or renamed, or is not UTF-8.
  struct Io {
    std::string text;
  };
  // The document breaks the reading rules.
  struct Json {
    std::string text;
  };
  using Kind = std::variant<BlockAlreadyInLedger, UtxoAlreadyInPool, Io, Json>;

  template <class K>
  LedgerError(K k) : kind_(std::move(k)) {}  // NOLINT: each kind converts

  const Kind& kind() const { return kind_; }
  // "block Hash(…) already in ledger", "UTXO Hash(…):3 already in pool_utxos",
  // "I/O error: …", "JSON error: …".
  std::string message() const;

 private:
  Kind kind_;
};

struct PayoutLedger {
  std::vector<BlockCredit> credits;
  std::vector<PoolUtxo> pool_utxos;
  std::map<std::string, Amount> wallet_carry;
  Amount pool_fee_retained = 0;
  std::vector<PaidRecord> paid_payouts;
  std::map<std::string, std::vector<std::uint8_t>> pending_submits;  // txid hex -> encoded transaction

  // Only "not found" gives an empty ledger; every other failure to examine
  // or read the file is Io, so start-up stops instead of letting the next
  // save write an empty ledger over the stored one. The file is the pool's
  // own book and grows with every found block: it is read whatever its
  // size, since a limit here would leave a pool that saved more unable to
  // start. Its growth is bounded where names enter it (the sessions bound
  // the payee names per connection, the window holds 50,000 shares).
  static support::Result<PayoutLedger, LedgerError> load(const std::filesystem::path& path);
  // Replaces the file whole; on failure the file keeps its previous content.
  // Time linear in the ledger's size.
  support::Result<void, LedgerError> save(const std::filesystem::path& path) const;

  bool operator==(const PayoutLedger&) const = default;
};

// The document as the file holds it, and its reading.
std::string ledger_to_json(const PayoutLedger& ledger);
support::Result<PayoutLedger, LedgerError> ledger_from_json(std::string_view text);

}  // namespace corvane::pool
