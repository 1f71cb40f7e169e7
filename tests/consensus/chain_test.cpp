#include <gtest/gtest.h>

#include "consensus/params.hpp"
#include "consensus/proof_verifier.hpp"
#include "consensus/validation.hpp"
#include "support/debug.hpp"
#include "testkit/test_chain.hpp"

namespace {

using namespace corvane;
using namespace corvane::consensus;
using namespace corvane::testkit;

// Full validation, real proofs included, of every block of a built chain.
std::string validate_tip(const TestChain& chain) {
  const auto& blocks = chain.blocks();
  const Block& block = blocks.back();
  const TestChain parent_chain = chain.prefix(chain.height() - 1);
  const auto view = parent_chain.utxos();
  const auto ts = parent_chain.timestamps();
  BlockContext ctx;
  ctx.height = block.header.height;
  ctx.ancestor_timestamps = ts;
  ctx.parent_target = blocks[blocks.size() - 2].header.difficulty_target;
  ctx.now = block.header.timestamp;
  ctx.expected_dataset_root = testnet_dataset().root().value();
  ctx.block_time = block_time_target_for_chain(chain.chain_id());
  ctx.expected_params_id = 2;
  ctx.genesis_target = genesis_difficulty_for_chain(chain.chain_id());
  const VporamProofVerifier verifier(chain.chain_id());
  auto r = validate_block_with_vporam_with_tiers(block, view, verifier, ctx);
  return r ? "ok" : support::debug_string(r.error());
}

TEST(BuiltChain, BlocksPassFullValidationWithRealProofs) {
  TestChain chain;
  chain.extend();
  EXPECT_EQ(validate_tip(chain), "ok");

  // Past coinbase maturity (and past the start of the LWMA window), a signed
  // spend of block 1's coinbase with a fee.
  while (chain.height() < 101) chain.extend();
  const Transaction& cb = chain.blocks()[1].transactions[0];
  const TestKey alice = TestKey::from_seed(7);
  const std::uint64_t value = cb.outputs[0].value;
  chain.extend({.txs = {signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &chain.miner()}},
                                     {{value - 1000, alice.script}})}});
  EXPECT_EQ(validate_tip(chain), "ok");
  EXPECT_EQ(chain.tip().transactions[0].outputs[0].value,
            block_subsidy(102) - dev_fund_amount(102) + 1000);

  // A proof whose walk was made for another chain id fails here.
  Block foreign = chain.build();
  mine_with_proof(foreign, testnet_dataset(), "corvane-v1");
  chain.append(foreign);
  const auto r = validate_tip(chain);
  EXPECT_EQ(r.substr(0, 14), "ProofInvalid(\"") << r;
}

}  // namespace
