/*
 * Checks a block's proof one hash at a time, in a fixed order: the parameter id, the epoch against
 * the height, the dataset root, the proof commitment, the leaf count, the Merkle multiproof, the
 * walk of access_count reads starting from the challenge seed, and finally the final mix. The
 * first failing check decides the error returned. verify_multiproof rebuilds the tree level by
 * level from the proof's leaves, taking the proof's sibling nodes in the order it needs them.
 * verify_proof commits to the parsed proof. verify_block_proof parses the raw bytes first and
 * commits to those bytes.
 */
#include "plain_verifier.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "support/checked.hpp"
#include "vporam/domain.hpp"
#include "vporam/merkle.hpp"
#include "vporam/params.hpp"

namespace plain_reference {

namespace {

using namespace corvane;
using namespace corvane::vporam;
using support::err;
using Kind = VerifyError::Kind;

// A hash known at a position within the current tree level.
struct Known {
  std::uint64_t pos;
  Hash hash;
};

Hash node(const Hash& left, const Hash& right) {
  return domain_hasher(Domain::Node).update(left).update(right).finalize();
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Hashes the state followed by the little-endian step under the Index domain, and reads 8 output
// bytes as a little-endian v. The high half of total·v maps v to a position in [0, total).
std::uint64_t position(const Hash& state, std::uint64_t step, std::uint64_t total) {
  std::array<std::uint8_t, 40> in;
  std::memcpy(in.data(), state.data(), 32);
  put_u64(in.data() + 32, step);
  std::array<std::uint8_t, 8> x;
  domain_hasher(Domain::Index).update(in).finalize_xof(x);
  std::uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= std::uint64_t{x[b]} << (8 * b);
  return support::mul_high_u64(total, v);
}

// Binds both the step and the position into the new state, so the same item read at another step
// or position gives a different state.
Hash mix(const Hash& state, std::uint64_t step, std::uint64_t pos, const Item& item) {
  std::array<std::uint8_t, 48> in;
  std::memcpy(in.data(), state.data(), 32);
  put_u64(in.data() + 32, step);
  put_u64(in.data() + 40, pos);
  return domain_hasher(Domain::Mix).update(in).update(item).finalize();
}

// Binary search that needs indices sorted ascending. It finds the last entry ≤ pos and then checks
// that it equals pos. For {3,7,9} and pos 7, base moves to 1 and is kept, so it returns 1. When
// entries repeat, the last equal one is returned.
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

support::Result<void, VerifyError> checks(const core_types::BlockHeader& header, const VporamProof& proof,
                                          std::optional<std::span<const std::uint8_t>> canonical,
                                          std::span<const std::uint8_t> challenge_context,
                                          const Hash& committed_root) {
  const auto params = vporam_params(header.vporam_params_id);
  if (!params) return err(VerifyError::of(Kind::UnknownParamsId));
  // For example, an epoch length of 100 and height 301 require an epoch of 3.
  if (header.height / params->epoch_length_blocks != header.vporam_epoch) {
    return err(VerifyError::of(Kind::EpochMismatch));
  }
  if (header.vporam_dataset_root != committed_root) return err(VerifyError::of(Kind::DatasetRootMismatch));
  // With raw bytes, the commitment is their Proof-domain hash; without them, it is proof_hash of
  // the parsed proof.
  const Hash committed = canonical ? domain_hash(Domain::Proof, *canonical) : proof_hash(proof);
  if (committed != header.vporam_proof_hash) return err(VerifyError::of(Kind::ProofHashMismatch));
  const Hash seed = compute_challenge_seed(challenge_context, compute_header_preimage(header));
  // Requires between 1 and access_count leaves.
  if (proof.leaves.empty() || proof.leaves.size() > params->access_count) {
    return err(VerifyError::of(Kind::LeafCountOutOfRange));
  }
  auto merkle = plain_reference::verify_multiproof(proof, committed_root);
  if (!merkle) return err(VerifyError::from_merkle(merkle.error()));

  Hash state = seed;
  const std::uint64_t total = proof.total_leaves;
  for (std::uint32_t step = 0; step < params->access_count; ++step) {
    const std::uint64_t pos = position(state, step, total);
    const auto k = find_index(proof.indices, pos);
    // An index found past the end of leaves is rejected too, since indices may be longer than
    // leaves.
    if (!k || *k >= proof.leaves.size()) return err(VerifyError::of(Kind::IndexNotInProof));
    state = mix(state, step, pos, proof.leaves[*k]);
  }
  if (state != header.vporam_final_mix) return err(VerifyError::of(Kind::FinalMixMismatch));
  return {};
}

}  // namespace

support::Result<void, MerkleError> verify_multiproof(const VporamProof& proof, const Hash& root) {
  if (proof.leaves.empty()) return err(MerkleError::empty_tree());
  const std::uint64_t total = proof.total_leaves;
  const std::uint32_t depth = tree_depth(total);

  // Indices and leaves are paired only up to the shorter list.
  const std::size_t m = std::min(proof.indices.size(), proof.leaves.size());
  std::vector<Known> level;
  for (std::size_t k = 0; k < m; ++k) {
    level.push_back({proof.indices[k], domain_hash(Domain::Leaf, proof.leaves[k])});
  }
  // The stable sort keeps leaves with equal positions in their proof order.
  std::stable_sort(level.begin(), level.end(), [](const Known& a, const Known& b) { return a.pos < b.pos; });

  auto is_root = [&](const std::vector<Known>& top) {
    return top.size() == 1 && top[0].pos == 0 && top[0].hash == root;
  };
  // A tree of fewer than two leaves has no levels above the leaf, so the root must be the single
  // leaf hash at position 0.
  if (total < 2) {
    if (is_root(level)) return {};
    return err(MerkleError::path_mismatch(0));
  }
  std::size_t cursor = 0;
  std::vector<Known> next;
  for (std::uint32_t l = 0; l < depth; ++l) {
    next.clear();
    for (std::size_t i = 0; i < level.size();) {
      const Known& r = level[i];
      Hash h;
      // Two known siblings combine without using a proof node. Otherwise the next proof node
      // becomes the sibling: on the right for an even position, on the left for an odd one. For
      // example, positions 4 and 5 give parent 2, and a lone 7 takes a node as its left sibling
      // and gives parent 3.
      if (i + 1 < level.size() && r.pos % 2 == 0 && level[i + 1].pos == r.pos + 1) {
        h = node(r.hash, level[i + 1].hash);
        i += 2;
      } else {
        // Running out of proof nodes fails at the level l being built.
        if (cursor >= proof.nodes.size()) return err(MerkleError::path_mismatch(l));
        const Hash& sibling = proof.nodes[cursor++];
        h = r.pos % 2 == 0 ? node(r.hash, sibling) : node(sibling, r.hash);
        i += 1;
      }
      next.push_back({r.pos >> 1, h});
    }
    level.swap(next);
  }
  if (is_root(level)) return {};
  return err(MerkleError::path_mismatch(depth));
}

support::Result<void, VerifyError> verify_proof(const core_types::BlockHeader& header, const VporamProof& proof,
                                                std::span<const std::uint8_t> challenge_context,
                                                const Hash& committed_root) {
  return checks(header, proof, std::nullopt, challenge_context, committed_root);
}

support::Result<void, std::string> verify_block_proof(const core_types::Block& block,
                                                      std::span<const std::uint8_t> challenge_context,
                                                      const Hash& committed_root) {
  // A parse failure returns the parse error's text. Otherwise the raw bytes go on as the
  // commitment input.
  auto proof = VporamProof::from_bytes(block.vporam_proof.bytes);
  if (!proof) return err(proof.error().display());
  auto verdict = checks(block.header, *proof, block.vporam_proof.bytes, challenge_context, committed_root);
  if (!verdict) return err(verdict.error().display());
  return {};
}

}  // namespace plain_reference
