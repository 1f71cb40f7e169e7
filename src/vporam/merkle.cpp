#include "vporam/merkle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "support/checked.hpp"
#include "vporam/domain.hpp"
#include "vporam/lanes_dispatch.hpp"

namespace corvane::vporam {

using support::err;

Hash leaf_hash(std::span<const std::uint8_t, ITEM_SIZE> item) {
  return domain_hash(Domain::Leaf, item);
}

const Hash& padding_leaf() {
  static const Hash pad = [] {
    const Item zero{};
    return domain_hash(Domain::LeafPadding, zero);
  }();
  return pad;
}

Hash node_hash(const Hash& left, const Hash& right) {
  return domain_hasher(Domain::Node).update(left).update(right).finalize();
}

std::uint32_t tree_depth(std::uint64_t n) {
  return n < 2 ? 0 : static_cast<std::uint32_t>(std::bit_width(n - 1));
}

std::uint64_t full_tree_bytes(std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint32_t depth = tree_depth(n);
  if (depth > 57) return support::U64_MAX;  // more than the address space anyway
  const std::uint64_t width = std::uint64_t{1} << depth;
  return (2 * width - 1) * Hash::size();
}

std::uint64_t MerkleTree::offset(std::uint32_t level) const {
  // Levels are stored back to back: width, width/2, ..., 1 hashes.
  const std::uint64_t width = std::uint64_t{1} << depth_;
  return (2 * width - 2 * (width >> level)) * Hash::size();
}

Hash MerkleTree::node(std::uint32_t level, std::uint64_t pos) const {
  const std::uint8_t* p = hashes_.data() + offset(level) + pos * Hash::size();
  return Hash::from_span(std::span<const std::uint8_t, 32>(p, 32));
}

support::Result<MerkleTree, MemoryError> build_full_tree(ItemsView items, MemoryLimit limit) {
  return build_full_tree(items, limit, best_kernel());
}

support::Result<MerkleTree, MemoryError> build_full_tree(ItemsView items, MemoryLimit limit, Kernel kernel) {
  MerkleTree tree;
  const std::uint64_t n = items.count();
  if (n == 0) return tree;
  auto buf = reserve(full_tree_bytes(n), limit);
  if (!buf) return err(buf.error());
  tree.hashes_ = std::move(buf).value();
  tree.leaves_ = n;
  tree.depth_ = tree_depth(n);

  const lanes::Entry& k = lanes::entry_of(kernel);
  std::uint8_t* out = tree.hashes_.data();
  const std::uint64_t width = std::uint64_t{1} << tree.depth_;
  k.hash_items(items.bytes().data(), n, lanes::key_words(Domain::Leaf), out);
  for (std::uint64_t i = n; i < width; ++i) std::copy_n(padding_leaf().data(), 32, out + i * 32);
  out += width * 32;
  // Each level is written right after the one below it, whose pairs lie side
  // by side as the 64-byte inputs of its nodes.
  const std::uint8_t* in = tree.hashes_.data();
  const lanes::KeyWords node_key = lanes::key_words(Domain::Node);
  for (std::uint64_t w = width / 2; w >= 1; w /= 2) {
    k.hash_pairs(in, w, node_key, out);
    in += w * 64;
    out += w * 32;
  }
  return tree;
}

support::Result<Hash, MerkleError> build_merkle_root(ItemsView items) {
  return build_merkle_root(items, best_kernel());
}

support::Result<Hash, MerkleError> build_merkle_root(ItemsView items, Kernel kernel) {
  const std::uint64_t n = items.count();
  if (n == 0) return err(MerkleError::empty_tree());
  const std::uint32_t depth = tree_depth(n);
  const std::uint64_t width = std::uint64_t{1} << depth;

  // The padding fills whole aligned subtrees, each a tower of padding nodes.
  std::array<Hash, 65> padding;
  padding[0] = padding_leaf();
  for (std::uint32_t k = 1; k <= depth; ++k) padding[k] = node_hash(padding[k - 1], padding[k - 1]);

  // pending[k] holds the finished left subtree of level k waiting for its
  // right partner.
  std::array<Hash, 65> pending;
  auto push = [&](std::uint32_t level, Hash h, std::uint64_t pos) {
    for (; pos & 1; pos >>= 1, ++level) h = node_hash(pending[level], h);
    pending[level] = h;
  };

  // Aligned subtrees of up to 2^10 leaves are reduced to their root in a small
  // buffer, each level hashed side by side; only their roots meet the stack.
  const lanes::Entry& k = lanes::entry_of(kernel);
  const lanes::KeyWords leaf_key = lanes::key_words(Domain::Leaf);
  const lanes::KeyWords node_key = lanes::key_words(Domain::Node);
  const std::uint32_t sub_depth = std::min<std::uint32_t>(depth, 10);
  const std::uint64_t sub = std::uint64_t{1} << sub_depth;
  std::vector<std::uint8_t> buf(sub * 32);
  for (std::uint64_t start = 0; start < width; start += sub) {
    if (start >= n) {
      push(sub_depth, padding[sub_depth], start >> sub_depth);
      continue;
    }
    const std::uint64_t real = std::min(sub, n - start);
    k.hash_items(items.bytes().data() + start * ITEM_SIZE, real, leaf_key, buf.data());
    for (std::uint64_t i = real; i < sub; ++i) std::copy_n(padding_leaf().data(), 32, buf.data() + i * 32);
    // In place: a group of nodes reads all its pairs before writing, and
    // writes only where pairs already read lay.
    for (std::uint64_t w = sub / 2; w >= 1; w /= 2) k.hash_pairs(buf.data(), w, node_key, buf.data());
    push(sub_depth, Hash::from_span(std::span<const std::uint8_t, 32>(buf.data(), 32)), start >> sub_depth);
  }
  return pending[depth];
}

support::Result<void, MerkleError> verify_multiproof(const VporamProof& proof, const Hash& root, Kernel kernel) {
  if (proof.leaves.empty()) return err(MerkleError::empty_tree());
  const std::uint64_t total = proof.total_leaves;
  const std::uint32_t depth = tree_depth(total);
  const lanes::Entry& k = lanes::entry_of(kernel);

  // Surplus entries of the longer list take no part. The leaves are hashed
  // side by side in list order, then the records sorted by position; equal
  // positions keep their list order.
  const std::size_t m = std::min(proof.indices.size(), proof.leaves.size());
  std::vector<std::uint8_t> leaf_hashes(m * 32);
  k.hash_items(proof.leaves.front().data(), m, lanes::key_words(Domain::Leaf), leaf_hashes.data());
  std::vector<std::uint32_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return proof.indices[a] < proof.indices[b]; });

  // One level of records: positions ascending, their hashes side by side.
  std::vector<std::uint64_t> pos(m);
  std::vector<std::uint8_t> hashes(m * 32);
  for (std::size_t i = 0; i < m; ++i) {
    pos[i] = proof.indices[order[i]];
    std::memcpy(hashes.data() + i * 32, leaf_hashes.data() + std::size_t{order[i]} * 32, 32);
  }
  std::size_t count = m;
  auto is_root = [&] { return count == 1 && pos[0] == 0 && std::memcmp(hashes.data(), root.data(), 32) == 0; };
  if (total < 2) {
    if (is_root()) return {};
    return err(MerkleError::path_mismatch(0));
  }

  // Which records pair up and which take a node depends on positions alone,
  // so a level's inputs are laid out first (and a missing node found before
  // any of its hashing), then all its nodes are hashed at once. One cursor
  // over the nodes for all levels.
  const lanes::KeyWords node_key = lanes::key_words(Domain::Node);
  std::vector<std::uint8_t> pairs(m * 64);
  std::size_t cursor = 0;
  for (std::uint32_t l = 0; l < depth; ++l) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < count; ++out) {
      std::uint8_t* pair = pairs.data() + out * 64;
      const std::uint64_t p = pos[i];
      if (i + 1 < count && p % 2 == 0 && pos[i + 1] == p + 1) {
        std::memcpy(pair, hashes.data() + i * 32, 64);
        i += 2;
      } else {
        if (cursor >= proof.nodes.size()) return err(MerkleError::path_mismatch(l));
        const std::uint8_t* sibling = proof.nodes[cursor++].data();
        std::memcpy(pair + (p % 2 == 0 ? 32 : 0), sibling, 32);
        std::memcpy(pair + (p % 2 == 0 ? 0 : 32), hashes.data() + i * 32, 32);
        i += 1;
      }
      pos[out] = p >> 1;  // out ≤ i: the record it replaces has been read
    }
    count = out;
    k.hash_pairs(pairs.data(), count, node_key, hashes.data());
  }
  if (is_root()) return {};
  return err(MerkleError::path_mismatch(depth));
}

}  // namespace corvane::vporam
