/*
 * Moves payouts from submitted to confirmed to paid, and back to submitted when a reorg drops or
 * moves them. run_p4_cycle snapshots the Submitted and Confirmed payouts under read locks and
 * handles each with node queries while holding no lock. It takes the write lock only to apply a
 * change. Every ledger change is built on a copy and passed to commit, which checks conservation
 * and saves before replacing the live ledger, so a failed step leaves the ledger as it was.
 * pending_submits holds each payout transaction's serialized bytes under its hex id.
 */
#include "pool/p4.hpp"

#include <set>

#include "pool/ledger_ops.hpp"
#include "serialization/encoding.hpp"
#include "support/checked.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
namespace log = support_io::log;
using support::err;

namespace {

constexpr std::string_view TARGET = "pool::p4";

log::Field txid_field(const Hash& txid) { return log::kv_debug("payout_txid", txid); }

// Replaces the ledger by `next` when it balances and was saved; otherwise
// the ledger stays as it was.
support::Result<void, PayoutError> commit(PayoutLedger& ledger, PayoutLedger next, const fs::path& path) {
  // Order matters here: a copy that does not balance is never saved, and the live ledger changes
  // only after the save succeeded.
  const auto report = verify_conservation(next);
  if (!report.balanced) return err(PayoutError::ConservationViolated{report.assets, report.liabilities});
  if (auto saved = next.save(path); !saved) return err(PayoutError::Ledger{std::move(saved).error()});
  ledger = std::move(next);
  return {};
}

// Only these three credit states carry a payout id; a credit in any other state belongs to no
// payout.
const Hash* payout_of(const BlockCreditStatus& s) {
  if (const auto* v = std::get_if<credit_status::SubmitIntent>(&s)) return &v->payout_txid;
  if (const auto* v = std::get_if<credit_status::Submitted>(&s)) return &v->payout_txid;
  if (const auto* v = std::get_if<credit_status::Confirmed>(&s)) return &v->payout_txid;
  return nullptr;
}

}  // namespace

std::string PayoutError::message() const {
  struct {
    std::string operator()(const TxTooLarge& e) const {
      return "payout tx too large: " + std::to_string(e.size) + " bytes > max " + std::to_string(e.max);
    }
    std::string operator()(const InvalidWalletScript& e) const {
      return "invalid wallet script for '" + e.wallet + "': " + e.reason;
    }
    std::string operator()(const ConservationViolated& e) const {
      return "conservation violated after payout mutation: assets=" + std::to_string(e.assets) +
             " liabilities=" + std::to_string(e.liabilities);
    }
    std::string operator()(const Serialization& e) const { return "serialization error: " + e.text; }
    std::string operator()(const Ledger& e) const { return "ledger I/O error: " + e.error.message(); }
  } show;
  return std::visit(show, kind_);
}

std::string txid_key(const Hash& txid) { return txid.to_hex(); }

// Credits tied to the payout contribute their coinbase output at index 0. Pool outputs in flight
// for the payout then contribute their own txid and index, so credits come first in the result.
std::vector<PayoutInput> collect_inputs_for_payout(const PayoutLedger& ledger, const Hash& payout_txid) {
  std::vector<PayoutInput> out;
  for (const auto& c : ledger.credits) {
    const Hash* p = payout_of(c.status);
    if (p != nullptr && *p == payout_txid) out.push_back({c.coinbase_txid, 0});
  }
  for (const auto& u : ledger.pool_utxos) {
    const auto* f = std::get_if<utxo_status::InFlight>(&u.status);
    if (f != nullptr && f->in_payout_txid == payout_txid) out.push_back({u.txid, u.idx});
  }
  return out;
}

std::optional<ChangeOutput> extract_change_output(const PayoutLedger& ledger, const Hash& payout_txid) {
  const auto it = ledger.pending_submits.find(txid_key(payout_txid));
  if (it == ledger.pending_submits.end()) return std::nullopt;
  auto tx = serialization::decode<core_types::Transaction>(it->second);
  // The last output is taken as the change, so with three outputs the index is 2. A missing entry,
  // bytes that do not decode, or no outputs give nullopt. The size bound keeps the 32-bit index
  // cast exact.
  if (!tx || tx->outputs.empty() || tx->outputs.size() > UINT32_MAX) return std::nullopt;
  return ChangeOutput{static_cast<std::uint32_t>(tx->outputs.size() - 1), tx->outputs.back().value};
}

support::Result<void, PayoutError> apply_confirmed(PayoutLedger& ledger, const Hash& payout_txid, Height height,
                                                   const Hash& block_hash, const fs::path& path) {
  PayoutLedger next = ledger;
  for (auto& c : next.credits) {
    auto* s = std::get_if<credit_status::Submitted>(&c.status);
    if (s == nullptr || s->payout_txid != payout_txid) continue;
    // The Confirmed value, moved outputs included, is built before the assignment replaces the
    // Submitted alternative that s points into.
    c.status = credit_status::Confirmed{payout_txid, height, block_hash, std::move(s->outputs)};
  }
  for (auto& u : next.pool_utxos) {
    const auto* f = std::get_if<utxo_status::InFlight>(&u.status);
    if (f != nullptr && f->in_payout_txid == payout_txid) u.status = utxo_status::Spent{payout_txid};
  }
  const auto change = extract_change_output(next, payout_txid);
  // Without the stored transaction the change cannot be placed, so the whole confirmation is
  // refused and the ledger stays unchanged.
  if (!change) {
    return err(PayoutError::Serialization{"pending_submits missing or invalid for " + support::debug_string(payout_txid)});
  }
  // A zero-valued change adds no pool output. A nonzero one is refused if that txid and index are
  // already in the pool. Otherwise it waits CHANGE_REQUIRED_CONFIRMATIONS confirmations, counted
  // from the confirming height.
  if (change->value != 0) {
    for (const auto& u : next.pool_utxos) {
      if (u.txid == payout_txid && u.idx == change->index) {
        return err(PayoutError::Ledger{LedgerError::UtxoAlreadyInPool{payout_txid, change->index}});
      }
    }
    next.pool_utxos.push_back(PoolUtxo{payout_txid, change->index, change->value, utxo_kind::Change{payout_txid},
                                       utxo_status::PendingConfirmations{height, CHANGE_REQUIRED_CONFIRMATIONS}});
  }
  return commit(ledger, std::move(next), path);
}

support::Result<void, PayoutError> apply_paid(PayoutLedger& ledger, const Hash& payout_txid, Height paid_at_height,
                                              const fs::path& path) {
  PayoutLedger next = ledger;
  for (auto& c : next.credits) {
    const auto* s = std::get_if<credit_status::Confirmed>(&c.status);
    if (s != nullptr && s->payout_txid == payout_txid) c.status = credit_status::Paid{payout_txid, paid_at_height};
  }
  // Once paid, the stored bytes are dropped, so extract_change_output no longer finds this payout.
  next.pending_submits.erase(txid_key(payout_txid));
  next.paid_payouts.push_back(PaidRecord{payout_txid, paid_at_height});
  return commit(ledger, std::move(next), path);
}

support::Result<void, PayoutError> revert_confirmed_to_submitted(PayoutLedger& ledger, const Hash& payout_txid,
                                                                 Height submitted_at_tip, const fs::path& path) {
  PayoutLedger next = ledger;
  // Outputs are reverted only if some credit was Confirmed for this payout. With none, the
  // unchanged copy is still checked and saved.
  bool changed = false;
  for (auto& c : next.credits) {
    auto* s = std::get_if<credit_status::Confirmed>(&c.status);
    if (s == nullptr || s->payout_txid != payout_txid) continue;
    // The current tip becomes the new Submitted height, and the outputs move back out of the
    // Confirmed state.
    c.status = credit_status::Submitted{payout_txid, submitted_at_tip, std::move(s->outputs)};
    changed = true;
  }
  if (changed) {
    // Inputs spent by the payout return to InFlight, so a later confirmation marks them Spent
    // again.
    for (auto& u : next.pool_utxos) {
      const auto* s = std::get_if<utxo_status::Spent>(&u.status);
      if (s != nullptr && s->from_payout_txid == payout_txid) u.status = utxo_status::InFlight{payout_txid};
    }
    // The change output is removed because apply_confirmed refuses to add a change that is already
    // in the pool. Keeping it would make the next confirmation of this payout fail.
    std::erase_if(next.pool_utxos, [&](const PoolUtxo& u) {
      const auto* k = std::get_if<utxo_kind::Change>(&u.kind);
      return k != nullptr && k->from_payout_txid == payout_txid;
    });
  }
  return commit(ledger, std::move(next), path);
}

boost::asio::awaitable<void> run_p4_cycle(LockedLedger& ledger, const NodeHttpClient& node, fs::path path, Height tip) {
  std::vector<SubmittedItem> submitted;
  {
    auto l = ledger.read();
    std::set<Hash> seen;
    for (const auto& c : l->credits) {
      const auto* s = std::get_if<credit_status::Submitted>(&c.status);
      // Several credits can share one payout transaction, and the seen set keeps one item per
      // payout. A Submitted payout without stored bytes is left out.
      if (s == nullptr || !seen.insert(s->payout_txid).second) continue;
      const auto it = l->pending_submits.find(txid_key(s->payout_txid));
      if (it != l->pending_submits.end()) submitted.push_back({s->payout_txid, it->second});
    }
  }
  std::vector<ConfirmedItem> confirmed;
  {
    auto l = ledger.read();
    std::set<Hash> seen;
    for (const auto& c : l->credits) {
      const auto* s = std::get_if<credit_status::Confirmed>(&c.status);
      if (s != nullptr && seen.insert(s->payout_txid).second) {
        confirmed.push_back({s->payout_txid, s->confirmed_at_height, s->block_hash});
      }
    }
  }
  // Submitted payouts go first, and the confirmed list was taken before them. So a payout
  // confirmed in this pass is checked for depth only in the next cycle.
  for (const auto& item : submitted) co_await process_submitted(ledger, node, path, item);
  for (const auto& item : confirmed) co_await process_confirmed(ledger, node, path, tip, item);
}

boost::asio::awaitable<void> process_submitted(LockedLedger& ledger, const NodeHttpClient& node, const fs::path& path,
                                               const SubmittedItem& item) {
  const Hash& txid = item.payout_txid;
  // A failed query skips this payout until the next cycle.
  auto confirmation = co_await node.get_tx_confirmation(txid);
  if (!confirmation) {
    CORVANE_LOG_WARN(TARGET, "P4 get_tx_confirmation failed for Submitted",
                     log::kv("error", confirmation.error().message()), txid_field(txid));
    co_return;
  }
  if (*confirmation) {
    // The write lock is taken only after the node answered, and apply_confirmed works on the
    // ledger as it stands then.
    auto l = ledger.write();
    if (auto r = apply_confirmed(*l, txid, (*confirmation)->block_height, (*confirmation)->block_hash, path); !r) {
      CORVANE_LOG_ERROR(TARGET, "P4 apply_confirmed failed", log::kv("error", r.error().message()), txid_field(txid));
    }
    co_return;
  }
  auto mempool = co_await node.get_mempool();
  if (!mempool) {
    CORVANE_LOG_WARN(TARGET, "P4 get_mempool failed", log::kv("error", mempool.error().message()), txid_field(txid));
    co_return;
  }
  // Still in the mempool: nothing to do but wait.
  if (mempool->contains(txid)) co_return;

  std::vector<PayoutInput> inputs;
  {
    auto l = ledger.read();
    inputs = collect_inputs_for_payout(*l, txid);
  }
  // Resubmission goes ahead only when every input is still unspent. A failed query skips this
  // cycle, and a missing input stops with a critical event and no resubmission.
  for (const auto& input : inputs) {
    auto exists = co_await node.get_utxo_exists(input.txid, input.index);
    if (!exists) {
      CORVANE_LOG_WARN(TARGET, "P4 input check failed, skipping", log::kv("error", exists.error().message()),
                       txid_field(txid));
      co_return;
    }
    if (!*exists) {
      CORVANE_LOG_ERROR(TARGET,
                        "P4 CRITICAL: submitted tx not in mempool/chain, input UTXO missing — ambiguous state (race "
                        "or inconsistency). Manual intervention required.",
                        txid_field(txid));
      co_return;
    }
  }
  auto tx = serialization::decode<core_types::Transaction>(item.tx_bytes);
  if (!tx) {
    CORVANE_LOG_ERROR(TARGET, "P4 decode tx failed for resubmit", log::kv("error", tx.error().display()),
                      txid_field(txid));
    co_return;
  }
  // submit_tx also succeeds on a DuplicateTx answer, so a payout the node already holds is logged
  // as re-submitted.
  auto posted = co_await node.submit_tx(*tx);
  if (posted) {
    CORVANE_LOG_INFO(TARGET, "P4 re-submitted dropped payout tx", txid_field(txid));
  } else {
    CORVANE_LOG_WARN(TARGET, "P4 re-submit failed", log::kv("error", posted.error().message()), txid_field(txid));
  }
}

boost::asio::awaitable<void> process_confirmed(LockedLedger& ledger, const NodeHttpClient& node, const fs::path& path,
                                               Height tip, const ConfirmedItem& item) {
  const Hash& txid = item.payout_txid;
  // saturating_sub keeps a tip below the confirmation height at 0 instead of wrapping: tip 100
  // with height 95 gives 5, and tip 90 gives 0. Deep enough means paid, with no further node
  // query.
  if (support::saturating_sub(tip, item.confirmed_at_height) >= PAYOUT_PAID_DEPTH) {
    auto l = ledger.write();
    if (auto r = apply_paid(*l, txid, tip, path); !r) {
      CORVANE_LOG_ERROR(TARGET, "P4 apply_paid failed", log::kv("error", r.error().message()), txid_field(txid));
    }
    co_return;
  }
  auto confirmation = co_await node.get_tx_confirmation(txid);
  if (!confirmation) {
    CORVANE_LOG_WARN(TARGET, "P4 get_tx_confirmation failed for Confirmed",
                     log::kv("error", confirmation.error().message()), txid_field(txid));
    co_return;
  }
  const char* failure = nullptr;
  // If the node no longer has the transaction, or places it in another block, it is reverted to
  // Submitted at the current tip. The same block hash means it is still confirmed and nothing
  // changes.
  if (!*confirmation) {
    CORVANE_LOG_WARN(TARGET, "P4 reorg: Confirmed tx not found in chain → reverting", txid_field(txid));
    failure = "P4 revert_confirmed failed";
  } else if ((*confirmation)->block_hash != item.block_hash) {
    CORVANE_LOG_WARN(TARGET, "P4 reorg: Confirmed tx block_hash changed → reverting", txid_field(txid));
    failure = "P4 revert_confirmed (hash mismatch) failed";
  } else {
    co_return;
  }
  auto l = ledger.write();
  if (auto r = revert_confirmed_to_submitted(*l, txid, tip, path); !r) {
    CORVANE_LOG_ERROR(TARGET, failure, log::kv("error", r.error().message()), txid_field(txid));
  }
}

}  // namespace corvane::pool
