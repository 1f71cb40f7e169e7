/*
 * Encodes and decodes proofs, and hashes proofs, header preimages and the seeds a walk starts
 * from, each under its own domain key.
 */
#include "vporam/proof.hpp"

#include <array>

#include "vporam/domain.hpp"
#include "vporam/params.hpp"

namespace corvane::vporam {

// Ties the stack buffer in compute_header_preimage to the field record: a field added or resized
// changes this size, and the build then fails.
static_assert(serialization::min_encoded_size<HeaderPreimageFields>() == HEADER_PREIMAGE_SIZE);

Bytes VporamProof::to_bytes() const { return serialization::encode(*this); }

Bytes canonical_serialize(const VporamProof& proof) { return proof.to_bytes(); }

support::Result<VporamProof, ProofError> VporamProof::from_bytes(
    std::span<const std::uint8_t> bytes) {
  auto decoded = serialization::decode<VporamProof>(bytes);
  // Any decode failure becomes the single malformed error, without the decoder's detail.
  if (!decoded) return support::err(ProofError::malformed());
  return std::move(decoded).value();
}

Hash proof_hash(const VporamProof& proof) { return domain_hash(Domain::Proof, proof.to_bytes()); }

Hash compute_challenge_seed(std::span<const std::uint8_t> context, const Hash& header_hash) {
  return domain_hasher(Domain::Challenge).update(context).update(header_hash).finalize();
}

std::optional<Hash> compute_tier_seed(const Hash& epoch_seed, std::uint8_t tier) {
  // The same tier bound that with_tier_dataset_size applies.
  if (tier > MAX_TIER) return std::nullopt;
  return domain_hasher(Domain::TierSeed).update(epoch_seed).update_u8(tier).finalize();
}

HeaderPreimageFields HeaderPreimageFields::of(const core_types::BlockHeader& h) {
  return {h.version,           h.prev_hash,   h.merkle_root,      h.timestamp,
          h.height,            h.nonce,       h.difficulty_target, h.vporam_tier,
          h.vporam_params_id,  h.vporam_epoch, h.vporam_dataset_root};
}

Hash compute_header_preimage(const HeaderPreimageFields& fields) {
  // Runs once per nonce on every mining thread: encoded on the stack.
  std::array<std::uint8_t, HEADER_PREIMAGE_SIZE> buf;
  // The writer fills the buffer from its start, and the assertion above keeps the encoding exactly
  // 145 bytes.
  serialization::Writer w(buf.data());
  serialization::write(w, fields);
  return domain_hash(Domain::HeaderPreimage, buf);
}

}  // namespace corvane::vporam
