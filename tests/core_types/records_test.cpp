/*
 * Checks the fixed binary encoding of the chain's records. A default BlockHeader encodes to 209
 * zero bytes, and multi-byte integers sit little-endian at fixed offsets. Decoding the same bytes
 * gives back an equal value, while one extra or one missing byte makes it fail. Transactions,
 * inputs, outputs and blocks are checked by exact encoded size, and Hash's hex and byte-list
 * constructors by what they accept and refuse. counting_hash builds recognisable hashes so each
 * field's bytes can be found in the output.
 */
#include <gtest/gtest.h>

#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"

namespace {

using namespace corvane;
using namespace corvane::core_types;
using serialization::Bytes;
using serialization::decode;
using serialization::encode;

// Byte i is start + i, so a field's first and last bytes show where it begins and ends; for start
// 0x80 the last byte is 0x80 + 31.
Hash counting_hash(std::uint8_t start) {
  Hash h;
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(start + i);
  return h;
}

TEST(Records, HeaderLayoutIsFixedAt209Bytes) {
  EXPECT_EQ(encode(BlockHeader{}), Bytes(209, 0));

  BlockHeader h;
  h.version = 0x01020304;
  h.prev_hash = counting_hash(0x10);
  h.timestamp = 0x1122334455667788ULL;
  h.vporam_tier = 0xAB;
  h.vporam_params_id = 0xCAFEBABE;
  h.vporam_final_mix = counting_hash(0x80);
  const auto b = encode(h);
  ASSERT_EQ(b.size(), 209u);
  EXPECT_EQ(b[0], 0x04);  // little-endian
  EXPECT_EQ(b[3], 0x01);
  // prev_hash follows the 4-byte version at offset 4; the timestamp starts at 68, so its lowest
  // byte 0x88 lands at 68 and its highest 0x11 at 75.
  EXPECT_EQ(b[4], 0x10);
  EXPECT_EQ(b[68], 0x88);
  EXPECT_EQ(b[75], 0x11);
  EXPECT_EQ(b[100], 0xAB);  // one byte, and the u32 follows unaligned
  EXPECT_EQ(b[101], 0xBE);
  EXPECT_EQ(b[104], 0xCA);
  // vporam_final_mix fills the last 32 bytes, 177 through 208, so byte 208 is counting_hash's
  // final value.
  EXPECT_EQ(b[177], 0x80);
  EXPECT_EQ(b[208], 0x80 + 31);

  auto back = decode<BlockHeader>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);

  // Decoding demands the exact length: a trailing byte and a missing byte are both refused.
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(decode<BlockHeader>(longer).ok());
  EXPECT_FALSE(decode<BlockHeader>(std::span(b).first(208)).ok());
}

TEST(Records, SizesOfTransactionsBlocksAndAnnounces) {
  // Each count or length prefix is 8 bytes: an empty transaction is 4 (version) + 8 + 8 (two empty
  // lists) + 8 (lock time) = 28.
  EXPECT_EQ(encode(Transaction{}).size(), 28u);
  // An input is 32 (hash) + 4 (index) + 8 (script length) + 64 script bytes = 108; with no script
  // it is 44.
  EXPECT_EQ(encode(TransactionInput{Hash{}, 0, Bytes(64)}).size(), 108u);
  EXPECT_EQ(encode(TransactionInput{}).size(), 44u);  // empty script keeps its length
  EXPECT_EQ(encode(TransactionOutput{0, Bytes(33)}).size(), 49u);
  // An empty block is the 209-byte header plus two 8-byte counts, for transactions and proof
  // bytes: 225.
  EXPECT_EQ(encode(Block{}).size(), 225u);
  EXPECT_EQ(encode(BlockAnnounce{}).size(), 249u);

  Transaction tx;
  tx.version = 2;
  tx.inputs.push_back({counting_hash(1), 3, Bytes(64, 7)});
  tx.outputs.push_back({5000, Bytes(33, 2)});
  tx.lock_time = 9;
  Block block;
  block.transactions = {tx, tx};
  block.vporam_proof.bytes = {1, 2, 3};
  const auto bytes = encode(block);
  // 209 header + 8 transaction count + two transactions of 185 bytes each + 8 proof length + 3
  // proof bytes = 598.
  EXPECT_EQ(bytes.size(), 209 + 8 + 2 * (4 + 8 + 108 + 8 + 49 + 8) + 8 + 3);
  auto back = decode<Block>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, block);

  // Block equality reaches into the proof bytes, so one changed byte makes the blocks differ.
  Block other = block;
  other.vporam_proof.bytes[2] = 4;
  EXPECT_NE(other, block);
}

TEST(Records, HashTextForms) {
  const Hash h = counting_hash(0);
  // to_hex writes byte 0 first as two lowercase digits, so counting_hash(0) starts 000102 and ends
  // with byte 31 as 1f.
  const auto text = h.to_hex();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(62), "1f");
  EXPECT_EQ(support::debug_string(h), "Hash(" + text + ")");

  auto upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // from_hex takes either case but refuses an odd length (63 digits) and non-hex characters.
  EXPECT_EQ(Hash::from_hex(upper), h);
  EXPECT_EQ(Hash::from_hex(text), h);
  EXPECT_FALSE(Hash::from_hex(text.substr(1)));
  EXPECT_FALSE(Hash::from_hex(text.substr(0, 62) + "zz"));
}

TEST(Records, HashFromByteValues) {
  // Exactly 32 values, each fitting in a byte, are needed: 31 or 33 values, or a value of 256, are
  // refused, and the error for 31 names the count it got.
  std::vector<std::int64_t> v(32, 255);
  EXPECT_TRUE(hash_from_byte_values(v).ok());
  v.pop_back();
  auto short_r = hash_from_byte_values(v);
  ASSERT_FALSE(short_r.ok());
  EXPECT_NE(short_r.error().find("31"), std::string::npos);
  EXPECT_NE(short_r.error().find("exatamente 32 bytes"), std::string::npos);
  v.resize(33, 0);
  EXPECT_FALSE(hash_from_byte_values(v).ok());
  v.resize(32);
  v[0] = 256;
  EXPECT_FALSE(hash_from_byte_values(v).ok());
}

}  // namespace
