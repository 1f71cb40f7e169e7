// The side-block store: candidate blocks off the canonical chain, kept so
// fork choice can weigh their branches. `side` maps block hash to block;
// `side_by_prev` holds parent hash ‖ block hash with an empty value, so the
// side children of one parent are adjacent and found by a prefix scan.
// Every change writes both families in one batch. Whatever needs only heights
// and parents (pruning, removal, fork choice) decodes only the header at the
// front of each stored block.

#include "crypto/hash.hpp"
#include "storage/chain_store.hpp"
#include "storage/db_access.hpp"

namespace corvane::storage {

namespace {

// The header of a side block, or none when it is not stored.
Result<std::optional<BlockHeader>, StoreError> side_header(const ChainStore::Impl& db, const Hash& block_hash) {
  // Reads the whole stored value but decodes only the header at its front, which is enough for
  // hash links and heights.
  rocksdb::PinnableSlice value;
  auto found = read_value(db, db.cf(kSide, "CF_SIDE"), slice(block_hash), value);
  if (!found) return support::err(std::move(found).error());
  if (!*found) return std::optional<BlockHeader>{};
  auto header = decode_block_header(value);
  if (!header) return support::err(std::move(header).error());
  return std::optional<BlockHeader>{std::move(header).value()};
}

}  // namespace

// Three checks run in order before the single two-family write: already present, then the total
// limit, then the per-parent limit.
Result<void, StoreError> ChainStore::put_side_block(const Block& block) {
  return guarded([&]() -> Result<void, StoreError> {
    const Impl& db = *impl_;
    auto* side = db.cf(kSide, "CF_SIDE");
    auto* side_by_prev = db.cf(kSideByPrev, "CF_SIDE_BY_PREV");
    const Hash hash = crypto::block_hash(block.header);
    const Hash& parent = block.header.prev_hash;

    // Presence first: storing the same block again is a no-op even when full.
    auto present = side_block_exists(hash);
    if (!present) return support::err(std::move(present).error());
    if (*present) return {};

    // Counting is a full scan of the side family, so each insert costs a walk over up to
    // SIDE_STORE_MAX_TOTAL entries.
    auto total = count_side_blocks();
    if (!total) return support::err(std::move(total).error());
    // With 800 blocks stored, a new block is refused with the Total limit, even if its parent has
    // no children yet.
    if (*total >= SIDE_STORE_MAX_TOTAL) {
      return support::err(StoreError{SideStoreFull{SideStoreLimit::Total, SIDE_STORE_MAX_TOTAL}});
    }
    // Siblings are the side children already stored under the same parent; a ninth child of one
    // parent is refused with the Parent limit.
    auto siblings = side_children_of(parent);
    if (!siblings) return support::err(std::move(siblings).error());
    if (siblings->size() >= SIDE_STORE_MAX_PER_PARENT) {
      return support::err(
          StoreError{SideStoreFull{SideStoreLimit::Parent, SIDE_STORE_MAX_PER_PARENT}});
    }

    rocksdb::WriteBatch batch;
    batch.Put(side, slice(hash), slice(serialization::encode(block)));
    // The value is empty because the key itself, parent hash followed by block hash, carries
    // everything side_children_of needs.
    batch.Put(side_by_prev, slice(child_key(parent, hash)), rocksdb::Slice());
    return commit(db, batch);
  });
}

// Unlike side_header, this decodes the entire block.
Result<std::optional<Block>, StoreError> ChainStore::get_side_block(const Hash& block_hash) const {
  return guarded([&]() -> Result<std::optional<Block>, StoreError> {
    rocksdb::PinnableSlice value;
    auto found = read_value(*impl_, impl_->cf(kSide, "CF_SIDE"), slice(block_hash), value);
    if (!found) return support::err(std::move(found).error());
    if (!*found) return std::optional<Block>{};
    auto block = decode_value<Block>(value);
    if (!block) return support::err(std::move(block).error());
    return std::optional<Block>{std::move(block).value()};
  });
}

// Presence is tested by a full point read into a scratch slice; only the found flag is returned.
Result<bool, StoreError> ChainStore::side_block_exists(const Hash& block_hash) const {
  return guarded([&]() -> Result<bool, StoreError> {
    rocksdb::PinnableSlice value;
    return read_value(*impl_, impl_->cf(kSide, "CF_SIDE"), slice(block_hash), value);
  });
}

// Keys are 32-byte block hashes, so a scan from the first key yields blocks in ascending hash
// order.
Result<std::vector<Block>, StoreError> ChainStore::all_side_blocks() const {
  return guarded([&]() -> Result<std::vector<Block>, StoreError> {
    std::vector<Block> blocks;
    auto walked = scan(*impl_, impl_->cf(kSide, "CF_SIDE"), rocksdb::Slice(),
                       [&](const rocksdb::Slice&, const rocksdb::Slice& value) -> Result<bool, StoreError> {
                         auto block = decode_value<Block>(value);
                         if (!block) return support::err(std::move(block).error());
                         blocks.push_back(std::move(block).value());
                         return true;
                       });
    if (!walked) return support::err(std::move(walked).error());
    return blocks;
  });
}

// decode_block_header trims each value to the header size before decoding, so large block bodies
// are never parsed.
Result<std::vector<BlockHeader>, StoreError> ChainStore::all_side_headers() const {
  return guarded([&]() -> Result<std::vector<BlockHeader>, StoreError> {
    std::vector<BlockHeader> headers;
    auto walked = scan(*impl_, impl_->cf(kSide, "CF_SIDE"), rocksdb::Slice(),
                       [&](const rocksdb::Slice&, const rocksdb::Slice& value) -> Result<bool, StoreError> {
                         auto header = decode_block_header(value);
                         if (!header) return support::err(std::move(header).error());
                         headers.push_back(std::move(header).value());
                         return true;
                       });
    if (!walked) return support::err(std::move(walked).error());
    return headers;
  });
}

Result<std::vector<Hash>, StoreError> ChainStore::side_children_of(const Hash& parent_hash) const {
  return guarded([&]() -> Result<std::vector<Hash>, StoreError> {
    std::vector<Hash> children;
    // Seeking to the 32-byte parent hash lands on the first key at or after parent‖00…00, which is
    // its first child if it has any.
    auto walked = scan(*impl_, impl_->cf(kSideByPrev, "CF_SIDE_BY_PREV"), slice(parent_hash),
                       [&](const rocksdb::Slice& key, const rocksdb::Slice&) -> Result<bool, StoreError> {
                         // The walk stops at the first key whose 32-byte prefix differs, since all
                         // of one parent's children are adjacent and later keys belong to other
                         // parents.
                         if (key.size() < 64 || std::memcmp(key.data(), parent_hash.data(), 32) != 0) {
                           return false;
                         }
                         Hash child;
                         // The child hash is the last 32 bytes of the 64-byte key.
                         std::memcpy(child.data(), key.data() + key.size() - 32, 32);
                         children.push_back(child);
                         return true;
                       });
    if (!walked) return support::err(std::move(walked).error());
    return children;
  });
}

// Every stored side block is visited; the count costs a full scan, not a stored counter.
Result<std::size_t, StoreError> ChainStore::count_side_blocks() const {
  return guarded([&]() -> Result<std::size_t, StoreError> {
    std::size_t n = 0;
    auto walked = scan(*impl_, impl_->cf(kSide, "CF_SIDE"), rocksdb::Slice(),
                       [&](const rocksdb::Slice&, const rocksdb::Slice&) -> Result<bool, StoreError> {
                         ++n;
                         return true;
                       });
    if (!walked) return support::err(std::move(walked).error());
    return n;
  });
}

Result<std::size_t, StoreError> ChainStore::remove_side_branch(const Hash& root) {
  return guarded([&]() -> Result<std::size_t, StoreError> {
    const Impl& db = *impl_;
    auto* side = db.cf(kSide, "CF_SIDE");
    auto* side_by_prev = db.cf(kSideByPrev, "CF_SIDE_BY_PREV");

    // Depth first, last in first out, from the root.
    std::vector<Hash> work{root};
    // The parent hash is kept so the matching side_by_prev key can be rebuilt for deletion.
    std::vector<std::pair<Hash, Hash>> removed;  // (hash, parent hash)
    while (!work.empty()) {
      const Hash h = work.back();
      work.pop_back();
      auto header = side_header(db, h);
      if (!header) return support::err(std::move(header).error());
      // A hash that is not a side block, such as a canonical or unknown root, is skipped along
      // with its subtree, so an absent root gives 0.
      if (!header->has_value()) continue;
      auto children = side_children_of(h);
      if (!children) return support::err(std::move(children).error());
      work.insert(work.end(), children->begin(), children->end());
      removed.emplace_back(h, (*header)->prev_hash);
    }
    // No empty batch is committed when nothing was found.
    if (removed.empty()) return std::size_t{0};

    rocksdb::WriteBatch batch;
    for (const auto& [h, parent] : removed) {
      batch.Delete(side, slice(h));
      batch.Delete(side_by_prev, slice(child_key(parent, h)));
    }
    // Both families lose their entries in one batch, so no side_by_prev key is left pointing at a
    // deleted block.
    auto committed = commit(db, batch);
    if (!committed) return support::err(std::move(committed).error());
    return removed.size();
  });
}

Result<bool, StoreError> ChainStore::remove_side_block(const Hash& block_hash) {
  return guarded([&]() -> Result<bool, StoreError> {
    const Impl& db = *impl_;
    auto header = side_header(db, block_hash);
    if (!header) return support::err(std::move(header).error());
    // Only the header is needed, to learn the parent under which the child key was written.
    if (!header->has_value()) return false;
    rocksdb::WriteBatch batch;
    batch.Delete(db.cf(kSide, "CF_SIDE"), slice(block_hash));
    // Entries in side_by_prev under this block's own hash, which list its children, are not
    // touched.
    batch.Delete(db.cf(kSideByPrev, "CF_SIDE_BY_PREV"), slice(child_key((*header)->prev_hash, block_hash)));
    auto committed = commit(db, batch);
    if (!committed) return support::err(std::move(committed).error());
    return true;
  });
}

Result<void, StoreError> ChainStore::prune_side_blocks_below(Height min_height) {
  return guarded([&]() -> Result<void, StoreError> {
    const Impl& db = *impl_;
    auto* side = db.cf(kSide, "CF_SIDE");
    auto* side_by_prev = db.cf(kSideByPrev, "CF_SIDE_BY_PREV");

    // Deletions are only collected during the scan and applied afterwards in one batch.
    std::vector<std::pair<Hash, Hash>> doomed;  // (key, parent hash), in key order
    auto walked = scan(db, side, rocksdb::Slice(),
                       [&](const rocksdb::Slice& key, const rocksdb::Slice& value) -> Result<bool, StoreError> {
                         auto header = decode_block_header(value);
                         if (!header) return support::err(std::move(header).error());
                         // The comparison is strict: with min_height 100, a block at height 99 is
                         // removed and one at 100 is kept.
                         if (header->height >= min_height) return true;
                         // Only this store writes the family, always with 32-byte keys.
                         if (key.size() != 32) {
                           return support::err(StoreError{Decode{{"CF_SIDE key is 32B"}}});
                         }
                         Hash h;
                         std::memcpy(h.data(), key.data(), 32);
                         // The parent hash lets the matching side_by_prev key be rebuilt, so both
                         // entries go together.
                         doomed.emplace_back(h, header->prev_hash);
                         return true;
                       });
    if (!walked) return support::err(std::move(walked).error());
    // No empty batch is written when nothing is below the threshold.
    if (doomed.empty()) return {};

    rocksdb::WriteBatch batch;
    for (const auto& [h, parent] : doomed) {
      batch.Delete(side, slice(h));
      batch.Delete(side_by_prev, slice(child_key(parent, h)));
    }
    return commit(db, batch);
  });
}

}  // namespace corvane::storage
