/*
 * Tests the pool's mining-job pieces: share-target setting and adjustment, the session registry
 * and wallet.worker parsing, coinbase and job building with their stratum notify parameters, and
 * the job cache. The coinbase test rebuilds the transaction from a job's hex halves and an
 * extranonce2. It then checks that the job's Merkle branches reproduce the root over all
 * transaction ids, the path a miner's submitted work takes back.
 */
#include <gtest/gtest.h>

#include <set>

#include "consensus/coinbase.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "node_link_support.hpp"
#include "pool/jobs.hpp"
#include "pool/session_registry.hpp"
#include "pool/vardiff.hpp"
#include "serialization/encoding.hpp"
#include "support/hex.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
constexpr std::uint64_t MAX = ~std::uint64_t{0};

TEST(ShareTarget, InitialAndNext) {
  // A block target of 1000 gives 100,000; 0 stays 0 and MAX saturates at MAX.
  EXPECT_EQ(initial_share_target(1000), 100'000u);
  EXPECT_EQ(initial_share_target(0), 0u);
  EXPECT_EQ(initial_share_target(MAX), MAX);
  struct Case {
    std::uint64_t current, interval, bt;
    ShareTargetAdjustment want;
  };
  // In these cases an interval up to 6 halves the target, 7 through 60 keep it and 61 or more
  // double it; 10,000 is not halved at block target 1000, block target 0 gives 0, and doubling
  // 2^63 saturates at MAX.
  for (const Case c : {Case{100'000, 6, 1000, {true, 50'000}}, Case{100'000, 7, 1000, {false, 100'000}},
                       Case{100'000, 60, 1000, {false, 100'000}}, Case{100'000, 61, 1000, {true, 200'000}},
                       Case{10'000, 3, 1000, {false, 10'000}}, Case{3, 3, 0, {true, 0}},
                       Case{std::uint64_t{1} << 63, 100, MAX, {true, MAX}},
                       Case{5, 30, 1000, {false, 5}}}) {
    EXPECT_EQ(compute_next_share_target(c.current, c.interval, c.bt), c.want) << c.current << " " << c.interval;
  }
}

TEST(SessionRegistry, EntriesSharesAndNames) {
  SessionRegistry r;
  r.register_session("w", "r1", 10);
  // A second registration of the same wallet and worker adds another entry instead of replacing
  // the first.
  r.register_session("w", "r1", 11);
  // Shares go to the first matching entry: accepted and rejected both count, and the last share
  // sets time 21 and difficulty 600.
  r.record_share("w", "r1", true, 500, 20);
  r.record_share("w", "r1", false, 600, 21);
  // A share for an unregistered worker changes no entry.
  r.record_share("w", "other", true, 1, 22);
  auto list = r.get_by_wallet("w");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ActiveSession{"r1", 10, 21, 1, 1, 600, 0}));
  EXPECT_EQ(list[1], (ActiveSession{"r1", 11, 0, 0, 0, 0, 0}));
  // Deregistering removes both entries for the worker and, with none left, the wallet.
  r.deregister("w", "r1");
  EXPECT_TRUE(r.get_by_wallet("w").empty());
  EXPECT_EQ(r.wallet_count(), 0u);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(parse_wallet_worker("w.r1"), P("w", "r1"));
  // Only the first dot splits; no dot gives worker default, while a trailing dot gives an empty
  // worker.
  EXPECT_EQ(parse_wallet_worker("w.r1.gpu0"), P("w", "r1.gpu0"));
  EXPECT_EQ(parse_wallet_worker("w"), P("w", "default"));
  EXPECT_EQ(parse_wallet_worker("w."), P("w", ""));
  EXPECT_EQ(parse_wallet_worker(".r1"), P("", "r1"));
  EXPECT_EQ(parse_wallet_worker(""), P("", "default"));
}

const core_types::Bytes PAYOUT(33, 0x02);

TEST(Jobs, CoinbaseAndNotifyFacts) {
  struct Case {
    std::uint64_t height;
    std::uint64_t subsidy;
  };
  // Heights past 2^32 check that only low bits enter lock_time and part1, and that the subsidy is
  // 0 there.
  for (const Case c : {Case{525'600, 2'500'000'000}, Case{33'638'400, 0}, Case{0x1'0000'0005, 0}}) {
    const auto base = build_coinbase_base(c.height, 0x01020304, 7, PAYOUT);
    const auto& tx = base.coinbase;
    // The two outputs share subsidy plus the 7 in fees; output 1 gets subsidy / 20, e.g.
    // 125,000,000 of 2,500,000,000.
    EXPECT_EQ(tx.outputs[0].value + tx.outputs[1].value, c.subsidy + 7);
    EXPECT_EQ(tx.outputs[1].value, c.subsidy / 20);
    // lock_time holds extranonce1 in its high 32 bits and the height's low 32 bits below.
    EXPECT_EQ(tx.lock_time, 0x01020304'0000'0000u | (c.height & 0xffff'ffffu));
    EXPECT_TRUE(consensus::validate_coinbase_dev_fund_payment(c.height, 7, tx).ok());
    EXPECT_EQ(base.part1.size(), 64u);
    EXPECT_EQ(base.part2.size(), 114u);
    EXPECT_EQ(base.part1[56], static_cast<std::uint8_t>(c.height));
    // part1 ends with extranonce1 in little-endian order; the miner's extranonce2 goes right after
    // it.
    EXPECT_EQ(std::vector<std::uint8_t>(base.part1.begin() + 60, base.part1.end()),
              (std::vector<std::uint8_t>{4, 3, 2, 1}));
  }
  EXPECT_EQ(build_coinbase_base(0x1'0000'0005, 0, 0, PAYOUT).part1[56], 5);

  NodeTemplate t;
  t.height = 9;
  t.version = 1;
  t.timestamp = 0x1'0000'0010;
  t.difficulty_target = 0xffff;
  t.vporam_params_id = 1;
  t.vporam_tier = 2;
  t.vporam_epoch_seed = *Hash::from_hex(std::string(64, 'a'));
  t.vporam_dataset_root = *Hash::from_hex(std::string(64, 'b'));
  const auto job = build_job_template("j1", t, 0x01020304, PAYOUT);
  // 128 hex characters are the 64 bytes of part1; characters 120 to 127 are extranonce1.
  EXPECT_EQ(job.coinbase_part1.size(), 128u);
  EXPECT_EQ(job.coinbase_part1.substr(120, 8), "04030201");
  const auto p = build_notify_params(job, true);
  EXPECT_EQ(p.size(), 14u);
  // With no transactions the branch list is empty.
  EXPECT_EQ(p[4], stratum::Json::array());
  EXPECT_EQ(p[5], "00000001");
  EXPECT_EQ(p[6], "000000000000ffff");
  // Only the low 32 bits of timestamp 0x1'0000'0010 are sent.
  EXPECT_EQ(p[7], "00000010");
  EXPECT_EQ(p[8], true);
  EXPECT_EQ(p[9], "00000001");
  EXPECT_EQ(p[11], std::string(64, 'a'));  // the epoch seed before the root
  EXPECT_EQ(p[12], std::string(64, 'b'));
  EXPECT_EQ(p[13], "02");
  // The profiled form appends four strings, 14 + 4 = 18 parameters.
  const auto pp = build_profiled_notify_params(job, true, "c", "n", "g", "s");
  EXPECT_EQ(pp.size(), 18u);
  EXPECT_EQ(pp[17], "s");

  // Branches rebuild the root over the rebuilt coinbase and the template's transactions.
  t.transactions = {pool_test::sample_tx(1), pool_test::sample_tx(2), pool_test::sample_tx(3)};
  const auto work = prepare_template_work(t);
  const auto j2 = build_job_template("j2", work, 5, PAYOUT);
  const auto j3 = build_job_template("j3", work, 6, PAYOUT);
  // Jobs built from one prepared work share its branch list, so the addresses match.
  EXPECT_EQ(&j2.merkle_branches(), &j3.merkle_branches());  // shared, not rebuilt
  const std::array<std::uint8_t, 4> en2{9, 8, 7, 6};
  const auto bytes = reconstruct_coinbase(*support::from_hex(j2.coinbase_part1), en2,
                                          *support::from_hex(j2.coinbase_part2));
  const auto coinbase = serialization::decode<core_types::Transaction>(bytes).value();
  std::vector<Hash> ids{crypto::tx_id(coinbase)};
  for (const auto& tx : t.transactions) ids.push_back(crypto::tx_id(tx));
  // Folding the coinbase id up the branches must give the root of the full id list.
  EXPECT_EQ(crypto::reconstruct_merkle_root(ids[0], j2.merkle_branches()), crypto::merkle_root(ids));
}

// A transaction id leaves the input script out, where the extranonces sit:
// two sessions on one template must still get different Merkle roots, or
// they hash the same headers and find the same blocks. Heights differ too.
TEST(Jobs, SessionsOnOneTemplateDoDifferentWork) {
  const auto txid = [](std::uint64_t height, std::uint32_t en1) {
    return crypto::tx_id(build_coinbase_base(height, en1, 0, PAYOUT).coinbase);
  };
  // Two heights × two extranonce1 values must give four distinct ids.
  const std::set<Hash> ids{txid(9, 5), txid(9, 6), txid(10, 5), txid(10, 6)};
  EXPECT_EQ(ids.size(), 4u);
}

TEST(Jobs, CacheCapReplaceAndCleared) {
  // Cap 4: the fifth insert drops j0, the oldest.
  JobCache cache(4);
  auto job = [](std::string id) {
    JobTemplate j;
    j.job_id = std::move(id);
    return j;
  };
  // An unknown id on a fresh cache is not reported as cleared.
  EXPECT_FALSE(cache.get("x").cleared);
  for (int i = 0; i < 5; ++i) cache.insert(job("j" + std::to_string(i)));
  EXPECT_EQ(cache.len(), 4u);
  EXPECT_FALSE(cache.get("j0").job);
  EXPECT_TRUE(cache.get("j4").job);
  EXPECT_EQ(JobCache().get("none").job, nullptr);
  cache.clear();
  EXPECT_EQ(cache.len(), 0u);
  // After clear, lookups report cleared instead of plain absence.
  EXPECT_TRUE(cache.get("j4").cleared);
  EXPECT_EQ(JOB_CACHE_CAP, 8192u);
}

}  // namespace
