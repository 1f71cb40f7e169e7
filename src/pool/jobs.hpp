#pragma once
// Jobs: the node's template turned into one miner connection's work. The
// coinbase pays the pool and carries the connection's extranonce1, split
// around the miner's 4-byte extranonce2 slot; the Merkle branches let the
// miner rebuild the root from the coinbase alone. The txids, branches and
// transaction list are computed once per template (`TemplateWork`) and shared
// by every connection's job. `JobCache` keeps the issued jobs so that a share
// can be checked against the job it names.
//
// Jobs are immutable once built and shared by reference. `JobCache` is safe
// from any thread: one reader/writer lock, held only for the map work.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "pool/node_client.hpp"
#include "stratum/messages.hpp"

namespace corvane::pool {

// Byte offsets in the encoded coinbase: part 1 is [0, 64), the extranonce2
// slot [64, 68), part 2 the rest.
inline constexpr std::size_t COINBASE_PART1_LEN = 64;
inline constexpr std::size_t EXTRANONCE2_LEN = 4;

struct CoinbaseBase {
  core_types::Transaction coinbase;  // extranonce2 zero
  core_types::Bytes part1;
  core_types::Bytes part2;
};

// Version 1; one marker input whose 12-byte script is height (low 32 bits),
// extranonce1 and the extranonce2 slot, little-endian; output 0 pays
// subsidy - dev + fees to the pool, output 1 the dev share. The lock time
// holds the extranonce1 in its high 32 bits and the height's low 32 bits
// below: a transaction id leaves the input script out, so only the lock time
// makes the Merkle root, and with it the work, differ between sessions.
CoinbaseBase build_coinbase_base(std::uint64_t height, std::uint32_t extranonce1, std::uint64_t fee_total,
                                 std::span<const std::uint8_t> payout_script);

// part 1, the extranonce2 bytes as submitted, part 2.
core_types::Bytes reconstruct_coinbase(std::span<const std::uint8_t> part1,
                                       std::span<const std::uint8_t, EXTRANONCE2_LEN> extranonce2,
                                       std::span<const std::uint8_t> part2);

// What every job of one template shares.
struct TemplateWork {
  NodeTemplate tmpl;
  std::vector<Hash> merkle_branches;  // path of the coinbase leaf, bottom-up
};
std::shared_ptr<const TemplateWork> prepare_template_work(NodeTemplate tmpl);

class JobTemplate {
 public:
  std::string job_id;
  std::string coinbase_part1;  // lower-case hex, always 128 digits
  std::string coinbase_part2;  // lower-case hex
  std::uint32_t extranonce1 = 0;
  std::shared_ptr<const TemplateWork> work;

  const NodeTemplate& tmpl() const { return work->tmpl; }
  const std::vector<Hash>& merkle_branches() const { return work->merkle_branches; }
  const std::vector<core_types::Transaction>& transactions() const { return work->tmpl.transactions; }
};

JobTemplate build_job_template(std::string job_id, std::shared_ptr<const TemplateWork> work, std::uint32_t extranonce1,
                               std::span<const std::uint8_t> payout_script);
// One-off form: prepares the template's shared work for this job alone.
JobTemplate build_job_template(std::string job_id, const NodeTemplate& tmpl, std::uint32_t extranonce1,
                               std::span<const std::uint8_t> payout_script);

// The 14 parameters of "mining.notify", numbers as zero-padded hex.
stratum::Json build_notify_params(const JobTemplate& job, bool clean_jobs);
// The same followed by chain id, network profile, genesis hash and Stratum profile.
stratum::Json build_profiled_notify_params(const JobTemplate& job, bool clean_jobs, const std::string& chain_id,
                                           const std::string& network_profile, const std::string& genesis_hash_hex,
                                           const std::string& stratum_profile);

// Twice the pool's session limit: every connection's current job survives a
// template change even with all sessions connected.
inline constexpr std::size_t JOB_CACHE_CAP = 8192;

class JobCache {
 public:
  explicit JobCache(std::size_t cap = JOB_CACHE_CAP) : cap_(cap) {}

  struct Lookup {
    std::shared_ptr<const JobTemplate> job;  // null when not cached
    bool cleared = false;                    // whether any clear has happened
  };

  // Stores (replacing a job of the same id) after evicting the oldest id at
  // the cap; an id stored twice sits twice in the order.
  std::shared_ptr<const JobTemplate> insert(JobTemplate job);
  Lookup get(const std::string& job_id) const;
  std::size_t len() const;
  void clear();

 private:
  const std::size_t cap_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const JobTemplate>> jobs_;
  std::deque<std::string> order_;
  bool cleared_ = false;
};

}  // namespace corvane::pool
