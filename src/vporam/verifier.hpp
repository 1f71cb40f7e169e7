#pragma once
// The verifier of a block's VPoRAM proof: recomputes the header's walk from
// the proof's items alone and compares the final mix. Needs the dataset root,
// never the dataset.

#include <span>
#include <string>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "support/result.hpp"
#include "vporam/errors.hpp"
#include "vporam/kernel.hpp"
#include "vporam/proof.hpp"

namespace corvane::vporam {

// Checks, in this order, stopping at the first failure: the parameter set is
// known; the epoch is height / epoch_length_blocks; the header's dataset root
// is the committed one; the header commits to this proof; the proof has 1 to
// access_count leaves; the multiproof reaches the committed root; every read
// of the walk finds its item in the proof; the walk ends in the header's final
// mix. The proof's total_leaves sets the walk's range, whatever the parameter
// set's item count. The multiproof's hashes are computed side by side on the
// kernel; every kernel gives the same verdict and the same first error.
support::Result<void, VerifyError> verify_proof(const core_types::BlockHeader& header,
                                                const VporamProof& proof,
                                                std::span<const std::uint8_t> challenge_context,
                                                const Hash& committed_root, Kernel kernel = best_kernel());

// Block validation's entry: parses the block's proof bytes and verifies them
// against its header. The error is the display text of the first failure.
support::Result<void, std::string> verify_block_proof(const core_types::Block& block,
                                                      std::span<const std::uint8_t> challenge_context,
                                                      const Hash& committed_root, Kernel kernel = best_kernel());

// A verifier bound to one chain's challenge context (its chain id's bytes).
// Immutable; shared by every validating thread without locking.
class VporamVerifier {
 public:
  explicit VporamVerifier(std::string challenge_context)
      : challenge_context_(std::move(challenge_context)) {}

  std::span<const std::uint8_t> challenge_context() const {
    return {reinterpret_cast<const std::uint8_t*>(challenge_context_.data()),
            challenge_context_.size()};
  }

  support::Result<void, VerifyError> verify(const core_types::BlockHeader& header,
                                            const VporamProof& proof,
                                            const Hash& committed_root) const {
    return verify_proof(header, proof, challenge_context(), committed_root);
  }
  support::Result<void, std::string> verify_block(const core_types::Block& block,
                                                  const Hash& committed_root) const {
    return verify_block_proof(block, challenge_context(), committed_root);
  }

 private:
  std::string challenge_context_;
};

}  // namespace corvane::vporam
