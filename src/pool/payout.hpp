#pragma once
// The split of a found block's reward: the development fund's share comes
// off the subsidy, the pool keeps its fee, the rest is divided among the
// worker names of the PPLNS window in proportion to their weights. Integer
// arithmetic only, quotients truncated; the rounding remainder (fewer base
// units than payees) goes whole to the payee of the largest weight, the
// first by name among equals. Also the short history of recent splits.
//
// compute_block_payout only reads the window (the caller holds its reader
// lock). PayoutHistory has no lock of its own: the shared state keeps it
// behind a reader/writer lock.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core_types/records.hpp"
#include "pool/pplns.hpp"

namespace corvane::pool {

using core_types::Amount;
using core_types::Height;
using core_types::Timestamp;

inline constexpr std::size_t PAYOUT_HISTORY_CAPACITY = 100;

struct PayoutBreakdown {
  std::map<std::string, Amount> miner_payouts;  // per PPLNS worker name; zero amounts stay
  Height height = 0;
  Timestamp computed_at = 0;
  Amount block_subsidy = 0;
  Amount total_fees = 0;
  Amount dev_fund = 0;
  Amount miner_subsidy = 0;        // block_subsidy - dev_fund
  Amount total_pool_received = 0;  // miner_subsidy + total_fees, saturating
  Amount pool_fee = 0;
  Amount pplns_distributable = 0;  // total_pool_received - pool_fee, floored at 0
  bool operator==(const PayoutBreakdown&) const = default;
};

// When miner_payouts is not empty its amounts add up to exactly
// pplns_distributable.
PayoutBreakdown compute_block_payout(Height height, Amount total_fees, std::uint64_t fee_rate_bps,
                                     const PplnsTracker& window, Timestamp now);

class PayoutHistory {
 public:
  explicit PayoutHistory(std::size_t capacity = PAYOUT_HISTORY_CAPACITY) : capacity_(capacity) {}
  // Appends at the newest end and drops the oldest beyond the capacity.
  void push(PayoutBreakdown breakdown);
  const std::deque<PayoutBreakdown>& entries() const { return entries_; }  // oldest first

 private:
  std::size_t capacity_;
  std::deque<PayoutBreakdown> entries_;
};

}  // namespace corvane::pool
