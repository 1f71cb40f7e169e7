// Identifiers and signature hashes against bytes written out by hand from the
// record layouts and hashed by the separate b3sum tool, so that a field moved
// in a record (which the code's own round trips cannot see) fails here.

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "testkit/b3sum.hpp"

namespace {

using namespace corvane;
using namespace corvane::crypto;
using core_types::Bytes;
namespace b3 = testkit::b3sum;

Hash h_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

Bytes script(std::uint8_t first, std::uint8_t fill) {
  Bytes s(33, fill);
  s[0] = first;
  return s;
}

// Two inputs, two outputs, every field distinct from its neighbours.
Transaction fixed_tx() {
  Transaction tx;
  tx.version = 0x01020304;
  tx.inputs.push_back({h_of(0xA1), 5, Bytes(64, 0x55)});
  tx.inputs.push_back({h_of(0xB2), 0x01000000, Bytes(64, 0x66)});
  tx.outputs.push_back({0x0000'0102'0304'0506, script(0x02, 0x77)});
  tx.outputs.push_back({42, script(0x03, 0x88)});
  tx.lock_time = 0x0A0B0C0D0E0F1011;
  return tx;
}

void put_outpoints_and_outputs_prefix(Bytes& out, const Transaction& tx) {
  b3::put_le(out, tx.version, 4);
  b3::put_le(out, tx.inputs.size(), 8);
  for (const auto& in : tx.inputs) {
    b3::put_bytes(out, in.prev_tx_id.bytes);
    b3::put_le(out, in.prev_output_idx, 4);
  }
}

void put_outputs(Bytes& out, const Transaction& tx) {
  b3::put_le(out, tx.outputs.size(), 8);
  for (const auto& o : tx.outputs) {
    b3::put_le(out, o.value, 8);
    b3::put_le(out, o.script_pubkey.size(), 8);
    b3::put_bytes(out, o.script_pubkey);
  }
}

TEST(KnownAnswer, TransactionIdAndSignatureHash) {
  const Transaction tx = fixed_tx();

  // version ‖ outpoints ‖ outputs ‖ lock_time: no signature script at all.
  Bytes id_bytes;
  put_outpoints_and_outputs_prefix(id_bytes, tx);
  put_outputs(id_bytes, tx);
  b3::put_le(id_bytes, tx.lock_time, 8);
  ASSERT_EQ(id_bytes.size(), 4 + 8 + 2 * 36 + 8 + 2 * 49 + 8u);
  EXPECT_EQ(tx_id(tx).to_hex(), b3::plain(id_bytes));

  // version ‖ outpoints ‖ spent value ‖ spent script ‖ outputs ‖ lock_time ‖
  // input position.
  const TransactionOutput spent{0x1122334455667788, script(0x02, 0x99)};
  Bytes sig_bytes;
  put_outpoints_and_outputs_prefix(sig_bytes, tx);
  b3::put_le(sig_bytes, spent.value, 8);
  b3::put_le(sig_bytes, spent.script_pubkey.size(), 8);
  b3::put_bytes(sig_bytes, spent.script_pubkey);
  put_outputs(sig_bytes, tx);
  b3::put_le(sig_bytes, tx.lock_time, 8);
  b3::put_le(sig_bytes, 1, 4);
  ASSERT_EQ(sig_bytes.size(), 4 + 8 + 2 * 36 + 8 + 8 + 33 + 8 + 2 * 49 + 8 + 4u);
  EXPECT_EQ(sighash(tx, 1, spent).to_hex(), b3::plain(sig_bytes));
}

TEST(KnownAnswer, BlockHashAndPowHash) {
  BlockHeader h;
  h.version = 0x01020304;
  h.prev_hash = h_of(0x10);
  h.merkle_root = h_of(0x20);
  h.timestamp = 1'781'222'400;
  h.height = 0x0102030405;
  h.nonce = 0xFEDCBA9876543210;
  h.difficulty_target = 0x2AAAAAAAAAAAAA9;
  h.vporam_tier = 3;
  h.vporam_params_id = 2;
  h.vporam_epoch = 7;
  h.vporam_dataset_root = h_of(0x30);
  h.vporam_proof_hash = h_of(0x40);
  h.vporam_final_mix = h_of(0x50);

  auto header_bytes = [&](const Hash& proof_hash) {
    Bytes b;
    b.reserve(209);
    b3::put_header_preimage(b, h);
    b3::put_bytes(b, proof_hash.bytes);
    b3::put_bytes(b, h.vporam_final_mix.bytes);
    return b;
  };
  ASSERT_EQ(header_bytes(h.vporam_proof_hash).size(), 209u);
  EXPECT_EQ(block_hash(h).to_hex(), b3::plain(header_bytes(h.vporam_proof_hash)));
  EXPECT_EQ(pow_hash(h).to_hex(), b3::plain(header_bytes(Hash{})));
}

}  // namespace
