/*
 * Builds the transaction Merkle tree level by level with next_level. The first leaf's sibling path
 * comes from recording level[1] before each reduction, so reconstruct_merkle_root can always hash
 * the running value as the left child.
 */
#include "crypto/merkle.hpp"

#include "crypto/blake3.hpp"

namespace corvane::crypto {

Hash merkle_leaf(const Hash& txid) { return Blake3().update_u8(0x00).update(txid).finalize(); }

Hash merkle_node(const Hash& left, const Hash& right) {
  return Blake3().update_u8(0x01).update(left).update(right).finalize();
}

namespace {
std::vector<Hash> leaves_of(std::span<const Hash> txids) {
  std::vector<Hash> level;
  level.reserve(txids.size());
  for (const auto& id : txids) level.push_back(merkle_leaf(id));
  return level;
}

std::vector<Hash> next_level(const std::vector<Hash>& level) {
  std::vector<Hash> next;
  next.reserve((level.size() + 1) / 2);
  for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(merkle_node(level[i], level[i + 1]));
  if (level.size() % 2 == 1) next.push_back(level.back());
  return next;
}
}  // namespace

Hash merkle_root(std::span<const Hash> txids) {
  if (txids.empty()) return Hash::zero();
  auto level = leaves_of(txids);
  while (level.size() > 1) level = next_level(level);
  return level[0];
}

std::vector<Hash> merkle_branches(std::span<const Hash> txids) {
  std::vector<Hash> out;
  // With one identifier the root is just its leaf hash, so an empty branch reproduces it.
  if (txids.size() < 2) return out;
  auto level = leaves_of(txids);
  while (level.size() > 1) {
    // The first element stays at index 0 on every level, so its sibling is level[1]. For three ids
    // the branches are L1 then L2, and folding gives node(node(L0, L1), L2), the same value
    // merkle_root returns.
    out.push_back(level[1]);
    level = next_level(level);
  }
  return out;
}

Hash reconstruct_merkle_root(const Hash& first_txid, std::span<const Hash> branches) {
  Hash acc = merkle_leaf(first_txid);
  for (const auto& b : branches) acc = merkle_node(acc, b);
  return acc;
}

}  // namespace corvane::crypto
