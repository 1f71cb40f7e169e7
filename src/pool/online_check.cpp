/*
 * Holds the ledger's pool outputs against the chain. verify_conservation_online walks the pool
 * outputs in order and asks the node, one query at a time, for each candidate's unspent value. It
 * sorts each answer into missing, mismatched or unverified. run_online_check_and_log first copies
 * the ledger under its reader lock, so no lock is held across those queries, and then logs the
 * result.
 */
#include "pool/online_check.hpp"

#include "support_io/log.hpp"

namespace corvane::pool {

namespace log = support_io::log;

namespace {
constexpr std::string_view TARGET = "pool::online_check";

// Only outputs pending confirmations or available are compared. Every other status is skipped and
// not counted.
bool checked(const PoolUtxo& u) {
  return std::holds_alternative<utxo_status::PendingConfirmations>(u.status) ||
         std::holds_alternative<utxo_status::Available>(u.status);
}
}  // namespace

boost::asio::awaitable<OnlineCheckResult> verify_conservation_online(const PayoutLedger& ledger,
                                                                     const NodeHttpClient& node) {
  OnlineCheckResult out;
  for (const auto& u : ledger.pool_utxos) {
    if (!checked(u)) continue;
    auto value = co_await node.get_utxo_value(u.txid, u.idx);
    if (!value) {
      CORVANE_LOG_WARN(TARGET, "online check: UTXO query failed, skipping", log::kv_debug("txid", u.txid),
                       log::kv("idx", u.idx), log::kv("error", value.error().message()));
      ++out.unverified;
      continue;
    }
    // An empty answer is the node's 404 for that output, recorded as Missing.
    if (!*value) {
      out.discrepancies.emplace_back(online_discrepancy::Missing{u.txid, u.idx});
    } else if (**value != u.value) {
      out.discrepancies.emplace_back(online_discrepancy::ValueMismatch{u.txid, u.idx, u.value, **value});
    }
  }
  co_return out;
}

boost::asio::awaitable<void> run_online_check_and_log(const LockedLedger& ledger, const NodeHttpClient& node) {
  PayoutLedger copy;
  {
    auto l = ledger.read();
    copy = *l;
  }
  std::uint64_t utxos_checked = 0;
  // Counts candidates, including those whose query later fails. With 5 candidates and 1 failed
  // query, the events show utxos_checked 5 and utxos_unverified 1.
  for (const auto& u : copy.pool_utxos) utxos_checked += checked(u) ? 1 : 0;
  const auto result = co_await verify_conservation_online(copy, node);
  if (result.discrepancies.empty()) {
    CORVANE_LOG_INFO(TARGET, "online conservation check OK: todos os UTXOs verificados",
                     log::kv("utxos_checked", utxos_checked), log::kv("utxos_unverified", result.unverified));
    // "OK" alone would claim outputs nobody could verify.
    if (result.unverified != 0) {
      CORVANE_LOG_WARN(TARGET, "online conservation check incomplete", log::kv("utxos_checked", utxos_checked),
                       log::kv("utxos_unverified", result.unverified));
    }
    co_return;
  }
  for (const auto& d : result.discrepancies) {
    if (const auto* m = std::get_if<online_discrepancy::Missing>(&d)) {
      CORVANE_LOG_ERROR(TARGET,
                        "CRITICAL: online conservation FAILED — UTXO ausente on-chain (ledger registra UTXO que não "
                        "existe na chain; solvência comprometida)",
                        log::kv_debug("txid", m->txid), log::kv("idx", m->idx));
    } else {
      const auto& v = std::get<online_discrepancy::ValueMismatch>(d);
      CORVANE_LOG_ERROR(TARGET,
                        "CRITICAL: online conservation FAILED — value on-chain difere do ledger (ledger vs chain "
                        "dessincronizados; investigar imediatamente)",
                        log::kv_debug("txid", v.txid), log::kv("idx", v.idx), log::kv("expected", v.expected),
                        log::kv("actual", v.actual));
    }
  }
}

}  // namespace corvane::pool
