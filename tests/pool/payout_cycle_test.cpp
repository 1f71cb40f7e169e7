/*
 * Exercises the pool's payout cycle `run_p4_cycle`, the start-up reconciliation of `SubmitIntent`
 * payouts, the ledger changes `apply_confirmed`, `apply_paid` and `revert_confirmed_to_submitted`,
 * and the online conservation check. Every test builds a ledger from `Payout`, wraps it in a
 * `Fixture` whose `FakeNode` answers scripted routes, runs one step to its end on the fixture's
 * io_context, and then compares the ledger in memory, the saved file, the node's request counts
 * and the captured log lines. `Payout` derives one txid from its transaction, and the credit
 * status, the in-flight output, the `pending_submits` key and every queried path all hang on that
 * txid. `Fixture` members depend on their declared order: the node is built on `io`, and the
 * client is built on the node's URL.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "accounting_support.hpp"
#include "node_link_support.hpp"
#include "pool/ledger_ops.hpp"
#include "pool/online_check.hpp"
#include "pool/p4.hpp"
#include "pool/tx_builder.hpp"
#include "test_files.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace corvane::pool::credit_status;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testkit::FakeNode;
using ::testkit::FakeReply;
using pool_test::filled;
using pool_test::LogCapture;

// One payout transaction T paying one credit (coinbase X) and spending one
// pool output U of 500: outputs 900 and 400 to miners, change 200. The
// ledger balances at every step: 1000 + 500 owed as 900 + 400 + the 200 of
// retained fees, which the change output then holds.
struct Payout {
  core_types::Transaction tx;
  Hash txid;
  Hash coinbase = filled(0xc0);
  // Output U, spent by input 1 (`filled(0x55)`:3) with value 500 and marked InFlight under this
  // payout's txid, so it can only be built once `txid` is known.
  PoolUtxo in_flight;
  Hash confirming_block = filled(0xbb);

  // The default change of 200 exactly backs the 200 retained fees. A smaller change, such as the
  // 150 used below, makes `apply_confirmed` fail its conservation check.
  explicit Payout(Amount change = 200) {
    tx.version = 1;
    tx.inputs.push_back({coinbase, 0, {}});
    tx.inputs.push_back({filled(0x55), 3, {}});
    tx.outputs.push_back({900, std::vector<std::uint8_t>(33, 2)});
    tx.outputs.push_back({400, std::vector<std::uint8_t>(33, 3)});
    tx.outputs.push_back({change, std::vector<std::uint8_t>(33, 4)});
    // The id is taken only after all three outputs are in place, because the change amount changes
    // it: `Payout(150)` has a different txid from `Payout()`.
    txid = crypto::tx_id(tx);
    in_flight = PoolUtxo{filled(0x55), 3, 500, utxo_kind::Coinbase{filled(0x56), 5}, utxo_status::InFlight{txid}};
  }

  // Every ledger built here holds the same credit, output U, 200 retained fees and the encoded
  // transaction keyed by its hex txid. Only the credit's status differs between them.
  PayoutLedger ledger(BlockCreditStatus status) const {
    PayoutLedger l;
    l.credits.push_back(BlockCredit{filled(0xb1), 800, coinbase, {{"w", 900}}, 100, 1000, std::move(status)});
    l.pool_utxos.push_back(in_flight);
    l.pool_fee_retained = 200;
    l.pending_submits[txid.to_hex()] = serialization::encode(tx);
    return l;
  }
  // The two miner outputs with their values. The change output is not among them.
  PayoutOutputs outputs() const { return {{"w", 900}, {"x", 400}}; }
  // Submitted at height 0, so a later revert or reconciliation visibly stamps its own height over
  // it.
  PayoutLedger submitted() const { return ledger(Submitted{txid, 0, outputs()}); }
  PayoutLedger intent() const { return ledger(SubmitIntent{txid, outputs()}); }

  std::string tx_path() const { return "/v1/tx/" + txid.to_hex(); }
  // Path of the UTXO query for input `i`: input 0 is coinbase X at index 0, and input 1 is U at
  // index 3.
  std::string input_path(std::size_t i) const {
    return "/v1/utxo/" + tx.inputs[i].prev_tx_id.to_hex() + "/" + std::to_string(tx.inputs[i].prev_output_idx);
  }
  // Reply the node gives for a transaction found in a block, for example
  // `{"block_height":1000,"block_hash":"bb…"}`.
  std::string in_block(Height h, const Hash& b) const {
    return R"({"block_height":)" + std::to_string(h) + R"(,"block_hash":")" + b.to_hex() + "\"}";
  }
};

// A comma goes before every id except the first, so two ids give `{"entries":["…","…"]}` and none
// gives `{"entries":[]}`.
std::string mempool_reply(const std::vector<Hash>& ids) {
  std::string out = R"({"entries":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i].to_hex() + "\"";
  return out + "]}";
}

struct Fixture {
  corvane::testkit::TempDir tmp{"pool-payout"};
  fs::path path = tmp / "pool_ledger.json";
  asio::io_context io;
  FakeNode node{io};
  NodeHttpClient client = NodeHttpClient::with_timeout(node.url(), std::chrono::seconds(2)).value();
  // The lock-guarded ledger that `run_p4_cycle` reads and writes. Tests change it directly through
  // `write()` to set up a state.
  LockedLedger ledger;

  explicit Fixture(PayoutLedger initial) : ledger(std::move(initial)) {}
  // Runs one P4 cycle at the given tip height to its end on `io`.
  void cycle(Height tip) { pool_test::run_void(io, run_p4_cycle(ledger, client, path, tip)); }
  PayoutLedger now() const { return *ledger.read(); }
  // Reads the saved file back, so a test can check that the cycle saved exactly what it holds in
  // memory.
  PayoutLedger on_disk() const { return PayoutLedger::load(path).value(); }
};

// At tip 1000 the confirming block is recorded. U becomes Spent, and the change (txid:2, value
// 200) enters as PendingConfirmations from height 1000 needing 100. Tip 1100 is depth 1100 − 1000
// = 100.
TEST(PayoutCycle, SubmittedConfirmedThenPaidAtDepth100) {
  const Payout p;
  Fixture f(p.submitted());
  f.node.route("GET", p.tx_path(), FakeReply::json(200, p.in_block(1000, p.confirming_block)));
  LogCapture logs;
  f.cycle(1000);
  auto l = f.now();
  EXPECT_EQ(l.credits[0].status, BlockCreditStatus(Confirmed{p.txid, 1000, p.confirming_block, p.outputs()}));
  EXPECT_EQ(l.pool_utxos[0].status, PoolUtxoStatus(utxo_status::Spent{p.txid}));
  // The size is asserted before the change output at index 1 is read.
  ASSERT_EQ(l.pool_utxos.size(), 2u);
  EXPECT_EQ(l.pool_utxos[1], (PoolUtxo{p.txid, 2, 200, utxo_kind::Change{p.txid},
                                       utxo_status::PendingConfirmations{1000, 100}}));
  EXPECT_EQ(f.on_disk(), l);
  EXPECT_TRUE(verify_conservation(l).balanced);

  // Depth 99: the node is asked and confirms the same block (at another
  // height, which is not compared); depth 100: Paid without a query.
  f.node.route("GET", p.tx_path(), FakeReply::json(200, p.in_block(1001, p.confirming_block)));
  f.cycle(1099);
  EXPECT_EQ(f.now(), l);
  const auto asked = f.node.count(p.tx_path());
  // Two queries: one at tip 1000 and one at tip 1099.
  EXPECT_EQ(asked, 2u);
  f.cycle(1100);
  // An unchanged count shows that Paid is reached at depth 100 without asking the node.
  EXPECT_EQ(f.node.count(p.tx_path()), asked);
  l = f.now();
  EXPECT_EQ(l.credits[0].status, BlockCreditStatus(Paid{p.txid, 1100}));
  EXPECT_TRUE(l.pending_submits.empty());
  EXPECT_EQ(l.paid_payouts, (std::vector<PaidRecord>{{p.txid, 1100}}));
  EXPECT_EQ(f.on_disk(), l);
  EXPECT_TRUE(verify_conservation(l).balanced);
  // A confirmation followed by a payment logs nothing under `pool::p4`.
  EXPECT_EQ(logs.count("pool::p4"), 0u) << logs.all();
}

// The node can contradict a Confirmed payout in two ways: a 404 for the transaction, or the
// transaction sitting in another block. Either way the credit returns to Submitted at the current
// tip (1010), the change output is removed and U is InFlight again.
TEST(PayoutCycle, ReorganisationRevertsToSubmitted) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string log;
  };
  const Payout p;
  const std::vector<Case> cases = {
      {"gone", FakeReply::json(404, "{}"), "P4 reorg: Confirmed tx not found in chain → reverting"},
      {"moved", FakeReply::json(200, p.in_block(1000, filled(0xcc))),
       "P4 reorg: Confirmed tx block_hash changed → reverting"},
  };
  for (const auto& c : cases) {
    Fixture f(p.submitted());
    f.node.route("GET", p.tx_path(), FakeReply::json(200, p.in_block(1000, p.confirming_block)));
    f.cycle(1000);
    // The change output has meanwhile become spendable: it goes all the same.
    f.ledger.write()->pool_utxos[1].status = utxo_status::Available{};
    f.node.route("GET", p.tx_path(), c.reply);
    LogCapture logs;
    f.cycle(1010);
    EXPECT_EQ(logs.count(c.log), 1u) << c.name << logs.all();
    EXPECT_EQ(logs.count("payout_txid=Hash(" + p.txid.to_hex() + ")"), 1u) << c.name;
    const auto l = f.now();
    EXPECT_EQ(l.credits[0].status, BlockCreditStatus(Submitted{p.txid, 1010, p.outputs()})) << c.name;
    // Only U remains, and its status is back to InFlight.
    EXPECT_EQ(l.pool_utxos, std::vector<PoolUtxo>{p.in_flight}) << c.name;
    EXPECT_EQ(f.on_disk(), l) << c.name;
  }
}

// When the transaction is neither in the chain nor in the mempool, the inputs are queried in
// order. The query stops at the first failing input, so `{503}` asks once. A payout waiting in the
// mempool asks for no inputs at all. A 400 DuplicateTx answer is logged as a successful re-submit.
TEST(PayoutCycle, DroppedPayoutIsPostedAgainOnlyWhileItsInputsAreUnspent) {
  struct Case {
    const char* name;
    std::vector<unsigned> input_status;  // per input: 200 unspent, 404 spent, 503 failure
    bool in_mempool;
    unsigned post_status;  // 0: no post expected
    std::string log;
  };
  const std::vector<Case> cases = {
      {"waiting in the mempool", {}, true, 0, ""},
      {"re-posted", {200, 200}, false, 200, "P4 re-submitted dropped payout tx"},
      {"node already holds it", {200, 200}, false, 400, "P4 re-submitted dropped payout tx"},
      {"re-post refused", {200, 200}, false, 500, "P4 re-submit failed"},
      {"second input spent", {200, 404}, false, 0,
       "P4 CRITICAL: submitted tx not in mempool/chain, input UTXO missing — ambiguous state (race or "
       "inconsistency). Manual intervention required."},
      {"input check fails", {503}, false, 0, "P4 input check failed, skipping"},
  };
  const Payout p;
  for (const auto& c : cases) {
    Fixture f(p.submitted());
    f.node.route("GET", p.tx_path(), FakeReply::json(404, "{}"));
    f.node.route("GET", "/v1/mempool", FakeReply::json(200, mempool_reply(c.in_mempool ? std::vector{p.txid}
                                                                                        : std::vector<Hash>{})));
    for (std::size_t i = 0; i < c.input_status.size(); ++i) {
      f.node.route("GET", p.input_path(i), FakeReply::json(c.input_status[i], R"({"value_units":1})"));
    }
    const std::string posted_body =
        c.post_status == 200 ? R"({"txid":")" + p.txid.to_hex() + "\"}" : R"({"error":"DuplicateTx"})";
    // When no post is expected, the route still answers 500, so any stray post would raise the
    // `/v1/tx` count and fail the check below.
    f.node.route("POST", "/v1/tx", FakeReply::json(c.post_status ? c.post_status : 500,
                                                   c.post_status == 500 ? "{}" : posted_body));
    LogCapture logs;
    f.cycle(1000);
    if (!c.log.empty()) EXPECT_EQ(logs.count(c.log), 1u) << c.name << logs.all();
    if (c.log.empty()) EXPECT_EQ(logs.count("pool::p4"), 0u) << c.name << logs.all();
    EXPECT_EQ(f.node.count("/v1/tx"), c.post_status ? 1u : 0u) << c.name;
    std::size_t asked = 0;
    // Both input paths are counted even when fewer are routed. The total must equal the number of
    // inputs the case scripted.
    for (std::size_t i = 0; i < 2; ++i) asked += f.node.count(p.input_path(i));
    EXPECT_EQ(asked, c.input_status.size()) << c.name;
    EXPECT_EQ(f.now(), p.submitted()) << c.name << ": a Submitted payout only moves when confirmed";
  }
}

// A failed step of a ledger change leaves the ledger as it was: the next
// save of any task must not persist a change that failed its own check.
TEST(PayoutCycle, FailedChangesLeaveTheLedgerUntouched) {
  // Each case below makes `apply_confirmed` fail at a different check, and each must leave the
  // ledger equal to its copy. The directory in the path does not exist, so only the fourth case
  // gets as far as saving.
  const Payout p;
  {
    auto l = p.submitted();
    // Three bytes that do not decode as a transaction.
    l.pending_submits[p.txid.to_hex()] = {1, 2, 3};
    const auto before = l;
    const auto r = apply_confirmed(l, p.txid, 1000, p.confirming_block, "/nonexistent/dir/ledger.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "serialization error: pending_submits missing or invalid for Hash(" + p.txid.to_hex() + ")");
    EXPECT_EQ(l, before);
  }
  {
    auto l = p.submitted();
    // This outpoint (txid:2) is the one `apply_confirmed` would add as the change output.
    l.pool_utxos.push_back(PoolUtxo{p.txid, 2, 200, utxo_kind::Change{p.txid}, utxo_status::Available{}});
    const auto before = l;
    const auto r = apply_confirmed(l, p.txid, 1000, p.confirming_block, "/nonexistent/dir/ledger.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ledger I/O error: UTXO Hash(" + p.txid.to_hex() + "):2 already in pool_utxos");
    EXPECT_EQ(l, before);
  }
  {
    // Change 150 leaves 50 of the retained fees unbacked.
    const Payout short_change(150);
    auto l = short_change.submitted();
    const auto before = l;
    // `short_change` has its own txid. Only the confirming block hash is borrowed from `p`.
    const auto r = apply_confirmed(l, short_change.txid, 1000, p.confirming_block, "/nonexistent/dir/ledger.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "conservation violated after payout mutation: assets=150 liabilities=200");
    EXPECT_EQ(l, before);
  }
  {
    // The ledger is valid, so every check passes and only the save into the missing directory
    // fails. The storage error comes back wrapped in a ledger I/O error.
    auto l = p.submitted();
    const auto before = l;
    const auto r = apply_confirmed(l, p.txid, 1000, p.confirming_block, "/nonexistent/dir/ledger.json");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("ledger I/O error: I/O error: ")) << r.error().message();
    EXPECT_EQ(l, before);
  }
  {
    // Through the cycle: logged, ledger unchanged, nothing written.
    auto l = p.submitted();
    l.pending_submits[p.txid.to_hex()] = {1, 2, 3};
    Fixture f(l);
    f.node.route("GET", p.tx_path(), FakeReply::json(200, p.in_block(1000, p.confirming_block)));
    LogCapture logs;
    f.cycle(1000);
    EXPECT_EQ(logs.count("P4 apply_confirmed failed"), 1u) << logs.all();
    EXPECT_EQ(f.now(), l);
    // The cycle never created the ledger file, because it does not save after a failed change.
    EXPECT_FALSE(fs::exists(f.path));
  }
  // Paying twice appends a record per call; reverting a payout with no
  // Confirmed credit still checks and saves.
  corvane::testkit::TempDir tmp{"pool-payout"};
  auto l = p.ledger(Confirmed{p.txid, 900, p.confirming_block, p.outputs()});
  l.pool_utxos[0].status = utxo_status::Spent{p.txid};
  l.pool_utxos.push_back(PoolUtxo{p.txid, 2, 200, utxo_kind::Change{p.txid}, utxo_status::Available{}});
  // `filled(0x99)` matches no Confirmed credit, yet the call succeeds and writes the file.
  ASSERT_TRUE(revert_confirmed_to_submitted(l, filled(0x99), 5, tmp / "l.json").ok());
  EXPECT_TRUE(fs::exists(tmp / "l.json"));
  ASSERT_TRUE(apply_paid(l, p.txid, 1000, tmp / "l.json").ok());
  ASSERT_TRUE(apply_paid(l, p.txid, 1001, tmp / "l.json").ok());
  // `apply_paid` does not deduplicate: two calls leave two records.
  EXPECT_EQ(l.paid_payouts.size(), 2u);
}

// A Submitted credit whose transaction is missing from `pending_submits` is skipped: no request
// reaches the node and nothing is logged.
TEST(PayoutCycle, SubmittedWithoutStoredTransactionIsNotExamined) {
  const Payout p;
  auto l = p.submitted();
  l.pending_submits.clear();
  l.pool_fee_retained = 200;
  Fixture f(l);
  LogCapture logs;
  f.cycle(1000);
  EXPECT_TRUE(f.node.requests().empty());
  EXPECT_EQ(logs.count("pool::p4"), 0u);
}

// The submitted height is the tip from `/v1/status`, or 0 when that query fails. A spent first
// input or a refused-as-duplicate post also counts as submitted. Cases left as SubmitIntent must
// write no file.
TEST(PayoutReconciliation, SubmitIntentSettledOnceAtStart) {
  struct Case {
    const char* name;
    bool tip_ok;
    bool in_mempool;
    std::vector<unsigned> input_status;
    bool stored;
    unsigned post_status;  // 0: no post expected
    std::string log;
    std::optional<Height> submitted_at;  // nothing: stays SubmitIntent
  };
  const std::vector<Case> cases = {
      {"in the mempool", true, true, {}, true, 0, "", 1234},
      {"in the mempool, tip unknown", false, true, {}, true, 0, "", 0},
      {"first input spent", true, false, {404}, false, 0, "", 1234},
      {"re-posted", true, false, {200, 200}, true, 200, "", 1234},
      {"re-post answered DuplicateTx", true, false, {200, 200}, true, 400, "", 1234},
      {"re-post refused", true, false, {200, 200}, true, 500,
       "reconcile: re-submit failed, will retry on next reconciliation", std::nullopt},
      {"no stored transaction", true, false, {200, 200}, false, 0,
       "CRITICAL: SubmitIntent without pending_submits — manual intervention required", std::nullopt},
      {"utxo check fails", true, false, {503}, true, 0, "reconcile: utxo check failed, skipping", std::nullopt},
  };
  const Payout p;
  for (const auto& c : cases) {
    // The fixture's own ledger stays empty. Reconciliation works on the local `l` and saves to
    // `f.path`.
    Fixture f(PayoutLedger{});
    auto l = p.intent();
    if (!c.stored) l.pending_submits.clear();
    f.node.route("GET", "/v1/status", FakeReply::json(c.tip_ok ? 200 : 503, c.tip_ok ? R"({"height":1234})" : "{}"));
    f.node.route("GET", "/v1/mempool",
                 FakeReply::json(200, mempool_reply(c.in_mempool ? std::vector{p.txid} : std::vector<Hash>{})));
    for (std::size_t i = 0; i < c.input_status.size(); ++i) {
      f.node.route("GET", p.input_path(i), FakeReply::json(c.input_status[i], "{}"));
    }
    f.node.route("POST", "/v1/tx",
                 FakeReply::json(c.post_status ? c.post_status : 500,
                                 c.post_status == 200 ? R"({"txid":")" + p.txid.to_hex() + "\"}"
                                                      : (c.post_status == 400 ? "DuplicateTx" : "{}")));
    LogCapture logs;
    pool_test::run_void(f.io, reconcile_pending_submits(l, f.client, f.path));
    if (!c.log.empty()) EXPECT_EQ(logs.count(c.log), 1u) << c.name << logs.all();
    EXPECT_EQ(f.node.count("/v1/tx"), c.post_status ? 1u : 0u) << c.name;
    if (c.submitted_at) {
      EXPECT_EQ(l.credits[0].status, BlockCreditStatus(Submitted{p.txid, *c.submitted_at, p.outputs()})) << c.name;
      // Whatever moved is saved, and the saved copy equals the ledger in memory.
      EXPECT_EQ(PayoutLedger::load(f.path).value(), l) << c.name;
    } else {
      // Unchanged means equal to a fresh intent ledger, with `pending_submits` cleared when the
      // case removed it.
      EXPECT_EQ(l, c.stored ? p.intent() : [&] { auto x = p.intent(); x.pending_submits.clear(); return x; }())
          << c.name;
      EXPECT_FALSE(fs::exists(f.path)) << c.name;
    }
  }

  // Three credits of one payout: one query, all three move together.
  Fixture f(PayoutLedger{});
  auto l = p.intent();
  // Three credits share one payout txid and differ only in block hash.
  l.credits.push_back(l.credits[0]);
  l.credits.push_back(l.credits[0]);
  l.credits[1].block_hash = filled(0xb2);
  l.credits[2].block_hash = filled(0xb3);
  f.node.route("GET", "/v1/status", FakeReply::json(200, R"({"height":9})"));
  f.node.route("GET", "/v1/mempool", FakeReply::json(200, mempool_reply({p.txid})));
  pool_test::run_void(f.io, reconcile_pending_submits(l, f.client, f.path));
  // A single mempool query settles all three credits.
  EXPECT_EQ(f.node.count("/v1/mempool"), 1u);
  for (const auto& c : l.credits) EXPECT_TRUE(std::holds_alternative<Submitted>(c.status));

  // Nothing to settle: only the tip is asked and nothing is written.
  Fixture quiet(PayoutLedger{});
  auto empty = p.submitted();
  quiet.node.route("GET", "/v1/status", FakeReply::json(200, R"({"height":9})"));
  pool_test::run_void(quiet.io, reconcile_pending_submits(empty, quiet.client, quiet.path));
  // A ledger with only a Submitted credit has nothing to settle, so the one request is the tip
  // query.
  EXPECT_EQ(quiet.node.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(quiet.path));
}

// Of the five outputs, only the Available ones and the one still gathering confirmations (1, 2 and
// 3) are queried. InFlight 4 and Spent 5 must never be asked for.
TEST(OnlineCheck, ComparesSpendableOutputsWithTheChain) {
  PayoutLedger l;
  auto add = [&](std::uint8_t id, Amount value, PoolUtxoStatus status) {
    l.pool_utxos.push_back(PoolUtxo{filled(id), id, value, utxo_kind::Change{filled(0)}, std::move(status)});
  };
  add(1, 100, utxo_status::Available{});
  add(2, 100, utxo_status::PendingConfirmations{5, 100});
  add(3, 100, utxo_status::Available{});
  add(4, 100, utxo_status::InFlight{filled(9)});
  add(5, 100, utxo_status::Spent{filled(9)});
  // The id byte serves as both the hash filler and the output index.
  auto path = [&](std::uint8_t id) { return "/v1/utxo/" + filled(id).to_hex() + "/" + std::to_string(id); };

  struct Case {
    const char* name;
    // Replies in the order of the three queried outputs.
    std::vector<FakeReply> replies;  // for outputs 1, 2, 3
    std::vector<std::string> expect;
    std::vector<std::string> absent;
  };
  const auto value = [](Amount v) { return FakeReply::json(200, R"({"value_units":)" + std::to_string(v) + "}"); };
  const std::vector<Case> cases = {
      {"all match", {value(100), value(100), value(100)},
       {"online conservation check OK: todos os UTXOs verificados utxos_checked=3 utxos_unverified=0"},
       {"incomplete", "CRITICAL"}},
      {"changed value and missing output", {value(99), value(100), FakeReply::json(404, "{}")},
       {"value on-chain difere do ledger (ledger vs chain dessincronizados; investigar imediatamente) txid=Hash(" +
            filled(1).to_hex() + ") idx=1 expected=100 actual=99",
        "UTXO ausente on-chain (ledger registra UTXO que não existe na chain; solvência comprometida) txid=Hash(" +
            filled(3).to_hex() + ") idx=3"},
       {"check OK"}},
      {"node down", {FakeReply::json(503, "{}"), FakeReply::json(503, "{}"), FakeReply::json(503, "{}")},
       {"online check: UTXO query failed, skipping",
        "online conservation check OK: todos os UTXOs verificados utxos_checked=3 utxos_unverified=3",
        "online conservation check incomplete utxos_checked=3 utxos_unverified=3"},
       {"CRITICAL"}},
  };
  for (const auto& c : cases) {
    Fixture f(l);
    for (std::uint8_t id = 1; id <= 3; ++id) f.node.route("GET", path(id), c.replies[id - 1]);
    LogCapture logs;
    pool_test::run_void(f.io, run_online_check_and_log(f.ledger, f.client));
    // At least one matching line is required, since the node-down case expects the per-output skip
    // message for each of its three outputs.
    for (const auto& e : c.expect) EXPECT_GE(logs.count(e), 1u) << c.name << ": " << e << "\n" << logs.all();
    for (const auto& a : c.absent) EXPECT_EQ(logs.count(a), 0u) << c.name << ": " << a;
    EXPECT_EQ(f.node.count(path(4)) + f.node.count(path(5)), 0u) << c.name;
    // The check only reads the ledger and never changes it.
    EXPECT_EQ(f.now(), l);
  }
  // The two findings come in the order of the outputs.
  Fixture f(l);
  f.node.route("GET", path(1), value(99));
  f.node.route("GET", path(2), value(100));
  f.node.route("GET", path(3), FakeReply::json(404, "{}"));
  // Called directly, the check returns its findings: a value mismatch for output 1, then a missing
  // output 3.
  const auto r = pool_test::run(f.io, verify_conservation_online(l, f.client));
  ASSERT_EQ(r.discrepancies.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<online_discrepancy::ValueMismatch>(r.discrepancies[0]));
  EXPECT_EQ(r.discrepancies[1], OnlineDiscrepancy(online_discrepancy::Missing{filled(3), 3}));
}

}  // namespace
