#pragma once
// The proof verifier as it stood before its hashing was batched: every check
// in the same order, one hash at a time over the stock hasher (each leaf, each
// node, each read of the walk). The benchmarks measure the module's verifier
// against it and the tests check that both reach the same verdict, down to the
// first error, on every kernel.

#include <span>

#include "core_types/hash.hpp"
#include "core_types/records.hpp"
#include "support/result.hpp"
#include "vporam/errors.hpp"
#include "vporam/proof.hpp"

namespace plain_reference {

corvane::support::Result<void, corvane::vporam::MerkleError> verify_multiproof(
    const corvane::vporam::VporamProof& proof, const corvane::core_types::Hash& root);

corvane::support::Result<void, corvane::vporam::VerifyError> verify_proof(
    const corvane::core_types::BlockHeader& header, const corvane::vporam::VporamProof& proof,
    std::span<const std::uint8_t> challenge_context, const corvane::core_types::Hash& committed_root);

// Block validation's entry over the bytes, as the module's verify_block_proof.
corvane::support::Result<void, std::string> verify_block_proof(const corvane::core_types::Block& block,
                                                               std::span<const std::uint8_t> challenge_context,
                                                               const corvane::core_types::Hash& committed_root);

}  // namespace plain_reference
