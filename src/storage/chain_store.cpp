/*
 * Implements the canonical-chain half of ChainStore on top of RocksDB column families. open builds
 * the Impl that owns the database and one handle per family. apply_block and revert_last_block
 * each turn a block, or the undo record stored for it, into a single write batch. The getters are
 * point reads that decode either fixed-width big-endian integers or serialized records. Database
 * work runs inside guarded, so library exceptions come back as Db errors, and each read goes
 * through read_value, which tells an absent key (false) apart from a failed read.
 * revert_last_block relies on the undo record that apply_block wrote at the same height.
 */
#include "storage/chain_store.hpp"

#include <cstdlib>
#include <unordered_set>

#include "crypto/hash.hpp"
#include "storage/db_access.hpp"
#include "support_io/log.hpp"

namespace corvane::storage {

namespace {

constexpr std::string_view kLogTarget = "storage";

// Hash functor for the set of outpoints spent within one block; the set still compares whole
// 36-byte keys, so keys that hash alike only share a bucket.
struct UtxoKeyHasher {
  std::size_t operator()(const UtxoKey& k) const noexcept {
    // Keys start with a transaction id; the index is mixed in for the
    // several outputs of one transaction.
    std::size_t v;
    // Takes the first sizeof(size_t) bytes of the txid in host byte order; the value only has to
    // be consistent within one process.
    std::memcpy(&v, k.data(), sizeof v);
    // k[35] is the low byte of the big-endian output index, multiplied by a fixed constant and
    // XORed in; indexes 0 and 256 of one txid therefore hash alike.
    return v ^ (std::size_t{k[35]} * 0x9E3779B97F4A7C15ull);
  }
};

// The families that connecting and disconnecting write, in one go.
struct CanonicalFamilies {
  // Field order must match the structured bindings in apply_block and revert_last_block, which
  // unpack this struct by position.
  rocksdb::ColumnFamilyHandle *blocks, *utxo, *meta, *tx_index, *undo, *work, *block_index;
};
// The second argument of each cf call is the message passed to fatal if the handle is missing.
CanonicalFamilies canonical_families(const ChainStore::Impl& db) {
  return {db.cf(kBlocks, "CF_BLOCKS"),   db.cf(kUtxo, "CF_UTXO"),   db.cf(kMeta, "CF_META"),
          db.cf(kTxIndex, "CF_TX_INDEX"), db.cf(kUndo, "CF_UNDO"), db.cf(kWork, "CF_WORK"),
          db.cf(kBlockIndex, "CF_BLOCK_INDEX")};
}

}  // namespace

// Declared [[noreturn]]: it logs at error level, then aborts without unwinding.
void fatal(std::string_view message) {
  CORVANE_LOG_ERROR(kLogTarget, message);
  std::abort();
}

// Handles are destroyed while db is still alive, because destroying them needs the database; Close
// runs before the unique_ptr deletes it. An Impl whose db was never set skips everything.
ChainStore::Impl::~Impl() {
  if (!db) return;
  for (auto* h : families) {
    if (h != nullptr) db->DestroyColumnFamilyHandle(h);
  }
  if (default_family != nullptr) db->DestroyColumnFamilyHandle(default_family);
  db->Close();
}

// One PinnableSlice can serve several lookups, as in revert_last_block. Reset first drops any pin
// left by the previous read, and a NotFound status becomes false rather than an error.
Result<bool, StoreError> read_value(const ChainStore::Impl& impl, rocksdb::ColumnFamilyHandle* cf,
                                    const rocksdb::Slice& key, rocksdb::PinnableSlice& out) {
  out.Reset();
  const rocksdb::Status s = impl.db->Get(rocksdb::ReadOptions(), cf, key, &out);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return db_error(s);
  return true;
}

// Big-endian decode: the bytes 00 00 00 00 00 00 01 02 give 258. Any length other than 8 is a
// Decode error carrying `what`.
Result<std::uint64_t, StoreError> decode_u64(const rocksdb::Slice& value, std::string_view what) {
  if (value.size() != 8) return support::err(StoreError{Decode{{std::string(what)}}});
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(value[i]);
  return v;
}

// Same big-endian fold over 16 bytes; it is the inverse of be_u128 used when writing CF_WORK.
Result<u128, StoreError> decode_u128(const rocksdb::Slice& value, std::string_view what) {
  if (value.size() != 16) return support::err(StoreError{Decode{{std::string(what)}}});
  u128 v = 0;
  for (std::size_t i = 0; i < 16; ++i) v = v << 8 | static_cast<std::uint8_t>(value[i]);
  return v;
}

// The batch is applied as a whole or not at all, which is what keeps each connect or disconnect
// atomic.
Result<void, StoreError> commit(const ChainStore::Impl& impl, rocksdb::WriteBatch& batch) {
  const rocksdb::Status s = impl.db->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return db_error(s);
  return {};
}

// ---------------------------------------------------------------- lifecycle

ChainStore::ChainStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChainStore::ChainStore(ChainStore&&) noexcept = default;
ChainStore& ChainStore::operator=(ChainStore&&) noexcept = default;
ChainStore::~ChainStore() = default;

Result<ChainStore, StoreError> ChainStore::open(const std::filesystem::path& path) {
  // guarded turns any exception thrown by the library or by handles.at into a Db error.
  return guarded([&]() -> Result<ChainStore, StoreError> {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    // The library starts this many threads per column family at every open
    // to load table files; its default of 16 makes opening ten families
    // cost over a hundred thread starts for a gain only on huge databases.
    options.max_file_opening_threads = 4;

    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    // RocksDB requires the default family to be listed when opening with column families, so it
    // takes slot 0 even though the store does not use it.
    descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
    for (const char* name : kFamilyNames) {
      descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    }
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* raw = nullptr;
    // handles is filled in descriptor order: index 0 is default, and index f+1 is kFamilyNames[f].
    const rocksdb::Status s = rocksdb::DB::Open(options, path.string(), descriptors, &handles, &raw);
    if (!s.ok()) return db_error(s);

    auto impl = std::make_unique<Impl>();
    // Ownership passes to impl before the handles are copied, so an exception after this point
    // still lets ~Impl destroy whatever handles were set.
    impl->db.reset(raw);
    impl->default_family = handles.at(0);
    for (std::size_t f = 0; f < kFamilyCount; ++f) impl->families[f] = handles.at(f + 1);
    return ChainStore(std::move(impl));
  });
}

// ---------------------------------------------------------------- writes

Result<void, StoreError> ChainStore::apply_block(const Block& block, u128 cumulative_work) {
  // Every check happens before commit, and each failure returns before anything is written, so a
  // rejected block leaves the store untouched.
  return guarded([&]() -> Result<void, StoreError> {
    const Impl& db = *impl_;
    const auto [blocks, utxo, meta, tx_index, undo_cf, work, block_index] = canonical_families(db);

    const Height h = block.header.height;
    // Height 5 becomes the key 00 00 00 00 00 00 00 05, so key order in blocks, undo and work is
    // numeric height order.
    const HeightKey height_key = be_u64(h);
    rocksdb::WriteBatch batch;
    BlockUndo undo;
    // Deletes queued in the batch are not visible to read_value, which reads the database. Without
    // this set, a second spend of the same outpoint in this block would still find it and succeed.
    std::unordered_set<UtxoKey, UtxoKeyHasher> spent_here;
    rocksdb::PinnableSlice value;
    serialization::Bytes encoded;

    for (const auto& tx : block.transactions) {
      const Hash txid = crypto::tx_id(tx);
      for (const auto& in : tx.inputs) {
        // A coinbase input spends nothing, so it has no stored output and no undo entry.
        if (in.is_coinbase_marker()) continue;
        const UtxoKey key = utxo_key(in.prev_tx_id, in.prev_output_idx);
        if (spent_here.count(key) != 0) {
          return support::err(StoreError{DoubleSpend{in.prev_tx_id, in.prev_output_idx}});
        }
        auto found = read_value(db, utxo, slice(key), value);
        if (!found) return support::err(std::move(found).error());
        // An output created earlier in this same block is only queued in the batch, so spending it
        // here lands in MissingUtxo.
        if (!*found) return support::err(StoreError{MissingUtxo{in.prev_tx_id, in.prev_output_idx}});
        // The full output is decoded so that the undo record can put it back on revert.
        auto output = decode_value<TransactionOutput>(value);
        if (!output) return support::err(std::move(output).error());
        // The outpoint is marked only after its lookup and decode succeeded.
        spent_here.insert(key);
        batch.Delete(utxo, slice(key));
        undo.spent.push_back({in.prev_tx_id, in.prev_output_idx, std::move(output).value()});
      }
      for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
        const auto idx = static_cast<std::uint32_t>(i);
        // WriteBatch::Put copies the bytes into the batch, so one buffer is cleared and reused for
        // each output.
        encoded.clear();
        serialization::encode_into(tx.outputs[i], encoded);
        batch.Put(utxo, slice(utxo_key(txid, idx)), slice(encoded));
        // created lists every new outpoint so that revert can delete them without re-hashing
        // transactions.
        undo.created.push_back({txid, idx});
      }
      batch.Put(tx_index, slice(txid), slice(height_key));
    }

    batch.Put(blocks, slice(height_key), slice(serialization::encode(block)));
    batch.Put(undo_cf, slice(height_key), slice(serialization::encode(undo)));
    // The tip moves to this block's height; the header height is written as given.
    batch.Put(meta, slice(kTipKey), slice(height_key));
    // Stored as 16 big-endian bytes, which cumulative_work_at decodes with decode_u128.
    batch.Put(work, slice(height_key), slice(be_u128(cumulative_work)));
    batch.Put(block_index, slice(crypto::block_hash(block.header)), slice(height_key));
    return commit(db, batch);
  });
}

Result<void, StoreError> ChainStore::revert_last_block() {
  return guarded([&]() -> Result<void, StoreError> {
    const Impl& db = *impl_;
    const auto [blocks, utxo, meta, tx_index, undo_cf, work, block_index] = canonical_families(db);

    // The tip is read before the guarded body touches anything else; no tip means there is nothing
    // to disconnect.
    auto t = tip();
    if (!t) return support::err(std::move(t).error());
    if (!t->has_value()) return support::err(StoreError{ChainEmpty{}});
    const Height h = **t;
    const HeightKey height_key = be_u64(h);

    rocksdb::PinnableSlice value;
    auto found = read_value(db, blocks, slice(height_key), value);
    if (!found) return support::err(std::move(found).error());
    // A tip whose block or undo record is absent is reported as ChainEmpty as well.
    if (!*found) return support::err(StoreError{ChainEmpty{}});
    auto block = decode_value<Block>(value);
    if (!block) return support::err(std::move(block).error());

    found = read_value(db, undo_cf, slice(height_key), value);
    if (!found) return support::err(std::move(found).error());
    if (!*found) return support::err(StoreError{ChainEmpty{}});
    auto undo = decode_value<BlockUndo>(value);
    if (!undo) return support::err(std::move(undo).error());

    rocksdb::WriteBatch batch;
    // Created outputs are deleted before spent ones are restored. Within one batch the later
    // operation on a key wins, so a restored output survives if the keys ever coincide.
    for (const auto& c : undo->created) batch.Delete(utxo, slice(utxo_key(c.txid, c.idx)));
    serialization::Bytes encoded;
    for (const auto& s : undo->spent) {
      encoded.clear();
      serialization::encode_into(s.output, encoded);
      batch.Put(utxo, slice(utxo_key(s.txid, s.idx)), slice(encoded));
    }
    // Transaction ids are recomputed from the stored block, because the undo record holds
    // outpoints, not txids.
    for (const auto& tx : block->transactions) batch.Delete(tx_index, slice(crypto::tx_id(tx)));
    batch.Delete(blocks, slice(height_key));
    batch.Delete(undo_cf, slice(height_key));
    batch.Delete(work, slice(height_key));
    batch.Delete(block_index, slice(crypto::block_hash(block->header)));
    // Tip 7 moves back to 6; reverting height 0 removes the tip key, and tip() then returns none.
    if (h > 0) {
      batch.Put(meta, slice(kTipKey), slice(be_u64(h - 1)));
    } else {
      batch.Delete(meta, slice(kTipKey));
    }
    return commit(db, batch);
  });
}

// ---------------------------------------------------------------- reads

namespace {

// One point read decoded by `decode`; none when the key is absent.
template <class T, class DecodeFn>
Result<std::optional<T>, StoreError> read_one(const ChainStore::Impl& db,
                                              rocksdb::ColumnFamilyHandle* cf,
                                              const rocksdb::Slice& key, DecodeFn&& decode) {
  // Returns an empty optional for an absent key, an error for a failed read or a failed decode,
  // and the value otherwise.
  return guarded([&]() -> Result<std::optional<T>, StoreError> {
    rocksdb::PinnableSlice value;
    auto found = read_value(db, cf, key, value);
    if (!found) return support::err(std::move(found).error());
    if (!*found) return std::optional<T>{};
    Result<T, StoreError> v = decode(value);
    if (!v) return support::err(std::move(v).error());
    return std::optional<T>{std::move(v).value()};
  });
}

// Adapts decode_value<T> to the decoder shape read_one expects.
template <class T>
auto record() {
  return [](const rocksdb::Slice& v) { return decode_value<T>(v); };
}
// Captures `what` as a string_view; every caller passes a string literal, which outlives the
// lambda.
auto u64_of_width(std::string_view what) {
  return [what](const rocksdb::Slice& v) { return decode_u64(v, what); };
}

}  // namespace

// The tip is an 8-byte big-endian height under kTipKey in the meta family.
Result<std::optional<Height>, StoreError> ChainStore::tip() const {
  return read_one<Height>(*impl_, impl_->cf(kMeta, "CF_META always present"), slice(kTipKey),
                          u64_of_width("tip is always 8 bytes"));
}

Result<std::optional<u128>, StoreError> ChainStore::cumulative_work_at(Height height) const {
  return read_one<u128>(*impl_, impl_->cf(kWork, "CF_WORK"), slice(be_u64(height)),
                        [](const rocksdb::Slice& v) {
                          return decode_u128(v, "CF_WORK value is always 16 bytes");
                        });
}

// An empty chain gives none without a second read; a tip with no work entry also gives none, via
// cumulative_work_at.
Result<std::optional<u128>, StoreError> ChainStore::tip_work() const {
  auto t = tip();
  if (!t) return support::err(std::move(t).error());
  if (!t->has_value()) return std::optional<u128>{};
  return cumulative_work_at(**t);
}

Result<std::optional<Block>, StoreError> ChainStore::get_block(Height height) const {
  return read_one<Block>(*impl_, impl_->cf(kBlocks, "CF_BLOCKS always present"),
                         slice(be_u64(height)), record<Block>());
}

Result<std::optional<Height>, StoreError> ChainStore::get_block_height_by_hash(
    const Hash& block_hash) const {
  return read_one<Height>(*impl_, impl_->cf(kBlockIndex, "CF_BLOCK_INDEX"), slice(block_hash),
                          u64_of_width("block_index value is always 8 bytes"));
}

Result<std::optional<Height>, StoreError> ChainStore::get_tx_height(const Hash& txid) const {
  return read_one<Height>(*impl_, impl_->cf(kTxIndex, "CF_TX_INDEX always present"), slice(txid),
                          u64_of_width("tx_index value is always 8 bytes"));
}

Result<std::optional<TransactionOutput>, StoreError> ChainStore::get_utxo(const Hash& txid,
                                                                          std::uint32_t idx) const {
  return read_one<TransactionOutput>(*impl_, impl_->cf(kUtxo, "CF_UTXO always present"),
                                     slice(utxo_key(txid, idx)), record<TransactionOutput>());
}

Result<std::optional<BlockUndo>, StoreError> ChainStore::get_undo(Height height) const {
  return read_one<BlockUndo>(*impl_, impl_->cf(kUndo, "CF_UNDO always present"),
                             slice(be_u64(height)), record<BlockUndo>());
}

// Each height is a full block read and decode, from which only the header is kept.
std::vector<BlockHeader> ChainStore::get_headers_range(Height start, std::uint64_t count) const {
  std::vector<BlockHeader> headers;
  // saturating_add keeps start plus count from wrapping: start 10 and count 3 give end 13, so
  // heights 10, 11 and 12 are read.
  const Height end = support::saturating_add(start, count);
  for (Height h = start; h < end; ++h) {
    auto block = get_block(h);
    // A read error ends the range just like an absent height, and returns the headers gathered so
    // far.
    if (!block || !block->has_value()) break;
    headers.push_back((*block)->header);
  }
  return headers;
}

}  // namespace corvane::storage
