// Shares over a real parameter-set-2 dataset: each share is mined here the
// way a miner does it (its own coinbase, the chain's Merkle root, the shared
// walk), then judged by the validator.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consensus/coinbase.hpp"
#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "node_link_support.hpp"
#include "share_mining.hpp"
#include "pool/jobs.hpp"
#include "pool/share_validator.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"
#include "vporam/dataset.hpp"
#include "vporam/proof.hpp"
#include "vporam/verifier.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using E2 = std::array<std::uint8_t, EXTRANONCE2_LEN>;

const std::string CHAIN = "corvane-testnet";
const core_types::Bytes PAYOUT(33, 0x02);
// About one hash in four meets the share target and one in sixteen the block
// target, so the searches below end within a few dozen nonces.
constexpr std::uint64_t SHARE_TARGET = std::uint64_t{1} << 62;
constexpr std::uint64_t BLOCK_TARGET = std::uint64_t{1} << 60;

// A function-local static, so the parameter-set-2 dataset is built once from a zero seed and every
// Pool, every mined share and the verifier share the same items and root.
const SharedDataset& dataset() {
  static const SharedDataset d = std::make_shared<const vporam::Dataset>(
      vporam::build_dataset(Hash::zero(), *vporam::vporam_params(2), std::nullopt).value());
  return d;
}

// Only tip_byte varies the prev_hash, so two templates with the same byte are otherwise identical;
// the height 7 and fee_total 5 set here are what the found-block test hands to the dev-fund
// coinbase check.
NodeTemplate make_template(std::uint8_t tip_byte, std::uint32_t params_id = 2) {
  NodeTemplate t;
  t.height = 7;
  t.version = 1;
  t.prev_hash.bytes.fill(tip_byte);
  t.difficulty_target = BLOCK_TARGET;
  t.vporam_tier = 2;
  t.timestamp = 1'700'000'000;
  t.vporam_params_id = params_id;
  t.vporam_epoch = 0;
  // Taking the root from the shared dataset keeps the header's dataset root consistent with the
  // items mine_share walks; params_id defaults to 2 to match that dataset.
  t.vporam_dataset_root = dataset()->root().value();
  t.fee_total = 5;
  t.transactions = {pool_test::sample_tx(11), pool_test::sample_tx(12)};
  return t;
}

// Builds a submission without mining, for cases decided before the walk's result matters; its time
// equals the one mine() uses.
ShareSubmission submission(const std::string& job_id, E2 e2, std::uint64_t nonce, const Hash& mix) {
  return ShareSubmission{"wallet.rig", job_id, e2, 1'700'000'100, nonce, mix};
}

using Mined = pool_test::MinedShare;
// Every share mined through here uses time 1'700'000'100, 100 seconds after the template's
// timestamp, so repeated nonces on one job hash the same header.
Mined mine(const JobTemplate& job, E2 e2, std::uint64_t nonce, bool tamper_mix = false) {
  return pool_test::mine_share(job, PAYOUT, *dataset(), CHAIN, e2, 1'700'000'100, nonce, tamper_mix);
}

// The first nonce from `from` whose share satisfies `want`.
Mined find(const JobTemplate& job, E2 e2, const std::function<bool(const Hash&)>& want, bool tamper_mix = false,
           std::uint64_t from = 0) {
  // The loop has no bound; it ends only because the wide targets above make each predicate true
  // for a large fraction of nonces.
  for (std::uint64_t n = from;; ++n) {
    Mined m = mine(job, e2, n, tamper_mix);
    if (want(m.pow)) return m;
  }
}
// A hash in this band is a valid share that is not a block, so judge returns "".
bool share_only(const Hash& pow) {
  return consensus::hash_meets_target(pow, SHARE_TARGET) && !consensus::hash_meets_target(pow, BLOCK_TARGET);
}
bool block_level(const Hash& pow) { return consensus::hash_meets_target(pow, BLOCK_TARGET); }
bool too_high(const Hash& pow) { return !consensus::hash_meets_target(pow, SHARE_TARGET); }
// The verdict a fresh, well-mined share earns at the test's targets.
std::string earned(const Mined& m) {
  // The checks run in the same order the verdicts do: a hash above SHARE_TARGET gives "difficulty
  // too low" before the block test is looked at.
  return too_high(m.pow) ? "difficulty too low" : block_level(m.pow) ? "block" : "";
}

// jobs is declared before validator so it is already built when the validator receives it; both
// hold the same cache, so insert and clear on jobs are seen by the validator.
struct Pool {
  std::shared_ptr<JobCache> jobs = std::make_shared<JobCache>();
  ShareValidator validator{jobs, SHARE_TARGET, BLOCK_TARGET, dataset(), CHAIN};

  std::shared_ptr<const JobTemplate> issue(const std::string& id, const NodeTemplate& t, std::uint32_t en1 = 0x0a0b0c0d) {
    return jobs->insert(build_job_template(id, t, en1, PAYOUT));
  }
  // "" for a valid share without block, "block" with one, else the error text.
  std::string judge(const ShareSubmission& s, std::uint64_t target = SHARE_TARGET) {
    // The share target is passed per call, so a test can make the difficulty check always fail (0)
    // or always pass (all ones).
    auto r = validator.validate(s, target);
    if (!r) return display(r.error());
    return r->block ? "block" : "";
  }
};

const E2 E2_A{1, 2, 3, 4};
const E2 E2_B{1, 2, 3, 5};

// Each step gets a fresh Pool and job below, so shares recorded by one step never make a later
// step's share a duplicate.
TEST(ShareValidator, VerdictsInOrder) {
  struct Step {
    const char* what;
    std::function<std::string(Pool&, const JobTemplate&)> run;
    std::string want;
  };
  const std::vector<Step> steps = {
      {"valid share", [](Pool& p, const JobTemplate& j) { return p.judge(find(j, E2_A, share_only).share); }, ""},
      {"same share again",
       [](Pool& p, const JobTemplate& j) {
         const auto s = find(j, E2_A, share_only).share;
         p.judge(s);
         return p.judge(s);
       },
       "duplicate share"},
      {"low difficulty", [](Pool& p, const JobTemplate& j) { return p.judge(find(j, E2_A, too_high).share); },
       "difficulty too low"},
      {"low difficulty resubmitted is a duplicate",
       [](Pool& p, const JobTemplate& j) {
         const auto s = find(j, E2_A, too_high).share;
         // The first, rejected submission is still recorded, so the same low-difficulty share sent
         // again is reported as a duplicate rather than low difficulty.
         p.judge(s);
         return p.judge(s);
       },
       "duplicate share"},
      // The extranonce2 is not in the hashed header: the same work again.
      {"same nonce and time, other extranonce2, is a duplicate",
       [](Pool& p, const JobTemplate& j) {
         const auto a = find(j, E2_A, share_only);
         p.judge(a.share);
         // Mined with a's nonce and time but E2_B, so the submission differs from a only in its
         // extranonce2 and mix.
         return p.judge(mine(j, E2_B, a.share.nonce).share);
       },
       "duplicate share"},
      {"same nonce, other time, is judged afresh",
       [](Pool& p, const JobTemplate& j) {
         const auto a = find(j, E2_A, share_only);
         p.judge(a.share);
         // One second later than mine()'s time, so the header differs; b's hash may land in any
         // band, hence the comparison with earned(b) rather than a fixed verdict.
         const auto b = pool_test::mine_share(j, PAYOUT, *dataset(), CHAIN, E2_A, 1'700'000'101, a.share.nonce);
         return p.judge(b.share) == earned(b) ? "fresh" : "not fresh";
       },
       "fresh"},
      {"same nonce under another job id",
       [](Pool& p, const JobTemplate& j) {
         const auto a = find(j, E2_A, share_only);
         p.judge(a.share);
         // Same template and extranonce1 as job-1, so only the job id distinguishes the two jobs.
         const auto other = p.issue("job-2", make_template(0xaa), j.extranonce1);
         const auto b = mine(*other, E2_A, a.share.nonce);
         return p.judge(b.share) == earned(b) ? "fresh" : "not fresh";
       },
       "fresh"},
      {"wrong final mix meeting the share target",
       [](Pool& p, const JobTemplate& j) { return p.judge(find(j, E2_A, share_only, true).share); },
       "vporam_final_mix mismatch"},
      {"wrong final mix failing the share target is only low difficulty",
       [](Pool& p, const JobTemplate& j) { return p.judge(find(j, E2_A, too_high, true).share); },
       "difficulty too low"},
      {"unknown job before any clear",
       [](Pool& p, const JobTemplate&) { return p.judge(submission("nope", E2_A, 0, Hash::zero())); },
       "job not found"},
      {"job dropped by a template change",
       [](Pool& p, const JobTemplate& j) {
         const auto s = find(j, E2_A, share_only).share;
         // Clearing the cache turns an id the validator knew into "stale", unlike the never-issued
         // id above, which gives "job not found".
         p.jobs->clear();
         return p.judge(s);
       },
       "stale share — job invalidated by template advance"},
      {"block-level share", [](Pool& p, const JobTemplate& j) { return p.judge(find(j, E2_A, block_level).share); },
       "block"},
      {"block target lowered to zero after the job was issued",
       [](Pool& p, const JobTemplate& j) {
         // The job still carries BLOCK_TARGET as its difficulty_target, yet the expected "" shows
         // the validator's updated block target decides whether a share is a block.
         p.validator.update_block_target(0);
         return p.judge(find(j, E2_A, block_level).share);
       },
       ""},
  };
  for (const Step& step : steps) {
    Pool p;
    const auto job = p.issue("job-1", make_template(0xaa));
    EXPECT_EQ(step.run(p, *job), step.want) << step.what;
  }
}

TEST(ShareValidator, JobsThePoolCannotReadBack) {
  // Sessions log a rejection by its variant name.
  EXPECT_EQ(support::debug_string(ShareError{share_error::StaleShare{}}), "StaleShare");

  Pool p;
  // Parameter set 4 is judged only after the share target.
  const auto unknown = p.issue("p4", make_template(0xaa, 4));
  // With target 0 the difficulty check fails first, so the unknown parameter set 4 is never
  // reached.
  EXPECT_EQ(p.judge(submission("p4", E2_A, 1, Hash::zero()), 0), "difficulty too low");
  // Nonce 2 keeps this from duplicating the previous share; with an all-ones target difficulty
  // passes and the unknown params id is reported.
  EXPECT_EQ(p.judge(submission("p4", E2_A, 2, Hash::zero()), ~std::uint64_t{0}),
            "bad encoding: unknown vporam_params_id");

  struct Case {
    std::string part1, part2, want;
  };
  // Built with extranonce1 1 and never inserted; each case below inserts a copy with one coinbase
  // half altered.
  const JobTemplate good = build_job_template("x", make_template(0xaa), 1, PAYOUT);
  // The third expected text is computed by running the same reconstruction and decode on the
  // truncated part2, so the test does not hard-code the decoder's message.
  const std::vector<Case> cases = {
      {"z" + good.coinbase_part1.substr(1), good.coinbase_part2,
       "bad encoding: coinbase_part1: Invalid character 'z' at position 0"},
      {good.coinbase_part1, good.coinbase_part2 + "0", "bad encoding: coinbase_part2: Odd number of digits"},
      {good.coinbase_part1, good.coinbase_part2.substr(0, 20),
       "bad encoding: coinbase decode: " +
           serialization::decode<core_types::Transaction>(
               reconstruct_coinbase(*support::from_hex(good.coinbase_part1), E2_A,
                                    *support::from_hex(good.coinbase_part2.substr(0, 20))))
               .error()
               .display()},
  };
  int n = 0;
  for (const Case& c : cases) {
    JobTemplate bad = good;
    // Distinct ids keep each case a separate job, since all of them submit nonce 0 with a zero
    // mix.
    bad.job_id = "bad" + std::to_string(n++);
    bad.coinbase_part1 = c.part1;
    bad.coinbase_part2 = c.part2;
    p.jobs->insert(bad);
    EXPECT_EQ(p.judge(submission(bad.job_id, E2_A, 0, Hash::zero()), ~std::uint64_t{0}), c.want);
  }
}

TEST(ShareValidator, FoundBlockIsCompleteAndVerifies) {
  Pool p;
  const auto job = p.issue("job-1", make_template(0xaa));
  // E2_B here, unlike most tests, so the check of the coinbase bytes below cannot pass by matching
  // E2_A.
  const Mined m = find(*job, E2_B, block_level);
  auto r = p.validator.validate(m.share, SHARE_TARGET);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->block.has_value());
  const core_types::Block& block = *r->block;

  const core_types::Bytes coinbase = serialization::encode(block.transactions.at(0));
  // In the encoded coinbase, the script_sig offset 8 that mine_share writes to lands at bytes 64
  // to 67.
  EXPECT_EQ(core_types::Bytes(coinbase.begin() + 64, coinbase.begin() + 68), core_types::Bytes(E2_B.begin(), E2_B.end()));
  EXPECT_EQ(std::vector(block.transactions.begin() + 1, block.transactions.end()), job->transactions());
  std::vector<Hash> txids;
  for (const auto& tx : block.transactions) txids.push_back(crypto::tx_id(tx));
  EXPECT_EQ(block.header.merkle_root, crypto::merkle_root(txids));
  EXPECT_EQ(block.header.nonce, m.share.nonce);
  EXPECT_EQ(block.header.vporam_final_mix, m.share.vporam_final_mix);
  // Height 7 and fees 5 are the values make_template set.
  EXPECT_TRUE(consensus::validate_coinbase_dev_fund_payment(7, 5, block.transactions[0]).ok());
  EXPECT_TRUE(consensus::hash_meets_target(crypto::pow_hash(block.header), block.header.difficulty_target));
  // The validator's rebuilt header must hash to exactly the PoW the independent mining computed.
  EXPECT_EQ(crypto::pow_hash(block.header), m.pow);

  const vporam::VporamVerifier verifier(CHAIN);
  // The block's proof is checked against the template's dataset root, with the same chain id the
  // miner used.
  const auto verdict = verifier.verify_block(block, job->tmpl().vporam_dataset_root);
  EXPECT_TRUE(verdict.ok()) << (verdict ? "" : verdict.error());
  const auto proof = vporam::VporamProof::from_bytes(block.vporam_proof.bytes);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(block.header.vporam_proof_hash, vporam::proof_hash(*proof));
}

TEST(ShareValidator, SeenSharesFollowTheTip) {
  Pool p;
  const auto job = p.issue("job-1", make_template(0xaa));
  const auto s = find(*job, E2_A, share_only).share;
  ASSERT_EQ(p.judge(s), "");
  EXPECT_EQ(p.validator.seen_count(), 1u);

  // An invalidation re-sends the same job under the same id on the same tip:
  // the share is still a duplicate, even after the tip is announced again.
  p.jobs->clear();
  // Re-issuing job-1 on the same 0xaa tip and announcing that tip again keeps the single recorded
  // entry.
  p.issue("job-1", make_template(0xaa));
  p.validator.retain_tip(make_template(0xaa).prev_hash);
  EXPECT_EQ(p.judge(s), "duplicate share");
  EXPECT_EQ(p.validator.seen_count(), 1u);

  // A new tip drops the old tip's entries; the id issued again on the new
  // tip names other work, judged afresh.
  p.jobs->clear();
  // A 0xbb tip gives a different prev_hash, so retain_tip below drops every entry recorded under
  // 0xaa.
  const auto next = p.issue("job-1", make_template(0xbb));
  p.validator.retain_tip(next->tmpl().prev_hash);
  EXPECT_EQ(p.validator.seen_count(), 0u);
  // Same nonce and extranonce2 as s, but on the new tip's job, so the header and hash differ.
  const auto again = mine(*next, E2_A, s.nonce);
  EXPECT_EQ(p.judge(again.share), earned(again));
  // The first judgement above recorded the share, so the identical resubmission is now a
  // duplicate.
  EXPECT_EQ(p.judge(again.share), "duplicate share");
}

}  // namespace
