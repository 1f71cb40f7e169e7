#pragma once
// The VPoRAM proof check behind block validation's ProofVerifier interface.

#include <string>

#include "consensus/validation.hpp"
#include "vporam/verifier.hpp"

namespace corvane::consensus {

class VporamProofVerifier final : public ProofVerifier {
 public:
  // The chain id's bytes are the challenge context of every walk.
  explicit VporamProofVerifier(std::string chain_id) : verifier_(std::move(chain_id)) {}

  support::Result<void, std::string> verify(const Block& block,
                                            const Hash& expected_dataset_root) const override {
    return verifier_.verify_block(block, expected_dataset_root);
  }

  const vporam::VporamVerifier& vporam() const { return verifier_; }

 private:
  vporam::VporamVerifier verifier_;
};

}  // namespace corvane::consensus
