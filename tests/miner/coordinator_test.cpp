#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "miner/coordinator.hpp"
#include "vporam/proof.hpp"
#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::miner;
using namespace std::chrono_literals;
using core_types::BlockHeader;

constexpr std::string_view CHAIN = "corvane-testnet";
constexpr std::uint64_t ANY = ~std::uint64_t{0};
// Timestamps of the jobs that make rare shares (see below).
constexpr std::uint64_t INTERLEAVED_TIMESTAMP = 1'700'348'288;
constexpr std::uint64_t RESTART_TIMESTAMP = 1'704'807'888;

std::span<const std::uint8_t> chain_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(CHAIN.data()), CHAIN.size()};
}

// 256 items of varied bytes: walks over it take real positions, and a found
// block's proof verifies against its root.
std::shared_ptr<const vporam::Dataset> small_dataset() {
  static const auto d = [] {
    core_types::Bytes bytes(256 * vporam::ITEM_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 512 * 7) & 0xff);
    return std::make_shared<const vporam::Dataset>(vporam::Dataset::from_items(bytes, std::nullopt).value());
  }();
  return d;
}

// A job of parameter set 2 at height 2016·3 + 1 (epoch 3).
MiningJob make_job(std::uint8_t tag, std::uint64_t share_target, std::uint64_t block_target) {
  MiningJob job;
  job.challenge_context.assign(CHAIN.begin(), CHAIN.end());
  job.dataset = small_dataset();
  job.prev_hash.bytes.fill(tag);
  job.merkle_root.bytes.fill(0x22);
  job.timestamp = 1'700'000'000 + tag;
  job.height = 2016 * 3 + 1;
  job.difficulty_target = block_target;
  job.vporam_epoch = 3;
  job.vporam_dataset_root = job.dataset->root().value();
  job.share_target = share_target;
  job.block_target = block_target;
  job.version = 1;
  job.vporam_params_id = 2;
  job.vporam_tier = 2;
  return job;
}

// The header of a job's nonce, assembled field by field here rather than by
// the engine, with the walk's final mix; and its pow hash.
struct Reference {
  BlockHeader header;
  Hash pow;
};
Reference reference(const MiningJob& job, std::uint64_t nonce) {
  Reference r;
  BlockHeader& h = r.header;
  h.version = job.version;
  h.prev_hash = job.prev_hash;
  h.merkle_root = job.merkle_root;
  h.timestamp = job.timestamp;
  h.height = job.height;
  h.nonce = nonce;
  h.difficulty_target = job.difficulty_target;
  h.vporam_tier = job.vporam_tier;
  h.vporam_params_id = job.vporam_params_id;
  h.vporam_epoch = job.vporam_epoch;
  h.vporam_dataset_root = job.vporam_dataset_root;
  const Hash seed = vporam::compute_challenge_seed(chain_bytes(), vporam::compute_header_preimage(h));
  h.vporam_final_mix = vporam::vporam_hash(seed, job.dataset->items(), 16).final_mix;
  r.pow = crypto::pow_hash(h);
  return r;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The engine as start-up runs it.
struct Engine {
  std::shared_ptr<MinerStats> stats = MinerStats::create();
  std::optional<ShareReceiver> shares;
  std::optional<SupervisorHandle> supervisor;
  std::optional<JobSubmitter> submitter;
  bool stopped = false;

  explicit Engine(std::size_t workers) {
    auto c = MiningCoordinator::new_with_stats(workers, stats);
    shares = c.take_share_receiver();
    EXPECT_FALSE(c.take_share_receiver().has_value());
    supervisor.emplace(c.run_mining_workers_with_handle().value());
    submitter.emplace(std::move(c).into_submitter());
  }
  void stop() {
    stopped = true;
    submitter->shutdown();
    const auto joined = supervisor->join();
    EXPECT_TRUE(joined.ok()) << (joined.ok() ? "" : joined.error());
  }
  ~Engine() {
    if (!stopped) stop();
  }

  // Receives until `enough` says so; every share received is kept.
  std::vector<ShareFound> collect(const std::function<bool(const std::vector<ShareFound>&)>& enough) {
    std::vector<ShareFound> got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!enough(got) && std::chrono::steady_clock::now() < end) {
      ShareFound s;
      if (shares->recv_for(s, 100ms) == RecvStatus::Received) got.push_back(s);
    }
    EXPECT_TRUE(enough(got)) << "timed out after " << got.size() << " shares";
    return got;
  }
};

TEST(MiningEngine, IdleWithoutAJobAndClosedAfterShutdown) {
  Engine e(3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.stats->nonces().load(), 0u);
  EXPECT_EQ(e.submitter->generation(), 0u);
  e.stop();
  EXPECT_EQ(e.shares->recv(), std::nullopt);
}

// The share channel drops what it has no room for, and a test thread waiting
// for a core falls behind the workers: where a test looks for particular
// shares, its job makes shares so rare that the workers cannot fill the
// channel before those are sent (a thousand or more rounds with nothing
// received). Each such job's timestamp was searched for to make the smallest
// target that still gives the shares looked for as low as it is.

// The smallest target under which every stream of `workers` has
// `per_stream` shares among the nonces below `span`.
std::uint64_t target_for_stream_starts(const MiningJob& job, std::size_t workers, std::uint64_t span,
                                       std::size_t per_stream) {
  std::uint64_t target = 0;
  for (std::uint64_t stream = 0; stream < workers; ++stream) {
    std::vector<std::uint64_t> values;
    for (std::uint64_t n = stream; n < span; n += workers) values.push_back(consensus::pow_value(reference(job, n).pow));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(per_stream - 1), values.end());
    target = std::max(target, values[per_stream - 1]);
  }
  return target;
}

// Worker i of N tries i, i + N, i + 2N, ...: the first round of every worker
// together is exactly the nonces below NONCE_ROUND·N, each once, each stream
// in order.
TEST(MiningEngine, InterleavedStreamsCoverEveryNonceOnce) {
  for (std::size_t workers : {1u, 4u}) {
    MiningJob job = make_job(1, 0, 0);
    job.timestamp = INTERLEAVED_TIMESTAMP;
    const std::uint64_t span = NONCE_ROUND * workers;
    const std::uint64_t target = target_for_stream_starts(job, workers, span, 2);
    ASSERT_LE(target, ANY / 512) << "shares no longer rare under this job: search its timestamp again";
    job.share_target = target;
    std::set<std::uint64_t> expected;
    for (std::uint64_t n = 0; n < span; ++n) {
      if (consensus::hash_meets_target(reference(job, n).pow, target)) expected.insert(n);
    }

    Engine e(workers);
    e.submitter->submit_job(job);
    EXPECT_EQ(e.submitter->generation(), 1u);
    const auto got = e.collect([&](const std::vector<ShareFound>& s) {
      std::size_t seen = 0;
      for (const auto& x : s) seen += expected.count(x.nonce);
      return seen >= expected.size();
    });
    e.stop();

    std::set<std::uint64_t> below;
    std::map<std::uint64_t, std::uint64_t> last_by_stream;
    for (const ShareFound& s : got) {
      EXPECT_EQ(s.generation, 1u);
      EXPECT_EQ(s.timestamp, job.timestamp);
      const Reference r = reference(job, s.nonce);
      EXPECT_EQ(s.vporam_final_mix, r.header.vporam_final_mix) << s.nonce;
      EXPECT_TRUE(consensus::hash_meets_target(r.pow, target)) << s.nonce;
      if (s.nonce < span) {
        EXPECT_TRUE(below.insert(s.nonce).second) << "nonce twice: " << s.nonce;
      }
      const std::uint64_t stream = s.nonce % workers;
      if (last_by_stream.count(stream)) {
        EXPECT_GT(s.nonce, last_by_stream[stream]);
      }
      last_by_stream[stream] = s.nonce;
    }
    EXPECT_EQ(below, expected) << workers << " workers";
    EXPECT_EQ(e.stats->nonces().load() % NONCE_BATCH, 0u);
  }
}

// Every share is what the job's header gives for its nonce; a block share's
// proof, built from the dataset, passes the consensus verifier.
TEST(MiningEngine, SharesAndBlocksOnAnEasyTarget) {
  const std::uint64_t block_target = ANY / 16;
  const MiningJob job = make_job(2, ANY, block_target);
  Engine e(2);
  e.submitter->submit_job(job);
  const auto got = e.collect([](const std::vector<ShareFound>& s) {
    return s.size() >= 60 && std::ranges::any_of(s, [](const ShareFound& x) { return x.is_block; });
  });
  e.stop();

  const ShareFound* block = nullptr;
  for (const ShareFound& s : got) {
    const Reference r = reference(job, s.nonce);
    EXPECT_EQ(s.vporam_final_mix, r.header.vporam_final_mix) << s.nonce;
    EXPECT_EQ(s.is_block, consensus::hash_meets_target(r.pow, block_target)) << s.nonce;
    if (s.is_block && !block) block = &s;
  }
  ASSERT_NE(block, nullptr);

  Reference r = reference(job, block->nonce);
  const Hash seed = vporam::compute_challenge_seed(chain_bytes(), vporam::compute_header_preimage(r.header));
  auto built = vporam::build_proof(seed, *job.dataset, 16).value();
  r.header.vporam_proof_hash = vporam::proof_hash(built.proof);
  core_types::Block b;
  b.header = r.header;
  b.vporam_proof.bytes = built.proof.to_bytes();
  const auto verified = vporam::verify_block_proof(b, chain_bytes(), job.vporam_dataset_root);
  EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error());
  EXPECT_TRUE(consensus::hash_meets_target(crypto::pow_hash(b.header), block_target));
}

// A new job reaches a busy worker at its next batch boundary: after a
// worker's first share of the new generation none of the old follows. Both
// jobs make shares often; dropped ones leave that order as it is, since each
// worker's shares enter the channel one after another.
TEST(MiningEngine, NewJobReplacesTheOldAtABatchBoundary) {
  const MiningJob a = make_job(3, ANY / 8, 0);
  const MiningJob b = make_job(4, ANY, 0);
  Engine e(2);
  e.submitter->submit_job(a);
  e.collect([](const std::vector<ShareFound>& s) { return !s.empty(); });
  e.submitter->submit_job(b);
  EXPECT_EQ(e.submitter->generation(), 2u);
  // Until both workers are a few rounds into the new job, so that an old
  // share sent some rounds after the switch is among those received.
  const auto got = e.collect([](const std::vector<ShareFound>& s) {
    std::set<std::uint64_t> streams;
    for (const auto& x : s) {
      if (x.generation == 2 && x.nonce / 2 >= 4 * NONCE_ROUND) streams.insert(x.nonce % 2);
    }
    return streams.size() == 2;
  });
  e.stop();

  std::map<std::uint64_t, bool> switched;
  for (const ShareFound& s : got) {
    ASSERT_TRUE(s.generation == 1 || s.generation == 2);
    const std::uint64_t stream = s.nonce % 2;
    if (s.generation == 2) switched[stream] = true;
    if (s.generation == 1) {
      EXPECT_FALSE(switched[stream]) << "old share after the switch: " << s.nonce;
    }
    const Reference r = reference(s.generation == 1 ? a : b, s.nonce);
    EXPECT_EQ(s.vporam_final_mix, r.header.vporam_final_mix) << "share of another job's generation";
  }
}

// A worker busy on a job starts the next at its own index again. The first
// job makes no share, so the channel is empty at the switch; under the new
// one each worker's first nonce is a share and few others are.
TEST(MiningEngine, NewJobRestartsEachStreamAtTheWorkerIndex) {
  const MiningJob a = make_job(3, 0, 0);
  MiningJob b = make_job(4, 0, 0);
  b.timestamp = RESTART_TIMESTAMP;
  b.share_target = target_for_stream_starts(b, 2, 2, 1);
  ASSERT_LE(b.share_target, ANY / 1024) << "shares no longer rare under this job: search its timestamp again";
  Engine e(2);
  e.submitter->submit_job(a);
  // Some worker is past its first round of the first job.
  ASSERT_TRUE(wait_until([&] { return e.stats->nonces().load() >= 2 * NONCE_ROUND; }));
  e.submitter->submit_job(b);
  const auto got = e.collect([](const std::vector<ShareFound>& s) {
    std::set<std::uint64_t> streams;
    for (const auto& x : s) streams.insert(x.nonce % 2);
    return streams.size() == 2;
  });
  e.stop();

  std::set<std::uint64_t> started;
  for (const ShareFound& s : got) {
    ASSERT_EQ(s.generation, 2u) << "a share of the job that makes none: " << s.nonce;
    const std::uint64_t stream = s.nonce % 2;
    if (started.insert(stream).second) {
      EXPECT_EQ(s.nonce, stream) << "the new job's stream restarts at the worker index";
    }
    EXPECT_EQ(s.vporam_final_mix, reference(b, s.nonce).header.vporam_final_mix) << s.nonce;
  }
}

// Hundreds of jobs published as fast as possible, then a last one: every
// worker ends up mining the last, none stays asleep on an older signal.
TEST(MiningEngine, NoWorkerMissesTheNewestJob) {
  Engine e(4);
  std::uint64_t published = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) e.submitter->submit_job(make_job(5, 0, 0));
    e.submitter->submit_job(make_job(6, ANY, 0));
    published += 301;
    const std::uint64_t last = e.submitter->generation();
    EXPECT_EQ(last, published);
    e.collect([&](const std::vector<ShareFound>& s) {
      std::set<std::uint64_t> streams;
      for (const auto& x : s) {
        if (x.generation == last) streams.insert(x.nonce % 4);
      }
      return streams.size() == 4;
    });
    // The next burst stops the shares; drain what is queued of this round.
    e.submitter->submit_job(make_job(5, 0, 0));
    ++published;
    ShareFound s;
    while (e.shares->recv_for(s, 20ms) == RecvStatus::Received) {
    }
  }
}

TEST(MiningEngine, UnknownParameterSetIsCountedButNotHashed) {
  MiningJob job = make_job(7, ANY, ANY);
  job.vporam_params_id = 4;
  Engine e(2);
  e.submitter->submit_job(job);
  ASSERT_TRUE(wait_until([&] { return e.stats->nonces().load() >= 10 * NONCE_BATCH; }));
  e.stop();
  ShareFound s;
  EXPECT_EQ(e.shares->try_recv(s), RecvStatus::Closed);
  EXPECT_EQ(e.stats->nonces().load() % NONCE_BATCH, 0u);
}

// Nobody drains the share channel: it fills to its 1024 entries, the rest is
// dropped, and the workers never wait for room.
TEST(MiningEngine, FullShareChannelDropsInsteadOfStalling) {
  Engine e(2);
  e.submitter->submit_job(make_job(8, ANY, 0));
  ASSERT_TRUE(wait_until([&] { return e.stats->nonces().load() >= SHARE_CHANNEL_CAPACITY + 10 * NONCE_BATCH; }));
  e.stop();
  std::size_t queued = 0;
  while (e.shares->recv()) ++queued;
  EXPECT_EQ(queued, SHARE_CHANNEL_CAPACITY);
}

// The batch entry point gives, lane for lane, what the single walk gives,
// also in a round that leaves the last lanes of the kernel unfilled.
TEST(MiningEngine, BatchedStepMatchesTheSingleWalk) {
  const MiningJob job = make_job(9, ANY, 0);
  std::vector<std::uint64_t> nonces;
  for (std::uint64_t n = 0; n < NONCE_ROUND + 37; ++n) nonces.push_back(n * 7919 + (n % 3 == 0 ? ANY - 1000 : 0));
  std::vector<NonceHash> out(nonces.size());
  hash_nonces(job, 16, nonces, out);
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    const Reference r = reference(job, nonces[i]);
    EXPECT_EQ(out[i].final_mix, r.header.vporam_final_mix);
    EXPECT_EQ(out[i].pow, r.pow);
  }
}

// The per-nonce hashes around the walk, side by side on every kernel this
// CPU runs, equal to the one-at-a-time functions the node checks blocks with:
// contexts on both sides of the one-chunk limit, runs that leave lanes idle.
TEST(MiningEngine, BatchedHeaderSeedAndPowHashesMatchOneAtATime) {
  const MiningJob job = make_job(10, ANY, 0);
  const vporam::HeaderPreimageFields fields = preimage_fields(job);
  for (const vporam::Kernel kernel : vporam::available_kernels()) {
    for (const std::size_t context_len : {std::size_t{0}, std::size_t{15}, std::size_t{992}, std::size_t{993},
                                          std::size_t{2000}}) {
      for (const std::size_t count : {std::size_t{1}, std::size_t{17}, NONCE_ROUND}) {
        SCOPED_TRACE(std::string(vporam::kernel_name(kernel)) + " context " + std::to_string(context_len) +
                     " nonces " + std::to_string(count));
        core_types::Bytes context(context_len);
        for (std::size_t i = 0; i < context_len; ++i) context[i] = static_cast<std::uint8_t>(i * 31 + 7);
        std::vector<std::uint64_t> nonces(count);
        std::vector<Hash> mixes(count);
        for (std::size_t i = 0; i < count; ++i) {
          nonces[i] = i * 0x9E3779B97F4A7C15ull;
          mixes[i].bytes.fill(static_cast<std::uint8_t>(i));
        }
        std::vector<Hash> seeds(count), pows(count);
        vporam::compute_challenge_seeds(context, fields, nonces, seeds, kernel);
        vporam::compute_pow_hashes(fields, nonces, mixes, pows, kernel);
        for (std::size_t i = 0; i < count; ++i) {
          BlockHeader h = job.header(nonces[i], mixes[i]);
          ASSERT_EQ(seeds[i], vporam::compute_challenge_seed(context, vporam::compute_header_preimage(h))) << i;
          ASSERT_EQ(pows[i], crypto::pow_hash(h)) << i;
        }
      }
    }
  }
}

}  // namespace
