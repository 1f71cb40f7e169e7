#pragma once
// The transaction Merkle tree: leaves BLAKE3(0x00 ‖ txid), nodes
// BLAKE3(0x01 ‖ left ‖ right), an unpaired last element carried up unchanged.

#include <span>
#include <vector>

#include "core_types/hash.hpp"

namespace corvane::crypto {

using core_types::Hash;

Hash merkle_leaf(const Hash& txid);
Hash merkle_node(const Hash& left, const Hash& right);

// 32 zero bytes for no identifiers.
Hash merkle_root(std::span<const Hash> txids);

// Sibling path of the first leaf (the coinbase's), bottom-up.
std::vector<Hash> merkle_branches(std::span<const Hash> txids);

// Folds a branch onto the first leaf's identifier: the root it implies.
Hash reconstruct_merkle_root(const Hash& first_txid, std::span<const Hash> branches);

}  // namespace corvane::crypto
