#pragma once
// The node's chain database: one RocksDB database holding the canonical chain
// (blocks, undo records and cumulative work by height, the block-hash and
// transaction indexes, the tip pointer), the unspent outputs of the canonical
// tip, and the side-block store.
//
// Every change of the canonical chain is one atomic write batch, so the
// database is always a contiguous chain from height 0 to the tip, also after
// the process is killed. The store trusts its callers on consensus: blocks
// are validated, placed at tip + 1 and given their cumulative work before
// they arrive here.
//
// No lock of its own: the node serialises writers (and keeps readers off
// while a writer runs) with a reader/writer lock around the store. Reads may
// run concurrently with each other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core_types/records.hpp"
#include "state/block_undo.hpp"
#include "storage/store_error.hpp"
#include "support/checked.hpp"
#include "support/result.hpp"

namespace corvane::storage {

using core_types::Block;
using core_types::BlockHeader;
using core_types::Height;
using core_types::TransactionOutput;
using state::BlockUndo;
using support::Result;
using support::u128;

// Side-store capacity.
inline constexpr std::size_t SIDE_STORE_MAX_TOTAL = 800;
inline constexpr std::size_t SIDE_STORE_MAX_PER_PARENT = 8;

class ChainStore {
 public:
  // Opens the database at `path`, creating it and any missing column family.
  static Result<ChainStore, StoreError> open(const std::filesystem::path& path);

  ChainStore(ChainStore&&) noexcept;
  ChainStore& operator=(ChainStore&&) noexcept;
  ~ChainStore();

  // ---- canonical chain

  // Connects `block` at its header height in one batch: spends its inputs
  // from the stored outputs, stores its outputs, block, undo record, work and
  // index entries, and moves the tip there. Inputs are looked up only among
  // the outputs stored before this block.
  Result<void, StoreError> apply_block(const Block& block, u128 cumulative_work);

  // Disconnects the tip block in one batch. Callers that need the block or
  // its undo record read them first.
  Result<void, StoreError> revert_last_block();

  Result<std::optional<Height>, StoreError> tip() const;
  Result<std::optional<u128>, StoreError> tip_work() const;
  Result<std::optional<u128>, StoreError> cumulative_work_at(Height height) const;
  Result<std::optional<Block>, StoreError> get_block(Height height) const;
  Result<std::optional<Height>, StoreError> get_block_height_by_hash(const Hash& block_hash) const;
  Result<std::optional<Height>, StoreError> get_tx_height(const Hash& txid) const;
  Result<std::optional<TransactionOutput>, StoreError> get_utxo(const Hash& txid,
                                                                std::uint32_t idx) const;
  Result<std::optional<BlockUndo>, StoreError> get_undo(Height height) const;

  // Headers of consecutive canonical heights from `start`, at most `count`,
  // ending before the first height that is absent or unreadable.
  std::vector<BlockHeader> get_headers_range(Height start, std::uint64_t count) const;

  // ---- side-block store

  // Stores a non-canonical block. Storing one that is already there succeeds
  // without a write, even when the store is full.
  Result<void, StoreError> put_side_block(const Block& block);
  Result<std::optional<Block>, StoreError> get_side_block(const Hash& block_hash) const;
  Result<bool, StoreError> side_block_exists(const Hash& block_hash) const;
  // Every side block, in ascending byte order of block hash.
  Result<std::vector<Block>, StoreError> all_side_blocks() const;
  // The headers of every side block, in the same order. Only the header at
  // the front of each stored block is decoded: placing and weighing side
  // blocks needs nothing else, and the store may hold 800 blocks of 2 MiB.
  Result<std::vector<BlockHeader>, StoreError> all_side_headers() const;
  // Hashes of the side blocks whose parent is `parent_hash`, ascending.
  Result<std::vector<Hash>, StoreError> side_children_of(const Hash& parent_hash) const;
  Result<std::size_t, StoreError> count_side_blocks() const;
  // Removes the side block `root` and all its side descendants in one batch;
  // returns how many were removed (0 when `root` is not a side block).
  Result<std::size_t, StoreError> remove_side_branch(const Hash& root);
  // Removes the side block `block_hash` alone, in one batch; its side
  // children stay. false when it is not a side block.
  Result<bool, StoreError> remove_side_block(const Hash& block_hash);
  // Removes, in one batch, every side block whose own height is below `min_height`.
  Result<void, StoreError> prune_side_blocks_below(Height min_height);

  struct Impl;

 private:
  explicit ChainStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::storage
