/*
 * Checks Mempool admission, limits, conflicts, removal and block selection against an in-memory
 * map of confirmed outputs. The Pool fixture creates fresh outputs owned by alice, builds signed
 * payments to bob, optionally padded to an exact encoded size, and submits them at the fixed time
 * NOW. The admission-order table builds one transaction per case that breaks one or two rules
 * after a valid transaction is already pooled, then checks which refusal is reported and that
 * selection still returns only the pooled one. The other tests pin exact boundaries: size, minimum
 * fee, capacity, fee-rate rounding, the freeing of outpoints on removal or refusal, and ordering
 * by fee rate.
 */
#include "mempool/mempool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "serialization/encoding.hpp"
#include "support/checked.hpp"
#include "support/debug.hpp"
#include "testkit/chain_builder.hpp"

// Failures show the refusal as callers see it.
namespace corvane::mempool::mempool_error {
// Declared in the error's own namespace so gtest finds it by argument-dependent lookup when
// printing a mismatch.
inline void PrintTo(const MempoolError& e, std::ostream* os) { *os << support::debug_string(e); }
}  // namespace corvane::mempool::mempool_error

namespace {

using namespace corvane;
using namespace corvane::mempool;
using namespace corvane::testkit;
namespace me = corvane::mempool::mempool_error;

// A count no pool reaches, so select_for_block returns every entry.
constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();
// The time passed to every add; entries record it, as the equality checks on MempoolEntry show.
constexpr std::uint64_t NOW = 1'781'222'400;

// A pool over a map of confirmed outputs owned by alice; payments go to bob.
struct Pool {
  TestKey alice = TestKey::from_seed(1);
  TestKey bob = TestKey::from_seed(2);
  MapUtxoView view;
  Mempool pool;
  std::uint32_t funded = 0;

  // A fresh confirmed output of `value`, locked to `script` (alice's by default).
  Spend fund(std::uint64_t value, std::optional<Bytes> script = std::nullopt) {
    Hash id;
    id.bytes[0] = 0xF0;
    // Byte 0 is 0xF0 and the next four bytes hold the incremented counter, so each funded id is
    // distinct: the second call writes 2.
    std::memcpy(id.bytes.data() + 1, &++funded, sizeof funded);
    TransactionOutput out{value, script.value_or(alice.script)};
    view.add(id, 0, out);
    // The key stays alice's even when `script` is another one; tests that need another signer
    // replace it.
    return Spend{{id, 0}, out, &alice};
  }

  // Spends `from` into one output to bob leaving `fee`, its output script
  // padded so the whole encoding is `size` bytes when a size is given.
  Transaction pay(const std::vector<Spend>& from, std::uint64_t fee,
                  std::optional<std::size_t> size = std::nullopt) {
    std::uint64_t in = 0;
    // Saturating, so a U64_MAX input plus a 1 input sums to U64_MAX instead of wrapping.
    for (const auto& s : from) in = support::saturating_add(in, s.prev.value);
    std::vector<TransactionOutput> outs{{in - fee, bob.script}};
    Transaction tx = signed_spend(from, outs);
    if (size) {
      // Grows the output script by the shortfall between the target and the current encoding, then
      // signs again with the padded output.
      outs[0].script_pubkey.resize(outs[0].script_pubkey.size() + *size -
                                   serialization::encoded_size(tx));
      tx = signed_spend(from, outs);
    }
    return tx;
  }

  support::Result<Hash, MempoolError> add(const Transaction& tx) {
    return pool.add_transaction(tx, NOW, view);
  }

  Hash admit(const Transaction& tx) {
    auto r = add(tx);
    EXPECT_TRUE(r.ok()) << support::debug_string(r.error());
    // On refusal the failure is recorded and an empty Hash is returned.
    return r.ok() ? *r : Hash{};
  }

  // A copy of the pooled entry; an empty one, and a failure, when absent.
  MempoolEntry entry(const Hash& id) const {
    const MempoolEntry* e = pool.get(id);
    if (!e) ADD_FAILURE() << "not pooled: " << id.to_hex();
    return e ? *e : MempoolEntry{};
  }
};

MempoolError error_of(const support::Result<Hash, MempoolError>& r) {
  EXPECT_FALSE(r.ok());
  // A success here is recorded as a test failure.
  return r.ok() ? MempoolError{me::Coinbase{}} : r.error();
}

template <class E>
MempoolError as_error(E e) {
  return MempoolError{std::move(e)};
}

TransactionInput input_of(const Spend& s) {
  // The script signature is left empty.
  return {s.outpoint.prev_tx_id, s.outpoint.prev_output_idx, {}};
}

// Every case breaks one or two rules; the first rule in admission order
// is the one reported, and the pool is left as it was.
struct OrderCase {
  const char* what;
  // Receives the fixture and the already pooled transaction, which some cases reuse or spend
  // against.
  std::function<Transaction(Pool&, const Transaction& pooled)> build;
  std::function<MempoolError(const Transaction& pooled)> expected;
};

TEST(MempoolAdmission, ReportsTheFirstFailingCheck) {
  const Hash unknown = Hash::from_hex(std::string(64, 'e')).value();
  const auto same = [](MempoolError e) { return [e](const Transaction&) { return e; }; };
  const std::vector<OrderCase> cases = {
      {"no inputs, no outputs", [](Pool&, const Transaction&) { return Transaction{}; },
       same(me::Coinbase{})},
      {"coinbase marker, no outputs",
       [](Pool&, const Transaction&) {
         Transaction tx;
         tx.inputs.push_back({Hash{}, core_types::COINBASE_OUTPUT_IDX, {}});
         return tx;
       },
       same(me::InvalidCoinbase{})},
      {"oversized, no outputs",
       [](Pool& p, const Transaction&) {
         Transaction tx;
         tx.inputs.push_back(input_of(p.fund(5000)));
         tx.inputs[0].script_sig.resize(100'000);
         return tx;
       },
       same(me::TxTooLarge{100'072, 100'000})},
      {"no outputs, bad signature",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.outputs.clear();
         return tx;
       },
       same(me::NoOutputs{})},
      {"second output zero, input missing",
       [&](Pool& p, const Transaction&) {
         Transaction tx;
         tx.inputs.push_back({unknown, 0, Bytes(64)});
         tx.outputs = {{10, p.bob.script}, {0, p.bob.script}, {0, p.bob.script}};
         return tx;
       },
       same(me::ZeroOutput{1})},
      {"already pooled, so also conflicting",
       [](Pool&, const Transaction& pooled) { return pooled; },
       [](const Transaction& pooled) {
         // The duplicate check comes before the conflict check.
         return MempoolError{me::DuplicateTx{crypto::tx_id(pooled)}};
       }},
      {"inputs 0 and 2 alike, input 0 conflicting",
       [](Pool& p, const Transaction& pooled) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.inputs = {pooled.inputs[0], tx.inputs[0], pooled.inputs[0]};
         return tx;
       },
       same(me::DuplicateInputInTx{0, 2})},
      {"input 0 missing, input 1 conflicting",
       [&](Pool& p, const Transaction& pooled) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.inputs = {{unknown, 0, Bytes(64)}, pooled.inputs[0]};
         return tx;
       },
       [](const Transaction& pooled) {
         const auto& in = pooled.inputs[0];
         return MempoolError{me::ConflictsWithMempool{in.prev_tx_id.to_hex(), in.prev_output_idx,
                                                      crypto::tx_id(pooled).to_hex()}};
       }},
      {"spends a pooled transaction's output, bad signature",
       [](Pool& p, const Transaction& pooled) {
         Transaction tx = p.pay({p.fund(5000)}, 10);
         tx.inputs[0] = {crypto::tx_id(pooled), 0, Bytes(64)};
         return tx;
       },
       [](const Transaction& pooled) {
         // A pooled transaction's outputs cannot be spent; the input is reported as missing.
         return MempoolError{me::MissingInput{crypto::tx_id(pooled), 0}};
       }},
      {"input sum overflows before a missing input",
       [&](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(support::U64_MAX), p.fund(1)}, 2000);
         tx.inputs.push_back({unknown, 3, Bytes(64)});
         return tx;
       },
       same(me::OutputOverflow{})},
      {"missing input before the sum would overflow",
       [&](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(support::U64_MAX), p.fund(1)}, 2000);
         tx.inputs.insert(tx.inputs.begin() + 1, {unknown, 3, Bytes(64)});
         return tx;
       },
       same(me::MissingInput{unknown, 3})},
      {"output sum overflows, bad signature",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.outputs = {{support::U64_MAX, p.bob.script}, {1, p.bob.script}};
         return tx;
       },
       same(me::OutputOverflow{})},
      {"outputs exceed inputs, bad signature",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.outputs[0].value = 5001;
         return tx;
       },
       same(me::ValueExceedsInputs{})},
      {"fee 999, bad signature",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000)}, 2000);
         tx.outputs[0].value = 4001;
         return tx;
       },
       same(me::FeeTooLow{999, 1000})},
      {"33-byte spent script that is not a key",
       [](Pool& p, const Transaction&) { return p.pay({p.fund(5000, Bytes(33, 0x05))}, 2000); },
       same(me::InvalidScriptFormat{0})},
      {"spent script of 32 bytes",
       [](Pool& p, const Transaction&) {
         return p.pay(
             {p.fund(5000), p.fund(5000, Bytes(p.alice.script.begin(), p.alice.script.end() - 1))},
             2000);
       },
       same(me::InvalidScriptFormat{1})},
      {"63-byte signature at input 1",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000), p.fund(5000)}, 2000);
         tx.inputs[1].script_sig.pop_back();
         return tx;
       },
       same(me::InvalidScriptFormat{1})},
      {"bad signature at input 0 before bad format at input 1",
       [](Pool& p, const Transaction&) {
         Transaction tx = p.pay({p.fund(5000), p.fund(5000)}, 2000);
         tx.inputs[0].script_sig[10] ^= 1;
         tx.inputs[1].script_sig.clear();
         return tx;
       },
       same(me::InvalidSignature{0})},
      {"input 1 signed by another key",
       [](Pool& p, const Transaction&) {
         Spend other = p.fund(5000);
         other.key = &p.bob;
         return p.pay({p.fund(5000), other}, 2000);
       },
       same(me::InvalidSignature{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pool p;
    // Each case starts from a fresh pool holding one valid transaction.
    const Transaction pooled = p.pay({p.fund(50'000)}, 2000);
    p.admit(pooled);
    const Transaction tx = c.build(p, pooled);
    EXPECT_EQ(error_of(p.add(tx)), c.expected(pooled));
    // A refused transaction leaves the pool unchanged.
    EXPECT_EQ(p.pool.select_for_block(ALL), std::vector<Transaction>{pooled});
  }
}

TEST(MempoolAdmission, RefusalAtTheLastCheckLeavesNoOutpointBehind) {
  Pool p;
  const Spend a = p.fund(5000);
  const Spend b = p.fund(5000);
  Transaction bad = p.pay({a, b}, 2000);
  bad.inputs[1].script_sig[0] ^= 1;
  EXPECT_EQ(error_of(p.add(bad)), as_error(me::InvalidSignature{1}));
  EXPECT_EQ(p.pool.get(crypto::tx_id(bad)), nullptr);
  // Spending `a` again is admitted, so the refusal left no claim on `a`.
  p.admit(p.pay({a}, 2000));
}

TEST(MempoolLimits, SizeIsAcceptedUpToExactly100000Bytes) {
  Pool p;
  const Transaction at_limit = p.pay({p.fund(200'000)}, 100'000, 100'000);
  ASSERT_EQ(serialization::encoded_size(at_limit), 100'000u);
  // A fee of 100,000 over 100,000 bytes gives a rate of 1.
  EXPECT_EQ(p.entry(p.admit(at_limit)).fee_rate, 1u);

  const Transaction over = p.pay({p.fund(200'000)}, 100'000, 100'001);
  EXPECT_EQ(error_of(p.add(over)), as_error(me::TxTooLarge{100'001, 100'000}));
  // The debug form callers see, with both numbers.
  EXPECT_EQ(support::debug_string(error_of(p.add(over))),
            "TxTooLarge { size: 100001, max: 100000 }");
}

TEST(MempoolLimits, FeeIsAcceptedFromExactly1000) {
  Pool p;
  EXPECT_EQ(error_of(p.add(p.pay({p.fund(5000)}, 999))), as_error(me::FeeTooLow{999, 1000}));
  EXPECT_EQ(p.entry(p.admit(p.pay({p.fund(5000)}, 1000))).fee, 1000u);
}

TEST(MempoolLimits, FeeRateIsFeePerByteRoundedDown) {
  Pool p;
  const Transaction small = p.pay({p.fund(5000)}, 1000, 250);
  const Transaction large = p.pay({p.fund(5000)}, 1000, 300);
  // 1000 / 250 = 4 exactly; 1000 / 300 = 3.33, rounded down to 3.
  EXPECT_EQ(p.entry(p.admit(small)), (MempoolEntry{small, 1000, 4, NOW}));
  EXPECT_EQ(p.entry(p.admit(large)).fee_rate, 3u);
}

TEST(MempoolLimits, FullPoolRefusesOnlyWhatPassesTheEarlierChecks) {
  Pool p;
  std::vector<Hash> ids;
  for (std::size_t i = 0; i < MEMPOOL_CAPACITY; ++i)
    ids.push_back(p.admit(p.pay({p.fund(5000)}, 1000)));
  // The capacity is 5000 entries.
  ASSERT_EQ(p.pool.select_for_block(ALL).size(), 5000u);

  const Transaction next = p.pay({p.fund(5000)}, 1000);
  EXPECT_EQ(error_of(p.add(next)), as_error(me::MempoolFull{5000}));
  Transaction badly_signed = next;
  badly_signed.inputs[0].script_sig[5] ^= 1;
  // A full pool is reported before signatures are checked.
  EXPECT_EQ(error_of(p.add(badly_signed)), as_error(me::MempoolFull{5000}));
  EXPECT_EQ(error_of(p.add(p.entry(ids[7]).tx)), as_error(me::DuplicateTx{ids[7]}));
  // Duplicate and fee checks still come before the capacity check.
  EXPECT_EQ(error_of(p.add(p.pay({p.fund(5000)}, 999))), as_error(me::FeeTooLow{999, 1000}));

  ASSERT_TRUE(p.pool.remove_transaction(ids[0]));
  p.admit(next);
  EXPECT_EQ(p.pool.select_for_block(ALL).size(), 5000u);
}

TEST(MempoolConflicts, SecondSpendOfAConfirmedOutputNamesThePooledTransaction) {
  Pool p;
  const Spend shared = p.fund(5000);
  const Hash first = p.admit(p.pay({shared}, 1000));
  const Transaction rival = p.pay({p.fund(9000), shared}, 3000);
  const std::string expected = "ConflictsWithMempool { txid: \"" +
                               shared.outpoint.prev_tx_id.to_hex() + "\", idx: 0, existing: \"" +
                               first.to_hex() + "\" }";
  // The error names the shared outpoint, its index 0, and the pooled transaction holding it.
  EXPECT_EQ(support::debug_string(error_of(p.add(rival))), expected);
}

TEST(MempoolRemoval, FreesTheOutputsForAnotherSpendAndReadmission) {
  Pool p;
  const Spend a = p.fund(5000);
  const Spend b = p.fund(5000);
  const Transaction first = p.pay({a, b}, 2000);
  const Hash first_id = p.admit(first);

  EXPECT_EQ(p.pool.remove_transaction(first_id),
            (MempoolEntry{first, 2000, 2000 / serialization::encoded_size(first), NOW}));
  EXPECT_EQ(p.pool.get(first_id), nullptr);
  EXPECT_EQ(p.pool.remove_transaction(first_id), std::nullopt);

  const Hash second_id = p.admit(p.pay({b}, 1500));
  // `b` now belongs to the second payment, so `first` conflicts on it.
  EXPECT_EQ(error_of(p.add(first)), as_error(me::ConflictsWithMempool{
                                        b.outpoint.prev_tx_id.to_hex(), 0, second_id.to_hex()}));
  ASSERT_TRUE(p.pool.remove_transaction(second_id));
  // The readmitted transaction has the same id as before.
  EXPECT_EQ(p.admit(first), first_id);
  EXPECT_EQ(p.pool.select_for_block(ALL), std::vector<Transaction>{first});
}

TEST(MempoolSelection, HighestFeeRateFirst) {
  Pool p;
  // 1000-byte transactions, so the fee in thousands is the rate.
  const auto at_rate = [&](std::uint64_t rate) {
    // A fee of rate*1000 padded to 1000 bytes, so the fee rate equals `rate`.
    return p.pay({p.fund(20'000)}, rate * 1000, 1000);
  };
  const Transaction r5 = at_rate(5), r9 = at_rate(9), r7 = at_rate(7);
  for (const auto* tx : {&r5, &r9, &r7}) p.admit(*tx);

  // A limit of 2 takes the two highest rates.
  EXPECT_EQ(p.pool.select_for_block(2), (std::vector<Transaction>{r9, r7}));
  EXPECT_EQ(p.pool.select_for_block(ALL), (std::vector<Transaction>{r9, r7, r5}));
  EXPECT_TRUE(p.pool.select_for_block(0).empty());

  // Equal rates may come in either order, but together and in their place.
  const Transaction r7b = at_rate(7);
  p.admit(r7b);
  const auto all = p.pool.select_for_block(ALL);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front(), r9);
  EXPECT_EQ(all.back(), r5);
  EXPECT_TRUE((all[1] == r7 && all[2] == r7b) || (all[1] == r7b && all[2] == r7));
  // Capped at two, the highest rate still comes first.
  EXPECT_EQ(p.pool.select_for_block(2)[0], r9);
}

}  // namespace
