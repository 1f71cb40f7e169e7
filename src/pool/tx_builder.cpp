/*
 * Settles, at start-up, every payout whose credits are in SubmitIntent by asking the node about it
 * and then marking or re-posting it. reconcile_pending_submits reads the tip once, collects each
 * distinct payout txid and hands them one by one to reconcile_one. reconcile_one tries three
 * checks in order: the mempool, then the payout's inputs, then a re-post of the stored bytes.
 * Every path that settles a payout goes through submitted_and_saved. Any failed node request or
 * decode is logged, and the payout is left in SubmitIntent.
 */
#include "pool/tx_builder.hpp"

#include <set>

#include "serialization/encoding.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace fs = std::filesystem;
namespace log = support_io::log;

namespace {
constexpr std::string_view TARGET = "pool::tx_builder";

// A failed save is dropped: the in-memory ledger keeps the change and the
// next save (the poller saves every pass) writes it.
void submitted_and_saved(PayoutLedger& ledger, const Hash& txid, Height tip, const fs::path& path) {
  // Marking comes before the save, so the file written already carries the Submitted status.
  apply_submitted(ledger, txid, tip);
  (void)ledger.save(path);
}
}  // namespace

void apply_submitted(PayoutLedger& ledger, const Hash& payout_txid, Height tip) {
  for (auto& c : ledger.credits) {
    // Only SubmitIntent credits of this txid change; credits in any other status, or of another
    // payout, are left as they are.
    auto* s = std::get_if<credit_status::SubmitIntent>(&c.status);
    if (s == nullptr || s->payout_txid != payout_txid) continue;
    // The outputs are moved out of the intent into the new status, and the assignment then
    // replaces the intent.
    c.status = credit_status::Submitted{payout_txid, tip, std::move(s->outputs)};
  }
}

boost::asio::awaitable<void> reconcile_pending_submits(PayoutLedger& ledger, const NodeHttpClient& node,
                                                       fs::path path) {
  auto tip_read = co_await node.get_current_tip();
  // A failed tip read records tip 0 in the new statuses rather than stopping start-up.
  const Height tip = tip_read ? *tip_read : 0;
  std::vector<Hash> work;
  // Several credits can share one payout txid; the set keeps each txid once, and `work` keeps the
  // order of first appearance in the ledger.
  std::set<Hash> seen;
  for (const auto& c : ledger.credits) {
    const auto* s = std::get_if<credit_status::SubmitIntent>(&c.status);
    if (s != nullptr && seen.insert(s->payout_txid).second) work.push_back(s->payout_txid);
  }
  // Each payout is awaited before the next, so only one node request is in flight at a time.
  for (const auto& txid : work) co_await reconcile_one(ledger, node, path, tip, txid);
}

boost::asio::awaitable<void> reconcile_one(PayoutLedger& ledger, const NodeHttpClient& node, const fs::path& path,
                                           Height tip, Hash payout_txid) {
  const auto txid_field = log::kv_debug("payout_txid", payout_txid);
  auto mempool = co_await node.get_mempool();
  if (!mempool) {
    CORVANE_LOG_WARN(TARGET, "reconcile: mempool check failed, skipping", log::kv("error", mempool.error().message()),
                     txid_field);
    co_return;
  }
  // The node already holds the transaction, so nothing is posted.
  if (mempool->contains(payout_txid)) {
    submitted_and_saved(ledger, payout_txid, tip, path);
    co_return;
  }
  // A spent input means this payout, or something spending the same output, already reached the
  // node, so re-posting is skipped. Only when every input reads as unspent does control reach the
  // re-post below; a payout with no collected inputs goes straight there.
  for (const auto& input : collect_payout_inputs(ledger, payout_txid)) {
    auto exists = co_await node.get_utxo_exists(input.txid, input.index);
    if (!exists) {
      CORVANE_LOG_WARN(TARGET, "reconcile: utxo check failed, skipping", log::kv("error", exists.error().message()),
                       txid_field);
      co_return;
    }
    if (!*exists) {
      submitted_and_saved(ledger, payout_txid, tip, path);
      co_return;
    }
  }
  // The stored transaction bytes are looked up by txid_key of the payout txid.
  const auto entry = ledger.pending_submits.find(txid_key(payout_txid));
  if (entry == ledger.pending_submits.end()) {
    CORVANE_LOG_ERROR(TARGET, "CRITICAL: SubmitIntent without pending_submits — manual intervention required",
                      txid_field);
    co_return;
  }
  auto tx = serialization::decode<core_types::Transaction>(entry->second);
  if (!tx) {
    CORVANE_LOG_ERROR(TARGET, "failed to decode pending_submits tx", log::kv("error", tx.error().display()), txid_field);
    co_return;
  }
  auto posted = co_await node.submit_tx(*tx);
  if (!posted) {
    CORVANE_LOG_WARN(TARGET, "reconcile: re-submit failed, will retry on next reconciliation",
                     log::kv("error", posted.error().message()), txid_field);
    co_return;
  }
  // Reached only after the node accepted the re-posted transaction.
  submitted_and_saved(ledger, payout_txid, tip, path);
}

}  // namespace corvane::pool
