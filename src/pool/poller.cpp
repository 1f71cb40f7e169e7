/*
 * Drives the pool's two timed tasks. The template poller fetches the node's template, compares it
 * with the published one and, for a new tip, prepares and checks its dataset before installing it
 * and waking the sessions. After any pass that is not refused, it runs the accounting: credit and
 * change-output maturity, a ledger save, the payout confirmation cycle and, at intervals, the
 * online check. Each lock is taken only for a short, separate step and released before any node
 * request. The snapshot saver writes the PPLNS window under its reader lock once per period.
 */
#include "pool/poller.hpp"

#include <map>

#include "pool/ledger_ops.hpp"
#include "pool/online_check.hpp"
#include "pool/template_readiness.hpp"
#include "support_io/log.hpp"
#include "vporam/params.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;

namespace {

constexpr std::string_view TARGET = "pool::server";

// The template step; true when the accounting steps follow.
asio::awaitable<PassOutcome> template_step(const PollerContext& ctx, const NodeTemplate& fetched) {
  std::optional<std::uint64_t> old_height;
  bool changed = true;
  {
    // The reader guard lives only in this block, so it is released before the dataset build and
    // the node requests below.
    auto current = ctx.current_template->read();
    if (*current) {
      const NodeTemplate& tmpl = (*current)->tmpl;
      old_height = tmpl.height;
      // A tip counts as new when either the height or the previous block hash differs. With no
      // template yet installed, `changed` stays true and `old_height` stays empty, so the log
      // shows "none".
      changed = tmpl.height != fetched.height || tmpl.prev_hash != fetched.prev_hash;
    }
  }
  if (!changed) {
    CORVANE_LOG_DEBUG(TARGET, "template poll: same tip, notify suppressed", log::kv("template_height", fetched.height));
    co_return PassOutcome::SameTip;
  }
  const std::size_t cleared_count = ctx.job_cache->len();
  ctx.job_cache->clear();
  const auto record = vporam::vporam_params(fetched.vporam_params_id);
  if (!record) {
    CORVANE_LOG_WARN(TARGET, "template advanced with unknown vporam_params_id; not publishing",
                     log::kv("params_id", fetched.vporam_params_id));
    co_return PassOutcome::Refused;
  }
  auto params = params_for_template(*record, fetched.vporam_tier, ctx.tier_mode);
  if (!params) {
    CORVANE_LOG_WARN(TARGET, "template advanced with invalid vporam_tier; not publishing",
                     log::kv("error", params.error().message()), log::kv("tier", fetched.vporam_tier));
    co_return PassOutcome::Refused;
  }
  auto dataset = co_await ctx.dataset_cache->get_or_compute_for_tier(fetched.vporam_epoch, fetched.vporam_tier,
                                                                     *params, *ctx.node, ctx.blocking);
  if (!dataset) {
    CORVANE_LOG_WARN(TARGET, "failed to prepare VPoRAM dataset for template; not publishing",
                     log::kv("error", dataset.error().message()), log::kv("epoch", fetched.vporam_epoch));
    co_return PassOutcome::Refused;
  }
  // The dataset root computed locally must equal the node's root. If it does not, the template is
  // refused and nothing below is installed.
  if (dataset->root != fetched.vporam_dataset_root) {
    CORVANE_LOG_WARN(TARGET, "computed VPoRAM dataset root differs from node template; not publishing",
                     log::kv("epoch", fetched.vporam_epoch), log::kv("computed_root", dataset->root.to_hex()),
                     log::kv("template_root", fetched.vporam_dataset_root.to_hex()));
    co_return PassOutcome::Refused;
  }
  // The validator gets the dataset first, then the block target, then the tip. Only after that are
  // the height and the template replaced.
  ctx.update_dataset(dataset->dataset);
  ctx.update_block_target(fetched.difficulty_target);
  if (ctx.retain_tip) ctx.retain_tip(fetched.prev_hash);
  CORVANE_LOG_INFO(TARGET, "template advanced: stale jobs cleared, block_target updated",
                   log::kv("old_height", old_height ? std::to_string(*old_height) : std::string("none")),
                   log::kv("new_height", fetched.height), log::kv("cleared_count", cleared_count),
                   log::kv("new_block_target", fetched.difficulty_target));
  *ctx.current_height->write() = fetched.height;
  auto work = prepare_template_work(fetched);
  *ctx.current_template->write() = std::move(work);
  // Waking the sessions comes last, so a woken session reads the template installed on the line
  // above.
  ctx.advance_sequence();
  CORVANE_LOG_INFO(TARGET, "template poll: advanced, seq incremented", log::kv("template_height", fetched.height));
  co_return PassOutcome::Published;
}

asio::awaitable<void> accounting_steps(const PollerContext& ctx, PollerState& state, std::uint64_t template_height) {
  auto tip_read = co_await ctx.node->get_current_tip();
  // If the node's tip cannot be read, the template height minus one is used instead: template
  // height 1201 gives tip 1200, and height 0 gives 0 rather than wrapping.
  const Height tip = tip_read ? *tip_read : (template_height == 0 ? 0 : template_height - 1);
  std::vector<Height> heights;
  {
    auto l = ctx.ledger->read();
    heights = immature_heights(*l);
  }
  std::map<Height, Hash> hashes;
  // One node request per immature height, with no lock held. A height whose hash fetch fails is
  // logged and left out of `hashes`.
  for (const Height h : heights) {
    auto hash = co_await ctx.node->get_block_hash_at_height(h);
    if (!hash) {
      CORVANE_LOG_WARN(TARGET, "failed to fetch hash for maturity check", log::kv("error", hash.error().message()),
                       log::kv("height", h));
      continue;
    }
    hashes[h] = *hash;
  }
  {
    auto l = ctx.ledger->write();
    mature_credits(*l, tip, hashes);
    mature_pool_utxos(*l, tip);
    // A failed save is only logged. The pass still goes on to the payout cycle, which takes the
    // lock again on its own.
    if (auto saved = l->save(ctx.ledger_path); !saved) {
      CORVANE_LOG_WARN(TARGET, "ledger save failed during poll", log::kv("error", saved.error().message()));
    }
  }
  co_await run_p4_cycle(*ctx.ledger, *ctx.node, ctx.ledger_path, tip);
  // The counter stops at UINT64_MAX instead of wrapping back to 0.
  state.cycle = state.cycle == UINT64_MAX ? state.cycle : state.cycle + 1;
  // With an interval of 12, the online check runs on cycles 12, 24, 36 and so on. An interval of 0
  // turns it off.
  if (ctx.online_check_interval_cycles != 0 && state.cycle % ctx.online_check_interval_cycles == 0) {
    co_await run_online_check_and_log(*ctx.ledger, *ctx.node);
  }
}

}  // namespace

asio::awaitable<PassOutcome> poll_once(const PollerContext& ctx, PollerState& state) {
  auto fetched = co_await ctx.node->get_template();
  if (!fetched) {
    CORVANE_LOG_WARN(TARGET, "template poll failed", log::kv("error", fetched.error().message()));
    co_return PassOutcome::TemplateFailed;
  }
  const auto outcome = co_await template_step(ctx, *fetched);
  // Only Refused skips the accounting. TemplateFailed has already returned above, while SameTip
  // and Published both run it.
  if (outcome == PassOutcome::Refused) co_return outcome;
  co_await accounting_steps(ctx, state, fetched->height);
  co_return outcome;
}

FixedRateTicker::FixedRateTicker(std::chrono::steady_clock::duration period, Timeline timeline)
    : timeline_(std::move(timeline)), period_(period), next_(timeline_.now()) {}

asio::awaitable<void> FixedRateTicker::tick() {
  const auto due = next_;
  next_ += period_;
  // When the pass overran, `due` is already in the past, so this sleep is not positive. `next_`
  // still advances by exactly one period, which is how missed ticks are caught up one at a time.
  co_await timeline_.sleep(due - timeline_.now());
}

asio::awaitable<void> run_template_poller(PollerContext ctx, std::chrono::steady_clock::duration period,
                                          Timeline timeline) {
  FixedRateTicker ticker(period, std::move(timeline));
  co_await ticker.tick();  // the first tick is immediate: the first pass comes one period later
  PollerState state;
  for (;;) {
    co_await ticker.tick();
    // The outcome is not used here; the loop simply continues at the next tick.
    co_await poll_once(ctx, state);
  }
}

std::chrono::seconds snapshot_saver_period(std::uint64_t configured_secs) {
  // Values of 5 or less become 5, so 3 gives 5, 5 gives 5 and 10 gives 10.
  return std::chrono::seconds(configured_secs >= 6 ? configured_secs : 5);
}

asio::awaitable<void> run_snapshot_saver(std::filesystem::path path, support_io::Locked<PplnsTracker>& pplns,
                                         std::chrono::steady_clock::duration period) {
  FixedRateTicker ticker(period);
  co_await ticker.tick();
  for (;;) {
    co_await ticker.tick();
    // The lambda limits the reader guard's lifetime, so the window's lock is released before the
    // result is logged.
    support::Result<void, PoolError> saved = [&] {
      auto window = pplns.read();
      return window->save_snapshot(path);
    }();
    if (saved) {
      CORVANE_LOG_DEBUG(TARGET, "PPLNS snapshot saved", log::kv("path", path.string()));
    } else {
      CORVANE_LOG_WARN(TARGET, "PPLNS snapshot save failed", log::kv("error", saved.error().message()));
    }
  }
}

}  // namespace corvane::pool
