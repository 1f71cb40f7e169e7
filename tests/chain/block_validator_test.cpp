#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <span>

#include "chain/block_validator.hpp"
#include "consensus/genesis.hpp"
#include "crypto/hash.hpp"
#include "live_chain.hpp"
#include "testkit/synthetic_chain.hpp"
#include "testkit/test_chain.hpp"
#include "vporam/dataset.hpp"

namespace {

using namespace corvane;
using namespace corvane::chain;
using core_types::Block;
using core_types::Hash;
using node_test::LiveChain;
using node_test::outcome;
using testkit::TestChain;

// Accepts every proof and keeps the dataset root it was asked to check against.
class RecordingVerifier final : public consensus::ProofVerifier {
 public:
  support::Result<void, std::string> verify(const Block&, const Hash& root) const override {
    std::lock_guard lock(mu_);
    roots_.push_back(root);
    return {};
  }
  Hash last() const {
    std::lock_guard lock(mu_);
    return roots_.back();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Hash> roots_;
};

// The test network's parameter set with a dataset of 8 items and a chosen
// epoch length, so dataset roots cost nothing.
vporam::VporamParams small_params(std::uint64_t epoch_length) {
  auto p = *vporam::vporam_params(2);
  p.dataset_size_bytes = 8 * 512;
  p.epoch_length_blocks = epoch_length;
  return p;
}

struct Chains {
  TestChain base;      // heights 0..6
  TestChain side;      // forks off base after height 2: side blocks 3, 4, 5
  Block immature_tip;  // height 4 on base 0..3, spending block 1's coinbase
  Block immature_fork; // height 3 on base 0..2, the same spend
};

const Chains& chains() {
  static const Chains c = [] {
    Chains c;
    for (int i = 0; i < 6; ++i) c.base.extend();
    c.side = c.base.prefix(2);
    c.side.extend({.txs = {}, .spacing = 31});
    c.side.extend();
    c.side.extend();
    const auto& cb = c.base.blocks()[1].transactions[0];
    const auto spend = testkit::signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &c.base.miner()}},
                                             {{cb.outputs[0].value - 1000, testkit::TestKey::from_seed(7).script}});
    c.immature_tip = c.base.prefix(3).build({.txs = {spend}});
    c.immature_fork = c.base.prefix(2).build({.txs = {spend}});
    return c;
  }();
  return c;
}

const Block& base(std::uint64_t h) { return chains().base.blocks()[h]; }
const Block& side(std::uint64_t h) { return chains().side.blocks()[h]; }
Hash hash_of(const Block& b) { return crypto::block_hash(b.header); }

class BlockValidatorTest : public ::testing::Test {
 protected:
  // The store holds base 0..tip and side block 3.
  void load(std::uint64_t tip) {
    live.connect_all(chains().base.blocks(), tip + 1);
    live.put_side(side(3));
  }

  NodeBlockValidator validator(vporam::VporamParams params, std::uint32_t expected_params_id = 2,
                               bool tier_dataset_size = false,
                               std::shared_ptr<DatasetRootCache> cache = std::make_shared<DatasetRootCache>()) {
    return NodeBlockValidator("corvane-testnet", live.utxo, live.store, verifier, std::move(cache), params,
                              expected_params_id, tier_dataset_size);
  }

  static std::string check(const NodeBlockValidator& v, const Block& b) {
    return outcome(v.validate_block(b, b.header.height));
  }

  // A damaged store and the answer expected for a block checked against it.
  struct Damage {
    storage_test::RawEdit damage, repair;
    std::string expected;  // a prefix of the answer
  };
  // Plants each damage in turn, repairing the one before in the same
  // reopening of the store, and checks `block` against it; all repaired at
  // the end.
  void expect_answers_under_damage(const NodeBlockValidator& v, const Block& block,
                                   const std::vector<Damage>& cases) {
    std::vector<storage_test::RawEdit> edits;
    for (const auto& c : cases) {
      edits.push_back(c.damage);
      live.edit_raw(edits);
      const std::string answer = check(v, block);
      EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
      edits = {c.repair};
    }
    live.edit_raw(edits);
  }

  LiveChain live;
  std::shared_ptr<RecordingVerifier> verifier = std::make_shared<RecordingVerifier>();
};

// Datasets made ahead go to the runner given, and only for the next epoch
// the chain enters: generations run one at a time, so one for a later epoch
// would keep the block being applied waiting.
TEST_F(BlockValidatorTest, MakesAheadOnlyTheDatasetOfTheNextEpochToBeEntered) {
  const auto params = small_params(4);
  const auto cache = std::make_shared<DatasetRootCache>();
  std::vector<std::function<void()>> jobs;
  const NodeBlockValidator v("corvane-testnet", live.utxo, live.store, verifier, cache, params, 2, false,
                             [&](std::function<void()> job) {
                               jobs.push_back(std::move(job));
                               return true;
                             });
  const auto params_hash = compute_dataset_params_hash(params);
  // Headers that start epochs 1 and 2 (only their height and parent count).
  const core_types::BlockHeader starts1 = base(4).header;
  core_types::BlockHeader starts2 = base(4).header;
  starts2.height = 8;
  starts2.prev_hash = hash_of(base(5));
  const std::vector<core_types::BlockHeader> both{starts1, starts2};
  const auto run_jobs = [&] {
    for (auto& job : jobs) job();
    jobs.clear();
  };

  // Height 2 is next, and its own epoch's dataset is not made yet.
  load(1);
  v.prepare_for_headers(both);
  EXPECT_TRUE(jobs.empty());
  ASSERT_TRUE(cache->get_or_compute_by_seed(Hash::zero(), params, params_hash).ok());
  v.prepare_for_headers(std::span(both).subspan(1));
  EXPECT_TRUE(jobs.empty());
  v.prepare_for_headers(both);
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  EXPECT_TRUE(cache->contains(starts1.prev_hash, params_hash));
  EXPECT_FALSE(cache->contains(starts2.prev_hash, params_hash));

  // Height 4 is next: it starts epoch 1 itself, whose dataset comes first.
  const auto fresh = std::make_shared<DatasetRootCache>();
  const NodeBlockValidator w("corvane-testnet", live.utxo, live.store, verifier, fresh, params, 2, false,
                             [&](std::function<void()> job) {
                               jobs.push_back(std::move(job));
                               return true;
                             });
  live.connect(base(2));
  live.connect(base(3));
  w.prepare_for_headers(both);
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  EXPECT_TRUE(fresh->contains(starts1.prev_hash, params_hash));
  EXPECT_EQ(fresh->size(), 1u);
}

TEST_F(BlockValidatorTest, HeightZeroMustBeTheCanonicalGenesisExactly) {
  const auto v = validator(small_params(4));
  const Block genesis = consensus::canonical_genesis_block("corvane-testnet");
  EXPECT_EQ(check(v, genesis), "ok");
  const char* mismatch = R"(Invalid("GenesisMismatch: received block 0 does not match canonical genesis"))";
  Block b = genesis;
  b.header.nonce += 1;
  EXPECT_EQ(check(v, b), mismatch);
  b = genesis;
  b.transactions[0].inputs[0].script_sig.push_back(0);
  EXPECT_EQ(check(v, b), mismatch);
  b = genesis;
  b.vporam_proof.bytes.push_back(1);
  EXPECT_EQ(check(v, b), mismatch);
  EXPECT_EQ(live.tip(), std::nullopt);  // the store is not touched
}

TEST_F(BlockValidatorTest, PlacementChoosesTheCheck) {
  load(3);
  const auto v = validator(small_params(2016));
  Block orphan = base(4);
  orphan.header.prev_hash.bytes[5] ^= 1;
  // Children of side block 3 whose heights do not follow it: either would be
  // connected at the height it claims, over block 2 or above a gap.
  Block below = side(4);
  below.header.height = 2;
  Block above = side(4);
  above.header.height = 10;
  struct Case {
    const char* name;
    const Block& block;
    std::string expected;
  };
  const Case cases[] = {
      {"extends the tip", base(4), "ok"},
      // The canonical path looks the spent coinbase up in the live chain.
      {"extends the tip, spends an immature coinbase", chains().immature_tip, "Invalid(\"CoinbaseImmature {"},
      // The fork path leaves transactions to a later reorganisation.
      {"fork from a canonical parent, same spend", chains().immature_fork, "ok"},
      {"fork from a side block", side(4), "ok"},
      {"parent only on an unstored side block", side(5), "MissingAncestor"},
      {"parent unknown", orphan, "MissingAncestor"},
      {"side child claiming a lower height", below, R"(Invalid("ParentHeightMismatch { height: 2, parent_height: 3 }"))"},
      {"side child claiming a higher height", above, R"(Invalid("ParentHeightMismatch { height: 10, parent_height: 3 }"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(v, c.block).substr(0, c.expected.size()), c.expected) << c.name;
  }
}

TEST_F(BlockValidatorTest, EpochSeedComesFromTheBlocksOwnBranchAcrossAnEpochBoundary) {
  load(5);
  const auto params = small_params(4);
  const auto v = validator(params);
  const Block fork_on_canonical = chains().base.prefix(4).build({.txs = {}, .spacing = 31});
  struct Case {
    const char* name;
    const Block& block;
    Hash seed;
  };
  const Case cases[] = {
      {"canonical path, height 6", base(6), hash_of(base(3))},
      {"fork from canonical block 4, height 5", fork_on_canonical, hash_of(base(3))},
      {"fork from side block 3, height 4", side(4), hash_of(side(3))},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(check(v, c.block), "ok") << c.name;
    EXPECT_EQ(verifier->last(), vporam::compute_dataset_root(c.seed, params, std::nullopt).value()) << c.name;
  }
}

// The child of the tip that spends an immature coinbase passes only the
// check without transactions: a placement read that fails must not send it
// there.
TEST_F(BlockValidatorTest, AFailedPlacementReadIsAnAnswerNeverTheForkPath) {
  load(3);
  const auto v = validator(small_params(2016));
  const Block& child = chains().immature_tip;
  const std::string key = node_test::height_key(3);
  const std::string tip = live.raw_value("meta", "tip");
  const std::string tip_block = live.raw_value("blocks", key);
  // Tip unreadable, tip block unreadable, tip block missing.
  expect_answers_under_damage(
      v, child,
      {{{"meta", "tip", "bad"}, {"meta", "tip", tip}, R"(Invalid("storage error at tip: Decode()"},
       {{"blocks", key, "bad"}, {"blocks", key, tip_block}, R"(Invalid("storage error at h=3: Decode()"},
       {{"blocks", key, std::nullopt}, {"blocks", key, tip_block}, R"(Invalid("block missing at h=3"))"}});
  const std::string refused = R"(Invalid("CoinbaseImmature {)";
  EXPECT_EQ(check(v, child).substr(0, refused.size()), refused);
}

// A chain of 194 synthetic blocks and the next one, checked on the
// canonical path with an epoch of 100 blocks: its difficulty window is
// heights 104..194, its epoch seed block 99, outside the window.
TEST_F(BlockValidatorTest, TheCanonicalPathNamesTheDatumItCouldNotRead) {
  testkit::SyntheticChain chain(1);
  for (int h = 0; h <= 195; ++h) chain.extend();
  // Straight into the store: the check stops before it looks at any output.
  for (std::uint64_t h = 0; h < 195; ++h) ASSERT_TRUE(live.store->write()->apply_block(chain.at(h), 1).ok());
  const auto v = validator(small_params(100));
  const Block& next = chain.at(195);
  const std::string h150 = node_test::height_key(150), h99 = node_test::height_key(99);
  const std::string block_150 = live.raw_value("blocks", h150), block_99 = live.raw_value("blocks", h99);
  expect_answers_under_damage(
      v, next,
      {{{"blocks", h150, std::nullopt}, {"blocks", h150, block_150}, R"(Invalid("block missing at h=150"))"},
       {{"blocks", h150, "bad"}, {"blocks", h150, block_150}, R"(Invalid("storage error at h=150: Decode()"},
       {{"blocks", h99, std::nullopt},
        {"blocks", h99, block_99},
        R"(Invalid("epoch_seed: BlockMissing { epoch: 1, height: 99 }"))"}});
}

// Past height 90 the target a block must carry comes from the 91 blocks below
// it. Uneven block times move it at 91 and again at 92, so a window one
// block short, or the parent's target, no longer gives the block's own.
TEST_F(BlockValidatorTest, CanonicalExtensionsPastTheFirstRetargetCarryTheTargetOfTheFullWindow) {
  static const TestChain chain = [] {
    TestChain c;
    for (std::uint64_t h = 1; h <= 92; ++h) c.extend({.txs = {}, .spacing = 20 + h * 37 % 50});
    return c;
  }();
  const auto& blocks = chain.blocks();
  const auto target = [&](std::uint64_t h) { return blocks[h].header.difficulty_target; };
  ASSERT_NE(target(91), target(90));
  ASSERT_NE(target(92), target(91));

  // A block at 92 mined at its parent's target instead of its own.
  Block stale = blocks[92];
  stale.header.difficulty_target = target(91);
  testkit::mine_with_proof(stale, testkit::testnet_dataset(), chain.chain_id());
  const std::string mismatch = "Invalid(\"DifficultyMismatch { expected: " + std::to_string(target(92)) +
                               ", got: " + std::to_string(target(91)) + " }\")";

  const auto v = validator(small_params(2016));
  live.connect_all(blocks, 91);  // tip 90
  EXPECT_EQ(check(v, blocks[91]), "ok");
  live.connect(blocks[91]);
  EXPECT_EQ(check(v, blocks[92]), "ok");
  EXPECT_EQ(check(v, stale), mismatch);
}

TEST_F(BlockValidatorTest, TierAboveNineAndForeignParameterSets) {
  load(3);
  Block tip_child = base(4);
  tip_child.header.vporam_tier = 10;
  Block fork = side(4);
  fork.header.vporam_tier = 10;
  for (const Block* b : {&tip_child, &fork}) {
    EXPECT_EQ(check(validator(small_params(4), 2, true), *b), R"(Invalid("tier dataset params: InvalidTier { tier: 10 }"))");
    const auto refused = check(validator(small_params(4), 2, false), *b);
    EXPECT_TRUE(refused.starts_with(R"(Invalid("InvalidVporamTier {)")) << refused;
  }
  EXPECT_EQ(check(validator(small_params(4), 1), side(4)), R"(Invalid("InvalidVporamParamsId { expected: 1, got: 2 }"))");
}

TEST_F(BlockValidatorTest, RefusedDatasetGenerationFailsOnlyThatBlock) {
  load(3);
  const auto tiny_budget = std::make_shared<DatasetRootCache>(std::uint64_t{1});
  const auto v = validator(small_params(4), 2, false, tiny_budget);
  for (const Block* b : {&base(4), &side(4)}) {
    const auto refused = check(v, *b);
    EXPECT_TRUE(refused.starts_with(R"(Invalid("dataset_root: DatasetGenerationForSeed {)")) << refused;
  }
  EXPECT_EQ(tiny_budget->size(), 0u);
}

TEST(NodeBlockValidator, TierLwmaOnlyOnTheTierChains) {
  EXPECT_TRUE(NodeBlockValidator::tier_lwma_enabled("corvane-v1"));
  EXPECT_TRUE(NodeBlockValidator::tier_lwma_enabled("corvane-c6-lab"));
  EXPECT_FALSE(NodeBlockValidator::tier_lwma_enabled("corvane-mainnet"));
  EXPECT_FALSE(NodeBlockValidator::tier_lwma_enabled("corvane-testnet"));
  EXPECT_FALSE(NodeBlockValidator::tier_lwma_enabled("corvane-v1 "));
}

}  // namespace
