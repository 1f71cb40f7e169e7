// The pool killed at random points while it settles found blocks and moves
// payouts forward: a child process runs the start-up reconciliations and
// payout cycles against a scripted node and is killed with SIGKILL, many
// times. After each kill the stored state must load, balance, hold every
// credit at most once, and keep every found block either credited or still
// pending in the journal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "accounting_support.hpp"
#include "pool/block_journal.hpp"
#include "pool/ledger_ops.hpp"
#include "pool/p4.hpp"
#include "pool/tx_builder.hpp"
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

constexpr int FOUND_BLOCKS = 3;
constexpr Height CONFIRMED_AT = 1000;

struct World {
  std::vector<core_types::Block> blocks;
  core_types::Transaction payout_tx;
  Hash payout_txid;

  World() {
    for (int i = 0; i < FOUND_BLOCKS; ++i) blocks.push_back(pool_test::sample_block(10 + i, static_cast<std::uint8_t>(i)));
    payout_tx.version = 1;
    payout_tx.inputs.push_back({filled(0xc0), 0, {}});
    payout_tx.outputs.push_back({900, std::vector<std::uint8_t>(33, 2)});
    payout_tx.outputs.push_back({100, std::vector<std::uint8_t>(33, 4)});
    payout_txid = crypto::tx_id(payout_tx);
  }

  // A Submitted payout of one earlier credit, balanced by 100 retained fees.
  PayoutLedger initial_ledger() const {
    PayoutLedger l;
    l.credits.push_back(
        BlockCredit{filled(0xb0), 5, filled(0xc0), {{"w", 900}}, 100, 1000, Submitted{payout_txid, 0, {{"w", 900}}}});
    l.pool_fee_retained = 100;
    l.pending_submits[payout_txid.to_hex()] = serialization::encode(payout_tx);
    return l;
  }
};

// The child: what a pool start and its poller do to the ledger and journal.
[[noreturn]] void run_pool_child(const World& w, const fs::path& ledger_path) {
  support_io::log::set_filter("off");
  asio::io_context io;
  FakeNode node(io);
  for (const auto& b : w.blocks) {
    node.route("GET", "/v1/blocks/height/" + std::to_string(b.header.height),
               FakeReply::json(200, pool_test::hash_at_height_reply(crypto::block_hash(b.header))));
  }
  node.route("POST", "/v1/mining/submit_block", FakeReply::json(200, pool_test::submit_reply("already_known")));
  node.route("GET", "/v1/status", FakeReply::json(200, R"({"height":1000})"));
  node.route("GET", "/v1/tx/" + w.payout_txid.to_hex(),
             FakeReply::json(200, R"({"block_height":1000,"block_hash":")" + filled(0xbb).to_hex() + "\"}"));
  auto client = NodeHttpClient::with_timeout(node.url(), std::chrono::seconds(2)).value();
  auto loaded = PayoutLedger::load(ledger_path);
  if (!loaded) ::_exit(3);
  PayoutLedger ledger = std::move(loaded).value();
  const auto journal = PendingBlockDir::from_ledger_path(ledger_path).value();
  pool_test::run_void(io, reconcile_pending_blocks(journal, client, ledger, ledger_path));
  pool_test::run_void(io, reconcile_pending_submits(ledger, client, ledger_path));
  LockedLedger shared(std::move(ledger));
  for (Height tip = CONFIRMED_AT; tip <= CONFIRMED_AT + 100; tip += 20) {
    pool_test::run_void(io, run_p4_cycle(shared, client, ledger_path, tip));
    auto l = shared.write();
    if (!l->save(ledger_path)) ::_exit(4);
  }
  ::_exit(0);
}

struct Checked {
  std::size_t credited = 0;
  bool paid = false;
  bool journal_empty = false;
};

Checked check_state(const World& w, const fs::path& ledger_path, const std::string& when) {
  Checked out;
  auto loaded = PayoutLedger::load(ledger_path);
  EXPECT_TRUE(loaded.ok()) << when << ": " << loaded.error().message();
  if (!loaded) return out;
  const auto& l = *loaded;
  EXPECT_TRUE(verify_conservation(l).balanced) << when;
  std::set<Hash> hashes;
  for (const auto& c : l.credits) EXPECT_TRUE(hashes.insert(c.block_hash).second) << when << ": a credit doubled";
  const auto journal = PendingBlockDir::from_ledger_path(ledger_path).value();
  for (const auto& b : w.blocks) {
    const Hash h = crypto::block_hash(b.header);
    const bool credited = hashes.contains(h);
    const bool pending = fs::exists(journal.pending_path(h));
    EXPECT_TRUE(credited || pending) << when << ": block " << h.to_hex() << " lost";
    EXPECT_FALSE(fs::exists(journal.fatal_path(h))) << when;
    // A credit file only ever sits beside its pending block.
    if (fs::exists(journal.credit_path(h))) EXPECT_TRUE(pending) << when;
    out.credited += credited ? 1 : 0;
  }
  out.paid = std::holds_alternative<Paid>(l.credits.front().status);
  out.journal_empty = true;
  for (const auto& e : fs::directory_iterator(journal.dir())) {
    if (e.path().extension() != ".tmp") out.journal_empty = false;
  }
  return out;
}

void write_initial_state(const World& w, const fs::path& ledger_path) {
  fs::remove_all(ledger_path.parent_path() / "pending_blocks");
  ASSERT_TRUE(w.initial_ledger().save(ledger_path).ok());
  const auto journal = PendingBlockDir::from_ledger_path(ledger_path).value();
  for (const auto& b : w.blocks) {
    const Hash h = crypto::block_hash(b.header);
    ASSERT_TRUE(journal.save(h, serialization::encode(b)).ok());
    ASSERT_TRUE(journal.save_credit(h, pool_test::credit_for(b)).ok());
  }
}

// Runs the child to its end, or kills it after `kill_after`; true when killed.
bool run_child(const World& w, const fs::path& ledger_path, std::optional<std::chrono::microseconds> kill_after) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) run_pool_child(w, ledger_path);
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "waitpid failed";
  if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
  return WIFSIGNALED(status);
}

TEST(PayoutCrash, KilledAtRandomPointsLosesAndDoublesNothing) {
  const World w;
  corvane::testkit::TempDir tmp{"pool-crash"};
  const fs::path ledger_path = tmp / "pool_ledger.json";

  // How long one undisturbed run takes: kills are spread over that span.
  write_initial_state(w, ledger_path);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(run_child(w, ledger_path, std::nullopt));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, span.count());
  // Each round starts from the unsettled state and is killed several times
  // in a row, so kills land in every stage: journal settlement, payout
  // reconciliation, confirmation, payment.
  constexpr int ROUNDS = 12;
  constexpr int KILLS_PER_ROUND = 4;
  int killed = 0, partly_credited = 0, paid = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    write_initial_state(w, ledger_path);
    for (int k = 0; k < KILLS_PER_ROUND; ++k) {
      if (run_child(w, ledger_path, std::chrono::microseconds(delay_us(rng)))) ++killed;
      const auto state = check_state(w, ledger_path, "round " + std::to_string(round) + " kill " + std::to_string(k));
      if (HasFailure()) return;
      if (state.credited != 0 && state.credited != FOUND_BLOCKS) ++partly_credited;
      if (state.paid) ++paid;
    }
    // A run to its end settles everything, each block credited once.
    ASSERT_FALSE(run_child(w, ledger_path, std::nullopt));
    const auto end = check_state(w, ledger_path, "end of round " + std::to_string(round));
    EXPECT_EQ(end.credited, static_cast<std::size_t>(FOUND_BLOCKS));
    EXPECT_TRUE(end.paid);
    EXPECT_TRUE(end.journal_empty);
    EXPECT_EQ(PayoutLedger::load(ledger_path).value().credits.size(), 1u + FOUND_BLOCKS);
    if (HasFailure()) return;
  }
  std::cout << ROUNDS * KILLS_PER_ROUND << " kills (" << killed << " mid-run): " << partly_credited
            << " left blocks partly credited, " << paid << " found the payout paid\n";
}

}  // namespace
