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

  // From the weights, not from basis points: whole basis points would hand
  // every payee's rounding to one name, up to a unit per payee per 10,000.
  b.miner_payouts = split_by_weight(b.pplns_distributable, window.payee_weights());
  return b;
}

void PayoutHistory::push(PayoutBreakdown breakdown) {
  entries_.push_back(std::move(breakdown));
  while (entries_.size() > capacity_) entries_.pop_front();
}

}  // namespace corvane::pool
