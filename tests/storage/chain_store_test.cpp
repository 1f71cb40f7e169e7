/*
 * Exercises the on-disk ChainStore through the StoreTest fixture, which opens a store at path,
 * applies blocks, reopens, dumps every column family and edits raw values. Keys and integer values
 * are big-endian, so heights iterate in numeric order. A block's outputs, undo record, work and
 * index entries go in with apply_block and come out with revert_last_block. Refused blocks and
 * failed reverts must leave the dump unchanged. Values damaged on disk surface as Decode errors
 * carrying the decoder's own message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "crypto/hash.hpp"
#include "serialization/encoding.hpp"
#include "state/utxo_set.hpp"
#include "store_fixture.hpp"

namespace {

using namespace corvane;
using namespace corvane::storage_test;
using core_types::Block;
using core_types::Bytes;
using core_types::Hash;
using core_types::Transaction;
using storage::StoreError;
using support::debug_string;
using testkit::synthetic_block;
using testkit::synthetic_coinbase;
using testkit::synthetic_spend;
using testkit::synthetic_work;

// Height 0 as an eight-byte big-endian key.
const std::string kHeight0(8, '\0');

// What decoding `bytes` as a T reports, as the store should pass it on.
template <class T>
std::string decode_failure(const std::string& bytes) {
  // Decodes the raw string directly, so the expected errors match what the serialization layer
  // reports.
  auto r = serialization::decode<T>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return r.ok() ? "decodes" : "Decode(" + debug_string(r.error()) + ")";
}

TEST_F(StoreTest, FreshDatabaseIsAnEmptyChain) {
  // The first open creates every column family.
  EXPECT_EQ(family_names(path),
            (std::vector<std::string>{"default", "blocks", "utxo", "meta", "tx_index", "undo", "work",
                                      "side", "side_by_prev", "block_index"}));
  EXPECT_EQ(val(store->tip()), std::optional<core_types::Height>{});
  EXPECT_EQ(val(store->tip_work()), std::optional<support::u128>{});
  EXPECT_EQ(error_of(store->revert_last_block()), "ChainEmpty");
  EXPECT_EQ(val(store->get_block(0)), std::optional<Block>{});
  EXPECT_TRUE(store->get_headers_range(0, 10).empty());
  // Reopening reads the families as they now exist.
  reopen();  // the families now exist and are opened as they are
  EXPECT_EQ(val(store->tip()), std::optional<core_types::Height>{});
}

TEST_F(StoreTest, GenesisConnectsAndDisconnects) {
  const Block genesis = synthetic_block(Hash{}, 0, {synthetic_coinbase(0, 2)});
  const Hash txid = crypto::tx_id(genesis.transactions[0]);
  apply(genesis);
  // Reopens so that every read below comes from disk.
  reopen();

  EXPECT_EQ(val(store->tip()), std::optional<core_types::Height>{0});
  EXPECT_EQ(val(store->tip_work()), synthetic_work(0));
  EXPECT_EQ(val(store->get_block(0)), genesis);
  EXPECT_EQ(val(store->get_block_height_by_hash(crypto::block_hash(genesis.header))),
            std::optional<core_types::Height>{0});
  EXPECT_EQ(val(store->get_tx_height(txid)), std::optional<core_types::Height>{0});
  EXPECT_EQ(val(store->get_utxo(txid, 1)), genesis.transactions[0].outputs[1]);
  state::UtxoSet set;
  // The stored undo equals what the in-memory set returns for the same block.
  EXPECT_EQ(val(store->get_undo(0)), set.apply_block(genesis).value());
  // Meta holds only the tip.
  EXPECT_EQ(dump(path)["meta"], (std::map<std::string, std::string>{{"tip", kHeight0}}));

  ASSERT_TRUE(store->revert_last_block().ok());
  EXPECT_EQ(val(store->tip()), std::optional<core_types::Height>{});
  // Reverting the only block empties every family.
  for (const auto& [family, entries] : dump(path)) EXPECT_TRUE(entries.empty()) << family;
}

TEST_F(StoreTest, KeysAndIntegerValuesAreBigEndian) {
  testkit::SyntheticChain chain;
  // Heights 0 to 256, with h % 3 spends in each block.
  for (int h = 0; h <= 256; ++h) apply(chain.extend(h % 3));
  const Block& b = chain.at(256);
  const Hash txid = crypto::tx_id(b.transactions[0]);
  Dump d = dump(path);

  // 256 in eight big-endian bytes: byte 6 is 1 and byte 7 is 0.
  const std::string key256("\0\0\0\0\0\0\x01\x00", 8);
  EXPECT_EQ(d["blocks"].at(key256), str(serialization::encode(b)));
  EXPECT_EQ(d["meta"].at("tip"), key256);
  EXPECT_EQ(d["tx_index"].at(str(txid.bytes)), key256);
  EXPECT_EQ(d["block_index"].at(str(crypto::block_hash(b.header).bytes)), key256);
  // Work 257 · 2^64 + 1795 as 16 bytes.
  EXPECT_EQ(d["work"].at(key256), std::string("\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\x07\x03", 16));
  // Output keys are the txid followed by the index as four big-endian bytes.
  EXPECT_EQ(d["utxo"].at(str(txid.bytes) + std::string("\0\0\0\x01", 4)),
            str(serialization::encode(b.transactions[0].outputs[1])));
  // Heights iterate in numeric order.
  EXPECT_EQ(d["blocks"].begin()->first, kHeight0);
  EXPECT_EQ(d["blocks"].rbegin()->first, key256);
}

TEST_F(StoreTest, RefusedBlockWritesNothing) {
  testkit::SyntheticChain chain(3);
  apply(chain.extend());
  const Transaction& cb = chain.at(0).transactions[0];
  const Hash id = crypto::tx_id(cb);
  const crypto::OutPoint out0{id, 0}, out1{id, 1};
  // first spends out1 and creates output 0 under first_id.
  const Transaction first = synthetic_spend({out1}, {5});
  const Hash first_id = crypto::tx_id(first);
  const Hash parent = chain.tip_hash();
  const Dump before = dump(path);

  struct Case {
    const char* what;
    std::vector<core_types::Transaction> txs;
    std::string error;
  };
  const std::string hex = id.to_hex();
  const Case cases[] = {
      {"two transactions spend one output",
       {synthetic_coinbase(1, 1), synthetic_spend({out0}, {1}), synthetic_spend({out1, out0}, {2})},
       "DoubleSpend { txid: Hash(" + hex + "), idx: 0 }"},
      {"output never stored",
       {synthetic_coinbase(1, 1), synthetic_spend({out0}, {1}), synthetic_spend({{id, 3}}, {1})},
       "MissingUtxo { txid: Hash(" + hex + "), idx: 3 }"},
      // The store looks only at outputs stored before the block.
      {"output created earlier in the block",
       {synthetic_coinbase(1, 1), first, synthetic_spend({{first_id, 0}}, {5})},
       "MissingUtxo { txid: Hash(" + first_id.to_hex() + "), idx: 0 }"},
  };
  for (const auto& c : cases) {
    const Block b = synthetic_block(parent, 1, c.txs);
    // Each block sits at height 1 with work 1 on the stored tip; every case is refused, and
    // afterwards the dump must equal the one taken before.
    EXPECT_EQ(error_of(store->apply_block(b, 1)), c.error) << c.what;
  }
  EXPECT_EQ(dump(path), before);
}

TEST_F(StoreTest, CoinbaseInputsAreNeverLookedUp) {
  core_types::Transaction cb = synthetic_coinbase(0, 1);
  // A coinbase's previous txid names nothing stored, yet the block is applied.
  cb.inputs[0].prev_tx_id.bytes.fill(0x77);  // names nothing stored
  apply(synthetic_block(Hash{}, 0, {cb}));
  EXPECT_EQ(val(store->tip()), std::optional<core_types::Height>{0});
}

// Connect, then disconnect block by block: every family returns to exactly
// what it held, the stored undo records match the in-memory set's, and the
// stored outputs mirror it.
TEST_F(StoreTest, RevertRestoresEveryFamily) {
  testkit::SyntheticChain chain(2);
  state::UtxoSet set;
  std::vector<Dump> dumps;
  for (int h = 0; h < 8; ++h) {
    dumps.push_back(dump(path));
    const Block& b = chain.extend(std::min<std::size_t>(chain.spendable(), 4));
    apply(b);
    auto undo = set.apply_block(b);
    ASSERT_TRUE(undo.ok());
    // At each height the store's undo matches the one from the in-memory set.
    EXPECT_EQ(val(store->get_undo(b.header.height)), *undo) << h;
  }
  const Dump full = dump(path);
  ASSERT_EQ(full.at("utxo").size(), set.size());
  set.for_each([&](const Hash& t, std::uint32_t i, state::UtxoSet::OutputRef r) {
    // Builds the big-endian index from its low byte alone, enough for the small indices in this
    // chain.
    const auto key = str(t.bytes) + std::string{0, 0, 0, static_cast<char>(i)};
    EXPECT_EQ(full.at("utxo").at(key), str(serialization::encode(r.to_output())));
  });
  for (std::size_t h = dumps.size(); h-- > 0;) {
    ASSERT_TRUE(store->revert_last_block().ok()) << h;
    // Each revert returns every family to the dump taken before that block.
    EXPECT_EQ(dump(path), dumps[h]) << h;
  }
}

TEST_F(StoreTest, HeadersRange) {
  testkit::SyntheticChain chain;
  for (int h = 0; h <= 6; ++h) apply(chain.extend());
  auto heights = [&](std::uint64_t start, std::uint64_t count) {
    std::vector<core_types::Height> hs;
    for (const auto& header : store->get_headers_range(start, count)) hs.push_back(header.height);
    return hs;
  };
  using V = std::vector<core_types::Height>;
  const std::uint64_t max = ~std::uint64_t{0};
  // Ranges are clipped at the tip: from 5, three are asked for and two exist.
  EXPECT_EQ(heights(5, 3), (V{5, 6}));
  EXPECT_EQ(heights(0, 2), (V{0, 1}));
  EXPECT_EQ(heights(7, 3), V{});
  EXPECT_EQ(heights(2, 0), V{});
  // An all-ones count still returns heights 4 up to the tip.
  EXPECT_EQ(heights(4, max), (V{4, 5, 6}));
  // A start past the tip yields nothing.
  EXPECT_EQ(heights(max, max), V{});
  EXPECT_EQ(store->get_headers_range(6, 1).front(), chain.at(6).header);
}

TEST_F(StoreTest, RevertWithoutBlockOrUndoAtTipWritesNothing) {
  testkit::SyntheticChain chain;
  for (int h = 0; h < 3; ++h) apply(chain.extend());
  const std::string tip_key("\0\0\0\0\0\0\0\x02", 8);
  const Dump intact = dump(path);
  // Edits build on one another: the first removes the tip block, and the second puts it back and
  // removes its undo record instead.
  const std::vector<std::vector<RawEdit>> damage = {
      {{"blocks", tip_key, std::nullopt}},
      {{"blocks", tip_key, intact.at("blocks").at(tip_key)}, {"undo", tip_key, std::nullopt}},
  };
  for (const auto& edits : damage) {
    edit(edits);
    const Dump damaged = dump(path);
    // With either one missing, revert_last_block reports ChainEmpty and the dump shows nothing
    // written.
    EXPECT_EQ(error_of(store->revert_last_block()), "ChainEmpty") << edits.back().family;
    EXPECT_EQ(dump(path), damaged);
  }
}

TEST_F(StoreTest, DamagedValuesAreDecodeErrors) {
  testkit::SyntheticChain chain(2);
  apply(chain.extend());
  apply(chain.extend());
  const Block& b1 = chain.at(1);
  const Hash cb1 = crypto::tx_id(b1.transactions[0]);
  const Hash hash1 = crypto::block_hash(b1.header);
  const std::string key0(8, '\0'), key1("\0\0\0\0\0\0\0\x01", 8);
  const std::string utxo_key = str(cb1.bytes) + std::string(4, '\0');

  struct Case {
    const char* family;
    std::string key;
    std::string value;
    std::function<std::string(ChainStore&)> read;
    std::string error;
  };
  // The block at height 1, cut to its first 212 bytes.
  const std::string cut_block = str(serialization::encode(b1)).substr(0, 212);
  const std::string bad_output = "xyz";
  // Eight 0xff bytes, read as a spent count far beyond the bytes present.
  const std::string bad_undo(8, '\xff');
  const std::vector<Case> cases = {
      {"blocks", key1, cut_block, [](ChainStore& s) { return error_of(s.get_block(1)); },
       decode_failure<Block>(cut_block)},
      {"blocks", key1, cut_block, [](ChainStore& s) { return error_of(s.revert_last_block()); },
       decode_failure<Block>(cut_block)},
      {"undo", key0, bad_undo, [](ChainStore& s) { return error_of(s.get_undo(0)); },
       decode_failure<state::BlockUndo>(bad_undo)},
      {"utxo", utxo_key, bad_output, [&](ChainStore& s) { return error_of(s.get_utxo(cb1, 0)); },
       decode_failure<core_types::TransactionOutput>(bad_output)},
      // Spending a damaged output.
      {"utxo", utxo_key, bad_output,
       [&](ChainStore& s) {
         // A height-2 block on hash1 that spends the damaged output; 9 is the work argument.
         return error_of(s.apply_block(synthetic_block(hash1, 2, {synthetic_spend({{cb1, 0}}, {1})}), 9));
       },
       decode_failure<core_types::TransactionOutput>(bad_output)},
      {"work", key1, std::string(15, '\0'), [](ChainStore& s) { return error_of(s.tip_work()); },
       "Decode(SerError(\"CF_WORK value is always 16 bytes\"))"},
      {"tx_index", str(cb1.bytes), std::string(9, '\0'),
       [&](ChainStore& s) { return error_of(s.get_tx_height(cb1)); },
       "Decode(SerError(\"tx_index value is always 8 bytes\"))"},
      {"block_index", str(hash1.bytes), "",
       [&](ChainStore& s) { return error_of(s.get_block_height_by_hash(hash1)); },
       "Decode(SerError(\"block_index value is always 8 bytes\"))"},
  };
  // The cases touch different keys and none reads another's, so all the
  // damage goes in at once.
  std::vector<RawEdit> edits;
  for (const auto& c : cases) edits.push_back({c.family, c.key, c.value});
  edit(edits);
  for (const auto& c : cases) {
    // Guards the expectations themselves: each damaged value must really fail to decode.
    ASSERT_NE(c.error, "decodes");
    EXPECT_EQ(c.read(*store), c.error) << c.family;
  }
  // A damaged block ends a header range early instead of failing it.
  EXPECT_EQ(store->get_headers_range(0, 5).size(), 1u);
  // The tip pointer is read by most operations, so it is damaged last.
  edit({{"meta", "tip", std::string(7, '\0')}});
  EXPECT_EQ(error_of(store->tip()), "Decode(SerError(\"tip is always 8 bytes\"))");
}

TEST_F(StoreTest, OpenFailuresAreDbErrors) {
  // A second handle on the same directory: the library's lock refuses it.
  auto again = ChainStore::open(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(std::holds_alternative<storage::Db>(again.error()));
  EXPECT_NE(std::get<storage::Db>(again.error()).value.find("lock"), std::string::npos);

  const auto file = dir / "plain-file";
  // A regular file where the store expects a database cannot be opened.
  std::ofstream(file) << "not a database";
  auto r = ChainStore::open(file);
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks only that the text starts with Db(".
  EXPECT_EQ(debug_string(r.error()).rfind("Db(\"", 0), 0u) << debug_string(r.error());
}

TEST(StoreError, DebugRendering) {
  Hash h;
  h.bytes.fill(0xab);
  const std::string hh = "Hash(" + h.to_hex() + ")";
  // Strings render quoted, with inner quotes escaped, hashes as Hash(hex), field-carrying kinds as
  // a name with braced fields, and unit kinds as the bare name.
  const std::pair<StoreError, std::string> cases[] = {
      {storage::Db{"IO error: \"x\""}, "Db(\"IO error: \\\"x\\\"\")"},
      {storage::Decode{{"bad"}}, "Decode(SerError(\"bad\"))"},
      {storage::MissingUtxo{h, 3}, "MissingUtxo { txid: " + hh + ", idx: 3 }"},
      {storage::DoubleSpend{h, 0}, "DoubleSpend { txid: " + hh + ", idx: 0 }"},
      {storage::ChainEmpty{}, "ChainEmpty"},
      {storage::SideStoreFull{storage::SideStoreLimit::Total, 800}, "SideStoreFull { scope: Total, limit: 800 }"},
      {storage::SideStoreFull{storage::SideStoreLimit::Parent, 8}, "SideStoreFull { scope: Parent, limit: 8 }"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(debug_string(e), text);
}

}  // namespace
