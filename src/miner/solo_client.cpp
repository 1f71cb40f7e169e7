/*
 * Turns node block templates into mining jobs and block shares into blocks posted back to the
 * node. Each fetched template is checked against the request and the configured chain, the dataset
 * is rebuilt when the template needs another one, and a job is built whose coinbase carries a
 * per-job counter. A block share becomes a proof-carrying block that is saved to the pending
 * directory before it is posted, then removed or marked fatal by the node's answer.
 * run_solo_client owns the dataset, current job, job counter and settled generation, and lends
 * them by reference to poll_once and handle_share. It races share receipt against a poll timer.
 */
#include "miner/solo_client.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/coinbase.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "miner/coordinator.hpp"
#include "miner/http_client.hpp"
#include "profile/network_profile.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"
#include "support_io/log.hpp"

namespace corvane::miner {

namespace log = support_io::log;
using support::err;

namespace {

// Every check in this file reports its failure through this Solo error variant, carrying only the
// text.
support::Err<MinerError> solo(std::string text) { return err(MinerError{miner_error::Solo{std::move(text)}}); }

// Builds text such as diverges("params_id", "3", "4") → "template params_id divergente: expected=3
// template=4". A and B must be appendable to std::string, as strings and string views are.
template <class A, class B>
std::string diverges(std::string_view what, const A& expected, const B& got) {
  std::string s("template ");
  s.append(what);
  s.append(" divergente: expected=");
  s.append(expected);
  s.append(" template=");
  s.append(got);
  return s;
}

// The v1 chain's genesis hash as its templates write it.
const std::string& v1_genesis_hash_text() {
  // A function-local static, so the genesis block is built and hashed once, on the first call. It
  // is only reached when the configured chain is CHAIN_V1.
  static const std::string text =
      crypto::block_hash(consensus::canonical_genesis_block(consensus::CHAIN_V1).header).to_hex();
  return text;
}

// A seed that is not valid hash hex fails here, before any dataset comparison or job building
// looks at it.
support::Result<Hash, MinerError> template_epoch_seed(const BlockTemplate& t) {
  auto seed = hex_to_hash(t.vporam_epoch_seed);
  if (!seed) return solo("invalid template vporam_epoch_seed");
  return *seed;
}

}  // namespace

support::Result<void, MinerError> verify_template_matches_request_for_chain(const BlockTemplate& t,
                                                                           std::uint8_t requested_tier,
                                                                           std::uint32_t params_id,
                                                                           std::string_view chain_id) {
  // The tier is compared first, so a template wrong in both tier and params id reports only the
  // tier.
  if (t.vporam_tier != requested_tier) {
    return solo("template tier divergente do solicitado: requested=" + std::to_string(requested_tier) +
                " template=" + std::to_string(t.vporam_tier));
  }
  if (t.vporam_params_id != params_id) {
    return solo(diverges("params_id", std::to_string(params_id), std::to_string(t.vporam_params_id)));
  }
  // An empty configured chain id stops here, after only the tier and params id have been checked.
  if (chain_id.empty()) return {};
  if (t.chain_id != chain_id) return solo(diverges("chain_id", chain_id, t.chain_id));
  // The expected profile texts come from the configured chain id, not the template's. A template
  // with the right chain id but other profile text is still refused.
  const auto profile = profile::NetworkProfile::for_chain(chain_id);
  const std::string& network = profile.network_profile;
  if (t.network_profile != network) return solo(diverges("network_profile", network, t.network_profile));
  const std::string stratum = profile.stratum_profile();
  if (t.stratum_profile != stratum) return solo(diverges("stratum_profile", stratum, t.stratum_profile));
  // Only the v1 chain has its genesis hash checked; other chains pass without this comparison.
  if (chain_id == consensus::CHAIN_V1 && t.genesis_hash != v1_genesis_hash_text()) {
    return solo(diverges("genesis_hash", v1_genesis_hash_text(), t.genesis_hash));
  }
  return {};
}

// Rebuilding requires no comparison to fail only if all three of params id, tier and epoch seed
// equal the cache's; any single difference asks for the template's seed.
support::Result<std::optional<Hash>, MinerError> dataset_seed_to_rebuild(const MinerDatasetCache& current,
                                                                        const BlockTemplate& t) {
  auto seed = template_epoch_seed(t);
  if (!seed) return err(seed.error());
  if (t.vporam_params_id == current.params_id && t.vporam_tier == current.tier && *seed == current.epoch_seed) {
    // An empty optional means "no rebuild", which is distinct from the error returned for an
    // unparsable seed.
    return std::optional<Hash>();
  }
  CORVANE_LOG_WARN("miner::solo_client", "solo: vporam dataset mismatch — regenerating",
                   log::kv("current_params_id", current.params_id),
                   log::kv("required_params_id", t.vporam_params_id));
  return std::optional<Hash>(*seed);
}

// This is the blocking variant; poll_once instead awaits generate_in_background so its task keeps
// serving shares.
support::Result<void, MinerError> ensure_dataset_matches_template_with_options(MinerDatasetCache& current,
                                                                              const BlockTemplate& t,
                                                                              bool tier_dataset_size) {
  auto seed = dataset_seed_to_rebuild(current, t);
  if (!seed) return err(seed.error());
  if (!*seed) return {};
  auto rebuilt = generate_for_tier_with_dataset_size(**seed, t.vporam_params_id, t.vporam_tier, tier_dataset_size);
  if (!rebuilt) return err(rebuilt.error());
  // `current` is only overwritten after a successful build, so a failure leaves the caller's
  // dataset as it was.
  current = std::move(rebuilt).value();
  return {};
}

support::Result<MiningJob, MinerError> build_solo_job(const BlockTemplate& t, const SoloClientConfig& config,
                                                      const MinerDatasetCache& dataset,
                                                      std::uint64_t coinbase_counter) {
  auto seed = template_epoch_seed(t);
  if (!seed) return err(seed.error());
  // poll_once calls this only after a rebuild, so a mismatch here means the dataset handed in is
  // not the one the template needs.
  if (*seed != dataset.epoch_seed) {
    return solo("dataset epoch_seed mismatch: template=" + t.vporam_epoch_seed +
                " dataset=" + dataset.epoch_seed.to_hex());
  }
  if (t.vporam_params_id != dataset.params_id) {
    return solo("dataset params_id mismatch: template=" + std::to_string(t.vporam_params_id) +
                " dataset=" + std::to_string(dataset.params_id));
  }
  if (t.vporam_tier != dataset.tier) {
    return solo("dataset vporam_tier mismatch: template=" + std::to_string(t.vporam_tier) +
                " dataset=" + std::to_string(dataset.tier));
  }

  // The counter is written as 8 bytes little-endian; counter 0x0102 gives 02 01 00 00 00 00 00 00.
  core_types::Bytes script_sig(8);
  for (std::size_t i = 0; i < 8; ++i) script_sig[i] = static_cast<std::uint8_t>(coinbase_counter >> (8 * i));
  core_types::Transaction coinbase =
      consensus::build_coinbase_tx(t.height, t.fee_total, config.miner_script, std::move(script_sig));
  // The signature script is outside the transaction id, so the counter there
  // alone would leave every job of one template with the same Merkle root
  // and the workers searching the same headers again. The lock time is
  // inside it: its upper half carries the counter, as the pool's coinbases
  // carry their extranonce.
  coinbase.lock_time = (coinbase_counter & 0xffff'ffffu) << 32 | (t.height & 0xffff'ffffu);
  // The id is taken after the lock time is set, so it covers the counter. For example, counter 3
  // at height 100 gives lock time 0x00000003'00000064.
  const Hash coinbase_id = crypto::tx_id(coinbase);

  // The branches are kept in template order; the first bad entry aborts the whole job.
  std::vector<Hash> branches;
  branches.reserve(t.merkle_branches.size());
  for (const std::string& text : t.merkle_branches) {
    auto h = hex_to_hash(text);
    if (!h) return solo("invalid merkle branch hex: " + text);
    branches.push_back(*h);
  }
  // The root is folded up from the coinbase id, so a different counter yields a different root for
  // the same branch list.
  const Hash merkle_root = crypto::reconstruct_merkle_root(coinbase_id, branches);

  auto prev_hash = hex_to_hash(t.prev_hash);
  if (!prev_hash) return solo("invalid prev_hash hex: " + t.prev_hash);
  auto dataset_root = hex_to_hash(t.vporam_dataset_root);
  if (!dataset_root) return solo("invalid vporam_dataset_root hex: " + t.vporam_dataset_root);

  MiningJob job;
  // One extra slot is reserved for the coinbase, which stays at index 0. submit_solo_block reads
  // its first output's script from there.
  job.transactions.reserve(t.transactions.size() + 1);
  job.transactions.push_back(std::move(coinbase));
  for (const std::string& text : t.transactions) {
    auto bytes = support::from_hex(text);
    // Any template transaction that fails to decode aborts the job, so a job never holds a partial
    // transaction list.
    if (!bytes) return solo("tx hex decode: odd length or a character that is not a hexadecimal digit");
    auto tx = serialization::decode<core_types::Transaction>(*bytes);
    if (!tx) return solo("tx decode: " + tx.error().display());
    job.transactions.push_back(std::move(tx).value());
  }

  // The challenge context is the configured chain id's bytes, not the template's; an empty
  // configured id gives an empty context.
  job.challenge_context.assign(config.chain_id.begin(), config.chain_id.end());
  job.dataset = dataset.dataset;
  job.generation = 0;
  job.prev_hash = *prev_hash;
  job.merkle_root = merkle_root;
  job.timestamp = t.timestamp;
  job.height = t.height;
  job.difficulty_target = t.difficulty_target;
  job.vporam_epoch = t.vporam_epoch;
  job.vporam_dataset_root = *dataset_root;
  // Share and block target are the same value, so solo mining sets no easier share threshold below
  // the block target.
  job.share_target = t.difficulty_target;
  job.block_target = t.difficulty_target;
  job.version = t.version;
  job.vporam_params_id = t.vporam_params_id;
  job.vporam_tier = t.vporam_tier;
  return job;
}

std::string_view outcome_name(SubmitBlockOutcome outcome) {
  switch (outcome) {
    case SubmitBlockOutcome::AcceptedNew:
      return "AcceptedNew";
    case SubmitBlockOutcome::AlreadyKnown:
      return "AlreadyKnown";
    case SubmitBlockOutcome::RejectedCompeting:
      return "RejectedCompeting";
    case SubmitBlockOutcome::RejectedInvalid:
      return "RejectedInvalid";
  }
  // This is reached only by a value outside the four enumerators, which yields an empty name.
  return "";
}

namespace {

// A saved block posted once: what came back, and what it made of the file.
struct Posted {
  // The default answer for a Posted built without a reply.
  PostResult::Kind reply = PostResult::Kind::NoResponse;
  Verdict verdict;

  // Rejected, or refused for good: the node will never take this block.
  bool turned_down() const {
    // RejectedCompeting and RejectedInvalid count as turned down, as does a Refused verdict.
    // AcceptedNew, AlreadyKnown and any Unsettled verdict do not.
    return verdict.kind == Verdict::Kind::Refused ||
           (verdict.kind == Verdict::Kind::Outcome && (verdict.outcome == SubmitBlockOutcome::RejectedCompeting ||
                                                       verdict.outcome == SubmitBlockOutcome::RejectedInvalid));
  }
  // Maps the verdict to the submit result. An unsettled verdict's prefix tells whether nothing
  // came back ("POST") or the reply could not be read ("parse").
  support::Result<SubmitBlockOutcome, MinerError> result() const {
    switch (verdict.kind) {
      case Verdict::Kind::Outcome:
        return verdict.outcome;
      case Verdict::Kind::Refused:
        return solo("submit_block refused: " + verdict.error);
      case Verdict::Kind::Unsettled:
        break;
    }
    return solo((reply == PostResult::Kind::NoResponse ? "submit_block POST: " : "submit_block parse: ") +
                verdict.error);
  }
};

// Posts a saved block and files it by the answer: removed once the node has
// it, fatal once the node turned it down, left pending otherwise.
boost::asio::awaitable<Posted> post_saved(const Hash& hash, core_types::Bytes body, const SoloPendingBlockDir& dir,
                                          const BlockPoster& post, const std::string& url) {
  // The body is moved into the poster; the file on disk is the only copy left for a later retry.
  const PostResult reply = co_await post(url, std::move(body));
  Posted posted{reply.kind, verdict_of(reply)};
  // An Unsettled verdict touches neither branch, so the file stays pending for reconciliation on
  // the next start.
  if (posted.turned_down()) {
    dir.mark_fatal(hash);
  } else if (posted.verdict.kind == Verdict::Kind::Outcome) {
    dir.remove(hash);
  }
  co_return posted;
}

}  // namespace

boost::asio::awaitable<support::Result<SubmitBlockOutcome, MinerError>> submit_solo_block(
    const MiningJob& job, const ShareFound& share, const SoloPendingBlockDir& dir, const BlockPoster& post,
    const std::string& node_url) {
  // The params and dataset are checked before any pending lookup, so with either missing nothing
  // is posted at all.
  const auto params = vporam::vporam_params(job.vporam_params_id);
  if (!params) co_return err(MinerError{miner_error::UnknownParams{job.vporam_params_id}});
  if (!job.dataset) co_return solo("build_proof: " + vporam::ProofError::empty_dataset().display());
  const std::string url = node_url + "/v1/mining/submit_block";

  // Never a second pending block on one parent while the node has not judged
  // the first: a sibling adds nothing but another file. Only a waiting block
  // that pays this run's script stands in for the find, and only until the
  // node turns it down.
  const core_types::Bytes no_script;
  // This falls back to an empty script when the job has no coinbase output. no_script lives in the
  // coroutine frame, so the reference stays valid across the awaits below.
  const core_types::Bytes& script = job.transactions.empty() || job.transactions[0].outputs.empty()
                                        ? no_script
                                        : job.transactions[0].outputs[0].script_pubkey;
  if (auto waiting = dir.pending_for_parent(job.prev_hash, script)) {
    const Hash waiting_hash = waiting->first;
    CORVANE_LOG_INFO("miner::solo_client", "solo: a block of this parent is pending — submitting it again",
                     log::kv("block_hash", waiting_hash.to_hex()), log::kv("height", job.height));
    // The waiting block's body is moved out; its hash was copied first, since marking and removing
    // need it after the move.
    const Posted again = co_await post_saved(waiting_hash, std::move(waiting->second), dir, post, url);
    // An accepted, already-known or unsettled answer for the waiting block ends the call, and the
    // new share is dropped without a proof being built.
    if (!again.turned_down()) {
      if (again.verdict.kind == Verdict::Kind::Outcome) {
        CORVANE_LOG_INFO("miner::solo_client", "block submitted to node", log::kv("nonce", share.nonce),
                         log::kv("height", job.height), log::kv("outcome", outcome_name(again.verdict.outcome)));
      }
      co_return again.result();
    }
    CORVANE_LOG_WARN("miner::solo_client", "solo: pending block of this parent turned down — submitting the new one",
                     log::kv("block_hash", waiting_hash.to_hex()), log::kv("height", job.height),
                     log::kv("answer", again.verdict.kind == Verdict::Kind::Outcome
                                           ? std::string(outcome_name(again.verdict.outcome))
                                           : again.verdict.error));
  }

  // The challenge seed is taken from the header while its proof hash is still zero; the proof hash
  // and final mix are filled in after the proof exists.
  core_types::BlockHeader header = job.header(share.nonce, Hash::zero());
  const Hash seed = vporam::compute_challenge_seed(job.challenge_context, vporam::compute_header_preimage(header));
  auto built = vporam::build_proof(seed, *job.dataset, params->access_count);
  if (!built) co_return solo("build_proof: " + built.error().display());
  header.vporam_proof_hash = vporam::proof_hash(built->proof);
  header.vporam_final_mix = built->final_mix;

  core_types::Block block;
  block.header = header;
  block.transactions = job.transactions;
  block.vporam_proof.bytes = built->proof.to_bytes();
  core_types::Bytes encoded = serialization::encode(block);
  // The hash is taken after the proof fields are set, so it names the final header that the
  // pending file is keyed by.
  const Hash hash = crypto::block_hash(header);

  // Saving comes before posting, so a crash or lost reply during the post still leaves the block
  // on disk for the next start.
  if (auto saved = dir.save(hash, encoded); !saved) {
    CORVANE_LOG_ERROR("miner::solo_client", "solo: pending_block save failed — NOT submitting",
                      log::kv("error", saved.error()), log::kv("height", job.height));
    co_return solo("solo pending_block save: " + saved.error());
  }

  // The answer for the new block alone becomes the result; a waiting block turned down above is
  // already marked fatal.
  const Posted posted = co_await post_saved(hash, std::move(encoded), dir, post, url);
  if (posted.verdict.kind == Verdict::Kind::Outcome) {
    CORVANE_LOG_INFO("miner::solo_client", "block submitted to node", log::kv("nonce", share.nonce),
                     log::kv("height", job.height), log::kv("outcome", outcome_name(posted.verdict.outcome)));
  }
  co_return posted.result();
}

std::string short_root(std::string_view text) {
  // Characters, not bytes: a UTF-8 sequence is never cut.
  std::size_t end = 0;
  // chars counts character starts seen; the loop stops on the 17th start, at its index. A
  // 20-letter ASCII text gives end = 16.
  for (std::size_t chars = 0; end < text.size(); ++end) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte begins a character.
    const bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_char && chars++ == 16) break;
  }
  // The ellipsis is appended even when the whole text fit, for example "abc" → "abc…".
  return std::string(text.substr(0, end)) + "…";
}

std::optional<core_types::Hash> hex_to_hash(std::string_view text) { return core_types::Hash::from_hex(text); }

}  // namespace corvane::miner

namespace corvane::miner {

namespace {

constexpr std::string_view SOLO = "miner::solo_client";

// One template poll: fetch, check, dataset, job, dispatch. Every failure is
// logged and leaves the job in force.
boost::asio::awaitable<void> poll_once(const SoloClientConfig& config, const NodeHttpClient& client,
                                       JobSubmitter& submitter, MinerDatasetCache& dataset,
                                       std::optional<MiningJob>& current_job, std::uint64_t& job_counter) {
  // Each early return below leaves current_job and the submitter's job untouched, so the workers
  // keep mining the previous job.
  auto fetched = co_await fetch_template(client, config.node_url, config.tier);
  if (!fetched) {
    CORVANE_LOG_WARN(SOLO, "fetch_template error: " + display(fetched.error()));
    co_return;
  }
  const BlockTemplate& t = *fetched;
  // The height is published before the integrity checks, so the panel shows the node's height even
  // for a template that is refused.
  config.stats->current_height().store(t.height);
  if (auto ok = verify_template_matches_request_for_chain(t, config.tier, config.vporam_params_id, config.chain_id);
      !ok) {
    CORVANE_LOG_WARN(SOLO, "solo: template rejeitado por integridade: " + display(ok.error()));
    co_return;
  }
  CORVANE_LOG_INFO(SOLO, "solo: template aceito (tier confere)", log::kv("height", t.height),
                   log::kv("requested_tier", config.tier), log::kv("template_tier", t.vporam_tier),
                   log::kv("params_id", t.vporam_params_id), log::kv("dataset_root", short_root(t.vporam_dataset_root)));
  // The rebuild runs off this task, so the status panel and the shares keep
  // moving meanwhile and a stop does not wait for it.
  auto rebuild = dataset_seed_to_rebuild(dataset, t);
  // rebuild is true with a seed only when a new dataset is needed; a parse error falls through to
  // the check at 394.
  if (rebuild && *rebuild) {
    auto built = co_await generate_in_background(**rebuild, t.vporam_params_id, t.vporam_tier,
                                                 config.experimental_tier_dataset_size);
    // An empty outer value means the background generation was abandoned; nothing is logged and
    // the old dataset stays.
    if (!built) co_return;  // given up: the client is being stopped
    if (*built) {
      dataset = std::move(*built).value();
    } else {
      // A failed build becomes the rebuild error, so one check below reports both a bad seed and a
      // failed generation.
      rebuild = err(built->error());
    }
  }
  if (!rebuild) {
    CORVANE_LOG_WARN(SOLO, "solo: dataset/template mismatch could not be repaired: " + display(rebuild.error()));
    co_return;
  }
  // The counter advances even when building the job then fails, so no two built jobs share a
  // counter value: 0, 1, 2 and so on.
  const std::uint64_t counter = job_counter++;
  auto job = build_solo_job(t, config, dataset, counter);
  if (!job) {
    CORVANE_LOG_WARN(SOLO, "build_solo_job error: " + display(job.error()));
    co_return;
  }
  // The copy is stored before the job is moved into the submitter, because handle_share later
  // needs the job to build the block.
  current_job = *job;
  submitter.submit_job(std::move(job).value());
  CORVANE_LOG_INFO(SOLO, "new solo job dispatched", log::kv("height", t.height));
}

// What became of a block share.
enum class ShareHandled : std::uint8_t {
  // Nothing also covers a RejectedInvalid answer: an invalid block says nothing about whether the
  // parent already has a child.
  Nothing,  // ignored, or the road failed: the job stays in force
  // The node has a block at this job's height on its parent now (ours, or a
  // competitor's): every further block of the job is a sibling that can never
  // become canonical and only fills the node's side store, so the job is done.
  JobSettled,
};

boost::asio::awaitable<ShareHandled> handle_share(const SoloClientConfig& config, const SoloPendingBlockDir& dir,
                                                  const BlockPoster& post, const JobSubmitter& submitter,
                                                  const std::optional<MiningJob>& current_job,
                                                  std::optional<std::uint64_t> settled_generation,
                                                  const ShareFound& share) {
  if (!share.is_block) {
    CORVANE_LOG_DEBUG(SOLO, "ignoring non-block share", log::kv("nonce", share.nonce));
    co_return ShareHandled::Nothing;
  }
  // A share mined for an earlier generation is dropped, since its job's transactions and dataset
  // are no longer current_job's.
  const std::uint64_t current = submitter.generation();
  if (share.generation != current) {
    CORVANE_LOG_DEBUG(SOLO, "ignoring stale share (generation mismatch)", log::kv("gen", share.generation),
                      log::kv("current", current));
    co_return ShareHandled::Nothing;
  }
  // A nullopt settled generation never equals a share's generation, so before any settlement this
  // filter passes every share.
  if (settled_generation == share.generation) {
    CORVANE_LOG_DEBUG(SOLO, "ignoring block share of a job the node already has a block for",
                      log::kv("gen", share.generation));
    co_return ShareHandled::Nothing;
  }
  if (!current_job) {
    CORVANE_LOG_WARN(SOLO, "block share received but no current job");
    co_return ShareHandled::Nothing;
  }
  // The road works on its own copy: the current job may be replaced by
  // nothing else while it runs (this task is the only writer), but the copy
  // keeps the road independent of that rule.
  const MiningJob job = *current_job;
  // A failed submission keeps its pending file, and the job stays in force so later shares can
  // still be tried.
  const auto result = co_await submit_solo_block(job, share, dir, post, config.node_url);
  if (!result) {
    CORVANE_LOG_WARN(SOLO, "submit_solo_block error — pending kept for retry on boot",
                     log::kv("error", display(result.error())));
    co_return ShareHandled::Nothing;
  }
  switch (*result) {
    case SubmitBlockOutcome::AcceptedNew:
      // Only AcceptedNew counts as an accepted block; AlreadyKnown changes no counter but still
      // settles the job.
      config.stats->accepted_blocks().fetch_add(1);
      CORVANE_LOG_INFO(SOLO, "block accepted by node", log::kv("height", job.height));
      break;
    case SubmitBlockOutcome::AlreadyKnown:
      CORVANE_LOG_INFO(SOLO, "block already known (idempotent) — pending removed", log::kv("height", job.height));
      break;
    case SubmitBlockOutcome::RejectedCompeting:
      config.stats->rejected().fetch_add(1);
      CORVANE_LOG_WARN(SOLO, "block rejected (competing chain) — marked .fatal", log::kv("height", job.height));
      break;
    case SubmitBlockOutcome::RejectedInvalid:
      config.stats->rejected().fetch_add(1);
      CORVANE_LOG_ERROR(SOLO, "block rejected as invalid — marked .fatal", log::kv("height", job.height));
      // An invalid block returns before the JobSettled below, so the job keeps running and its
      // next share gets its own attempt.
      co_return ShareHandled::Nothing;
  }
  co_return ShareHandled::JobSettled;
}

}  // namespace

boost::asio::awaitable<support::Result<void, MinerError>> run_solo_client(SoloClientConfig config,
                                                                          std::shared_ptr<JobSubmitter> submitter,
                                                                          MinerDatasetCache dataset,
                                                                          ShareReceiver shares) {
  // The same as the five-argument overload below, with a default-constructed NodeHttpClient.
  return run_solo_client(std::move(config), std::move(submitter), std::move(dataset), std::move(shares),
                         NodeHttpClient());
}

boost::asio::awaitable<support::Result<void, MinerError>> run_solo_client(SoloClientConfig config,
                                                                          std::shared_ptr<JobSubmitter> submitter,
                                                                          MinerDatasetCache dataset,
                                                                          ShareReceiver shares,
                                                                          NodeHttpClient client) {
  namespace asio = boost::asio;
  // A directory that cannot be opened ends the client before any template is fetched or any share
  // is read.
  auto opened = SoloPendingBlockDir::create(config.pending_dir);
  if (!opened) co_return solo("pending_dir init: " + opened.error());
  const SoloPendingBlockDir dir = std::move(opened).value();
  const BlockPoster post = block_poster(client);
  // Reconciliation completes before the first poll, so blocks left from an earlier run are posted
  // before any new job exists.
  co_await reconcile_solo_pending(dir, post, config.node_url);

  // The poll interval is clamped to at least one second; a configured 0 becomes 1 s.
  const auto period = std::chrono::seconds(std::max<std::uint64_t>(config.poll_interval_secs, 1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // next_tick starts at now, so the first timer wait completes at once and the first poll runs
  // immediately.
  auto next_tick = std::chrono::steady_clock::now();
  std::optional<MiningJob> current_job;
  std::uint64_t job_counter = 0;
  std::optional<std::uint64_t> settled_generation;

  // A settled job is replaced at once rather than at the next tick: on an
  // easy chain the workers would otherwise find sibling after sibling of the
  // block just taken, until the node's side store for that parent is full
  // and every further answer is an error that leaves a pending file no node
  // will ever accept. The tick schedule itself is unchanged.
  const auto on_share = [&](const ShareFound& found) -> asio::awaitable<void> {
    // The lambda captures the loop's locals by reference; it is only awaited inside the loop,
    // while the frame holding them still exists.
    const ShareHandled handled =
        co_await handle_share(config, dir, post, *submitter, current_job, settled_generation, found);
    if (handled != ShareHandled::JobSettled) co_return;
    // The generation is recorded before polling, so further shares of the settled job are dropped
    // even if that poll fails and keeps the job.
    settled_generation = found.generation;
    co_await poll_once(config, client, *submitter, dataset, current_job, job_counter);
  };

  for (;;) {
    // The deadline is absolute. When polls run late, next_tick is already past, the timer fires at
    // once, and missed ticks are caught up one after another.
    timer.expires_at(next_tick);
    // Both operations report, also the one cancelled after the other won: a
    // share taken from the channel in that instant is never dropped.
    auto [order, rec_ec, share, timer_ec] =
        co_await asio::experimental::make_parallel_group(shares.async_receive(timer.get_executor(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool ticked = !timer_ec;
    const bool received = !rec_ec;
    // A closed channel is the only normal exit; a share that arrived in the same round is not
    // handled.
    if (rec_ec == asio::error::eof) {
      CORVANE_LOG_INFO(SOLO, "shares channel closed — solo client exiting");
      co_return support::Result<void, MinerError>{};
    }
    // When the receive finished first, the share is handled before the tick's poll can dispatch
    // another job and make its generation stale.
    if (received && order[0] == 0) co_await on_share(share);
    if (ticked) {
      next_tick += period;
      co_await poll_once(config, client, *submitter, dataset, current_job, job_counter);
    }
    // When the timer won but a share was still taken, it is handled after the poll and checked
    // against the generation current by then.
    if (received && order[0] != 0) co_await on_share(share);
  }
}

}  // namespace corvane::miner
