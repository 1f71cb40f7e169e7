#pragma once
// Real chains for fork-choice and reorganisation tests, mined once per test
// binary, and a node's chain state (store, UTXO set, mempool, application
// mutex, reorganisation context) to run them through.
//
//   trunk   G, T1 .. T101 (spacing 30: every block carries the genesis target,
//           so branches of equal length have equal work)
//   a1      a competitor of T1 on G
//   r       T1, then R2 .. R4, and r5 / r5_invalid on R4
//   s       T1, then S2, S3 (spends an output that does not exist), S4, S5
//   t3_invalid   on T2, the same broken spend

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "chain/adapters.hpp"
#include "chain/chain_apply.hpp"
#include "chain/reorg.hpp"
#include "consensus/params.hpp"
#include "consensus/proof_verifier.hpp"
#include "crypto/hash.hpp"
#include "live_chain.hpp"
#include "replay/replay.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node_test {

using testkit::TestChain;

inline const char* const kChain = "corvane-testnet";

inline Hash hash_of(const Block& b) { return crypto::block_hash(b.header); }

// A signed spend of an output no chain holds.
inline core_types::Transaction spend_of_nothing() {
  static const auto key = testkit::TestKey::from_seed(9);
  Hash nowhere;
  nowhere.bytes.fill(0x77);
  return testkit::signed_spend({{{nowhere, 0}, {5000, key.script}, &key}}, {{4000, key.script}});
}

struct Chains {
  TestChain trunk{kChain};
  Block a1;
  TestChain r;
  Block r5, r5_invalid;
  TestChain s;
  Block t3_invalid;

  const Block& t(std::uint64_t h) const { return trunk.blocks()[h]; }
  const Block& rb(std::uint64_t h) const { return r.blocks()[h]; }
  const Block& sb(std::uint64_t h) const { return s.blocks()[h]; }
};

inline const Chains& chains();

// Spends output 0 of `block`'s coinbase, paid to the trunk's miner as every
// coinbase here is.
inline core_types::Transaction spend_coinbase(const Block& block, std::uint8_t payee) {
  const auto& cb = block.transactions[0];
  return testkit::signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &chains().trunk.miner()}},
                               {{cb.outputs[0].value - 1000, testkit::TestKey::from_seed(payee).script}});
}

// Spends output 0 of a trunk block's coinbase.
inline core_types::Transaction spend_coinbase_of(std::uint64_t height, std::uint8_t payee) {
  return spend_coinbase(chains().t(height), payee);
}

inline const Chains& chains() {
  static const Chains c = [] {
    Chains c;
    while (c.trunk.height() < 101) c.trunk.extend();
    c.a1 = c.trunk.prefix(0).build({.txs = {}, .spacing = 31});
    c.r = c.trunk.prefix(1);
    c.r.extend({.txs = {}, .spacing = 31});
    c.r.extend();
    c.r.extend();
    c.r5 = c.r.build();
    c.r5_invalid = c.r.build({.txs = {spend_of_nothing()}});
    c.s = c.trunk.prefix(1);
    c.s.extend({.txs = {}, .spacing = 32});
    c.s.extend({.txs = {spend_of_nothing()}});
    c.s.extend();
    c.s.extend();
    c.t3_invalid = c.trunk.prefix(2).build({.txs = {spend_of_nothing()}});
    return c;
  }();
  return c;
}

// The context a test-network node builds; one dataset-root cache per binary.
inline chain::ReorgValidationCtx reorg_ctx(std::shared_ptr<const consensus::ProofVerifier> verifier = nullptr) {
  static const auto cache = std::make_shared<chain::DatasetRootCache>();
  chain::ReorgValidationCtx ctx;
  ctx.vporam_params = *vporam::vporam_params(2);
  ctx.verifier = verifier ? std::move(verifier) : std::make_shared<consensus::VporamProofVerifier>(kChain);
  ctx.block_time_target = consensus::block_time_target_for_chain(kChain);
  ctx.genesis_difficulty = consensus::genesis_difficulty_for_chain(kChain);
  ctx.root_cache = cache;
  ctx.expected_params_id = 2;
  ctx.tier_dataset_size = false;
  ctx.tier_consensus = consensus::tier_consensus_enabled(kChain);
  return ctx;
}

struct Node : LiveChain {
  chain::SharedApplyMutex apply_lock = std::make_shared<std::mutex>();
  chain::SharedMempool mempool = std::make_shared<chain::GuardedMempool>();
  chain::ReorgValidationCtx ctx = reorg_ctx();

  // The outcome's debug form, or the error's.
  std::string apply(const Block& block) {
    const auto r = chain::apply_block_canonical(*apply_lock, store, utxo, mempool, block, ctx);
    return r ? support::debug_string(*r) : support::debug_string(r.error());
  }
  // The reorganisation's outcome, or its error, in debug form.
  std::string execute(chain::ReorgPlan plan) {
    const auto r = chain::execute_reorg(store, utxo, mempool, std::move(plan), ctx);
    return r ? support::debug_string(*r) : support::debug_string(r.error());
  }
  // Blocks [from, to] of `chain`, each of which must connect.
  void extend(const TestChain& chain, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t h = from; h <= to; ++h) ASSERT_EQ(apply(chain.blocks()[h]), "AcceptedNew") << h;
  }

  Hash tip_hash() const {
    const auto s = store->read();
    return hash_of(*s->get_block(*s->tip().value()).value());
  }
  std::size_t side_count() const { return store->read()->count_side_blocks().value(); }
  bool in_side(const Block& b) const { return store->read()->side_block_exists(hash_of(b)).value(); }
  bool pooled(const core_types::Transaction& tx) { return mempool->lock()->get(crypto::tx_id(tx)) != nullptr; }
  std::size_t pool_size() { return mempool->lock()->select_for_block(SIZE_MAX).size(); }

  // The live set is what a replay of the stored chain gives.
  void expect_set_matches_store() const {
    const auto replayed = replay::rebuild_utxo_set_with_tier_lwma(*store->read(), ctx.tier_consensus);
    ASSERT_TRUE(replayed.ok()) << support::debug_string(replayed.error());
    EXPECT_EQ(state::state_hash(*utxo->read()), state::state_hash(*replayed));
  }
};

}  // namespace corvane::node_test
