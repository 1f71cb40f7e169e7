// The mining routes in process, on a real test-network chain: a warm
// template with 100 pooled transactions, and the submission of valid
// blocks with the dataset root already cached (median over submissions).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chain/adapters.hpp"
#include "chain/chain_apply.hpp"
#include "crypto/hash.hpp"
#include "node/app/app_state.hpp"
#include "node/http/mining.hpp"
#include "serialization/encoding.hpp"
#include "support_io/clock.hpp"
#include "support_io/log.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

namespace {

using namespace corvane;
using core_types::Block;
using core_types::Transaction;
using core_types::TransactionOutput;

// POOLED is both the number of outputs the fan-out transaction creates and the number of
// transactions put in the mempool, so BM_TemplateWarm expects a template holding exactly this
// many.
constexpr std::size_t POOLED = 100;
// The number of blocks prepared ahead of the node's tip. It equals the repetitions of
// BM_SubmitValidBlockWarmCache, and each repetition consumes one block.
constexpr int SUBMITS = 15;

struct Node {
  testkit::TempDir dir{"corvane-bench-http"};
  testkit::TestChain chain{"corvane-testnet"};
  std::shared_ptr<node::app::AppState> state;
  std::vector<Block> ahead;  // valid blocks on top of the node's tip, in order
  // Index of the next unsubmitted block in `ahead`. It only ever grows, so each prepared block is
  // submitted at most once.
  std::size_t next = 0;

  Node() {
    support_io::log::set_filter("error");
    // Genesis plus these 101 extensions is what makes the fan-out block below height 102.
    for (int i = 0; i < 101; ++i) chain.extend();
    // Block 102 fans block 1's coinbase out into spendable outputs.
    const auto& cb = chain.blocks()[1].transactions[0];
    const auto& miner = chain.miner();
    // What is left after a flat 100,000 fee is split evenly, and the division's remainder also
    // goes to the fee. For example, a value of 10,000,100,000 gives each = 100,000,000.
    const std::uint64_t each = (cb.outputs[0].value - 100'000) / POOLED;
    std::vector<TransactionOutput> outs(POOLED, TransactionOutput{each, miner.script});
    const Transaction fan = testkit::signed_spend({{{crypto::tx_id(cb), 0}, cb.outputs[0], &miner}}, outs);
    chain.extend({.txs = {fan}});

    node::app::NodeConfig config;
    config.chain_id = "corvane-testnet";
    config.data_dir = dir / "data";
    auto created = node::app::AppState::create(config);
    if (!created) {
      std::fprintf(stderr, "start-up failed\n");
      std::abort();
    }
    // The node starts from its own empty data directory, separate from the test chain, so the
    // chain's blocks must be applied to it one by one below.
    state = std::make_shared<node::app::AppState>(std::move(created).value());
    // These validation settings are passed with every block applied below. If any block is
    // refused, the process aborts instead of benchmarking a partial chain.
    chain::ReorgValidationCtx ctx;
    ctx.vporam_params = node::app::selected_params(state->config);
    ctx.verifier = state->verifier;
    ctx.root_cache = state->dataset_cache;
    ctx.expected_params_id = 2;
    ctx.block_time_target = 30;
    ctx.genesis_difficulty = 0x2aaaaaaaaaaaaa9;
    // h starts at 1, so blocks()[0], the genesis block, is not applied here.
    for (std::size_t h = 1; h < chain.blocks().size(); ++h) {
      if (!chain::apply_block_canonical(*state->apply_lock, state->store, state->utxo_set, state->mempool,
                                        chain.blocks()[h], ctx)) {
        std::fprintf(stderr, "block %zu refused\n", h);
        std::abort();
      }
    }
    const auto fan_id = crypto::tx_id(fan);
    // Gives the mempool a view of the node's UTXO set and store, so the pooled spends of the
    // fan-out outputs can be resolved.
    const chain::UtxoSetAdapter utxos(state->utxo_set, state->store);
    for (std::uint32_t i = 0; i < POOLED; ++i) {
      // Payee seeds run 1..200 by i % 200. With 100 transactions, each one pays a distinct key.
      const auto payee = testkit::TestKey::from_seed(static_cast<std::uint8_t>(1 + i % 200));
      auto tx = testkit::signed_spend({{{fan_id, i}, outs[i], &miner}},
                                      {TransactionOutput{each - 2'000 - i, payee.script}});
      if (!state->mempool->lock()->add_transaction(tx, support_io::unix_now_secs(), utxos)) {
        std::fprintf(stderr, "pooled transaction %u refused\n", i);
        std::abort();
      }
    }
    // These blocks are extended only on the test chain after the node was synced, so they sit on
    // top of the node's tip in order.
    for (int i = 0; i < SUBMITS; ++i) ahead.push_back(chain.extend());
  }
};

// The function-local static is built on first use and shared by both benchmarks, which keeps the
// costly setup out of every timed loop.
Node& node() {
  static Node n;
  return n;
}

void BM_TemplateWarm(benchmark::State& s) {
  auto& n = node();
  node::http::Request req;
  // One untimed call first, to check that all pooled transactions appear; the loop then times only
  // repeated calls.
  const auto first = node::http::get_mining_template(*n.state, req);
  if (first.status != 200 || nlohmann::json::parse(first.body)["transactions"].size() != POOLED) {
    s.SkipWithError("template without the pooled transactions");
  }
  for (auto _ : s) {
    auto r = node::http::get_mining_template(*n.state, req);
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_TemplateWarm)->Unit(benchmark::kMillisecond);

void BM_SubmitValidBlockWarmCache(benchmark::State& s) {
  auto& n = node();
  for (auto _ : s) {
    // Guards against asking for more blocks than were prepared. With Iterations(1) and
    // Repetitions(SUBMITS), exactly SUBMITS blocks are used.
    if (n.next >= n.ahead.size()) {
      s.SkipWithError("out of prepared blocks");
      break;
    }
    // Encoding and request building are paused, so only the submit handler is timed.
    s.PauseTiming();
    const auto bytes = serialization::encode(n.ahead[n.next++]);
    node::http::Request req;
    req.body.assign(bytes.begin(), bytes.end());
    s.ResumeTiming();
    const auto r = node::http::post_mining_submit_block(*n.state, req);
    // Any reply without "accepted_new" marks the run failed, with the reply body as the message.
    if (r.body.find("accepted_new") == std::string::npos) s.SkipWithError(r.body.c_str());
  }
}
// Each repetition submits one block, and only the aggregates across the SUBMITS repetitions are
// reported.
BENCHMARK(BM_SubmitValidBlockWarmCache)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(SUBMITS)
    ->ReportAggregatesOnly(true);

}  // namespace
