/*
 * Runs cycles in which a forked child applies, and now and then reverts, blocks of a synthetic
 * chain until it is killed with SIGKILL at a random moment. After each kill the parent replays the
 * same chain in memory to check the reopened database. check_consistent first reads each height
 * through the store's own lookups. Once the store's scope has ended, it counts raw entries per
 * column family through dump. The database path carries over between cycles, so each child resumes
 * from the tip the last one left.
 */
#include "crash_harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "crypto/hash.hpp"
#include "raw_db.hpp"
#include "serialization/encoding.hpp"
#include "state/utxo_set.hpp"
#include "storage/chain_store.hpp"
#include "support/debug.hpp"
#include "testkit/synthetic_chain.hpp"

namespace corvane::storage_test {

namespace {

using storage::ChainStore;

// The chain every cycle works on: block h spends h % 4 earlier outputs.
const core_types::Block& block_at(testkit::SyntheticChain& chain, std::uint64_t h) {
  while (chain.next_height() <= h) chain.extend(chain.next_height() % 4);
  // The child and check_consistent each build SyntheticChain(3) and extend it in this same order,
  // so block h comes out the same in both processes.
  return chain.at(h);
}

// Writes one byte to `ready_fd` once the database is open and the first
// change is committed, so the parent's timer runs only while blocks are
// being written.
[[noreturn]] void child_main(const std::filesystem::path& db, unsigned seed, int ready_fd) {
  // _exit skips atexit handlers and stdio flushing, so the forked child runs none of the parent's
  // copied state. Codes 3 to 7 mark the failing step and appear in the status the parent reports.
  auto opened = ChainStore::open(db);
  if (!opened) _exit(3);
  ChainStore store = std::move(opened).value();
  testkit::SyntheticChain chain(3);
  std::mt19937 rng(seed);
  auto tip = store.tip();
  if (!tip) _exit(4);
  // Resumes one above the stored tip, or at height 0 when the store holds no blocks.
  std::uint64_t next = tip->has_value() ? **tip + 1 : 0;
  for (int i = 0; i < 10'000'000; ++i) {
    // Never reverts at height 0. Otherwise about one step in eight reverts, so the tip drifts up
    // by about 7/8 - 1/8 = 0.75 blocks per step.
    if (next > 0 && rng() % 8 == 0) {
      if (!store.revert_last_block()) _exit(5);
      --next;
    } else {
      if (!store.apply_block(block_at(chain, next), testkit::synthetic_work(next))) _exit(6);
      ++next;
    }
    if (i == 0) {
      const char byte = 1;
      if (write(ready_fd, &byte, 1) != 1) _exit(7);
      close(ready_fd);
    }
  }
  // The parent treats this exit as a failure, since it expects death by SIGKILL.
  _exit(0);
}

std::string fail(std::uint64_t h, const std::string& what) {
  return "height " + std::to_string(h) + ": " + what;
}

// Empty when the read succeeded with `expected`.
template <class R, class T>
std::string compare(R&& read, const std::optional<T>& expected, std::uint64_t h, const char* what) {
  // The read must succeed, and its value, itself optional, must equal expected; a nullopt expected
  // asserts the key is absent.
  if (!read.ok()) return fail(h, std::string(what) + ": " + support::debug_string(read.error()));
  if (read.value() != expected) return fail(h, std::string(what) + " differs");
  return {};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string check_consistent(const std::filesystem::path& db, std::uint64_t* tip_out) {
  std::optional<std::uint64_t> tip;
  testkit::SyntheticChain chain(3);
  state::UtxoSet set;
  std::size_t txs = 0;
  {
    auto opened = ChainStore::open(db);
    if (!opened) return "reopen: " + support::debug_string(opened.error());
    const ChainStore store = std::move(opened).value();
    auto t = store.tip();
    if (!t) return "tip: " + support::debug_string(t.error());
    tip = *t;
    const std::uint64_t end = tip ? *tip + 1 : 0;
    for (std::uint64_t h = 0; h < end; ++h) {
      const auto& b = block_at(chain, h);
      auto undo = set.apply_block(b);
      if (!undo) return fail(h, "in-memory apply: " + support::debug_string(undo.error()));
      // Each compare is empty on success, so the sum is empty only when every check passes. The
      // expected undo record comes from replaying the block into the in-memory set.
      std::string problems = compare(store.get_block(h), std::optional(b), h, "block") +
                             compare(store.cumulative_work_at(h), std::optional(testkit::synthetic_work(h)), h, "work") +
                             compare(store.get_block_height_by_hash(crypto::block_hash(b.header)), std::optional(h), h, "block index") +
                             compare(store.get_undo(h), std::optional(*undo), h, "undo record");
      for (const auto& tx : b.transactions) {
        problems += compare(store.get_tx_height(crypto::tx_id(tx)), std::optional(h), h, "tx index");
      }
      if (!problems.empty()) return problems;
      txs += b.transactions.size();
    }
    // end is one past the tip, or 0 for an empty store: the first height that must hold nothing.
    std::string above = compare(store.get_block(end), std::optional<core_types::Block>{}, end, "block") +
                        compare(store.get_undo(end), std::optional<state::BlockUndo>{}, end, "undo") +
                        compare(store.cumulative_work_at(end), std::optional<support::u128>{}, end, "work");
    if (!above.empty()) return "above the tip: " + above;
  }

  // Counts catch entries the point reads cannot see: stale index entries,
  // outputs that should have been spent or deleted.
  Dump d = dump(db);
  // One entry per height 0..tip in each family; tip 41 means 42 entries each.
  const std::size_t heights = tip ? *tip + 1 : 0;
  for (const char* family : {"blocks", "undo", "work", "block_index"}) {
    if (d[family].size() != heights) return std::string(family) + " holds entries beyond the chain";
  }
  if (d["tx_index"].size() != txs) return "tx_index holds entries beyond the chain";
  if (d["utxo"].size() != set.size()) return "utxo count differs from the replayed set";
  for (const auto& [key, value] : d["utxo"]) {
    // A utxo key is a 32-byte txid followed by a 4-byte big-endian output index; bytes 00 00 01 02
    // give index 258.
    if (key.size() != 36) return "utxo key of " + std::to_string(key.size()) + " bytes";
    core_types::Hash txid;
    std::memcpy(txid.data(), key.data(), 32);
    std::uint32_t idx = 0;
    for (int i = 32; i < 36; ++i) idx = idx << 8 | static_cast<std::uint8_t>(key[i]);
    auto out = serialization::decode<core_types::TransactionOutput>(bytes_of(value));
    if (!out || set.get(txid, idx) != *out) return "stored output differs from the replayed set";
  }
  if (tip_out != nullptr) *tip_out = tip.value_or(0);
  return {};
}

std::string run_crash_cycles(const std::filesystem::path& db, const CrashRunOptions& options) {
  std::mt19937 rng(options.seed);
  // With max_run 150 ms the child writes for 37 to 150 ms after its first commit; the lower bound
  // is never below 1 ms.
  std::uniform_int_distribution<long> run_ms(std::max<long>(1, options.max_run.count() / 4), options.max_run.count());
  for (int cycle = 0; cycle < options.cycles; ++cycle) {
    // Drawn in the parent, so each child's sequence of applies and reverts follows from
    // options.seed.
    const unsigned child_seed = static_cast<unsigned>(rng());
    int ready[2];
    if (pipe(ready) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      close(ready[0]);
      child_main(db, child_seed, ready[1]);
    }
    // The parent must drop its write end, or the read below would never see end-of-file if the
    // child exits without writing.
    close(ready[1]);
    char byte = 0;
    // Returns 0 instead of 1 when the child exits before sending its byte.
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
      int status = 0;
      waitpid(pid, &status, 0);
      return "cycle " + std::to_string(cycle) + ": the writer failed to start, status " +
             std::to_string(status);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Anything but death by SIGKILL, such as an _exit code from a failed store call, means the
    // child quit on its own.
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      std::ostringstream s;
      s << "cycle " << cycle << ": the writer stopped by itself, status " << status;
      return s.str();
    }
    std::uint64_t tip = 0;
    if (auto problem = check_consistent(db, &tip); !problem.empty()) {
      return "cycle " + std::to_string(cycle) + ": " + problem;
    }
  }
  return {};
}

}  // namespace corvane::storage_test
