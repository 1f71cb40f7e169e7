// Replay of a stored chain: the cost must grow linearly with its length.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "consensus/chain_work.hpp"
#include "consensus/difficulty.hpp"
#include "consensus/genesis.hpp"
#include "consensus/params.hpp"
#include "replay/replay.hpp"
#include "testkit/chain_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace corvane;

// The same chain id is used to build genesis, choose the genesis difficulty and replay, so all
// three agree.
constexpr std::string_view CHAIN = "corvane-testnet";

// A stored chain of `n` coinbase-only blocks with real work and LWMA targets
// (replay does not read proofs, so none are built).
struct StoredChain {
  testkit::TempDir dir{"corvane-bench-replay"};
  std::unique_ptr<storage::ChainStore> store;

  // Builds and stores n blocks on top of genesis, at heights 1..n.
  explicit StoredChain(std::uint64_t n) {
    store = std::make_unique<storage::ChainStore>(std::move(storage::ChainStore::open(dir / "chain.db")).value());
    auto block = consensus::canonical_genesis_block(CHAIN);
    // Work is cumulative: each block is stored with the total work up to and including itself.
    support::u128 work = consensus::header_effective_work_with_activation(block.header, false);
    (void)store->apply_block(block, work);
    // Timestamps of every stored block so far, which feed the difficulty calculation for the next
    // block.
    std::vector<std::uint64_t> ts{block.header.timestamp};
    const auto miner = testkit::TestKey::from_seed(1);
    for (std::uint64_t h = 1; h <= n; ++h) {
      core_types::Block next;
      next.transactions = {testkit::coinbase_tx(h, miner.script)};
      testkit::set_merkle_root(next);
      auto& hd = next.header;
      hd.version = 1;
      hd.prev_hash = crypto::block_hash(block.header);
      hd.height = h;
      // Blocks are spaced exactly 30 seconds apart, the same target time passed to
      // next_difficulty_target.
      hd.timestamp = ts.back() + 30;
      hd.vporam_tier = 2;
      hd.vporam_params_id = 2;
      hd.difficulty_target = consensus::next_difficulty_target(ts, block.header.difficulty_target, h, 30,
                                                               consensus::genesis_difficulty_for_chain(CHAIN));
      // The nonce is ground last, after the target and every other header field are fixed.
      testkit::grind_nonce(hd);
      work += consensus::header_effective_work_with_activation(hd, false);
      (void)store->apply_block(next, work);
      ts.push_back(hd.timestamp);
      // The new block becomes the parent whose hash the next iteration links to.
      block = std::move(next);
    }
  }
};

void BM_Replay(benchmark::State& state) {
  // Caches one chain per length across repetitions, so each chain is built once and outside
  // timing.
  static std::map<std::int64_t, std::unique_ptr<StoredChain>> chains;
  auto& chain = chains[state.range(0)];
  if (!chain) chain = std::make_unique<StoredChain>(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto set = replay::rebuild_utxo_set_for_chain(*chain->store, CHAIN);
    if (!set.ok()) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(set);
  }
  // Items are blocks replayed, so the per-item rate stays flat if cost grows linearly with length.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Replay)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
