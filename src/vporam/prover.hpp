#pragma once
// The prover: the access walk over the whole dataset (run for every nonce by
// the miners) and the proof of a found block, which the verifier accepts as
// it stands.

#include <cstdint>
#include <span>
#include <vector>

#include "core_types/hash.hpp"
#include "support/result.hpp"
#include "vporam/dataset.hpp"
#include "vporam/errors.hpp"
#include "vporam/items.hpp"
#include "vporam/kernel.hpp"
#include "vporam/proof.hpp"

namespace corvane::vporam {

struct Access {
  std::uint32_t step = 0;
  std::uint64_t index = 0;
  bool operator==(const Access&) const = default;
};

struct VporamTrace {
  std::vector<Access> accesses;  // one per step, in step order; an index may repeat
  Hash final_mix;
};

// The walk from `seed` over the items: access_count reads, each position
// chosen by the state the previous read left. With no reads the final mix is
// the seed. An empty item list is outside the contract; it reads nothing.
VporamTrace vporam_hash(const Hash& seed, ItemsView items, std::uint32_t access_count);

// The walks of many seeds over the same items, computed side by side in the
// kernel's vector lanes (kernel_lanes of them at once, so batches of a
// multiple of that keep every lane busy): trace k is exactly
// vporam_hash(seeds[k], items, access_count). Each read's item is fetched for
// all lanes before any is used, so the random reads of a large dataset
// overlap. Stateless; any thread.
std::vector<VporamTrace> vporam_hash_batch(std::span<const Hash> seeds, ItemsView items,
                                           std::uint32_t access_count, Kernel kernel = best_kernel());

// The same walks reduced to what a miner tests per nonce: final_mixes[k] is
// vporam_hash(seeds[k], items, access_count).final_mix, for k below the
// shorter of the two spans. Allocates nothing.
void vporam_final_mixes(std::span<const Hash> seeds, ItemsView items, std::uint32_t access_count,
                        std::span<Hash> final_mixes, Kernel kernel = best_kernel());

// Largest batch the two functions below take per call.
inline constexpr std::size_t MAX_NONCE_BATCH = 512;

// The challenge seeds of a run of nonces over one header: seeds[k] is
// compute_challenge_seed(context, compute_header_preimage(fields with nonce
// nonces[k])), bit for bit, with the hashes of kernel_lanes nonces computed
// side by side. At most MAX_NONCE_BATCH nonces; a context longer than 992
// bytes is hashed one nonce at a time. Allocates nothing.
void compute_challenge_seeds(std::span<const std::uint8_t> context, const HeaderPreimageFields& fields,
                             std::span<const std::uint64_t> nonces, std::span<Hash> seeds,
                             Kernel kernel = best_kernel());

// The proof-of-work hashes of the same headers once their walks are done:
// out[k] is the plain BLAKE3 of the header's 209-byte encoding with nonce
// nonces[k], final mix final_mixes[k] and the proof hash zeroed, which is the
// hash the consensus proof-of-work test reads. At most MAX_NONCE_BATCH.
void compute_pow_hashes(const HeaderPreimageFields& fields, std::span<const std::uint64_t> nonces,
                        std::span<const Hash> final_mixes, std::span<Hash> out, Kernel kernel = best_kernel());

// The multiproof of the dataset items at `indices` (any order): leaves and
// indices ascending, the sibling hashes the verifier cannot compute, level by
// level from the bottom, and the item count as total. EmptyTree for an empty
// dataset, DuplicateIndex for a repeated index (checked first), InvalidIndex
// for one beyond the items.
support::Result<VporamProof, MerkleError> build_multiproof(const Dataset& dataset,
                                                           std::span<const std::uint64_t> indices);

struct BuiltProof {
  VporamProof proof;
  Hash final_mix;  // the header's vporam_final_mix
  std::vector<Access> accesses;
};

// The walk from the challenge seed and the multiproof of the distinct items it
// read. EmptyDataset, then ZeroAccessCount, are checked before any work.
support::Result<BuiltProof, ProofError> build_proof(const Hash& challenge_seed,
                                                    const Dataset& dataset,
                                                    std::uint32_t access_count);

}  // namespace corvane::vporam
