#include "pool/payout.hpp"

#include "consensus/coinbase.hpp"
#include "support/checked.hpp"

namespace corvane::pool {

using support::u128;

PayoutBreakdown compute_block_payout(Height height, Amount total_fees, std::uint64_t fee_rate_bps,
                                     const PplnsTracker& window, Timestamp now) {
  PayoutBreakdown b;
  b.height = height;
  b.computed_at = now;
  b.total_fees = total_fees;
  b.block_subsidy = consensus::block_subsidy(height);
  b.dev_fund = consensus::dev_fund_amount(height);
  b.miner_subsidy = b.block_subsidy - b.dev_fund;
  b.total_pool_received = support::saturating_add(b.miner_subsidy, total_fees);
  // Without an upper limit on the rate the quotient can pass 2^64; it then
  // stands for "more than everything" and the distributable floors at 0.
  const u128 fee = static_cast<u128>(b.total_pool_received) * fee_rate_bps / BASIS_POINTS_TOTAL;
  b.pool_fee = fee > support::U64_MAX ? support::U64_MAX : static_cast<Amount>(fee);
  b.pplns_distributable = support::saturating_sub(b.total_pool_received, b.pool_fee);

  Amount assigned = 0;
  for (const auto& [name, bp] : window.compute_payout_shares()) {
    const auto amount = static_cast<Amount>(static_cast<u128>(b.pplns_distributable) * bp / BASIS_POINTS_TOTAL);
    b.miner_payouts.emplace(name, amount);
    assigned = support::saturating_add(assigned, amount);
  }
  if (assigned < b.pplns_distributable && !b.miner_payouts.empty()) {
    auto& first = b.miner_payouts.begin()->second;
    first = support::saturating_add(first, b.pplns_distributable - assigned);
  }
  return b;
}

void PayoutHistory::push(PayoutBreakdown breakdown) {
  entries_.push_back(std::move(breakdown));
  while (entries_.size() > capacity_) entries_.pop_front();
}

}  // namespace corvane::pool
