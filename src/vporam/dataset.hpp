#pragma once
// The per-epoch dataset: N items of 512 bytes generated from a 32-byte seed by
// sequential mixing passes, and its Merkle root.
//
// Every computation here reserves its memory in one piece up front, after
// comparing the size with the caller's MemoryLimit, so that a dataset too
// large for the host fails that one computation instead of the process.
// Generation may also hold 32 bytes per item while it runs (1/16 of the
// items), only when the limit leaves that much beside them and the host
// grants it; without them it produces the same items more slowly.
//
// The hashing runs on the widest kernel the CPU offers (kernel.hpp); the
// functions taking a Kernel run on the one given, with identical results.
// No shared state: any thread, several at once.

#include <cstdint>
#include <span>

#include "core_types/hash.hpp"
#include "support/result.hpp"
#include "vporam/buffer.hpp"
#include "vporam/errors.hpp"
#include "vporam/items.hpp"
#include "vporam/kernel.hpp"
#include "vporam/merkle.hpp"
#include "vporam/params.hpp"

namespace corvane::vporam {

using core_types::Hash;

// The generated items, owned.
class DatasetItems {
 public:
  DatasetItems() = default;
  ItemsView view() const { return ItemsView(std::span<const std::uint8_t>(buf_.data(), buf_.size())); }
  std::uint64_t count() const { return buf_.size() / ITEM_SIZE; }

 private:
  friend support::Result<DatasetItems, DatasetError> generate_dataset(const Hash&,
                                                                      const VporamParams&,
                                                                      MemoryLimit, Kernel);
  friend class Dataset;
  explicit DatasetItems(LargeBuffer buf) : buf_(std::move(buf)) {}
  LargeBuffer buf_;
};

// Generates the N = dataset_size_bytes / leaf_size_bytes items. Fewer than
// two items: TooFewItems, nothing reserved. Only the item count comes from
// leaf_size_bytes; items are 512 bytes whatever it says.
support::Result<DatasetItems, DatasetError> generate_dataset(const Hash& seed,
                                                             const VporamParams& params,
                                                             MemoryLimit limit);
// The same on a chosen kernel (the portable one for a kernel this CPU cannot
// run).
support::Result<DatasetItems, DatasetError> generate_dataset(const Hash& seed,
                                                             const VporamParams& params,
                                                             MemoryLimit limit, Kernel kernel);

// The root of the generated items; the items are released before returning
// and no tree levels are kept, so the memory needed is the items alone.
support::Result<Hash, DatasetError> compute_dataset_root(const Hash& seed,
                                                         const VporamParams& params,
                                                         MemoryLimit limit);

// Items with their full Merkle tree, for building proofs: built once per
// dataset and shared by reference, never copied.
class Dataset {
 public:
  Dataset() = default;
  // A dataset over given items (whole items of `bytes`), copied in.
  static support::Result<Dataset, MemoryError> from_items(std::span<const std::uint8_t> bytes,
                                                          MemoryLimit limit);

  ItemsView items() const { return items_.view(); }
  std::uint64_t item_count() const { return items_.count(); }
  const MerkleTree& tree() const { return tree_; }
  // The dataset root; EmptyTree for a dataset without items.
  support::Result<Hash, MerkleError> root() const { return tree_.root(); }

 private:
  friend support::Result<Dataset, DatasetError> build_dataset(const Hash&, const VporamParams&,
                                                              MemoryLimit);
  DatasetItems items_;
  MerkleTree tree_;
};

// generate_dataset followed by the full tree; the limit covers both.
support::Result<Dataset, DatasetError> build_dataset(const Hash& seed, const VporamParams& params,
                                                     MemoryLimit limit);

}  // namespace corvane::vporam
