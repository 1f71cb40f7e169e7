/*
 * Tests the in-memory UtxoSet. apply_block returns a BlockUndo listing the outputs spent, with
 * their values, and the outputs created, and revert_block takes that record to undo the block.
 * Refused applies and reverts must leave the set as it was; each test checks this by copying the
 * set first and comparing after. put_entries and remove_entries drive revert_block with hand-made
 * undo records to insert and delete arbitrary keys, and the churn test compares the result with a
 * std::map model. The last tests pin the BlockUndo encoding and the state hash preimage, in which
 * entries follow the order of a map keyed by txid and index.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "state/utxo_set.hpp"
#include "testkit/synthetic_chain.hpp"

namespace {

using namespace corvane;
using core_types::Block;
using core_types::Bytes;
using core_types::Hash;
using core_types::Transaction;
using core_types::TransactionOutput;
using crypto::OutPoint;
using state::BlockUndo;
using state::UtxoSet;
using support::debug_string;
using testkit::synthetic_block;
using testkit::synthetic_coinbase;
using testkit::synthetic_spend;

Hash filled(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Wraps synthetic_block with an all-zero parent hash and height 1 by default.
Block block_of(std::vector<Transaction> txs, std::uint64_t height = 1) {
  return synthetic_block(Hash{}, height, std::move(txs));
}

// Reduces the result to "ok" or the error's debug text, so cases compare one string.
std::string apply_error(UtxoSet& set, const Block& b) {
  auto r = set.apply_block(b);
  return r.ok() ? "ok" : debug_string(r.error());
}

// A set that already holds the outputs of one coinbase.
struct Funded {
  UtxoSet set;
  Transaction cb = synthetic_coinbase(0, 3);
  Hash cb_id = crypto::tx_id(cb);
  // Applies the coinbase as a height-0 block, so out(0) to out(2) are spendable.
  Funded() { EXPECT_TRUE(set.apply_block(block_of({cb}, 0)).ok()); }
  OutPoint out(std::uint32_t i) const { return {cb_id, i}; }
};

TEST(UtxoSet, CoinbaseOnlyBlockCreatesEveryOutput) {
  UtxoSet set;
  const Transaction cb = synthetic_coinbase(0, 3);
  const Hash id = crypto::tx_id(cb);
  auto undo = set.apply_block(block_of({cb}, 0));
  ASSERT_TRUE(undo.ok());
  EXPECT_TRUE(undo->spent.empty());
  // Created entries follow output order, indices 0, 1, 2 under the coinbase's txid; nothing was
  // spent.
  EXPECT_EQ(undo->created, (std::vector<state::CreatedOutput>{{id, 0}, {id, 1}, {id, 2}}));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.get(id, 2), cb.outputs[2]);
  // Index 3 is past the three outputs.
  EXPECT_EQ(set.get(id, 3), std::nullopt);
  const auto ref = set.find(id, 1);
  ASSERT_TRUE(ref.has_value());
  // find gives a reference into the set that converts back to the stored output.
  EXPECT_EQ(ref->to_output(), cb.outputs[1]);
}

TEST(UtxoSet, RefusedBlockLeavesSetUnchanged) {
  Funded f;
  const auto id_hex = f.cb_id.to_hex();
  const Transaction spend0 = synthetic_spend({f.out(0)}, {7, 8});
  struct Case {
    const char* what;
    Block block;
    std::string error;
  };
  const Case cases[] = {
      {"two inputs of one transaction", block_of({synthetic_coinbase(1, 1), synthetic_spend({f.out(0), f.out(0)}, {1})}),
       "DoubleSpend { txid: Hash(" + id_hex + "), idx: 0 }"},
      // The second spend comes after outputs were created and removed.
      {"two transactions", block_of({synthetic_coinbase(1, 1), spend0, synthetic_spend({f.out(1), f.out(0)}, {1})}),
       "DoubleSpend { txid: Hash(" + id_hex + "), idx: 0 }"},
      {"unknown output", block_of({synthetic_coinbase(1, 1), synthetic_spend({f.out(1), f.out(3)}, {1})}),
       "MissingUtxo { txid: Hash(" + id_hex + "), idx: 3 }"},
      {"output already present", block_of({synthetic_coinbase(1, 1), synthetic_spend({f.out(1)}, {1}), f.cb}),
       "DuplicateUtxo { txid: Hash(" + id_hex + "), idx: 0 }"},
  };
  for (const auto& c : cases) {
    // f.set is reused by every case, which holds only because each refusal leaves it untouched;
    // the copy and the hash taken first check exactly that.
    const UtxoSet before = f.set;
    const Hash hash_before = state::state_hash(f.set);
    EXPECT_EQ(apply_error(f.set, c.block), c.error) << c.what;
    EXPECT_TRUE(f.set == before) << c.what;
    EXPECT_EQ(state::state_hash(f.set), hash_before) << c.what;
  }
}

TEST(UtxoSet, SpendWithinOneBlockAppliesButCannotBeReverted) {
  Funded f;
  const Transaction t1 = synthetic_spend({f.out(0)}, {10, 11});
  const Hash t1_id = crypto::tx_id(t1);
  // t2 spends output 1 of t1 within the same block.
  const Transaction t2 = synthetic_spend({{t1_id, 1}}, {11});
  const Block b = block_of({synthetic_coinbase(1, 1), t1, t2});

  auto undo = f.set.apply_block(b);
  ASSERT_TRUE(undo.ok());
  // The undo lists t1:1 as spent (last) and as created, and the set no longer holds it.
  EXPECT_EQ(undo->spent.back().txid, t1_id);
  EXPECT_EQ(undo->spent.back().idx, 1u);
  EXPECT_NE(std::find(undo->created.begin(), undo->created.end(), state::CreatedOutput{t1_id, 1}),
            undo->created.end());
  EXPECT_FALSE(f.set.contains(t1_id, 1));

  const UtxoSet after = f.set;
  // Revert needs every created output present in order to remove it; t1:1 was spent inside the
  // block, so revert refuses and changes nothing.
  auto r = f.set.revert_block(b, *undo);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(debug_string(r.error()),
            "CreatedUtxoMissing { txid: Hash(" + t1_id.to_hex() + "), idx: 1 }");
  EXPECT_TRUE(f.set == after);
}

TEST(UtxoSet, RevertChecksEverythingBeforeChanging) {
  Funded f;
  const Block b = block_of({synthetic_coinbase(1, 2), synthetic_spend({f.out(0), f.out(1)}, {5})});
  auto undo = f.set.apply_block(b);
  ASSERT_TRUE(undo.ok());
  const UtxoSet after = f.set;

  // The expected 3 is the block's output count, the coinbase's two plus the spend's one; dropping
  // one created entry leaves 2.
  BlockUndo short_created = *undo;
  short_created.created.pop_back();
  BlockUndo respent = *undo;
  // b did not spend cb output 2, so restoring it as spent would land on a live entry.
  respent.spent.push_back({f.cb_id, 2, f.cb.outputs[2]});  // still unspent
  const std::pair<BlockUndo, std::string> cases[] = {
      {short_created, "UndoCreatedCountMismatch { expected: 3, got: 2 }"},
      {respent, "SpentUtxoAlreadyPresent { txid: Hash(" + f.cb_id.to_hex() + "), idx: 2 }"},
  };
  for (const auto& [u, error] : cases) {
    auto r = f.set.revert_block(b, u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(debug_string(r.error()), error);
    // Both faults are found before any write, so the set still equals its state after the apply.
    EXPECT_TRUE(f.set == after);
  }
}

TEST(UtxoSet, ApplyThenRevertRestoresTheSet) {
  testkit::SyntheticChain chain(3);
  std::vector<Block> blocks;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(chain.extend(std::min<std::size_t>(chain.spendable(), 5)));
    // Blocks 3, 10, 17 and so on get an extra coinbase.
    if (i % 7 == 3) {
      // Scripts on both sides of the inline limit: empty, 34 bytes, long.
      blocks.back().transactions.push_back(synthetic_coinbase(1000 + i, 1, 9));
      blocks.back().transactions.back().outputs = {{1u + i, {}}, {2, Bytes(34, 0xab)}, {3, Bytes(500, 0xcd)}};
    }
  }
  UtxoSet set;
  std::vector<std::pair<UtxoSet, BlockUndo>> history;
  for (const Block& b : blocks) {
    const UtxoSet before = set;
    auto undo = set.apply_block(b);
    ASSERT_TRUE(undo.ok());
    // Keeps the set from before each block, with that block's undo, so every revert can be checked
    // against it.
    history.emplace_back(before, *undo);
  }
  // Reverts newest first; the loop counts i from size - 1 down to 0 without unsigned wraparound.
  for (std::size_t i = blocks.size(); i-- > 0;) {
    ASSERT_TRUE(set.revert_block(blocks[i], history[i].second).ok()) << i;
    ASSERT_TRUE(set == history[i].first) << i;
    ASSERT_EQ(state::state_hash(set), state::state_hash(history[i].first)) << i;
  }
  // The first block was applied to an empty set, so a full revert empties it.
  EXPECT_TRUE(set.empty());
}

// Arbitrary entries can be placed with revert_block: an empty block whose
// undo record lists them as spent.
void put_entries(UtxoSet& set, std::vector<state::SpentOutput> entries) {
  // No transactions and no created entries, so revert only reinserts the listed outputs.
  ASSERT_TRUE(set.revert_block(Block{}, BlockUndo{std::move(entries), {}}).ok());
}
void remove_entries(UtxoSet& set, const std::vector<std::pair<Hash, std::uint32_t>>& keys) {
  Block b;
  // One transaction with as many outputs as keys, so revert_block's created count check passes and
  // the listed keys are removed.
  b.transactions.emplace_back().outputs.resize(keys.size());
  BlockUndo u;
  for (const auto& [t, i] : keys) u.created.push_back({t, i});
  ASSERT_TRUE(set.revert_block(b, u).ok());
}

// The index under heavy churn: growth, backward-shift deletion, moves of the
// last entry, copies that must not share state.
TEST(UtxoSet, MatchesAModelUnderRandomChurn) {
  using Key = std::pair<Hash, std::uint32_t>;
  std::mt19937_64 rng(42);
  std::map<Key, TransactionOutput> model;
  UtxoSet set;
  std::vector<Key> keys;
  // Only bytes 0 and 31 vary, giving at most 256 · 8 = 2048 txids, with indices 0 to 39.
  auto random_key = [&] {
    Hash h;
    // Few distinct txids: many outputs share one, as in real transactions.
    h.bytes[0] = static_cast<std::uint8_t>(rng());
    h.bytes[31] = static_cast<std::uint8_t>(rng() % 8);
    return Key{h, static_cast<std::uint32_t>(rng() % 40)};
  };
  std::optional<std::pair<UtxoSet, std::map<Key, TransactionOutput>>> snapshot;
  for (int round = 0; round < 300; ++round) {
    std::vector<state::SpentOutput> add;
    // Grows past one chunk of entries, then shrinks back.
    for (int i = 0; i < (round < 150 ? 200 : 20); ++i) {
      Key k = random_key();
      // Keys already live are skipped, so each batch inserts only new entries.
      if (model.count(k)) continue;
      // Nine in ten scripts are 33 bytes; the rest take random lengths from 0 to 79.
      const std::size_t len = rng() % 10 == 0 ? rng() % 80 : 33;
      TransactionOutput out{rng(), Bytes(len, static_cast<std::uint8_t>(rng()))};
      if (std::any_of(add.begin(), add.end(), [&](const auto& s) { return s.txid == k.first && s.idx == k.second; })) continue;
      add.push_back({k.first, k.second, out});
      model[k] = out;
      keys.push_back(k);
    }
    put_entries(set, add);
    std::vector<Key> del;
    // The first 150 rounds remove about 2% of live keys and later rounds about half, so the set
    // shrinks.
    const std::size_t n = round < 150 ? keys.size() / 50 : keys.size() / 2;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t i = 0; i < n; ++i) {
      del.push_back(keys.back());
      model.erase(keys.back());
      keys.pop_back();
    }
    remove_entries(set, del);
    // Copied at the end of the growth phase, near the largest size; later changes to set must not
    // reach this copy.
    if (round == 149) snapshot.emplace(set, model);

    ASSERT_EQ(set.size(), model.size());
    // Full lookups run every tenth round and in the last nine, covering both phases at lower cost.
    if (round % 10 == 0 || round > 290) {
      for (const auto& [k, v] : model) ASSERT_EQ(set.get(k.first, k.second), v);
    }
    for (const auto& k : del) ASSERT_FALSE(set.contains(k.first, k.second));
  }
  EXPECT_GT(snapshot->second.size(), 8192u);  // more than one chunk of entries
  std::size_t seen = 0;
  // for_each must visit each entry exactly once: the count must equal the model's size, and every
  // value must match.
  snapshot->first.for_each([&](const Hash& t, std::uint32_t i, UtxoSet::OutputRef r) {
    ++seen;
    EXPECT_EQ(snapshot->second.at({t, i}), r.to_output());
  });
  EXPECT_EQ(seen, snapshot->second.size());

  // Moving hands everything over and leaves a usable empty set behind.
  UtxoSet moved = std::move(snapshot->first);
  EXPECT_EQ(moved.size(), snapshot->second.size());
  EXPECT_TRUE(snapshot->first.empty());
  const Key k = snapshot->second.begin()->first;
  EXPECT_FALSE(snapshot->first.contains(k.first, k.second));
  put_entries(snapshot->first, {{k.first, k.second, {1, {}}}});
  EXPECT_EQ(snapshot->first.size(), 1u);
}

TEST(BlockUndo, EncodingLayout) {
  const Hash a = filled(0x11), b = filled(0x22);
  const BlockUndo u{{{a, 1, {5, {0xab, 0xcd}}}}, {{b, 2}, {b, 3}}};
  const Bytes bytes = serialization::encode(u);
  // Two eight-byte counts, 52 bytes per spent entry before its script (32 txid, 4 index, 8 value,
  // 8 script length), its 2 script bytes, and 36 per created entry: 16 + 52 + 2 + 72 = 142.
  ASSERT_EQ(bytes.size(), 16 + 52 * 1 + 2 + 36 * 2);
  Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), a.bytes.begin(), a.bytes.end());
  // After txid a come index 1 in four bytes, value 5 in eight, script length 2 in eight, the
  // script, and then the created count 2 in eight.
  for (std::uint8_t x : {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 2, 0, 0, 0, 0, 0, 0, 0}) {
    expected.push_back(x);
  }
  for (std::uint8_t idx : {2, 3}) {
    expected.insert(expected.end(), b.bytes.begin(), b.bytes.end());
    for (std::uint8_t x : {idx, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) expected.push_back(x);
  }
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(serialization::decode<BlockUndo>(bytes), u);
  // Truncation is refused wherever it falls: empty input, inside the first count, and one byte
  // short.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, bytes.size() - 1}) {
    EXPECT_FALSE(serialization::decode<BlockUndo>(std::span(bytes).first(cut)).ok()) << cut;
  }
}

TEST(StateHash, PreimageOfOneEntry) {
  UtxoSet set;
  put_entries(set, {{filled(0x11), 1, {5, {0xab, 0xcd}}}});
  // 32 txid bytes, 4 of index, 8 of value, 8 of script length and 2 of script: 54.
  Bytes preimage(32, 0x11);
  for (std::uint8_t x : {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}) {
    preimage.push_back(x);
  }
  ASSERT_EQ(preimage.size(), 54u);
  EXPECT_EQ(state::state_hash(set), crypto::blake3(preimage));
  // An empty set hashes the empty input.
  EXPECT_EQ(state::state_hash(UtxoSet{}), crypto::blake3({}));
}

// Many entries sharing txid prefixes, so the order falls to later bytes and
// to the index; large enough that the hasher is fed in several pieces.
TEST(StateHash, SortedOrderWhateverTheInsertionOrder) {
  std::mt19937_64 rng(7);
  std::vector<state::SpentOutput> entries;
  for (int i = 0; i < 6000; ++i) {
    Hash h;
    // Bytes 0 and 9 take three values each and bytes 30 and 31 come from i / 3, so many txids
    // share prefixes and the order falls to later bytes.
    h.bytes[0] = static_cast<std::uint8_t>(rng() % 3);
    h.bytes[9] = static_cast<std::uint8_t>(rng() % 3);
    h.bytes[30] = static_cast<std::uint8_t>(i / 3 >> 8);
    h.bytes[31] = static_cast<std::uint8_t>(i / 3);
    const std::size_t len = i % 500 == 0 ? 100 : 33;
    // The index is 256 + i when i is divisible by 3, else 1 or 2, so the three entries of each i /
    // 3 group never share a key; the size assertion below confirms no repeats.
    entries.push_back({h, static_cast<std::uint32_t>(i % 3 == 0 ? 256 + i : i % 3), {rng(), Bytes(len, static_cast<std::uint8_t>(i))}});
  }
  // The digest written out by the definition.
  std::map<std::pair<Hash, std::uint32_t>, TransactionOutput> sorted;
  for (const auto& e : entries) sorted[{e.txid, e.idx}] = e.output;
  Bytes preimage;
  for (const auto& [k, out] : sorted) {
    serialization::encode_into(k.first, preimage);
    serialization::encode_into(k.second, preimage);
    serialization::encode_into(out, preimage);
  }
  ASSERT_EQ(sorted.size(), entries.size());

  // Inserting in opposite orders must give equal sets with the same digest.
  UtxoSet forward, backward;
  put_entries(forward, entries);
  std::reverse(entries.begin(), entries.end());
  put_entries(backward, entries);
  EXPECT_TRUE(forward == backward);
  EXPECT_EQ(state::state_hash(forward), crypto::blake3(preimage));
  EXPECT_EQ(state::state_hash(backward), crypto::blake3(preimage));
}

}  // namespace
