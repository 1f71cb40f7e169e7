#pragma once
// What happens to the payout ledger between saves: a found block becomes a
// credit, credits mature or are discarded when the chain moved, change
// outputs become spendable, and the books are checked for conservation.
// In memory only: no I/O, never a save. The caller holds the ledger's lock
// (writer side for the changes, reader side for immature_heights) and saves
// afterwards; none of these waits on the node.

#include <cstdint>
#include <map>
#include <vector>

#include "pool/ledger.hpp"
#include "support/result.hpp"

namespace corvane::pool {

// Blocks this deep below the tip have a mature coinbase.
inline constexpr std::uint64_t COINBASE_MATURITY_DEPTH = 100;

// Appends the credit; a block hash already in the ledger (in any status) is
// refused and the ledger stays as it was.
support::Result<void, LedgerError> record_block(PayoutLedger& ledger, BlockCredit credit);

// Heights of the Immature credits, in ledger order (a height repeats once
// per credit).
std::vector<Height> immature_heights(const PayoutLedger& ledger);

// For each Immature credit whose height has an entry: a different hash
// discards it at any depth; the same hash makes it Pending once the tip is
// 100 or more above it. Heights without an entry are left for a later pass.
void mature_credits(PayoutLedger& ledger, Height tip, const std::map<Height, Hash>& hashes_by_height);

// PendingConfirmations outputs become Available once tip - confirmed_at_height
// reaches their required count. Runs right after mature_credits, same tip.
void mature_pool_utxos(PayoutLedger& ledger, Height tip);

struct ConservationReport {
  Amount immature_total = 0;
  Amount pending_total = 0;
  Amount rolled_to_carry_total = 0;
  Amount in_flight_credit_total = 0;  // SubmitIntent and Submitted
  Amount utxo_pending_confirmations_total = 0;
  Amount utxo_available_total = 0;
  Amount utxo_in_flight_total = 0;
  Amount payout_outputs_total = 0;  // outputs of SubmitIntent and Submitted credits
  Amount wallet_carry_total = 0;
  Amount pool_fee_retained = 0;
  Amount assets = 0;
  Amount liabilities = 0;
  bool credits_consistent = true;  // every open credit's payouts plus fee equal what it received
  bool balanced = true;
  bool operator==(const ConservationReport&) const = default;
};

// Every sum saturates at 2^64 - 1; a credit whose own sum overflows fails
// the per-credit test.
ConservationReport verify_conservation(const PayoutLedger& ledger);

}  // namespace corvane::pool
