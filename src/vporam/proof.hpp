#pragma once
// The VPoRAM proof a block carries, its byte form and its hash, and the seeds
// a proof's walk starts from.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "support/result.hpp"
#include "vporam/errors.hpp"
#include "vporam/items.hpp"

namespace corvane::vporam {

using core_types::Bytes;
using core_types::Hash;

// The dataset items a walk read, their positions and the Merkle multiproof
// tying them to the dataset root. The builder writes indices ascending and
// without repetition, one leaf per index; the parser checks none of that.
//
// Bytes, integers little-endian: u64 L, L leaves of 512 bytes, u64 n, n
// indices of 4 bytes, u64 m, m nodes of 32 bytes, u32 total_leaves; exactly
// 28 + 512L + 4n + 32m bytes. That is the record encoding of these fields.
struct VporamProof {
  std::vector<Item> leaves;
  std::vector<std::uint32_t> indices;
  std::vector<Hash> nodes;
  std::uint32_t total_leaves = 0;  // item count of the dataset the proof was built from

  CORVANE_FIELDS(leaves, indices, nodes, total_leaves)
  bool operator==(const VporamProof&) const = default;

  Bytes to_bytes() const;
  // Strict: every count is checked against the bytes left before anything is
  // reserved for it, and nothing may follow the total.
  static support::Result<VporamProof, ProofError> from_bytes(std::span<const std::uint8_t> bytes);
};

// The proof's canonical bytes (the same as VporamProof::to_bytes).
Bytes canonical_serialize(const VporamProof& proof);

// What a header's vporam_proof_hash commits to: the keyed hash of the
// canonical bytes.
Hash proof_hash(const VporamProof& proof);

// The seed of a header's walk: keyed hash of context ‖ header hash. The
// context is the chain id's bytes, taken as they are.
Hash compute_challenge_seed(std::span<const std::uint8_t> context, const Hash& header_hash);

// The seed of a tier-bound dataset; nothing for a tier above 9.
std::optional<Hash> compute_tier_seed(const Hash& epoch_seed, std::uint8_t tier);

// The header fields a walk depends on: the header without its proof hash and
// final mix, which are written only after the walk. Declared in encoding
// order; their 145 bytes are the first 145 bytes of the header's encoding.
struct HeaderPreimageFields {
  std::uint32_t version = 0;
  Hash prev_hash;
  Hash merkle_root;
  std::uint64_t timestamp = 0;
  std::uint64_t height = 0;
  std::uint64_t nonce = 0;
  std::uint64_t difficulty_target = 0;
  std::uint8_t vporam_tier = 0;
  std::uint32_t vporam_params_id = 0;
  std::uint64_t vporam_epoch = 0;
  Hash vporam_dataset_root;

  CORVANE_FIELDS(version, prev_hash, merkle_root, timestamp, height, nonce, difficulty_target,
                 vporam_tier, vporam_params_id, vporam_epoch, vporam_dataset_root)

  static HeaderPreimageFields of(const core_types::BlockHeader& header);
};

inline constexpr std::size_t HEADER_PREIMAGE_SIZE = 145;

// The header hash: keyed hash of the 145 preimage bytes.
Hash compute_header_preimage(const HeaderPreimageFields& fields);
inline Hash compute_header_preimage(const core_types::BlockHeader& header) {
  return compute_header_preimage(HeaderPreimageFields::of(header));
}

}  // namespace corvane::vporam
