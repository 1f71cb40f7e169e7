#include "miner/dataset.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/params.hpp"
#include "support_io/log.hpp"
#include "support_io/meminfo.hpp"
#include "vporam/proof.hpp"

namespace corvane::miner {

namespace log = support_io::log;
using support::err;

support::Result<DatasetPlan, MinerError> plan_dataset(const Hash& epoch_seed, std::uint32_t params_id,
                                                      std::uint8_t tier, bool tier_dataset_size) {
  const auto params = vporam::vporam_params(params_id);
  if (!params) return err(MinerError{miner_error::UnknownParams{params_id}});
  if (tier > vporam::MAX_TIER) return err(MinerError{miner_error::InvalidTier{tier}});
  if (!tier_dataset_size) return DatasetPlan{*params, epoch_seed};
  // Both exist for a tier of at most 9.
  return DatasetPlan{*vporam::with_tier_dataset_size(*params, tier), *vporam::compute_tier_seed(epoch_seed, tier)};
}

support::Result<MinerDatasetCache, MinerError> generate_for_tier_with_dataset_size(
    const Hash& epoch_seed, std::uint32_t params_id, std::uint8_t tier, bool tier_dataset_size,
    vporam::MemoryLimit limit) {
  auto plan = plan_dataset(epoch_seed, params_id, tier, tier_dataset_size);
  if (!plan) return err(plan.error());
  CORVANE_LOG_INFO("miner::dataset", "generating vporam dataset", log::kv("params_id", params_id),
                   log::kv("vporam_tier", tier), log::kv("tier_dataset_size", tier_dataset_size),
                   log::kv("dataset_size_bytes", plan->params.dataset_size_bytes));
  auto built = vporam::build_dataset(plan->seed, plan->params, limit);
  if (!built) return err(MinerError{miner_error::Dataset{built.error()}});
  auto dataset = std::make_shared<const vporam::Dataset>(std::move(built).value());
  CORVANE_LOG_INFO("miner::dataset", "dataset ready", log::kv("params_id", params_id),
                   log::kv("vporam_tier", tier), log::kv("leaves", dataset->item_count()));
  // A built dataset has at least the minimum item count, so its tree has a root.
  auto root = dataset->root();
  if (!root) return err(MinerError{miner_error::Dataset{vporam::DatasetError::too_few_items()}});
  MinerDatasetCache cache;
  cache.root = *root;
  cache.dataset = std::move(dataset);
  cache.epoch_seed = epoch_seed;
  cache.params_id = params_id;
  cache.tier = tier;
  return cache;
}

support::Result<MinerDatasetCache, MinerError> generate_for_tier_with_dataset_size(
    const Hash& epoch_seed, std::uint32_t params_id, std::uint8_t tier, bool tier_dataset_size) {
  return generate_for_tier_with_dataset_size(epoch_seed, params_id, tier, tier_dataset_size,
                                             support_io::memory_budget(std::nullopt));
}

namespace {

// What the generating thread and its waiter share. Once `abandoned`, the
// thread touches nothing of the waiter's (its executor may be gone).
struct Handover {
  std::mutex mu;
  bool abandoned = false;
  std::optional<GeneratedDataset> result;
};

}  // namespace

boost::asio::awaitable<std::optional<GeneratedDataset>> generate_in_background(const Hash& epoch_seed,
                                                                               std::uint32_t params_id,
                                                                               std::uint8_t tier,
                                                                               bool tier_dataset_size) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto handover = std::make_shared<Handover>();
  // Set also when this frame is destroyed without resuming (its executor
  // torn down), so the thread never posts to an executor that is gone.
  struct Abandon {
    std::shared_ptr<Handover> h;
    ~Abandon() {
      const std::lock_guard l(h->mu);
      h->abandoned = true;
    }
  } abandon{handover};

  auto work = [handover, weak = std::weak_ptr<asio::steady_timer>(wake), ex, epoch_seed, params_id, tier,
               tier_dataset_size] {
    GeneratedDataset r = err(MinerError{miner_error::Dataset{vporam::DatasetError::out_of_memory({})}});
    try {
      r = generate_for_tier_with_dataset_size(epoch_seed, params_id, tier, tier_dataset_size);
    } catch (const std::bad_alloc&) {
      // Reported as the shortfall it is; the process goes on with the old dataset.
    }
    const std::lock_guard l(handover->mu);
    if (handover->abandoned) return;
    handover->result.emplace(std::move(r));
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // No thread to be had: generate here rather than not at all.
    work();
  }
  // Ends when the thread posts its result, or when the wait is cancelled.
  (void)co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  const std::lock_guard l(handover->mu);
  co_return std::move(handover->result);
}

}  // namespace corvane::miner
