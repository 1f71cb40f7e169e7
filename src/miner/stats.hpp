#pragma once
// The miner's shared counters, the status panel printed from them every 10
// seconds, and the short hash form used in log fields.
//
// MinerStats is shared by reference between start-up, the workers, the
// clients and the status task. Its counters are plain atomics with no lock:
// each writer adds to or stores its own counter, and a panel may mix values
// read a moment apart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"

namespace corvane::miner {

enum class MinerMode : std::uint8_t { Pool, Solo };

// "pool" or "solo", as the command line and the panel write it.
std::string_view mode_name(MinerMode mode);
// "Pool" or "Solo", the mode's debug text.
std::string_view mode_debug_name(MinerMode mode);

class MinerStats {
 public:
  static std::shared_ptr<MinerStats> create() { return std::make_shared<MinerStats>(); }

  // Each accessor hands out the counter itself; callers load, add or store.
  std::atomic<std::uint64_t>& nonces() { return nonces_; }  // +100 per finished batch
  std::atomic<std::uint64_t>& accepted_shares() { return accepted_shares_; }
  std::atomic<std::uint64_t>& accepted_blocks() { return accepted_blocks_; }
  std::atomic<std::uint64_t>& rejected() { return rejected_; }
  std::atomic<std::uint64_t>& current_height() { return current_height_; }

 private:
  std::atomic<std::uint64_t> nonces_{0};
  std::atomic<std::uint64_t> accepted_shares_{0};
  std::atomic<std::uint64_t> accepted_blocks_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> current_height_{0};
};

// The first 16 hexadecimal digits of the hash followed by "…".
std::string short_hash(const core_types::Hash& hash);

// "{h}h {m}m {s}s", "{m}m {s}s" or "{s}s".
std::string format_uptime(std::uint64_t secs);
// "{:.2} MH/s", "{:.2} kH/s" or "{:.1} H/s".
std::string format_hashrate(double nonces_per_sec);

// The 12 lines of one panel, each ending with a line end. The hash rate is
// the nonces counted since `prev_nonces` over `dt_secs` (0 when dt is not
// positive or the count went down). With `colour`, every run of
// box-drawing characters is wrapped in cyan and reset sequences.
std::string status_panel(MinerStats& stats, MinerMode mode, std::uint64_t threads,
                         std::uint64_t uptime_secs, std::uint64_t prev_nonces, double dt_secs, bool colour);

// Writes status_panel to standard output one line per write, the uptime
// counted in whole seconds since `start`; coloured only on a terminal
// (support_io::log::colour_output).
void print_status(MinerStats& stats, MinerMode mode, std::uint64_t threads,
                  std::chrono::steady_clock::time_point start, std::uint64_t prev_nonces, double dt_secs);

// A panel at once, then one every 10 s, until the task is cancelled or its
// executor stops.
boost::asio::awaitable<void> run_status_task(std::chrono::steady_clock::time_point start,
                                             MinerMode mode, std::uint64_t threads,
                                             std::shared_ptr<MinerStats> stats);

}  // namespace corvane::miner
