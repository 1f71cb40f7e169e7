#pragma once
// The payout confirmation cycle: follows payout transactions the ledger
// already records (Submitted, Confirmed) through the node until they are
// Paid, reverts them on a reorganisation and posts a dropped one again.
// Nothing here builds, signs or chooses a payout transaction.
//
// Locking: the ledger is the shared state's reader/writer-locked value. The
// cycle copies what it needs under the reader side, asks the node with no
// lock held, and takes the writer side only for one apply_* call, which
// includes its conservation check and its save. The apply_* operations are
// all-or-nothing: they work on a copy and replace the ledger only when the
// check holds and the save succeeded, so a failure leaves the in-memory
// ledger as it was and no later save persists a ledger that failed its check.
//
// Runs inside the template poller's task: one cycle at a time, one node
// request at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pool/ledger.hpp"
#include "pool/node_client.hpp"
#include "support/result.hpp"
#include "support_io/rw_lock.hpp"

namespace corvane::pool {

using LockedLedger = support_io::Locked<PayoutLedger>;

// A Confirmed payout this many blocks below the tip is Paid; a change output
// needs as many confirmations. Constants, not settings.
inline constexpr std::uint64_t PAYOUT_PAID_DEPTH = 100;
inline constexpr std::uint64_t CHANGE_REQUIRED_CONFIRMATIONS = 100;

class PayoutError {
 public:
  // Kept for the building of payout transactions, which this system lacks.
  struct TxTooLarge {
    std::uint64_t size, max;
  };
  struct InvalidWalletScript {
    std::string wallet, reason;
  };
  // The ledger failed its conservation check after a change.
  struct ConservationViolated {
    std::uint64_t assets, liabilities;
  };
  // The stored payout transaction is missing or does not decode.
  struct Serialization {
    std::string text;
  };
  // A ledger error: a duplicate change output, or a failed save.
  struct Ledger {
    LedgerError error;
  };
  using Kind = std::variant<TxTooLarge, InvalidWalletScript, ConservationViolated, Serialization, Ledger>;

  template <class K>
  PayoutError(K k) : kind_(std::move(k)) {}  // NOLINT: each kind converts

  const Kind& kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

struct PayoutInput {
  Hash txid;
  std::uint32_t index = 0;
  bool operator==(const PayoutInput&) const = default;
};

struct ChangeOutput {
  std::uint32_t index = 0;
  Amount value = 0;
};

// The key of a payout in pending_submits: the txid's 64 lower-case hex digits.
std::string txid_key(const Hash& txid);

// (coinbase_txid, 0) of every SubmitIntent/Submitted/Confirmed credit of the
// payout, then every pool output InFlight in it; ledger order, no dedup.
std::vector<PayoutInput> collect_inputs_for_payout(const PayoutLedger& ledger, const Hash& payout_txid);
// The last output of the stored payout transaction; nothing when there is
// no entry, it does not decode or has no outputs.
std::optional<ChangeOutput> extract_change_output(const PayoutLedger& ledger, const Hash& payout_txid);

// Caller holds the writer side. On error the ledger is unchanged.
support::Result<void, PayoutError> apply_confirmed(PayoutLedger& ledger, const Hash& payout_txid, Height height,
                                                   const Hash& block_hash, const std::filesystem::path& path);
support::Result<void, PayoutError> apply_paid(PayoutLedger& ledger, const Hash& payout_txid, Height paid_at_height,
                                              const std::filesystem::path& path);
support::Result<void, PayoutError> revert_confirmed_to_submitted(PayoutLedger& ledger, const Hash& payout_txid,
                                                                 Height submitted_at_tip,
                                                                 const std::filesystem::path& path);

struct SubmittedItem {
  Hash payout_txid;
  std::vector<std::uint8_t> tx_bytes;
};
struct ConfirmedItem {
  Hash payout_txid;
  Height confirmed_at_height = 0;
  Hash block_hash;
};

boost::asio::awaitable<void> run_p4_cycle(LockedLedger& ledger, const NodeHttpClient& node,
                                          std::filesystem::path path, Height tip);
boost::asio::awaitable<void> process_submitted(LockedLedger& ledger, const NodeHttpClient& node,
                                               const std::filesystem::path& path, const SubmittedItem& item);
boost::asio::awaitable<void> process_confirmed(LockedLedger& ledger, const NodeHttpClient& node,
                                               const std::filesystem::path& path, Height tip,
                                               const ConfirmedItem& item);

}  // namespace corvane::pool
