/*
 * Keeps, per wallet, a vector of worker entries: registration appends to it, retirement and
 * deregistration filter it, and share recording updates one entry in place. A wallet key stays in
 * the map only while its vector is non-empty. Connection 0 means the connection is not given: such
 * entries are never deduplicated, and `retire` matches them only when it is also passed 0.
 */
#include "pool/session_registry.hpp"

#include <algorithm>

#include "support/checked.hpp"

namespace corvane::pool {

void SessionRegistry::register_session(const std::string& wallet, const std::string& worker, std::uint64_t time,
                                       std::uint64_t connection) {
  // For a new wallet this creates an empty list. The push below then always runs, since an empty
  // list matches nothing, so no empty wallet is left behind.
  auto& entries = by_wallet_[wallet];
  // Connection 0 skips the check, so each such call appends. A tagged entry is refused only when
  // the same connection already has the same worker; for example, connection 7 authorizing "rig"
  // twice keeps one entry.
  if (connection != 0 && std::any_of(entries.begin(), entries.end(), [&](const ActiveSession& s) {
        return s.connection == connection && s.worker == worker;
      })) {
    return;
  }
  entries.push_back(ActiveSession{worker, time, 0, 0, 0, 0, connection});
}

void SessionRegistry::retire(const std::string& wallet, std::string_view worker, std::uint64_t connection) {
  const auto it = by_wallet_.find(wallet);
  if (it == by_wallet_.end()) return;
  // Entries of the same worker made by other connections stay, so one closing connection does not
  // remove another that is still active.
  std::erase_if(it->second, [&](const ActiveSession& s) { return s.connection == connection && s.worker == worker; });
  if (it->second.empty()) by_wallet_.erase(it);
}

void SessionRegistry::deregister(const std::string& wallet, std::string_view worker) {
  const auto it = by_wallet_.find(wallet);
  if (it == by_wallet_.end()) return;
  std::erase_if(it->second, [&](const ActiveSession& s) { return s.worker == worker; });
  if (it->second.empty()) by_wallet_.erase(it);
}

void SessionRegistry::record_share(const std::string& wallet, std::string_view worker, bool accepted,
                                   std::uint64_t share_target, std::uint64_t time) {
  const auto it = by_wallet_.find(wallet);
  if (it == by_wallet_.end()) return;
  const auto entry = std::find_if(it->second.begin(), it->second.end(),
                                  [&](const ActiveSession& s) { return s.worker == worker; });
  if (entry == it->second.end()) return;
  // The reference selects which counter to bump, so one line serves both verdicts.
  std::uint64_t& count = accepted ? entry->accepted : entry->rejected;
  count = support::saturating_add<std::uint64_t>(count, 1);
  entry->last_share_at = time;
  entry->share_target = share_target;
}

std::vector<ActiveSession> SessionRegistry::get_by_wallet(const std::string& wallet) const {
  const auto it = by_wallet_.find(wallet);
  return it == by_wallet_.end() ? std::vector<ActiveSession>{} : it->second;
}

std::pair<std::string, std::string> parse_wallet_worker(std::string_view name) {
  const std::size_t dot = name.find('.');
  // For example, "alice" gives ("alice", "default").
  if (dot == std::string_view::npos) return {std::string(name), "default"};
  // Only the first dot splits: "alice.rig.2" gives ("alice", "rig.2"), and ".rig" gives an empty
  // wallet.
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace corvane::pool
