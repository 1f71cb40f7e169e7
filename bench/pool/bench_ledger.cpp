// The ledger's cost in the names of a credit: saving (text, and the whole
// file with its sync and rename), loading it back, and splitting a block's
// reward over a full window. Beside the writer, the keyed insertion into an
// ordered JSON object that the writer used to do, for the ratio.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pool/ledger.hpp"
#include "pool/payout.hpp"
#include "pool/pplns.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;

// A worker name of `bytes` bytes, distinct per index.
std::string name_of(std::size_t i, std::size_t bytes) {
  std::string n = "wallet" + std::to_string(i) + ".rig";
  if (n.size() < bytes) n.append(bytes - n.size(), 'x');
  return n;
}

PayoutLedger ledger_with_names(std::size_t names, std::size_t bytes) {
  BlockCredit c;
  c.height = 7;
  c.pool_fee = 5;
  c.total_pool_received = 1'000'000;
  c.status = credit_status::Immature{7};
  for (std::size_t i = 0; i < names; ++i) c.miner_payouts[name_of(i, bytes)] = i;
  PayoutLedger l;
  l.credits.push_back(std::move(c));
  return l;
}

void BM_LedgerText(benchmark::State& state) {
  const auto l = ledger_with_names(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = ledger_to_json(l).size();
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LedgerText)
    ->Args({10'000, 20})->Args({20'000, 20})->Args({40'000, 20})->Args({50'000, 20})->Args({50'000, 128})
    ->Unit(benchmark::kMillisecond);

// What the writer did per credit before: one keyed insertion per name.
void BM_OrderedKeyedInsert(benchmark::State& state) {
  const auto l = ledger_with_names(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) {
    auto o = nlohmann::ordered_json::object();
    for (const auto& [name, amount] : l.credits[0].miner_payouts) o[name] = amount;
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_OrderedKeyedInsert)->Arg(10'000)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LedgerSaveFile(benchmark::State& state) {
  const auto l = ledger_with_names(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto dir = std::filesystem::temp_directory_path() / ("bench-ledger-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    if (!l.save(dir / "pool_ledger.json")) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LedgerSaveFile)->Args({50'000, 20})->Args({50'000, 128})->Unit(benchmark::kMillisecond);

void BM_LedgerLoad(benchmark::State& state) {
  const std::string text =
      ledger_to_json(ledger_with_names(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
  for (auto _ : state) {
    auto l = ledger_from_json(text);
    if (!l) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_LedgerLoad)->Args({50'000, 20})->Args({50'000, 128})->Unit(benchmark::kMillisecond);

// A full window of 50,000 shares under `range(0)` names, split.
void BM_BlockSplit(benchmark::State& state) {
  PplnsTracker window;
  const auto names = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < PPLNS_WINDOW_SIZE; ++i) {
    window.record_share({name_of(i % names, 20), 1'000 + i, 0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(compute_block_payout(100, 1'000, 100, window, 0));
}
BENCHMARK(BM_BlockSplit)->Arg(100)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
