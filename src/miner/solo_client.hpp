#pragma once
// The solo client's handling of each template it fetches from the node: the
// checks that the template answers the request and belongs to the configured
// chain, bringing the miner's dataset in line with it, and building the job
// the workers mine.
//
// Everything here runs on the solo client's task, one call at a time; the
// client owns its MinerDatasetCache and replaces it only after a rebuild
// (the loop awaits it on a thread of its own). Jobs built earlier keep their
// own handle on the older dataset.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "miner/block_template.hpp"
#include "miner/channels.hpp"
#include "miner/dataset.hpp"
#include "miner/error.hpp"
#include "miner/job.hpp"
#include "miner/pending_blocks.hpp"
#include "miner/stats.hpp"
#include "support/result.hpp"

namespace corvane::miner {

struct SoloClientConfig {
  std::string node_url;               // e.g. "http://127.0.0.1:8080"
  core_types::Bytes miner_script;     // output 0 of every coinbase pays this script
  std::string chain_id;               // empty: templates of any chain are taken
  std::filesystem::path pending_dir;  // found blocks wait here until the node answers
  std::shared_ptr<MinerStats> stats;
  std::uint64_t poll_interval_secs = 5;
  std::uint32_t vporam_params_id = 0;
  // The effective flag (consensus::effective_tier_dataset_size): the option, or a chain
  // whose nodes always bind datasets to the tier.
  bool experimental_tier_dataset_size = false;
  std::uint8_t tier = 2;  // requested from the node; 2..=9
};

// In order, stopping at the first: the tier and params id asked for; then,
// unless the configured chain id is empty, the chain id, the network and
// Stratum profiles, and on "corvane-v1" the genesis hash text, all as exact
// text. A Solo error naming the expected and the received value.
support::Result<void, MinerError> verify_template_matches_request_for_chain(const BlockTemplate& t,
                                                                           std::uint8_t requested_tier,
                                                                           std::uint32_t params_id,
                                                                           std::string_view chain_id);

// The template's epoch seed when the dataset must be rebuilt for it (logged),
// nothing when its params id, tier and epoch seed are the dataset's (the root
// is not compared: the job carries the template's).
support::Result<std::optional<core_types::Hash>, MinerError> dataset_seed_to_rebuild(
    const MinerDatasetCache& current, const BlockTemplate& t);

// Keeps `current` when dataset_seed_to_rebuild finds nothing to do.
// Otherwise builds the template's dataset here, on the calling task, and
// replaces `current` as a whole; on failure `current` stays and the
// builder's error is returned.
support::Result<void, MinerError> ensure_dataset_matches_template_with_options(MinerDatasetCache& current,
                                                                              const BlockTemplate& t,
                                                                              bool tier_dataset_size);

// The job of a template on the current dataset: the coinbase (its
// signature script the counter as u64 little-endian, its lock time the
// counter's low 32 bits above the height's, so that jobs of one template
// differ in Merkle root), the Merkle root from
// its id and the template's branch, and the template's transactions after
// it. Share and block targets are both the template's difficulty target.
support::Result<MiningJob, MinerError> build_solo_job(const BlockTemplate& t, const SoloClientConfig& config,
                                                      const MinerDatasetCache& dataset, std::uint64_t coinbase_counter);

// The variant name of an outcome ("AcceptedNew", ...), as log lines show it.
std::string_view outcome_name(SubmitBlockOutcome outcome);

// The road of a block share: the proof over the job's own dataset (the one
// the share was mined on, even if the client has moved to another since),
// the complete block, saved as pending before it is posted to
// node_url + "/v1/mining/submit_block", then removed or marked fatal as the
// node's answer says (the node's own error for a body that is no block, or
// one too large, also marks it fatal: that block is never taken). When a
// block of the job's parent paying the job's script is already pending, that
// one is posted again instead and the new one is dropped, unless the node
// turns the waiting one down: then the new one is built, saved and posted in
// the same call, and its answer is the result. A save failure posts nothing;
// any other answer leaves the file pending for the next start.
boost::asio::awaitable<support::Result<SubmitBlockOutcome, MinerError>> submit_solo_block(
    const MiningJob& job, const ShareFound& share, const SoloPendingBlockDir& dir, const BlockPoster& post,
    const std::string& node_url);

class JobSubmitter;
class NodeHttpClient;

// The solo client: opens the pending-block directory ("pending_dir init:
// {}" when it cannot), reconciles it, then polls the node for a template
// every poll interval (at least 1 s; the first at once, missed ticks caught
// up) and turns every block share of the current generation into a block
// posted to the node. Once the node has a block for the current job (its
// answer accepted_new, already_known or rejected_competing), the job's further
// blocks are dropped and the next template is fetched at once. Failures of a
// poll or of a block are logged and the loop goes on. Returns success once the share channel is closed; otherwise
// it runs until its task is dropped.
boost::asio::awaitable<support::Result<void, MinerError>> run_solo_client(SoloClientConfig config,
                                                                          std::shared_ptr<JobSubmitter> submitter,
                                                                          MinerDatasetCache dataset,
                                                                          ShareReceiver shares);
// The same through a given HTTP client.
boost::asio::awaitable<support::Result<void, MinerError>> run_solo_client(SoloClientConfig config,
                                                                          std::shared_ptr<JobSubmitter> submitter,
                                                                          MinerDatasetCache dataset,
                                                                          ShareReceiver shares,
                                                                          NodeHttpClient client);

// The first 16 characters of the text (all of a shorter one) and "…".
std::string short_root(std::string_view text);

// 64 hexadecimal digits in either case; nothing otherwise.
std::optional<core_types::Hash> hex_to_hash(std::string_view text);

}  // namespace corvane::miner
