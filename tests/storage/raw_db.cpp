/*
 * Opens a RocksDB database directly, with every column family it lists, either to copy all
 * families into sorted maps or to put and delete single keys. Raw holds the database and
 * per-family handles for one call and releases them when it goes out of scope.
 */
#include "raw_db.hpp"

#include <rocksdb/db.h>

#include <memory>
#include <stdexcept>

namespace corvane::storage_test {

namespace {

struct Raw {
  rocksdb::DB* db = nullptr;
  std::vector<std::string> names;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;

  // A read-write RocksDB open fails unless every existing family is named. handles comes back in
  // the same order as names.
  Raw(const std::filesystem::path& path, bool read_only) {
    names = family_names(path);
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (const auto& n : names) descriptors.emplace_back(n, rocksdb::ColumnFamilyOptions());
    rocksdb::DBOptions options;
    const auto s = read_only
                       ? rocksdb::DB::OpenForReadOnly(options, path.string(), descriptors, &handles, &db)
                       : rocksdb::DB::Open(options, path.string(), descriptors, &handles, &db);
    if (!s.ok()) throw std::runtime_error("raw open: " + s.ToString());
  }
  ~Raw() {
    // Family handles have to be destroyed before the database object is deleted.
    for (auto* h : handles) db->DestroyColumnFamilyHandle(h);
    delete db;
  }
  rocksdb::ColumnFamilyHandle* family(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return handles[i];
    }
    throw std::runtime_error("no family " + name);
  }
};

}  // namespace

std::vector<std::string> family_names(const std::filesystem::path& db) {
  std::vector<std::string> names;
  const auto s = rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), db.string(), &names);
  if (!s.ok()) throw std::runtime_error("list families: " + s.ToString());
  return names;
}

Dump dump(const std::filesystem::path& db) {
  Raw raw(db, true);
  Dump out;
  for (std::size_t i = 0; i < raw.names.size(); ++i) {
    auto& family = out[raw.names[i]];
    std::unique_ptr<rocksdb::Iterator> it(raw.db->NewIterator(rocksdb::ReadOptions(), raw.handles[i]));
    // Copies each key and value into the map, which keeps them in byte-wise order.
    for (it->SeekToFirst(); it->Valid(); it->Next()) family[it->key().ToString()] = it->value().ToString();
    // Valid() turns false on an error as well as at the end, so the status tells the two apart.
    if (!it->status().ok()) throw std::runtime_error("dump: " + it->status().ToString());
  }
  return out;
}

void raw_edit(const std::filesystem::path& db, const std::vector<RawEdit>& edits) {
  Raw raw(db, false);
  for (const auto& e : edits) {
    // Each edit is a separate write, so a failure leaves earlier edits applied.
    const auto s = e.value ? raw.db->Put(rocksdb::WriteOptions(), raw.family(e.family), e.key, *e.value)
                           : raw.db->Delete(rocksdb::WriteOptions(), raw.family(e.family), e.key);
    if (!s.ok()) throw std::runtime_error("raw edit: " + s.ToString());
  }
}

}  // namespace corvane::storage_test
