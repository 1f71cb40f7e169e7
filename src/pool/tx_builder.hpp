#pragma once
// Start-up payout reconciliation: settles once, at start, every payout whose
// credits are in SubmitIntent (the transaction may or may not have reached
// the node before the pool stopped). A payout the node's mempool holds, or
// whose inputs are already spent, becomes Submitted; one whose inputs are
// all unspent is posted again from its stored bytes. Nothing here builds or
// signs a transaction.
//
// Runs inside start-up before the ledger is shared, on the loaded ledger
// itself: no lock, one node request at a time. Nothing here stops start-up.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "pool/ledger.hpp"
#include "pool/node_client.hpp"
#include "pool/p4.hpp"

namespace corvane::pool {

// The inputs a SubmitIntent payout spends (the rule of the payout cycle).
inline std::vector<PayoutInput> collect_payout_inputs(const PayoutLedger& ledger, const Hash& payout_txid) {
  return collect_inputs_for_payout(ledger, payout_txid);
}

// Every SubmitIntent credit of the payout becomes Submitted at `tip`, same
// outputs; no check, no save.
void apply_submitted(PayoutLedger& ledger, const Hash& payout_txid, Height tip);

boost::asio::awaitable<void> reconcile_pending_submits(PayoutLedger& ledger, const NodeHttpClient& node,
                                                       std::filesystem::path path);
boost::asio::awaitable<void> reconcile_one(PayoutLedger& ledger, const NodeHttpClient& node,
                                           const std::filesystem::path& path, Height tip, Hash payout_txid);

}  // namespace corvane::pool
