#include "vporam/verifier.hpp"

#include "vporam/domain.hpp"
#include "vporam/merkle.hpp"
#include "vporam/params.hpp"
#include "vporam/walk.hpp"

namespace corvane::vporam {

using support::err;
using Kind = VerifyError::Kind;

namespace {

// Place of `pos` in `indices`, by a search whose every step is fixed, because
// its answer on unsorted lists decides whether a block is valid. Nothing when
// the place it lands on holds another position.
std::optional<std::size_t> find_index(std::span<const std::uint32_t> indices, std::uint64_t pos) {
  std::size_t size = indices.size();
  if (size == 0) return std::nullopt;
  std::size_t base = 0;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (indices[mid] <= pos) base = mid;
    size -= half;
  }
  if (indices[base] != pos) return std::nullopt;
  return base;
}

}  // namespace

// The checks of verify_proof. `canonical` holds the proof's canonical bytes
// when the caller has them, which spares encoding the proof again to hash it.
static support::Result<void, VerifyError> verify_checks(const core_types::BlockHeader& header,
                                                 const VporamProof& proof,
                                                 std::optional<std::span<const std::uint8_t>> canonical,
                                                 std::span<const std::uint8_t> challenge_context,
                                                 const Hash& committed_root, Kernel kernel) {
  const auto params = vporam_params(header.vporam_params_id);
  if (!params) return err(VerifyError::of(Kind::UnknownParamsId));
  if (header.height / params->epoch_length_blocks != header.vporam_epoch) {
    return err(VerifyError::of(Kind::EpochMismatch));
  }
  if (header.vporam_dataset_root != committed_root) {
    return err(VerifyError::of(Kind::DatasetRootMismatch));
  }
  const Hash committed = canonical ? domain_hash(Domain::Proof, *canonical) : proof_hash(proof);
  if (committed != header.vporam_proof_hash) {
    return err(VerifyError::of(Kind::ProofHashMismatch));
  }
  const Hash seed = compute_challenge_seed(challenge_context, compute_header_preimage(header));
  if (proof.leaves.empty() || proof.leaves.size() > params->access_count) {
    return err(VerifyError::of(Kind::LeafCountOutOfRange));
  }
  auto merkle = verify_multiproof(proof, committed_root, kernel);
  if (!merkle) return err(VerifyError::from_merkle(merkle.error()));

  Hash state = seed;
  const std::uint64_t total = proof.total_leaves;
  for (std::uint32_t step = 0; step < params->access_count; ++step) {
    const std::uint64_t pos = walk_position(state, step, total);
    const auto k = find_index(proof.indices, pos);
    // A proof may list more indices than leaves: a position found at a place
    // without a leaf is as absent as one not listed at all.
    if (!k || *k >= proof.leaves.size()) return err(VerifyError::of(Kind::IndexNotInProof));
    state = walk_mix(state, step, pos, proof.leaves[*k]);
  }
  if (state != header.vporam_final_mix) return err(VerifyError::of(Kind::FinalMixMismatch));
  return {};
}

support::Result<void, VerifyError> verify_proof(const core_types::BlockHeader& header,
                                                const VporamProof& proof,
                                                std::span<const std::uint8_t> challenge_context,
                                                const Hash& committed_root, Kernel kernel) {
  return verify_checks(header, proof, std::nullopt, challenge_context, committed_root, kernel);
}

support::Result<void, std::string> verify_block_proof(const core_types::Block& block,
                                                      std::span<const std::uint8_t> challenge_context,
                                                      const Hash& committed_root, Kernel kernel) {
  auto proof = VporamProof::from_bytes(block.vporam_proof.bytes);
  if (!proof) return err(proof.error().display());
  // The parser is strict, so the bytes it accepted are exactly the proof's
  // canonical bytes and can be hashed as they are.
  auto verdict = verify_checks(block.header, *proof, block.vporam_proof.bytes, challenge_context, committed_root,
                              kernel);
  if (!verdict) return err(verdict.error().display());
  return {};
}

}  // namespace corvane::vporam
