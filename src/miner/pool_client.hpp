#pragma once
// The miner's Stratum client: one task that connects to the pool (plain TCP
// or TLS), subscribes and authorizes, turns every "mining.notify" into a job
// for the workers (regenerating the dataset on a thread of its own when the
// job needs another), submits the workers' shares, reads the pool's replies, and
// reconnects with exponential backoff whenever the connection ends. Only a
// refused authorization ends it with an error.
//
// Everything runs on the task's executor, one step at a time; the task's
// state needs no lock. Shared with other threads: the JobSubmitter, the share
// channel (filled by the workers), the MinerStats counters, and the
// connection's share target, an atomic the workers read at every round.
// Pool lines are read by a companion task of the connection into a bounded
// queue, so a share or a shutdown never interrupts a read and no half-read
// line is lost; the connection's end closes the stream and so ends that task.
// A regeneration is awaited off the executor and given up at shutdown.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "miner/channels.hpp"
#include "miner/coordinator.hpp"
#include "miner/dataset.hpp"
#include "miner/error.hpp"
#include "miner/job.hpp"
#include "miner/pool_messages.hpp"
#include "miner/stats.hpp"
#include "support/result.hpp"

namespace corvane::miner {

struct PoolMinerConfig {
  std::string pool;  // "host:port" ("[v6]:port" for an IPv6 literal)
  bool pool_tls = false;
  std::optional<std::string> pool_tls_server_name;  // DNS name or IP literal the certificate must carry
  std::optional<std::filesystem::path> pool_tls_ca_cert_path;  // the only certificates trusted
  std::string wallet;
  std::string worker;
  std::string chain_id;
  bool experimental_tier_dataset_size = false;
  std::shared_ptr<MinerStats> stats;
};

// Pool lines queued while the client is busy elsewhere (a dataset
// regeneration, a slow write); a pool that sends more is disconnected and
// reconnected with backoff. Far above what a pool sends in a regeneration's
// time: a notify or two and the replies to the submits in flight. Counted
// with a queue entry's own size per line.
inline constexpr std::size_t MAX_QUEUED_POOL_BYTES = 1u << 20;
// Unanswered submits kept per connection; shares beyond are dropped.
inline constexpr std::size_t MAX_IN_FLIGHT_SUBMITS = 128;
// Bounds on the steps the pool could otherwise stall forever: resolving and
// connecting with the TLS handshake, each handshake reply, each write. A
// silent pool in the message loop is noticed by TCP keepalive.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds HANDSHAKE_REPLY_TIMEOUT{30};
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
inline constexpr std::chrono::seconds REJECTION_WARNING_INTERVAL{30};

// A watched flag, false until fire(). Lives on one executor: fire, fired and
// the waits all run there.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(boost::asio::any_io_executor ex);
  void fire();
  bool fired() const { return st_->fired; }
  // Completes once fired (at once when it already is).
  template <class Token>
  auto async_wait(Token&& token) {
    return st_->timer.async_wait(std::forward<Token>(token));
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex);
    boost::asio::steady_timer timer;
    bool fired = false;
  };
  std::shared_ptr<State> st_;
};

// min(base * 2^min(attempt, 30), maximum) plus the wall clock's nanoseconds
// modulo (jitter + 1); saturates instead of overflowing.
std::uint64_t backoff_wait_ms(std::uint32_t attempt, std::uint64_t base, std::uint64_t maximum, std::uint64_t jitter);

// The job of a notify: coinbase part 1, four zero bytes, part 2 decoded as
// one transaction (nothing when it does not decode exactly), the Merkle root
// from its id and the notify's branches, the header fields from the notify,
// the height from bytes 56..60 of part 1. The job reads `share_target` at
// every round; `share_target_now` is its value at building time.
std::optional<MiningJob> build_mining_job(const NotifyParams& notify, const std::array<std::uint8_t, 4>& extra_nonce_1,
                                          std::string_view chain_id,
                                          std::shared_ptr<const std::atomic<std::uint64_t>> share_target,
                                          std::shared_ptr<const vporam::Dataset> dataset);

// [21, ...] or [code, text holding "stale" in any letter case, ...].
bool is_stale_share_error(const PoolJson& error);

// Takes every share already queued, without waiting; how many.
std::size_t drain_queued_shares(ShareReceiver& shares);

// The "mining.submit" line (without its line feed) of a share.
std::string submit_line(std::uint64_t id, std::string_view worker_name, std::string_view job_id,
                        const ShareFound& share);

// The TLS client of one connection attempt: only the CA file's certificates
// trusted, TLS 1.2 and 1.3, the server name checked (DNS name or IP).
struct TlsConnector {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string server_name;
  bool server_name_is_ip = false;
};
support::Result<TlsConnector, MinerError> stratum_tls_connector(const PoolMinerConfig& config);

// The client task. Success on shutdown or once the share channel is closed;
// the Pool error "authorize failed: {}" when the pool refuses the worker.
boost::asio::awaitable<support::Result<void, MinerError>> run_pool_client(PoolMinerConfig config,
                                                                          std::shared_ptr<JobSubmitter> submitter,
                                                                          MinerDatasetCache dataset,
                                                                          ShareReceiver shares,
                                                                          ShutdownWatch shutdown);

}  // namespace corvane::miner
