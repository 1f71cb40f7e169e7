/*
 * Checks that a block's coinbase pays the development fund its share and pays exactly subsidy plus
 * fees in total, and builds the coinbases of mined blocks and of genesis. The builder and the
 * check both take the fund share as subsidy / DEV_FUND_DIVISOR at the same height. So a coinbase
 * from build_coinbase_tx for a given height and fee total passes the check with that same fee
 * total.
 */
#include "consensus/coinbase.hpp"

#include <algorithm>

#include "support/checked.hpp"

namespace corvane::consensus {

support::Result<void, DevFundError> validate_coinbase_dev_fund_payment(
    std::uint64_t height, std::uint64_t fee_total, const core_types::Transaction& coinbase) {
  using support::err;
  // Height 0 is exempt, since its coinbase is the genesis one with a single output of value 0.
  if (height == 0) return {};
  const auto& outs = coinbase.outputs;
  if (outs.size() < 2) return err(DevFundError{dev_fund::MissingOutputs{outs.size()}});
  const auto& fund = outs[1];
  // Only output 1 is pinned to the fund script, and output 0 and any further outputs may pay any
  // script as long as the total adds up.
  if (!std::ranges::equal(fund.script_pubkey, DEV_FUND_SCRIPT)) {
    return err(DevFundError{dev_fund::WrongScript{}});
  }
  const std::uint64_t subsidy = block_subsidy(height);
  // Example: at height 600,000 the subsidy is 5,000,000,000 >> 1 = 2,500,000,000, and the fund
  // share is 125,000,000.
  const std::uint64_t fund_amount = subsidy / DEV_FUND_DIVISOR;
  if (fund.value != fund_amount) return err(DevFundError{dev_fund::WrongDevFundAmount{fund_amount, fund.value}});

  std::optional<std::uint64_t> sum = std::uint64_t{0};
  for (const auto& o : outs) {
    sum = support::checked_add(*sum, o.value);
    // An overflowing output sum stops the loop and is reported below with got = U64_MAX.
    if (!sum) break;
  }
  const auto required = support::checked_add(subsidy, fee_total);
  if (!sum) {
    return err(DevFundError{dev_fund::SumMismatch{support::saturating_add(subsidy, fee_total),
                                               support::U64_MAX}});
  }
  // If subsidy plus fees overflow, no output sum can equal them, and the expected amount is
  // reported as U64_MAX.
  if (!required) return err(DevFundError{dev_fund::SumMismatch{support::U64_MAX, *sum}});
  if (*sum != *required) return err(DevFundError{dev_fund::SumMismatch{*required, *sum}});
  return {};
}

core_types::Transaction build_coinbase_tx(std::uint64_t height, std::uint64_t fees,
                                          core_types::Bytes miner_script,
                                          core_types::Bytes coinbase_script) {
  const std::uint64_t subsidy = block_subsidy(height);
  const std::uint64_t fund = subsidy / DEV_FUND_DIVISOR;
  core_types::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({core_types::Hash::zero(), core_types::COINBASE_OUTPUT_IDX, std::move(coinbase_script)});
  // Wraps only where fees alone are near the u64 limit, which validation refuses anyway.
  tx.outputs.push_back({fees + (subsidy - fund), std::move(miner_script)});
  tx.outputs.push_back({fund, core_types::Bytes(DEV_FUND_SCRIPT.begin(), DEV_FUND_SCRIPT.end())});
  tx.lock_time = height;
  return tx;
}

core_types::Transaction build_genesis_coinbase_tx(std::span<const std::uint8_t> message) {
  core_types::Transaction tx;
  tx.version = 1;
  core_types::TransactionInput in;
  in.prev_tx_id = core_types::Hash::zero();
  in.prev_output_idx = core_types::COINBASE_OUTPUT_IDX;
  in.script_sig.assign(message.begin(), message.end());
  tx.inputs.push_back(std::move(in));
  tx.outputs.push_back(core_types::TransactionOutput{0, {}});
  tx.lock_time = 0;
  return tx;
}

}  // namespace corvane::consensus
