#pragma once
// Domain-separated BLAKE3: every VPoRAM hash is keyed by a key derived from
// "corvane:vporam:v1:" and a tag naming what is hashed.

#include <cstdint>
#include <span>
#include <string_view>

#include "core_types/hash.hpp"
#include "crypto/blake3.hpp"

namespace corvane::vporam {

using core_types::Hash;

enum class Domain : std::uint8_t {
  EpochSeed,       // dataset items 0 and 1
  DatasetLeaf,     // item indices of the mixing passes
  Mix,             // item mixing and the access walk's state
  Index,           // position of each read of the walk
  Leaf,            // Merkle leaf of an item
  LeafPadding,     // the Merkle padding leaf
  Node,            // Merkle inner node
  Challenge,       // challenge seed
  HeaderPreimage,  // header hash entering the challenge
  TierSeed,        // tier seed
  Proof,           // proof hash
};
inline constexpr std::size_t DOMAIN_COUNT = 11;

// The full context string of a domain.
std::string_view context_string(Domain d);

// BLAKE3 derive-key output of the domain's context over empty key material.
// Derived once per process.
const crypto::Key32& domain_key(Domain d);

// A keyed hasher for the domain, ready to be fed.
inline crypto::Blake3 domain_hasher(Domain d) { return crypto::Blake3::keyed(domain_key(d)); }

// Keyed hash of data under the domain's key.
inline Hash domain_hash(Domain d, std::span<const std::uint8_t> data) {
  return domain_hasher(d).update(data).finalize();
}

// Extendable output of the keyed hash: fills `out`. Its first 32 bytes are
// domain_hash(d, data).
inline void blake3_ds_xof(Domain d, std::span<const std::uint8_t> data,
                          std::span<std::uint8_t> out) {
  domain_hasher(d).update(data).finalize_xof(out);
}

}  // namespace corvane::vporam
