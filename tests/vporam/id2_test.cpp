#include <gtest/gtest.h>

#include "plain_verifier.hpp"
#include "vporam/dataset.hpp"
#include "vporam/params.hpp"
#include "vporam/prover.hpp"
#include "vporam/verifier.hpp"
#include "vporam_testkit.hpp"

namespace {

using namespace corvane;
using namespace corvane::vporam;
using vporam_testkit::as_bytes;

// Parameter set 2 (32 MiB, 65,536 items) from the epoch-0 seed. One test on
// purpose: ctest runs every test in a process of its own, and the generation
// is the expensive part.
TEST(ParamSet2, EpochZeroDatasetRootAndProofs) {
  auto built = build_dataset(Hash::zero(), *vporam_params(2), std::nullopt);
  ASSERT_TRUE(built.ok());
  const Dataset& dataset = *built;
  EXPECT_EQ(dataset.item_count(), 65'536u);
  EXPECT_EQ(dataset.root().value().to_hex(), "8a6353e129134a10aa652b9ebea1b359c07e55d706f53c935e3388827051f791");
  EXPECT_EQ(build_merkle_root(dataset.items()).value(), dataset.root().value());

  const VporamVerifier verifier{"corvane-v1"};
  for (std::uint64_t nonce = 0; nonce < 8; ++nonce) {
    const auto b = vporam_testkit::prove(dataset, 2, "corvane-v1", nonce);
    const VporamProof& p = b.proof;
    EXPECT_EQ(p.total_leaves, 65'536u);
    EXPECT_GE(p.leaves.size(), 1u);
    EXPECT_LE(p.leaves.size(), 16u);
    EXPECT_EQ(p.indices.size(), p.leaves.size());
    EXPECT_EQ(p.to_bytes().size(), 28 + 516 * p.leaves.size() + 32 * p.nodes.size());

    const Hash seed = compute_challenge_seed(as_bytes("corvane-v1"), compute_header_preimage(b.header));
    EXPECT_EQ(vporam_hash(seed, dataset.items(), 16).final_mix, b.header.vporam_final_mix);

    const auto ok = verifier.verify_block(b.block(), dataset.root().value());
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
    // The real tree's 16 levels on every kernel, whole and with its top node
    // damaged, against the one-hash-at-a-time verifier.
    vporam_testkit::ProvenBlock damaged = b;
    VporamProof q = b.proof;
    q.nodes.back().bytes[0] ^= 1;
    damaged.recommit(q);
    const vporam_testkit::ProvenBlock* blocks[] = {&b, &damaged};
    for (Kernel k : available_kernels()) {
      for (const auto* block : blocks) {
        const auto reference = plain_reference::verify_proof(block->header, block->proof, as_bytes("corvane-v1"),
                                                             dataset.root().value());
        const auto r = verify_proof(block->header, block->proof, as_bytes("corvane-v1"), dataset.root().value(), k);
        EXPECT_EQ(r.ok() ? "ok" : r.error().display(), reference.ok() ? "ok" : reference.error().display())
            << kernel_name(k);
      }
    }
    EXPECT_FALSE(VporamVerifier{"corvane-testnet"}.verify_block(b.block(), dataset.root().value()).ok());
  }
}

}  // namespace
