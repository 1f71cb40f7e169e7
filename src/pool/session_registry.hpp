#pragma once
// The table of connected workers kept for the statistics API: per wallet, the
// authorized connections in registration order with their share counts, the
// time and target of their last share and when they connected. Never saved.
//
// Not synchronised itself: the pool's shared state holds it behind a
// reader/writer lock, the three changing operations under the writer lock,
// `get_by_wallet` under the reader lock, one call per lock hold.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::pool {

struct ActiveSession {
  std::string worker;
  std::uint64_t connected_at = 0;  // Unix seconds
  std::uint64_t last_share_at = 0;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t share_target = 0;  // the target the last share was judged at
  bool operator==(const ActiveSession&) const = default;
};

class SessionRegistry {
 public:
  // Appends an entry, even beside an existing one of the same worker.
  void register_session(const std::string& wallet, const std::string& worker, std::uint64_t time);
  // Removes every entry of this wallet and worker; a wallet left without
  // entries is removed.
  void deregister(const std::string& wallet, std::string_view worker);
  // Counts the share on the first entry of this wallet and worker; nothing
  // when there is none.
  void record_share(const std::string& wallet, std::string_view worker, bool accepted, std::uint64_t share_target,
                    std::uint64_t time);
  std::vector<ActiveSession> get_by_wallet(const std::string& wallet) const;
  std::size_t wallet_count() const { return by_wallet_.size(); }
  // Calls f(entry) for every entry of every wallet.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [wallet, entries] : by_wallet_) {
      for (const auto& e : entries) f(e);
    }
  }

 private:
  std::unordered_map<std::string, std::vector<ActiveSession>> by_wallet_;
};

// Splits a worker name at its first "." into (wallet, worker); a name without
// one is all wallet, worker "default". Either part may be empty.
std::pair<std::string, std::string> parse_wallet_worker(std::string_view name);

}  // namespace corvane::pool
