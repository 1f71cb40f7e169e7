/*
 * Tests full block validation and its fixed order of checks, the transaction, structure and header
 * checks on their own, and header-batch validation. A Fixture builds a valid height-1 block
 * spending a funding transaction held in a MapUtxoView, checked with a stub proof verifier whose
 * outcome the test sets. Cases mutate the fixture, optionally rerun finalize to recompute the
 * Merkle root, target and nonce, and compare a prefix of the first error's debug rendering. Header
 * helpers build linked chains with correct targets and ground nonces, so batch tests can break one
 * field at a time.
 */
#include <gtest/gtest.h>

#include <functional>

#include "consensus/difficulty.hpp"
#include "consensus/header_batch.hpp"
#include "consensus/params.hpp"
#include "consensus/validation.hpp"
#include "serialization/encoding.hpp"
#include "support/debug.hpp"
#include "testkit/chain_builder.hpp"

namespace {

using namespace corvane;
using namespace corvane::consensus;
using namespace corvane::testkit;

// Matches the timestamp of the canonical genesis headers and is the fixture's only ancestor
// timestamp.
constexpr std::uint64_t GENESIS_TIME = 1'781'222'400;
constexpr std::uint64_t G = 0x2AAAAAAAAAAAAA9;

// A valid block at height 1 on a test-network-like chain, spending one
// output of a funding transaction, with everything needed to check it.
struct Fixture {
  TestKey alice = TestKey::from_seed(1);
  TestKey bob = TestKey::from_seed(2);
  TestKey miner = TestKey::from_seed(3);
  Transaction funding;
  MapUtxoView view;
  // Timestamps of the blocks below the one checked; check copies them into ctx, so a case may
  // change them first.
  std::vector<std::uint64_t> ancestors{GENESIS_TIME};
  // When set, the stub verifier fails with this text; nullopt lets the proof pass.
  std::optional<std::string> proof_error;
  BlockContext ctx;
  Block block;

  Fixture() {
    funding.version = 1;
    // The view then holds funding's outputs 0 to 2, worth 1000, 500 and 700.
    funding.inputs.push_back({Hash{}, 7, Bytes(64)});
    funding.outputs = {{1000, alice.script}, {500, alice.script}, {700, bob.script}};
    view.add_tx(funding);

    ctx.height = 1;
    ctx.parent_target = G;
    // now is 60 s after genesis and the block is 30 s after it, so the block is newer than the
    // ancestor median and well inside the future limit.
    ctx.now = GENESIS_TIME + 60;
    ctx.block_time = 30;
    ctx.expected_params_id = 2;
    ctx.genesis_target = G;

    // The spend pays 900 out of alice's 1000 output, leaving a fee of 100, which the coinbase's
    // third argument adds to its claim.
    block.transactions = {coinbase_tx(1, miner.script, 100), spend({0}, {{900, bob.script}})};
    auto& h = block.header;
    h.version = 1;
    h.height = 1;
    h.timestamp = GENESIS_TIME + 30;
    h.vporam_tier = 2;
    h.vporam_params_id = 2;
    // finalize must run after every header and transaction field is set, because it hashes them.
    finalize();
  }

  Hash funding_id() const { return crypto::tx_id(funding); }

  // A transaction spending the given outputs of the funding transaction.
  Transaction spend(std::vector<std::uint32_t> idxs, std::vector<TransactionOutput> outs) const {
    std::vector<Spend> spends;
    for (auto i : idxs) {
      // Output 2 belongs to bob and the others to alice, so each input is signed by the key its
      // script names.
      spends.push_back({{funding_id(), i}, funding.outputs[i], i == 2 ? &bob : &alice});
    }
    return signed_spend(spends, std::move(outs));
  }

  // Computes the target the validator will demand, from the ancestors and whatever
  // ctx.ancestor_tiers holds, using the same rule the header check applies.
  std::uint64_t expected_target() const {
    return next_difficulty_target_adjusted(ancestors, ctx.ancestor_tiers, ctx.parent_target, ctx.height,
                                           ctx.block_time, ctx.genesis_target);
  }

  // The root goes into the header before the target is set, and the nonce is ground last because
  // it covers every other header field. A case that edits the root or target after finalize
  // therefore keeps its fault.
  void finalize() {
    set_merkle_root(block);
    block.header.difficulty_target = expected_target();
    block.header.nonce = 0;
    grind_nonce(block.header);
  }

  std::string check() {
    // The copy is made here rather than in the constructor, so ancestor edits made by a case take
    // effect.
    ctx.ancestor_timestamps = ancestors;
    const StubProofVerifier verifier(proof_error);
    auto r = validate_block_with_vporam_with_tiers(block, view, verifier, ctx);
    if (!r) return support::debug_string(r.error());
    // On success the validator returns the block's header hash.
    EXPECT_EQ(*r, crypto::block_hash(block.header));
    return "ok";
  }
};

struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  bool refinalize;  // recompute the Merkle root and grind the nonce afterwards
  std::string expected;
};

std::string hash_dbg(const Hash& h) { return support::debug_string(h); }

TEST(BlockValidation, ValidBlockPasses) {
  Fixture f;
  EXPECT_EQ(f.check(), "ok");
}

TEST(BlockValidation, EachCheckReportsItsOwnRendering) {
  const Fixture base;
  const std::string fid = hash_dbg(base.funding_id());
  // Each case gets a fresh valid fixture with one change. Cases marked false skip finalize so a
  // broken root or target survives. Their expected text is only a prefix, because the computed
  // hash or target is not written out.
  const Case cases[] = {
      {"params id", [](Fixture& f) { f.block.header.vporam_params_id = 1; }, true,
       "InvalidVporamParamsId { expected: 2, got: 1 }"},
      {"tier below", [](Fixture& f) { f.block.header.vporam_tier = 1; }, true,
       "InvalidVporamTier { min: 2, max: 9, got: 1 }"},
      {"tier above", [](Fixture& f) { f.block.header.vporam_tier = 10; }, true,
       "InvalidVporamTier { min: 2, max: 9, got: 10 }"},
      {"no transactions", [](Fixture& f) { f.block.transactions.clear(); }, true, "NoCoinbase"},
      {"no coinbase", [](Fixture& f) { f.block.transactions.erase(f.block.transactions.begin()); }, true,
       "NoCoinbase"},
      {"two coinbases", [](Fixture& f) { f.block.transactions.push_back(coinbase_tx(2, f.miner.script)); },
       true, "MultipleCoinbase"},
      {"coinbase second", [](Fixture& f) { std::swap(f.block.transactions[0], f.block.transactions[1]); },
       true, "CoinbaseNotFirst"},
      {"merkle root", [](Fixture& f) { f.block.header.merkle_root = Hash{}; }, false,
       "MerkleRootMismatch { expected: " + hash_dbg(Hash{}) + ", computed: "},
      {"proof", [](Fixture& f) { f.proof_error = "leaf \"3\" bad"; }, false,
       "ProofInvalid(\"leaf \\\"3\\\" bad\")"},
      {"coinbase with two inputs",
       [](Fixture& f) { f.block.transactions[0].inputs.push_back({f.funding_id(), 1, {}}); }, true,
       "CoinbaseMalformed"},
      {"coinbase marker with non-zero id",
       [](Fixture& f) { f.block.transactions[0].inputs[0].prev_tx_id.bytes[0] = 1; }, true,
       "CoinbaseMalformed"},
      {"no inputs", [](Fixture& f) { f.block.transactions[1].inputs.clear(); }, true,
       "TxNoInputs { tx_index: 1 }"},
      {"no outputs", [](Fixture& f) { f.block.transactions[1] = f.spend({0}, {}); }, true,
       "TxNoOutputs { tx_index: 1 }"},
      {"coinbase without outputs", [](Fixture& f) { f.block.transactions[0].outputs.clear(); }, true,
       "TxNoOutputs { tx_index: 0 }"},
      {"zero value", [](Fixture& f) { f.block.transactions[1] = f.spend({0}, {{0, f.bob.script}}); }, true,
       "ZeroValueOutput { tx_index: 1 }"},
      {"double spend across transactions",
       [](Fixture& f) { f.block.transactions.push_back(f.spend({0}, {{1, f.bob.script}})); }, true,
       "DoubleSpendInBlock { txid: " + fid + ", idx: 0 }"},
      {"double spend within a transaction",
       [](Fixture& f) { f.block.transactions[1] = f.spend({0, 0}, {{900, f.bob.script}}); }, true,
       "DoubleSpendInBlock { txid: " + fid + ", idx: 0 }"},
      {"missing output",
       [](Fixture& f) {
         // Funding has only outputs 0 to 2, so index 9 is not in the view.
         f.block.transactions[1].inputs[0].prev_output_idx = 9;
       },
       true, "MissingUtxo { txid: " + fid + ", idx: 9 }"},
      {"outputs exceed inputs",
       [](Fixture& f) { f.block.transactions[1] = f.spend({0}, {{1001, f.bob.script}}); }, true,
       "ValueExceedsInputs { tx_index: 1 }"},
      {"output sum overflows",
       [](Fixture& f) {
         // The two outputs add up past 2^64 − 1, which is reported as overflow rather than as
         // exceeding the 1000 input.
         f.block.transactions[1] = f.spend({0}, {{~0ULL, f.bob.script}, {2, f.bob.script}});
       },
       true, "ValueOverflow { tx_index: 1 }"},
      {"dev fund",
       [](Fixture& f) { f.block.transactions[0].outputs[1].value -= 1; }, true,
       "InvalidDevFundPayment { reason: WrongDevFundAmount { expected: 250000000, got: 249999999 } }"},
      {"coinbase claims the fee twice",
       [](Fixture& f) { f.block.transactions[0].outputs[0].value += 100; }, true,
       "InvalidDevFundPayment { reason: SumMismatch { expected: 5000000100, got: 5000000200 } }"},
      {"long signature",
       [](Fixture& f) { f.block.transactions[1].inputs[0].script_sig.push_back(0); }, true,
       "InvalidScriptFormat { tx_index: 1, input_index: 0 }"},
      {"wrong signer",
       [](Fixture& f) {
         auto& tx = f.block.transactions[1];
         // Re-signs alice's input with bob's key; the spent script still names alice, so the
         // signature check fails.
         sign_inputs(tx, {f.funding.outputs[0]}, {&f.bob});
       },
       true, "InvalidSignature { tx_index: 1, input_index: 0 }"},
      {"difficulty", [](Fixture& f) { f.block.header.difficulty_target -= 1; }, false,
       "DifficultyMismatch { expected: "},
      {"too old",
       [](Fixture& f) { f.block.header.timestamp = GENESIS_TIME; }, true, "TimestampTooOld"},
      {"too far in the future",
       [](Fixture& f) { f.block.header.timestamp = f.ctx.now + 7201; }, true, "TimestampTooFarInFuture"},
  };
  // A fresh Fixture per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    Fixture f;
    c.change(f);
    if (c.refinalize) f.finalize();
    const auto got = f.check();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(BlockValidation, InsufficientWorkAgainstTheExpectedTarget) {
  Fixture f;
  // Find a nonce whose work misses the target.
  auto& h = f.block.header;
  // The target stays the expected one, so only the work check can fail; the loop stops at the
  // first nonce whose hash misses.
  do {
    ++h.nonce;
  } while (hash_meets_target(crypto::pow_hash(h), h.difficulty_target));
  EXPECT_EQ(f.check(), "InsufficientProofOfWork");
}

TEST(BlockValidation, FutureLimitIsInclusiveAndOffDuringReplay) {
  Fixture f;
  // Exactly 7200 s ahead of now is allowed, while 7201 is refused in the table above.
  f.block.header.timestamp = f.ctx.now + 7200;
  f.finalize();
  EXPECT_EQ(f.check(), "ok");
  f.block.header.timestamp = ~0ULL;
  f.finalize();
  // With now at the all-ones value the future limit cannot be exceeded, so even the all-ones
  // timestamp passes.
  f.ctx.now = ~0ULL;
  EXPECT_EQ(f.check(), "ok");
}

TEST(BlockValidation, ValueChecksComeBeforeAnySignature) {
  Fixture f;
  // tx1 has a bad signature, tx2 spends more than it has: the value error wins.
  sign_inputs(f.block.transactions[1], {f.funding.outputs[0]}, {&f.bob});
  f.block.transactions.push_back(f.spend({1}, {{501, f.bob.script}}));
  f.finalize();
  EXPECT_EQ(f.check(), "ValueExceedsInputs { tx_index: 2 }");
}

// Makes the header's work miss its target, keeping everything else.
void break_work(BlockHeader& h) {
  // Each step hashes the header again, and the loop ends at the first nonce whose hash misses the
  // target.
  do {
    ++h.nonce;
  } while (hash_meets_target(crypto::pow_hash(h), h.difficulty_target));
}

// Two faults at once: the one whose check comes first in the fixed order is
// the refusal, which is the text peers and the sync windows see.
TEST(BlockValidation, FirstFailureWinsWhenTwoChecksFail) {
  struct OrderCase {
    const char* name;
    std::function<void(Fixture&)> before;  // applied, then the block is finalised
    std::function<void(Fixture&)> after;   // applied to the finalised block
    std::string expected;                  // a prefix of the rendering
  };
  const auto none = [](Fixture&) {};
  const auto no_outputs = [](Fixture& f) { f.block.transactions[1] = f.spend({0}, {}); };
  const auto bad_proof = [](Fixture& f) { f.proof_error = "bad"; };
  // The cases follow the validator's order. Header parameters come first, then size and structure,
  // the header rules, transaction shapes, values, the dev fund and signatures, and last the proof.
  // Each case pairs a fault in one check with a fault in a later one.
  const OrderCase cases[] = {
      {"params id before tier",
       [](Fixture& f) {
         // Both faults survive finalize, which only recomputes the root, the target and the nonce.
         f.block.header.vporam_params_id = 1;
         f.block.header.vporam_tier = 1;
       },
       none, "InvalidVporamParamsId"},
      {"tier before structure",
       [](Fixture& f) {
         f.block.header.vporam_tier = 10;
         f.block.transactions.erase(f.block.transactions.begin());
       },
       none, "InvalidVporamTier"},
      {"size before coinbase",
       [](Fixture& f) {
         f.block.transactions.erase(f.block.transactions.begin());
         // The proof bytes alone reach MAX_BLOCK_SIZE, which pushes the encoded block over the
         // limit.
         f.block.vporam_proof.bytes.resize(MAX_BLOCK_SIZE);
       },
       none, "BlockTooLarge"},
      {"count before coinbase", [](Fixture& f) { f.block.transactions.resize(MAX_BLOCK_TRANSACTIONS + 1); },
       none, "TooManyTransactions"},
      {"coinbase count before Merkle root", none,
       [](Fixture& f) { f.block.transactions.push_back(coinbase_tx(2, f.miner.script)); }, "MultipleCoinbase"},
      {"Merkle root before difficulty", none,
       [](Fixture& f) {
         // Both edits come after finalize, and the zeroed root is reported before the lowered
         // target.
         f.block.header.merkle_root = Hash{};
         f.block.header.difficulty_target -= 1;
       },
       "MerkleRootMismatch"},
      {"structure before timestamp", [](Fixture& f) {
         f.block.transactions.erase(f.block.transactions.begin());
         f.block.header.timestamp = GENESIS_TIME;
       },
       none, "NoCoinbase"},
      {"history before difficulty",
       [](Fixture& f) {
         // At height 91 a single ancestor timestamp is too short for the difficulty window, and
         // that is reported before the lowered target.
         f.block.header.height = 91;
         f.ctx.height = 91;
         // The coinbase is rebuilt for the new height, so its height-dependent fields match.
         f.block.transactions[0] = coinbase_tx(91, f.miner.script, 100);
       },
       [](Fixture& f) { f.block.header.difficulty_target -= 1; }, "InsufficientDifficultyHistory"},
      {"difficulty before median time", [](Fixture& f) { f.block.header.timestamp = GENESIS_TIME; },
       [](Fixture& f) { f.block.header.difficulty_target -= 1; }, "DifficultyMismatch"},
      {"median time before work", [](Fixture& f) { f.block.header.timestamp = GENESIS_TIME; },
       [](Fixture& f) { break_work(f.block.header); }, "TimestampTooOld"},
      {"future limit before work", [](Fixture& f) { f.block.header.timestamp = f.ctx.now + 7201; },
       [](Fixture& f) { break_work(f.block.header); }, "TimestampTooFarInFuture"},
      {"header before transactions", no_outputs, [](Fixture& f) { break_work(f.block.header); },
       "InsufficientProofOfWork"},
      {"transactions before proof", no_outputs, bad_proof, "TxNoOutputs { tx_index: 1 }"},
      {"coinbase form before shapes",
       [](Fixture& f) {
         // A second input malforms the coinbase while tx 1 loses its inputs; the coinbase form is
         // judged first.
         f.block.transactions[0].inputs.push_back({f.funding_id(), 1, {}});
         f.block.transactions[1].inputs.clear();
       },
       none, "CoinbaseMalformed"},
      {"shapes in block order",
       [](Fixture& f) {
         f.block.transactions[0].outputs.clear();
         f.block.transactions[1].inputs.clear();
       },
       none, "TxNoOutputs { tx_index: 0 }"},
      {"every shape before any input",
       [](Fixture& f) {
         // The missing output on tx 1 is found only when inputs are looked up, but the zero output
         // on tx 2 is a shape fault. Every shape is checked before any input is resolved.
         f.block.transactions[1].inputs[0].prev_output_idx = 9;
         f.block.transactions.push_back(f.spend({1}, {{0, f.bob.script}}));
       },
       none, "ZeroValueOutput { tx_index: 2 }"},
      {"values before the development fund",
       [](Fixture& f) {
         // The overspend on tx 1 is reported even though the fund output is also short, so values
         // come before the dev-fund check.
         f.block.transactions[1] = f.spend({0}, {{1001, f.bob.script}});
         f.block.transactions[0].outputs[1].value -= 1;
       },
       none, "ValueExceedsInputs { tx_index: 1 }"},
      {"development fund before scripts",
       [](Fixture& f) {
         // The longer signature would fail the script check, but the short fund output is reported
         // first.
         f.block.transactions[0].outputs[1].value -= 1;
         f.block.transactions[1].inputs[0].script_sig.push_back(0);
       },
       none, "InvalidDevFundPayment"},
      {"a later value error before an earlier signature",
       [](Fixture& f) {
         // Same pair as the earlier test: a wrong-key signature on tx 1 and an overspend on tx 2.
         sign_inputs(f.block.transactions[1], {f.funding.outputs[0]}, {&f.bob});
         f.block.transactions.push_back(f.spend({1}, {{501, f.bob.script}}));
       },
       none, "ValueExceedsInputs { tx_index: 2 }"},
      {"signature before proof", [](Fixture& f) { sign_inputs(f.block.transactions[1], {f.funding.outputs[0]}, {&f.bob}); },
       bad_proof, "InvalidSignature { tx_index: 1, input_index: 0 }"},
  };
  // finalize runs between before and after, so before-faults get a valid root, target and nonce
  // around them, while after-faults break what finalize produced.
  for (const auto& c : cases) {
    Fixture f;
    c.before(f);
    f.finalize();
    c.after(f);
    const auto got = f.check();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

// The transaction check on its own, for rules that need a particular view.
std::string tx_check(const Block& block, std::uint64_t height, const MapUtxoView& view) {
  // Runs only the transaction checks against the given height and view, skipping the header,
  // structure and proof checks.
  auto r = validate_block_transactions(block, height, view);
  return r ? "ok" : support::debug_string(r.error());
}

TEST(BlockValidation, SpendsInsideTheBlock) {
  Fixture f;
  // The ids are taken from the unmodified block so the later spends can name them.
  const Hash cb_id = crypto::tx_id(f.block.transactions[0]);
  const Hash tx1_id = crypto::tx_id(f.block.transactions[1]);
  // Spending an earlier transaction's output, even the coinbase's, needs no maturity.
  auto b = f.block;
  const TransactionOutput cb_out = b.transactions[0].outputs[0];
  // Spends the coinbase's first output and tx 1's output together, passing on their full sum. The
  // new transaction pays no fee, and the coinbase output needs no maturity within its own block.
  b.transactions.push_back(signed_spend({{{cb_id, 0}, cb_out, &f.miner},
                                         {{tx1_id, 0}, b.transactions[1].outputs[0], &f.bob}},
                                        {{cb_out.value + 900, f.alice.script}}));
  EXPECT_EQ(tx_check(b, 1, f.view), "ok");

  // Spending a later transaction's output.
  auto later = f.block;
  // Inserted before tx 1, so it spends an output that only appears later in block order.
  later.transactions.insert(later.transactions.begin() + 1,
                            signed_spend({{{tx1_id, 0}, f.block.transactions[1].outputs[0], &f.bob}},
                                         {{900, f.alice.script}}));
  EXPECT_EQ(tx_check(later, 1, f.view), "SpendsFutureOutput { tx_index: 1, input_index: 0 }");

  // A later transaction carrying the coinbase marker.
  auto marker = f.block;
  // An all-ones output index on any transaction after the first is refused as a malformed coinbase
  // input.
  marker.transactions[1].inputs[0].prev_output_idx = 0xFFFFFFFF;
  EXPECT_EQ(tx_check(marker, 1, f.view), "CoinbaseMalformed");
}

TEST(BlockValidation, CoinbaseMaturity) {
  Fixture f;
  // Marks funding as a coinbase at height 10, so spends need 100 confirmations. Height 110 gives
  // 100, 109 gives 99, and height 5, below the origin, counts as 0.
  f.view.set_coinbase_height(f.funding_id(), 10);
  for (auto [height, expected] : {std::pair<std::uint64_t, std::string>{110, "ok"},
                                  {109, "CoinbaseImmature { txid: " + hash_dbg(f.funding_id()) +
                                            ", confirmations: 99, required: 100 }"},
                                  {5, "CoinbaseImmature { txid: " + hash_dbg(f.funding_id()) +
                                          ", confirmations: 0, required: 100 }"}}) {
    auto b = f.block;
    // The coinbase is rebuilt for each height so its height-dependent fields match the one
    // checked.
    b.transactions[0] = coinbase_tx(height, f.miner.script, 100);
    EXPECT_EQ(tx_check(b, height, f.view), expected) << height;
  }
}

TEST(BlockValidation, SpentScriptForms) {
  Fixture f;
  struct ScriptCase {
    Bytes script;
    std::string expected;
  };
  // A 1314-byte script starting 0x51 0x01 is reported as an unsupported version, but the same
  // script with 0x02 is only malformed. A 32-byte script and a 33-byte one led by 0x04 are refused
  // as malformed.
  Bytes reserved(1314, 0);
  reserved[0] = 0x51;
  reserved[1] = 0x01;
  Bytes reserved_other = reserved;
  reserved_other[1] = 0x02;
  Bytes not_a_point(33, 0);
  not_a_point[0] = 0x04;
  const ScriptCase cases[] = {
      {reserved, "UnsupportedScriptVersion { tx_index: 1, input_index: 0 }"},
      {reserved_other, "InvalidScriptFormat { tx_index: 1, input_index: 0 }"},
      {Bytes(32, 2), "InvalidScriptFormat { tx_index: 1, input_index: 0 }"},
      {not_a_point, "InvalidScriptFormat { tx_index: 1, input_index: 0 }"},
  };
  for (const auto& c : cases) {
    MapUtxoView view;
    // The view holds only output 0, carrying the case's script, so tx 1's single input is judged
    // against that script.
    view.add(f.funding_id(), 0, {1000, c.script});
    EXPECT_EQ(tx_check(f.block, 1, view), c.expected);
  }
}

TEST(BlockValidation, HighSSignatureIsRefused) {
  Fixture f;
  auto& sig = f.block.transactions[1].inputs[0].script_sig;
  // s' = n − s: the same signature mathematically, in its high-S form.
  static constexpr std::array<std::uint8_t, 32> n = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
      0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // Subtracts the last 32 signature bytes from n, least significant byte first, carrying a borrow,
  // and writes the difference back in place.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    int d = n[k] - sig[32 + k] - borrow;
    borrow = d < 0;
    sig[32 + k] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  // The high-S form is refused as an invalid signature.
  EXPECT_EQ(tx_check(f.block, 1, f.view), "InvalidSignature { tx_index: 1, input_index: 0 }");
}

TEST(BlockValidation, CoinbaseCapBoundsGenesis) {
  Fixture f;
  Block genesis;
  genesis.transactions = {build_genesis_coinbase_tx({})};
  // Genesis has no dev-fund output, yet its single output is still capped at block_subsidy(0), and
  // one unit more is refused.
  genesis.transactions[0].outputs[0].value = block_subsidy(0) + 1;
  EXPECT_EQ(tx_check(genesis, 0, f.view), "CoinbaseOverflow");
  genesis.transactions[0].outputs[0].value = block_subsidy(0);
  EXPECT_EQ(tx_check(genesis, 0, f.view), "ok");
}

TEST(BlockStructure, SizeAndCountLimits) {
  Fixture f;
  // Pads the proof so the encoded block is exactly total bytes; total must be at least the
  // unpadded size.
  auto sized = [&](std::size_t total) {
    Block b = f.block;
    const std::size_t base = serialization::encoded_size(b);
    b.vporam_proof.bytes.resize(total - base);
    return b;
  };
  EXPECT_TRUE(validate_block_structure(sized(MAX_BLOCK_SIZE)).ok());
  auto big = validate_block_structure(sized(MAX_BLOCK_SIZE + 1));
  ASSERT_FALSE(big.ok());
  // 2,097,152 bytes is the largest size accepted.
  EXPECT_EQ(support::debug_string(big.error()), "BlockTooLarge { size: 2097153, max: 2097152 }");

  Block many;
  many.transactions.push_back(coinbase_tx(1, f.miner.script));
  // Default-constructed filler transactions still pass this check. Exactly 10,000 transactions are
  // allowed and 10,001 are refused.
  many.transactions.resize(10'000);
  set_merkle_root(many);
  EXPECT_TRUE(validate_block_structure(many).ok());
  many.transactions.emplace_back();
  auto r = validate_block_structure(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(support::debug_string(r.error()), "TooManyTransactions { count: 10001, max: 10000 }");
}

TEST(HeaderCheck, HistoryAndMedianTime) {
  BlockHeader h;
  h.height = 91;
  std::vector<std::uint64_t> ts(90, GENESIS_TIME);
  // Height 91 needs 91 ancestor timestamps, and 90 is refused before any other header rule runs.
  auto r = validate_header_pow_and_time_with_tiers(Hash{}, h, ts, G, 0, 30, G, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(support::debug_string(r.error()),
            "InsufficientDifficultyHistory { height: 91, got: 90, required: 91 }");

  // Height 90 with 5 timestamps reaches the difficulty rule and the median.
  h.height = 90;
  // The median of 100, 200 and 300 is 200, and the timestamp must be strictly greater than it.
  ts = {100, 200, 300};
  h.difficulty_target = next_difficulty_target(ts, G, 90, 30, G);
  for (auto [t, expected] : {std::pair<std::uint64_t, const char*>{200, "TimestampTooOld"}, {201, "ok"}}) {
    h.timestamp = t;
    // An all-ones now keeps the future limit from interfering with the median check.
    auto res = validate_header_pow_and_time_with_tiers(Hash{}, h, ts, G, ~0ULL, 30, G, std::nullopt);
    EXPECT_EQ(res ? "ok" : support::debug_string(res.error()), expected);
  }

  // An even count takes the upper of the two middle timestamps: 200, not 100.
  ts = {100, 200};
  h.difficulty_target = next_difficulty_target(ts, G, 90, 30, G);
  for (auto [t, expected] : {std::pair<std::uint64_t, const char*>{200, "TimestampTooOld"}, {201, "ok"}}) {
    h.timestamp = t;
    auto res = validate_header_pow_and_time_with_tiers(Hash{}, h, ts, G, ~0ULL, 30, G, std::nullopt);
    EXPECT_EQ(res ? "ok" : support::debug_string(res.error()), expected) << "even count, " << t;
  }
}

// A chain of headers from a fixed start, each with the right target and work.
// With tiers, header k carries tier 2 + k % 8 and the tier-aware rule sets
// its target.
std::vector<BlockHeader> header_chain(std::size_t n, std::uint64_t start_height, std::vector<std::uint64_t> history,
                                      std::uint64_t prev_target, std::optional<Hash> parent,
                                      std::optional<std::vector<std::uint8_t>> tiers = std::nullopt) {
  std::vector<BlockHeader> out;
  for (std::size_t k = 0; k < n; ++k) {
    BlockHeader h;
    h.version = 1;
    h.height = start_height + k;
    // The first header links to the given parent hash, or to the zero hash when none is given;
    // each later header links to the one built before it.
    h.prev_hash = k ? crypto::block_hash(out.back()) : parent.value_or(Hash{});
    // Each header comes 30 s after the last history entry, so solve times stay on schedule.
    h.timestamp = (history.empty() ? GENESIS_TIME : history.back()) + 30;
    h.vporam_tier = tiers ? static_cast<std::uint8_t>(2 + k % 8) : 2;
    h.difficulty_target = tiers ? next_difficulty_target_adjusted(history, *tiers, prev_target, h.height, 30, G)
                                : next_difficulty_target(history, prev_target, h.height, 30, G);
    grind_nonce(h);
    // History, tiers and prev_target grow with each header, so the next target sees the batch so
    // far, just as the batch validator extends its window.
    history.push_back(h.timestamp);
    if (tiers) tiers->push_back(h.vporam_tier);
    prev_target = h.difficulty_target;
    out.push_back(h);
  }
  return out;
}

std::string batch(std::span<const BlockHeader> hs, std::uint64_t start, const std::optional<BlockHeader>& parent,
                  std::span<const std::uint64_t> ts, AncestorTiers tiers = std::nullopt) {
  // now is the all-ones value, so the future limit never applies in these batch tests.
  auto r = validate_headers_batch_with_tiers(hs, start, parent, ts, ~0ULL, 30, G, tiers);
  return r ? "ok" : support::debug_string(r.error());
}

TEST(HeaderBatch, ContinuityLinksAndLimits) {
  std::vector<std::uint64_t> genesis_ts{GENESIS_TIME};
  BlockHeader parent;
  parent.timestamp = GENESIS_TIME;
  parent.difficulty_target = G;
  const Hash parent_hash = crypto::block_hash(parent);
  const auto chain = header_chain(5, 1, genesis_ts, G, parent_hash);
  EXPECT_EQ(batch(chain, 1, parent, genesis_ts), "ok");
  EXPECT_EQ(batch({}, 1, parent, genesis_ts), "EmptyBatch");

  // 2,001 default headers break the 2,000 limit, which is checked before any header content.
  std::vector<BlockHeader> too_many(2001);
  EXPECT_EQ(batch(too_many, 1, parent, genesis_ts), "TooManyHeaders { got: 2001, max: 2000 }");

  auto skipped = chain;
  // Raising one height breaks the run, and the error gives the height expected from the start
  // height and the header's position.
  skipped[1].height += 1;
  EXPECT_EQ(batch(skipped, 1, parent, genesis_ts), "NonConsecutive { expected_height: 2, got: 3 }");
  EXPECT_EQ(batch(chain, 2, parent, genesis_ts), "NonConsecutive { expected_height: 2, got: 1 }");

  auto unlinked = chain;
  // A broken link is rendered inside InvalidHeader as MerkleRootMismatch, with the previous
  // header's hash as expected and the zero hash as computed.
  unlinked[1].prev_hash = Hash{};
  EXPECT_EQ(batch(unlinked, 1, parent, genesis_ts),
            "InvalidHeader { index: 1, error: MerkleRootMismatch { expected: " + hash_dbg(crypto::block_hash(chain[0])) +
                ", computed: " + hash_dbg(Hash{}) + " } }");

  auto wrong_parent = parent;
  // A different nonce changes the parent's hash, so header 0 no longer links to it.
  wrong_parent.nonce = 1;
  EXPECT_EQ(batch(chain, 1, wrong_parent, genesis_ts).substr(0, 44),
            "InvalidHeader { index: 0, error: MerkleRootM");

  auto bad_target = chain;
  // Only header 3's target is lowered, so headers 0 to 2 pass and index 3 is the first reported.
  bad_target[3].difficulty_target -= 1;
  EXPECT_EQ(batch(bad_target, 1, parent, genesis_ts).substr(0, 53),
            "InvalidHeader { index: 3, error: DifficultyMismatch {");
}

TEST(HeaderBatch, WithoutParentAboveGenesisAssumesTheLegacyTarget) {
  // History of 5 blocks, batch starting at height 5 with no parent: the
  // previous target is 0xFFFFFFFFFFFF.
  std::vector<std::uint64_t> ts{GENESIS_TIME, GENESIS_TIME + 30, GENESIS_TIME + 60, GENESIS_TIME + 90,
                                GENESIS_TIME + 120};
  const auto chain = header_chain(3, 5, ts, UNKNOWN_PARENT_TARGET, std::nullopt);
  EXPECT_EQ(batch(chain, 5, std::nullopt, ts), "ok");
}

TEST(HeaderBatch, TiersGrowWithTheBatch) {
  // A full window of history at tier 2 and a batch whose tiers vary: every
  // header after the first is checked against targets that depend on the
  // tiers of the headers before it in the same batch.
  std::vector<std::uint64_t> ts;
  for (std::uint64_t i = 0; i < 91; ++i) ts.push_back(GENESIS_TIME + 30 * i);
  const std::vector<std::uint8_t> tiers(ts.size(), 2);
  BlockHeader parent;
  parent.height = 199;
  parent.timestamp = ts.back();
  parent.difficulty_target = 100'000'000'000'000'000;
  // At height 200 with a full 91-entry window every header is a real retarget, so the tiers from 2
  // upward change each expected target.
  const auto chain = header_chain(4, 200, ts, parent.difficulty_target, crypto::block_hash(parent), tiers);
  EXPECT_EQ(batch(chain, 200, parent, ts, tiers), "ok");
  // The same headers judged by the plain rule fail at once: the tiers matter.
  EXPECT_EQ(batch(chain, 200, parent, ts).substr(0, 53), "InvalidHeader { index: 0, error: DifficultyMismatch {");
}

}  // namespace
