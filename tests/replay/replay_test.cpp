/*
 * Checks that replaying the stored canonical chain rebuilds the same UTXO set that applying its
 * blocks directly gives, and that replay stops with a typed error at the first invalid or missing
 * height. Chains are built with the test kit and written through ChainStore::apply_block with
 * running cumulative work. The replay functions then read them back under a chain id. The genesis
 * tests pin block 0 for each chain id byte for byte, and check that ensure_canonical_genesis
 * writes it once and afterwards only compares.
 */
#include <gtest/gtest.h>

#include "chain/genesis.hpp"
#include "consensus/chain_work.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "raw_db.hpp"
#include "replay/replay.hpp"
#include "state/utxo_set.hpp"
#include "support/debug.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::testkit;

// Stores every block of a built chain as the canonical chain.
storage::ChainStore store_chain(const TempDir& dir, const TestChain& chain) {
  auto store = storage::ChainStore::open(dir / "chain.db");
  EXPECT_TRUE(store.ok());
  // Work is cumulative: each block is stored with the sum of its own effective work and that of
  // every earlier block.
  support::u128 work = 0;
  for (const auto& b : chain.blocks()) {
    work += consensus::header_effective_work_with_activation(b.header, false);
    EXPECT_TRUE(store->apply_block(b, work).ok());
  }
  return std::move(store).value();
}

// The same chain applied directly to a set: what the live node would hold.
state::UtxoSet live_set(const TestChain& chain) {
  // Applies each block in order to an empty set; this is the reference the replayed set is
  // compared with.
  state::UtxoSet set;
  for (const auto& b : chain.blocks()) EXPECT_TRUE(set.apply_block(b).ok());
  return set;
}

const TestChain& spending_chain() {
  // Built once, on first use, and shared by every test that calls it.
  static const TestChain chain = [] {
    TestChain c;
    while (c.height() < 101) c.extend();
    // The chain is first grown to height 101, so the spend below of block 1's coinbase output 0
    // goes into block 102, 101 blocks after its output.
    const Transaction& cb = c.blocks()[1].transactions[0];
    const TestKey alice = TestKey::from_seed(9);
    // Two outputs to alice, 1000 and the input value minus 3000, so together they take 2000 less
    // than the output they spend; the extend after it puts one more block on top.
    c.extend({.txs = {signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &c.miner()}},
                                   {{1000, alice.script}, {cb.outputs[0].value - 3000, alice.script}})}});
    c.extend();
    return c;
  }();
  return chain;
}

TEST(Replay, RebuildsTheLiveSet) {
  TempDir dir;
  const auto& chain = spending_chain();
  auto store = store_chain(dir, chain);
  auto set = replay::rebuild_utxo_set_for_chain(store, "corvane-testnet");
  ASSERT_TRUE(set.ok()) << support::debug_string(set.error());
  // Both the digest and full equality are compared, so a difference in entries is caught even
  // where the hash path agrees.
  EXPECT_EQ(state::state_hash(*set), state::state_hash(live_set(chain)));
  EXPECT_EQ(*set, live_set(chain));
}

TEST(Replay, EmptyAndGenesisOnly) {
  TempDir dir;
  auto store = storage::ChainStore::open(dir / "chain.db");
  ASSERT_TRUE(store.ok());
  // An empty store replays to an empty set rather than an error, because there is no tip and so no
  // height to visit.
  auto empty = replay::rebuild_utxo_set_with_tier_lwma(*store, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(chain::ensure_canonical_genesis(*store, "corvane-testnet").ok());
  // Once genesis is written, the store holds exactly one block, and replay yields its coinbase's
  // only output.
  auto genesis_only = replay::rebuild_utxo_set_for_chain(*store, "corvane-testnet");
  ASSERT_TRUE(genesis_only.ok());
  EXPECT_EQ(genesis_only->size(), 1u);  // the genesis coinbase's empty output
}

TEST(Replay, StopsAtTheFirstBadHeight) {
  const auto& chain = spending_chain();
  {
    // A stored block whose work no longer meets its target (its nonce was
    // changed after mining) is refused at its height as Invalid.
    TestChain broken = chain.prefix(3);
    // build() makes the next block with valid proof of work; the loop then bumps the nonce until
    // the hash stops meeting the target.
    Block b = broken.build();
    do {
      ++b.header.nonce;
    } while (consensus::hash_meets_target(crypto::pow_hash(b.header), b.header.difficulty_target));
    broken.append(b);
    TempDir dir;
    // store_chain expects each apply_block to succeed, so the damaged block reaches disk and is
    // found by replay at height 4.
    auto store = store_chain(dir, broken);
    auto set = replay::rebuild_utxo_set_for_chain(store, "corvane-testnet");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(support::debug_string(set.error()),
              "Invalid { height: 4, error: InsufficientProofOfWork }");
  }
}

// The tip pointer is only as good as the disk under it: one naming a height
// far above the stored blocks ends the replay at the first missing height,
// without sizing anything by it.
TEST(Replay, ATipFarAboveTheStoredBlocksEndsAtTheFirstMissingHeight) {
  TempDir dir;
  {
    auto store = storage::ChainStore::open(dir / "chain.db");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(chain::ensure_canonical_genesis(*store, "corvane-testnet").ok());
  }
  // Writes the tip key directly, past the store, as eight bytes that the assertion below reads
  // back as 2^40 while only height 0 is stored.
  storage_test::raw_edit(dir / "chain.db", {{"meta", "tip", std::string("\0\0\x01\0\0\0\0\0", 8)}});
  auto store = storage::ChainStore::open(dir / "chain.db");
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->tip().value(), std::optional<std::uint64_t>(std::uint64_t{1} << 40));
  auto set = replay::rebuild_utxo_set_for_chain(*store, "corvane-testnet");
  ASSERT_FALSE(set.ok());
  // Replay walks up from height 0 and fails at height 1, the first absent block, instead of
  // reserving room for 2^40 heights.
  EXPECT_EQ(support::debug_string(set.error()), "MissingBlock { height: 1 }");
}

TEST(Replay, FarFutureTimestampsAreAccepted) {
  TestChain chain;
  // One block with spacing 1'000'000'000 from its parent; replay must not refuse it for its
  // timestamp.
  chain.extend({.txs = {}, .spacing = 1'000'000'000});
  TempDir dir;
  auto store = store_chain(dir, chain);
  EXPECT_TRUE(replay::rebuild_utxo_set_for_chain(store, "corvane-testnet").ok());
}

TEST(Genesis, WritesOnceThenChecks) {
  TempDir dir;
  auto store = storage::ChainStore::open(dir / "chain.db");
  ASSERT_TRUE(store.ok());
  // Writes block 0 into an empty store; the header fields below are the pinned testnet values.
  ASSERT_TRUE(chain::ensure_canonical_genesis(*store, "corvane-testnet").ok());
  auto stored = store->get_block(0);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const auto& h = (*stored)->header;
  EXPECT_EQ(h.nonce, 244u);
  EXPECT_EQ(h.difficulty_target, 192'153'584'101'141'161ULL);
  EXPECT_EQ(h.vporam_params_id, 2u);
  EXPECT_EQ(h.vporam_tier, 2);
  EXPECT_EQ(h.timestamp, 1'781'222'400u);
  // A second call finds a matching stored genesis and succeeds.
  EXPECT_TRUE(chain::ensure_canonical_genesis(*store, "corvane-testnet").ok());

  // The same store checked against another chain id fails, and the message names the stored
  // block's hash.
  auto other = chain::ensure_canonical_genesis(*store, "corvane-v1");
  ASSERT_FALSE(other.ok());
  const std::string text = chain::display(other.error());
  EXPECT_EQ(text.substr(0, 56), "stored genesis does not match canonical corvane-v1: expe");
  EXPECT_NE(text.find(crypto::block_hash(h).to_hex()), std::string::npos);
}

TEST(Genesis, PinnedHashesPerChain) {
  // Fixed forever: every node builds these bytes for block 0. The second
  // digest covers the whole encoding, the coinbase message included (a
  // transaction id leaves input scripts out).
  struct Pin {
    std::string_view chain_id, block_hash, encoding_digest;
  };
  const Pin pins[] = {
      {"corvane-testnet", "012ad4c626069c2b63b794f8f097274960a6909243dad118244d707f23ecaac8", 
       "c9efe7a32fa3da1797cb2dc72c6ca105ac30211a1768f7f05dfef1d393b42183"},
      {"corvane-v1", "01cf9687d8b39a27b3e3fc18e68b020f42b7fac683ffa2e7768d248eeee92b3e", 
       "dcab6d21c26b3a94c9631d7c0a2267ad9c08197883c3c14e9907978bbbf6cd97"},
      {"corvane-c6-lab", "027f9957e4ae96646f1a92cdc9585c929b3e613f94909335e44a59cbb2769510", 
       "e2086c2640739d4868f1f73b11acbb5b549d98c6eadcd2970aa9b3cac984c9cb"},
      {"corvane-mainnet", "00006d8d23df279fe1238649536c2f0a5824369a1b7029be5da8c926eb5587df", 
       "2446778981c7fd5da3238aa6c393c9a024d2298005c98bfadecdfa5f3419ec34"},
  };
  for (const auto& p : pins) {
    const auto block = consensus::canonical_genesis_block(p.chain_id);
    EXPECT_EQ(crypto::block_hash(block.header).to_hex(), p.block_hash) << p.chain_id;
    EXPECT_EQ(crypto::blake3(serialization::encode(block)).to_hex(), p.encoding_digest) << p.chain_id;
    // The encoded size is the same fixed sum for every chain id.
    EXPECT_EQ(serialization::encode(block).size(), 209u + 8 + (4 + 8 + 44 + 89 + 8 + 16 + 8) + 8);
  }
  // An unrecognised chain id yields the same block as mainnet.
  EXPECT_EQ(consensus::canonical_genesis_block("corvane-mainnet"), consensus::canonical_genesis_block("other"));
}

}  // namespace
