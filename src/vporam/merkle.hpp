#pragma once
// The dataset Merkle tree: keyed leaf hashes of the items, padded with a fixed
// padding leaf to a power of two, keyed node hashes of each pair; and the
// multiproof check against its root.

#include <cstdint>
#include <span>

#include "core_types/hash.hpp"
#include "support/result.hpp"
#include "vporam/buffer.hpp"
#include "vporam/errors.hpp"
#include "vporam/items.hpp"
#include "vporam/kernel.hpp"
#include "vporam/proof.hpp"

namespace corvane::vporam {

Hash leaf_hash(std::span<const std::uint8_t, ITEM_SIZE> item);
// The hash of 512 zero bytes under the padding domain (not the leaf of a
// zero item).
const Hash& padding_leaf();
Hash node_hash(const Hash& left, const Hash& right);

// Depth of the tree over n ≥ 1 items: ⌈log2 n⌉, so its width is 2^depth.
std::uint32_t tree_depth(std::uint64_t n);

// Bytes the full tree over n items occupies.
std::uint64_t full_tree_bytes(std::uint64_t n);

// Every level of the tree, level 0 (the padded leaves) first, held in one
// reservation. A tree over no items is empty.
class MerkleTree {
 public:
  MerkleTree() = default;

  std::uint64_t leaf_count() const { return leaves_; }
  std::uint32_t depth() const { return depth_; }
  // Hash at `pos` of `level` of a tree over items; level ≤ depth(),
  // pos < 2^(depth − level).
  Hash node(std::uint32_t level, std::uint64_t pos) const;
  // The single hash of the top level; EmptyTree for a tree over no items,
  // which holds no hashes at all.
  support::Result<Hash, MerkleError> root() const {
    if (leaves_ == 0) return support::err(MerkleError::empty_tree());
    return node(depth_, 0);
  }

 private:
  friend support::Result<MerkleTree, MemoryError> build_full_tree(ItemsView, MemoryLimit, Kernel);
  std::uint64_t offset(std::uint32_t level) const;

  LargeBuffer hashes_;
  std::uint64_t leaves_ = 0;
  std::uint32_t depth_ = 0;
};

// The full tree over the items; its memory is checked against the limit.
support::Result<MerkleTree, MemoryError> build_full_tree(ItemsView items, MemoryLimit limit);
// The same on a chosen kernel; every kernel gives the same tree.
support::Result<MerkleTree, MemoryError> build_full_tree(ItemsView items, MemoryLimit limit, Kernel kernel);

// The root alone, without the levels: aligned subtrees of up to 1024 leaves
// are reduced in one 32 KiB buffer, and their roots meet on a stack of one
// pending node per level. The same value as build_full_tree(items).root();
// EmptyTree for no items. The kernel overload gives the same value on a
// chosen kernel.
support::Result<Hash, MerkleError> build_merkle_root(ItemsView items);
support::Result<Hash, MerkleError> build_merkle_root(ItemsView items, Kernel kernel);

// Recomputes the root from the proof's leaves, indices, nodes and total.
// Reports EmptyTree for a proof without leaves and PathMismatch otherwise.
// The leaves, and then the nodes of each level, are hashed side by side on
// the kernel; every kernel gives the same verdict and the same level.
support::Result<void, MerkleError> verify_multiproof(const VporamProof& proof, const Hash& root,
                                                     Kernel kernel = best_kernel());

}  // namespace corvane::vporam
