#pragma once
// Internals shared by the canonical-chain and side-store halves of
// ChainStore: the open database, column-family handles, key layouts and the
// mapping of library results onto StoreError. Not for use outside storage.

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "serialization/encoding.hpp"
#include "storage/chain_store.hpp"

namespace corvane::storage {

// Column families in creation order; RocksDB's own "default" family comes
// before them and is not used.
enum Family : std::size_t {
  kBlocks,
  kUtxo,
  kMeta,
  kTxIndex,
  kUndo,
  kWork,
  kSide,
  kSideByPrev,
  kBlockIndex,
  kFamilyCount
};

inline constexpr std::array<const char*, kFamilyCount> kFamilyNames = {
    "blocks", "utxo", "meta", "tx_index", "undo", "work", "side", "side_by_prev", "block_index"};

inline constexpr std::string_view kTipKey = "tip";

// Logs and aborts: a broken internal invariant, never a condition of the data.
[[noreturn]] void fatal(std::string_view message);

struct ChainStore::Impl {
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::ColumnFamilyHandle* default_family = nullptr;
  std::array<rocksdb::ColumnFamilyHandle*, kFamilyCount> families{};

  ~Impl();

  // The handle of a family; its absence (impossible once open succeeded) is
  // fatal with `missing_message`.
  rocksdb::ColumnFamilyHandle* cf(Family f, std::string_view missing_message) const {
    rocksdb::ColumnFamilyHandle* h = families[f];
    if (h == nullptr) fatal(missing_message);
    return h;
  }
};

// ---- keys: integers big-endian so that byte order is numeric order

using HeightKey = std::array<std::uint8_t, 8>;
using UtxoKey = std::array<std::uint8_t, 36>;
using ChildKey = std::array<std::uint8_t, 64>;

inline HeightKey be_u64(std::uint64_t v) {
  HeightKey k;
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return k;
}

inline std::array<std::uint8_t, 16> be_u128(u128 v) {
  std::array<std::uint8_t, 16> k;
  for (std::size_t i = 0; i < 16; ++i) k[i] = static_cast<std::uint8_t>(v >> (120 - 8 * i));
  return k;
}

inline UtxoKey utxo_key(const Hash& txid, std::uint32_t idx) {
  UtxoKey k;
  std::memcpy(k.data(), txid.data(), 32);
  for (std::size_t i = 0; i < 4; ++i) k[32 + i] = static_cast<std::uint8_t>(idx >> (24 - 8 * i));
  return k;
}

inline ChildKey child_key(const Hash& parent, const Hash& child) {
  ChildKey k;
  std::memcpy(k.data(), parent.data(), 32);
  std::memcpy(k.data() + 32, child.data(), 32);
  return k;
}

template <std::size_t N>
rocksdb::Slice slice(const std::array<std::uint8_t, N>& a) {
  return rocksdb::Slice(reinterpret_cast<const char*>(a.data()), N);
}
inline rocksdb::Slice slice(const Hash& h) { return slice(h.bytes); }
inline rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
inline rocksdb::Slice slice(const serialization::Bytes& b) {
  return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::span<const std::uint8_t> bytes_of(const rocksdb::Slice& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- results

inline support::Err<StoreError> db_error(const rocksdb::Status& s) {
  return support::err(StoreError{Db{s.ToString()}});
}

// Reads one key. false when absent.
Result<bool, StoreError> read_value(const ChainStore::Impl& impl, rocksdb::ColumnFamilyHandle* cf,
                                    const rocksdb::Slice& key, rocksdb::PinnableSlice& out);

template <class T>
Result<T, StoreError> decode_value(const rocksdb::Slice& value) {
  auto r = serialization::decode<T>(bytes_of(value));
  if (!r) return support::err(StoreError{Decode{std::move(r).error()}});
  return std::move(r).value();
}

// The header at the front of an encoded block; the rest is not decoded.
inline Result<BlockHeader, StoreError> decode_block_header(const rocksdb::Slice& value) {
  return decode_value<BlockHeader>(
      rocksdb::Slice(value.data(), std::min(value.size(), core_types::HEADER_ENCODED_SIZE)));
}

// Bare integers are stored at a fixed width; any other width is reported
// like an undecodable record, with `what` naming the broken expectation.
Result<std::uint64_t, StoreError> decode_u64(const rocksdb::Slice& value, std::string_view what);
Result<u128, StoreError> decode_u128(const rocksdb::Slice& value, std::string_view what);

// Commits a batch with default write options (write-ahead log on, no sync).
Result<void, StoreError> commit(const ChainStore::Impl& impl, rocksdb::WriteBatch& batch);

// Visits a family in key order from `start` (its first key when empty);
// `visit(key, value)` returns false to stop or an error to abort. The
// iterator's status is checked once the walk ends.
template <class Visit>
Result<void, StoreError> scan(const ChainStore::Impl& impl, rocksdb::ColumnFamilyHandle* cf,
                              const rocksdb::Slice& start, Visit&& visit) {
  std::unique_ptr<rocksdb::Iterator> it(impl.db->NewIterator(rocksdb::ReadOptions(), cf));
  if (start.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(start);
  }
  for (; it->Valid(); it->Next()) {
    Result<bool, StoreError> more = visit(it->key(), it->value());
    if (!more) return support::err(std::move(more).error());
    if (!*more) break;
  }
  if (!it->status().ok()) return db_error(it->status());
  return {};
}

// Runs `body`, turning anything thrown inside (the library's or an
// allocation failure) into a Db error, so no exception leaves the store.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return support::err(StoreError{Db{e.what()}});
  } catch (...) {
    return support::err(StoreError{Db{"unknown exception"}});
  }
}

}  // namespace corvane::storage
