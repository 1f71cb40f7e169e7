#pragma once
// The table of connected workers kept for the statistics API: per wallet, the
// authorized connections in registration order with their share counts, the
// time and target of their last share and when they connected. Never saved.
//
// Entries may name the connection that made them. Such a connection holds
// at most one entry per name (a repeated authorize adds none), the sessions
// bound how many names one connection holds, and a closing connection
// retires its own entries, so that neither a flood of authorizes nor closed
// connections grow the table or count as active.
//
// Not synchronised itself: the pool's shared state holds it behind a
// reader/writer lock, the changing operations under the writer lock,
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
  std::uint64_t connection = 0;    // the connection that registered it; 0: not given
  bool operator==(const ActiveSession&) const = default;
};

class SessionRegistry {
 public:
  // Appends an entry, even beside an existing one of the same worker; with
  // a connection, nothing when that connection already has an entry of this
  // wallet and worker.
  void register_session(const std::string& wallet, const std::string& worker, std::uint64_t time,
                        std::uint64_t connection = 0);
  // Removes the entries of this wallet and worker that the connection made.
  void retire(const std::string& wallet, std::string_view worker, std::uint64_t connection);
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
