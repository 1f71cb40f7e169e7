/*
 * Changes the payout ledger in memory and checks its books. record_block appends a found block's
 * credit after refusing a duplicate hash. immature_heights lists the heights whose chain hashes a
 * caller should look up to build the map that mature_credits takes. mature_credits moves each
 * Immature credit to Pending or Discarded, and mature_pool_utxos makes outputs Available by depth.
 * verify_conservation totals credits and outputs by status and compares the assets side with the
 * liabilities side.
 */
#include "pool/ledger_ops.hpp"

#include "support/checked.hpp"

namespace corvane::pool {

using support::err;
using support::saturating_add;

// A linear scan over all credits, so each call costs time in proportion to the ledger's size.
support::Result<void, LedgerError> record_block(PayoutLedger& ledger, BlockCredit credit) {
  for (const auto& c : ledger.credits) {
    if (c.block_hash == credit.block_hash) return err(LedgerError::BlockAlreadyInLedger{credit.block_hash});
  }
  ledger.credits.push_back(std::move(credit));
  return {};
}

std::vector<Height> immature_heights(const PayoutLedger& ledger) {
  std::vector<Height> out;
  for (const auto& c : ledger.credits) {
    if (std::holds_alternative<credit_status::Immature>(c.status)) out.push_back(c.height);
  }
  return out;
}

void mature_credits(PayoutLedger& ledger, Height tip, const std::map<Height, Hash>& hashes_by_height) {
  for (auto& c : ledger.credits) {
    // Only Immature credits move here; every other status is final for this pass.
    if (!std::holds_alternative<credit_status::Immature>(c.status)) continue;
    const auto it = hashes_by_height.find(c.height);
    // No hash for this height: the credit stays Immature and is checked again on a later call.
    if (it == hashes_by_height.end()) continue;
    // A hash mismatch is tested before depth, so a replaced block is discarded even when it is
    // shallow.
    if (it->second != c.block_hash) {
      c.status = credit_status::Discarded{"reorg: hash at height " + std::to_string(c.height) + " changed"};
    } else if (support::saturating_sub(tip, c.height) >= COINBASE_MATURITY_DEPTH) {
      c.status = credit_status::Pending{};
    }
  }
}

void mature_pool_utxos(PayoutLedger& ledger, Height tip) {
  for (auto& u : ledger.pool_utxos) {
    const auto* p = std::get_if<utxo_status::PendingConfirmations>(&u.status);
    // Example: confirmed_at_height 500 and required 6 become Available at tip 506. A required
    // count of 0 makes the output Available on the first pass.
    if (p && support::saturating_sub(tip, p->confirmed_at_height) >= p->required) u.status = utxo_status::Available{};
  }
}

namespace {

// Returns a pointer into the status itself, valid only while that status is unchanged; null for
// statuses that carry no open payout.
const PayoutOutputs* open_outputs(const BlockCreditStatus& s) {
  if (const auto* v = std::get_if<credit_status::SubmitIntent>(&s)) return &v->outputs;
  if (const auto* v = std::get_if<credit_status::Submitted>(&s)) return &v->outputs;
  return nullptr;
}

// Example: fee 2 with payouts 49 and 49 against 100 received holds. Overflow while summing counts
// as inconsistent.
bool credit_consistent(const BlockCredit& c) {
  Amount sum = c.pool_fee;
  for (const auto& [name, amount] : c.miner_payouts) {
    const auto next = support::checked_add(sum, amount);
    if (!next) return false;
    sum = *next;
  }
  return sum == c.total_pool_received;
}

}  // namespace

ConservationReport verify_conservation(const PayoutLedger& ledger) {
  ConservationReport r;
  for (const auto& c : ledger.credits) {
    // Paid and Discarded credits are closed and skip the per-credit test; they also count in no
    // total below.
    const bool closed = std::holds_alternative<credit_status::Paid>(c.status) ||
                        std::holds_alternative<credit_status::Discarded>(c.status);
    if (!closed && !credit_consistent(c)) r.credits_consistent = false;
    if (std::holds_alternative<credit_status::Immature>(c.status)) {
      r.immature_total = saturating_add(r.immature_total, c.total_pool_received);
    } else if (std::holds_alternative<credit_status::Pending>(c.status)) {
      r.pending_total = saturating_add(r.pending_total, c.total_pool_received);
    } else if (std::holds_alternative<credit_status::RolledToCarry>(c.status)) {
      r.rolled_to_carry_total = saturating_add(r.rolled_to_carry_total, c.total_pool_received);
    } else if (const auto* outputs = open_outputs(c.status)) {
      // An open payout puts what the credit received on the assets side and the sum of its outputs
      // on the liabilities side.
      r.in_flight_credit_total = saturating_add(r.in_flight_credit_total, c.total_pool_received);
      for (const auto& [payee, amount] : *outputs) r.payout_outputs_total = saturating_add(r.payout_outputs_total, amount);
    }
  }
  // Spent outputs fall through every branch and are not counted.
  for (const auto& u : ledger.pool_utxos) {
    if (std::holds_alternative<utxo_status::PendingConfirmations>(u.status)) {
      r.utxo_pending_confirmations_total = saturating_add(r.utxo_pending_confirmations_total, u.value);
    } else if (std::holds_alternative<utxo_status::Available>(u.status)) {
      r.utxo_available_total = saturating_add(r.utxo_available_total, u.value);
    } else if (std::holds_alternative<utxo_status::InFlight>(u.status)) {
      r.utxo_in_flight_total = saturating_add(r.utxo_in_flight_total, u.value);
    }
  }
  for (const auto& [payee, amount] : ledger.wallet_carry) r.wallet_carry_total = saturating_add(r.wallet_carry_total, amount);
  r.pool_fee_retained = ledger.pool_fee_retained;

  Amount assets_side = 0;
  for (const Amount a : {r.rolled_to_carry_total, r.in_flight_credit_total, r.utxo_pending_confirmations_total,
                         r.utxo_available_total, r.utxo_in_flight_total}) {
    assets_side = saturating_add(assets_side, a);
  }
  Amount liabilities_side = 0;
  for (const Amount a : {r.payout_outputs_total, r.wallet_carry_total, r.pool_fee_retained}) {
    liabilities_side = saturating_add(liabilities_side, a);
  }
  // The balance is decided here, before the Immature and Pending totals are added.
  r.balanced = assets_side == liabilities_side && r.credits_consistent;
  // Immature and Pending amounts go into both reported sides alike.
  const Amount both = saturating_add(r.immature_total, r.pending_total);
  r.assets = saturating_add(both, assets_side);
  r.liabilities = saturating_add(both, liabilities_side);
  return r;
}

}  // namespace corvane::pool
