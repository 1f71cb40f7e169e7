/*
 * Tests the hashing layer: BLAKE3 in plain, extendable-output and derive-key/keyed modes, a Merkle
 * tree over hashes, and three identities built on hash_struct. tx_id hashes a TxForId record that
 * keeps the transaction's fields except input scripts. sighash hashes a SighashData record that
 * also carries the spent output and the input position. pow_hash and block_hash both cover the
 * header, but only block_hash covers vporam_proof_hash. Each identity test changes one field at a
 * time and checks which hashes move.
 */
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "support/hex.hpp"

namespace {

using namespace corvane;
using namespace corvane::crypto;
using core_types::Bytes;

// Every byte is b, so h_of(1) through h_of(5) are distinct, easily told apart leaves.
Hash h_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(Blake3, KnownVectors) {
  // Empty input, plain mode.
  EXPECT_EQ(blake3({}).to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Extendable output starts with the 32-byte digest.
  std::array<std::uint8_t, 64> xof;
  Blake3().update(Bytes{1, 2, 3}).finalize_xof(xof);
  EXPECT_TRUE(std::equal(xof.begin(), xof.begin() + 32, blake3(Bytes{1, 2, 3}).bytes.begin()));
  // Derive-key differs from keyed hashing with the same bytes.
  const auto k = blake3_derive_key("ctx", {});
  EXPECT_NE(blake3_keyed(k, {}).bytes, k);
}

TEST(Merkle, RootsAndBranches) {
  const Hash a = h_of(1), b = h_of(2), c = h_of(3), d = h_of(4), e = h_of(5);
  // An empty list gives Hash::zero(); a single leaf hashes a 0x00 prefix followed by its 32 bytes.
  EXPECT_EQ(merkle_root({}), Hash::zero());
  Bytes leaf_in{0};
  leaf_in.insert(leaf_in.end(), a.bytes.begin(), a.bytes.end());
  EXPECT_EQ(merkle_root(std::vector{a}), blake3(leaf_in));

  const std::vector three{a, b, c};
  // With three leaves the last one is carried up unpaired: c is not duplicated but joined as
  // merkle_leaf(c) to the node of a and b.
  EXPECT_EQ(merkle_root(three),
            merkle_node(merkle_node(merkle_leaf(a), merkle_leaf(b)), merkle_leaf(c)));
  EXPECT_TRUE(merkle_branches(std::vector{a}).empty());
  // Leaf 0's branch lists siblings from the bottom up: b's leaf hash, then the unpaired c.
  EXPECT_EQ(merkle_branches(three), (std::vector{merkle_leaf(b), merkle_leaf(c)}));

  const std::vector five{a, b, c, d, e};
  const auto br = merkle_branches(five);
  // Five leaves reduce 5 → 3 → 2 → 1, three levels, hence three siblings.
  EXPECT_EQ(br.size(), 3u);
  for (const auto* ids : {&three, &five}) {
    // Folding leaf 0 with its branch must give the full root for both odd sizes.
    EXPECT_EQ(reconstruct_merkle_root((*ids)[0], merkle_branches(*ids)), merkle_root(*ids));
  }
  // Leaf 0's value never enters its own branch.
  auto other = five;
  other[0] = h_of(9);
  EXPECT_EQ(merkle_branches(other), br);
}

Transaction sample_tx() {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({h_of(7), 0, Bytes(64, 1)});
  tx.inputs.push_back({h_of(8), 2, Bytes(64, 2)});
  tx.outputs.push_back({1000, Bytes(33, 2)});
  tx.lock_time = 0;
  return tx;
}

TEST(TxId, CoversEverythingButSignatures) {
  const Transaction tx = sample_tx();
  // TxForId keeps each input's previous hash and index in input order, but not its script_sig, so
  // script changes leave the id alone.
  const Hash id = tx_id(tx);
  // The same bytes as the TxForId record.
  TxForId rec{tx.version, {{h_of(7), 0}, {h_of(8), 2}}, tx.outputs, tx.lock_time};
  EXPECT_EQ(id, hash_struct(rec));

  auto sig_changed = tx;
  sig_changed.inputs[0].script_sig = Bytes(3, 9);
  EXPECT_EQ(tx_id(sig_changed), id);

  // Each of these fields, in an input, an output or the transaction itself, must move the id.
  const std::function<void(Transaction&)> changes[] = {
      [](Transaction& t) { t.outputs[0].value += 1; },
      [](Transaction& t) { t.inputs[1].prev_output_idx = 3; },
      [](Transaction& t) { t.version = 2; },
      [](Transaction& t) { t.lock_time = 1; },
  };
  for (const auto& change : changes) {
    auto t = tx;
    change(t);
    EXPECT_NE(tx_id(t), id);
  }
}

TEST(Sighash, DependsOnInputPosition) {
  const Transaction tx = sample_tx();
  const TransactionOutput spent{500, Bytes(33, 3)};
  EXPECT_NE(sighash(tx, 0, spent), sighash(tx, 1, spent));
  // The record adds the spent output's value and script and the input's position, which is why
  // inputs 0 and 1 hash differently above.
  SighashData d{tx.version, {{h_of(7), 0}, {h_of(8), 2}}, 500, Bytes(33, 3), tx.outputs, 0, 1};
  EXPECT_EQ(sighash(tx, 1, spent), hash_struct(d));
}

TEST(PowHash, IgnoresOnlyTheProofHash) {
  BlockHeader h;
  h.version = 1;
  const Hash pow = pow_hash(h), id = block_hash(h);
  // block_hash is hash_struct of the whole header; pow_hash leaves out vporam_proof_hash, as the
  // checks below show.
  EXPECT_EQ(id, hash_struct(h));
  auto proof_changed = h;
  proof_changed.vporam_proof_hash = h_of(1);
  EXPECT_EQ(pow_hash(proof_changed), pow);
  EXPECT_NE(block_hash(proof_changed), id);
  // Unary plus turns each captureless lambda into a plain function pointer so both share one type
  // in the braced list.
  for (auto change : {+[](BlockHeader& x) { x.vporam_final_mix = h_of(2); },
                      +[](BlockHeader& x) { x.nonce = 1; }}) {
    auto t = h;
    change(t);
    EXPECT_NE(pow_hash(t), pow);
    EXPECT_NE(block_hash(t), id);
  }
}

}  // namespace
