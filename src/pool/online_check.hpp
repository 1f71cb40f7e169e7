#pragma once
// The online conservation check: holds the ledger's spendable pool outputs
// against the chain, asking the node output by output whether each still
// exists unspent with the recorded value. It changes nothing and only
// reports; findings are logged at error level with "CRITICAL:" texts.
//
// Works on a copy taken under the ledger's reader lock, so the node requests
// (one at a time) run with no lock held. Run by the template poller.

#include <cstdint>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pool/ledger.hpp"
#include "pool/node_client.hpp"
#include "pool/p4.hpp"

namespace corvane::pool {

namespace online_discrepancy {
// The node has no unspent output at that place.
struct Missing {
  Hash txid;
  std::uint32_t idx;
  bool operator==(const Missing&) const = default;
};
// The node's value differs from the ledger's.
struct ValueMismatch {
  Hash txid;
  std::uint32_t idx;
  Amount expected;
  Amount actual;
  bool operator==(const ValueMismatch&) const = default;
};
}  // namespace online_discrepancy
using OnlineDiscrepancy = std::variant<online_discrepancy::Missing, online_discrepancy::ValueMismatch>;

struct OnlineCheckResult {
  std::vector<OnlineDiscrepancy> discrepancies;  // in pool_utxos order
  std::uint64_t unverified = 0;                  // outputs whose query failed
};

// Checks PendingConfirmations and Available outputs; a failed query is
// logged WARN and counted as unverified.
boost::asio::awaitable<OnlineCheckResult> verify_conservation_online(const PayoutLedger& ledger,
                                                                     const NodeHttpClient& node);

// Copies the ledger, runs the check and logs the outcome: the OK event
// (with utxos_checked and utxos_unverified) when nothing was found, followed
// by WARN "online conservation check incomplete" when a query was skipped;
// one CRITICAL event per finding otherwise.
boost::asio::awaitable<void> run_online_check_and_log(const LockedLedger& ledger, const NodeHttpClient& node);

}  // namespace corvane::pool
