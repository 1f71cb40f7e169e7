// Chain database and UTXO set throughput, UTXO set footprint and state hash.
//   apply/revert: blocks per second (items_per_second), coinbase-only blocks
//   and blocks with 100 spends, on a database under /tmp;
//   memory: heap bytes per entry of a UTXO set of one million entries.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>

#include "state/utxo_set.hpp"
#include "storage/chain_store.hpp"
#include "testkit/synthetic_chain.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;
using core_types::Block;

// Each timed iteration uses one block, and the apply and revert benchmarks pin their iteration
// counts to these block counts. This keeps them within the timed list.
constexpr int kCoinbaseBlocks = 20'000;
constexpr int kSpendBlocks = 2'000;
constexpr std::size_t kSpends = 100;
constexpr std::size_t kMillion = 1'000'000;

// Blocks to connect in the timed part, after `warmup` blocks that only fund
// the spends. Both lists come from one chain.
struct Workload {
  std::vector<Block> warmup;
  std::vector<Block> timed;
};

// The warmup loop stops once spendable() reaches spends, so for spends 0 warmup stays empty. Each
// timed block then carries spends spends.
Workload make_workload(int blocks, std::size_t spends) {
  testkit::SyntheticChain chain(2);
  Workload w;
  while (chain.spendable() < spends) w.warmup.push_back(chain.extend());
  for (int i = 0; i < blocks; ++i) w.timed.push_back(chain.extend(spends));
  return w;
}

// Both workloads are built on first use and shared by every benchmark. Any nonzero count selects
// the 100-spend workload.
const Workload& workload(std::size_t spends) {
  static const Workload coinbase_only = make_workload(kCoinbaseBlocks, 0);
  static const Workload with_spends = make_workload(kSpendBlocks, kSpends);
  return spends == 0 ? coinbase_only : with_spends;
}

// dir is declared before the store in each caller, so the store is destroyed before the directory.
storage::ChainStore open_store(const testkit::TempDir& dir) {
  auto r = storage::ChainStore::open(dir / "chain.db");
  if (!r) std::abort();
  return std::move(r).value();
}

void apply_all(storage::ChainStore& store, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (!store.apply_block(b, testkit::synthetic_work(b.header.height))) std::abort();
  }
}

// Opening the store and the warmup stay outside the timed loop. next indexes timed, so the
// iteration count must not exceed its size.
void BM_StoreApply(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  testkit::TempDir dir("corvane-bench");
  auto store = open_store(dir);
  apply_all(store, w.warmup);
  std::size_t next = 0;
  for (auto _ : state) {
    const Block& b = w.timed[next++];
    if (!store.apply_block(b, testkit::synthetic_work(b.header.height))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// All timed blocks are applied first. Each iteration then reverts one, so the full count ends back
// at the warmup tip.
void BM_StoreRevert(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  testkit::TempDir dir("corvane-bench");
  auto store = open_store(dir);
  apply_all(store, w.warmup);
  apply_all(store, w.timed);
  for (auto _ : state) {
    if (!store.revert_last_block()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreApply)->ArgName("spends")->Arg(0)->Iterations(kCoinbaseBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreApply)->ArgName("spends")->Arg(kSpends)->Iterations(kSpendBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRevert)->ArgName("spends")->Arg(0)->Iterations(kCoinbaseBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreRevert)->ArgName("spends")->Arg(kSpends)->Iterations(kSpendBlocks)->Unit(benchmark::kMicrosecond);

// The same blocks through the in-memory set: apply all, then revert all.
void BM_UtxoSetApplyRevert(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  state::UtxoSet base;
  for (const Block& b : w.warmup) (void)base.apply_block(b);
  std::vector<state::BlockUndo> undos;
  undos.reserve(w.timed.size());
  for (auto _ : state) {
    // Copying base makes every iteration start from the same state; the copy is inside the timed
    // loop.
    state::UtxoSet set = base;
    undos.clear();
    for (const Block& b : w.timed) undos.push_back(set.apply_block(b).value());
    // Blocks are reverted newest first, each with its own undo. For 3 blocks, i goes 2, 1, 0.
    for (std::size_t i = w.timed.size(); i-- > 0;) {
      if (!set.revert_block(w.timed[i], undos[i])) std::abort();
    }
  }
  // Each iteration applies and reverts every block. For example, 2,000 blocks count as 4,000
  // items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * w.timed.size()));
}
BENCHMARK(BM_UtxoSetApplyRevert)->ArgName("spends")->Arg(0)->Arg(kSpends)->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // glibc counts allocated arena bytes and mmapped bytes separately; their sum gives the heap in
  // use.
  return m.uordblks + m.hblkhd;
}

// One million entries with 33-byte scripts, placed through revert_block (an
// empty block whose undo record lists them as spent).
state::UtxoSet million_entry_set() {
  // A fixed seed makes every build produce the same set.
  std::mt19937_64 rng(1);
  state::BlockUndo undo;
  undo.spent.reserve(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) {
    core_types::Hash txid;
    for (std::size_t j = 0; j < 32; j += 8) {
      const std::uint64_t r = rng();
      std::memcpy(txid.data() + j, &r, 8);
    }
    undo.spent.push_back({txid, static_cast<std::uint32_t>(i % 3), {rng(), testkit::synthetic_script(i)}});
  }
  state::UtxoSet set;
  // Reverting an empty block re-adds every entry the undo lists as spent; a failure aborts.
  if (!set.revert_block(Block{}, undo)) std::abort();
  return set;
}

const state::UtxoSet& shared_million() {
  static const state::UtxoSet set = million_entry_set();
  return set;
}

void BM_UtxoSetBytesPerEntry(benchmark::State& state) {
  for (auto _ : state) {
    // The heap is measured with timing paused, before and after the build. Its growth divided by
    // the set's size gives bytes_per_entry; for example, 120 MB over a million entries is 120
    // bytes.
    state.PauseTiming();
    const std::size_t before = heap_in_use();
    state.ResumeTiming();
    state::UtxoSet set = million_entry_set();
    state.PauseTiming();
    state.counters["bytes_per_entry"] =
        static_cast<double>(heap_in_use() - before) / static_cast<double>(set.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UtxoSetBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StateHashMillion(benchmark::State& state) {
  const auto& set = shared_million();
  for (auto _ : state) benchmark::DoNotOptimize(state::state_hash(set));
}
BENCHMARK(BM_StateHashMillion)->Unit(benchmark::kMillisecond);

// The scratch copy a reorganisation takes.
void BM_UtxoSetCopyMillion(benchmark::State& state) {
  const auto& set = shared_million();
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so its teardown is timed as well.
    state::UtxoSet copy = set;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_UtxoSetCopyMillion)->Unit(benchmark::kMillisecond);

}  // namespace
