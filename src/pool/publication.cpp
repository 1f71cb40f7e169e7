/*
 * Moves the pool onto a new node template only when its tip differs from the current one. Before
 * installing it, publication resolves and builds the template's VPoRAM dataset and checks the
 * dataset's root against the template. Once the root matches, the validator receives the dataset,
 * block target and tip, then the height and template are installed, and the sequence is raised
 * last. refresh_template_after_accepted_block fetches a template from the node and hands it to the
 * same publication path. invalidate_current_jobs keeps the template and only empties the job cache
 * and raises the sequence.
 */
#include "pool/publication.hpp"

#include "pool/template_readiness.hpp"
#include "support_io/log.hpp"
#include "vporam/params.hpp"

namespace corvane::pool {

namespace log = support_io::log;

namespace {
constexpr const char* TARGET = "pool::session";

// Only height and previous hash count. A template on the same tip with other contents is treated
// as unchanged and is never republished here.
bool tip_differs(const std::shared_ptr<const TemplateWork>& current, const NodeTemplate& tmpl) {
  return !current || current->tmpl.height != tmpl.height || current->tmpl.prev_hash != tmpl.prev_hash;
}
}  // namespace

bool template_tip_changed(const SharedState& state, const NodeTemplate& tmpl) {
  return tip_differs(state.template_snapshot(), tmpl);
}

boost::asio::awaitable<bool> publish_template_update(SharedState& state, NodeTemplate tmpl, std::string reason) {
  const auto current = state.template_snapshot();
  if (!tip_differs(current, tmpl)) {
    CORVANE_LOG_DEBUG(TARGET, "unchanged template not republished", log::kv("template_height", tmpl.height),
                      log::kv("reason", reason));
    co_return false;
  }
  const std::optional<std::uint64_t> old_height =
      current ? std::optional<std::uint64_t>(current->tmpl.height) : std::nullopt;

  // Read before the clear, and used only for the log line.
  const std::size_t cleared_count = state.job_cache->len();
  // Cleared before any of the checks below, so an early return leaves the old template installed
  // with an empty job cache.
  state.job_cache->clear();

  const auto record = vporam::vporam_params(tmpl.vporam_params_id);
  if (!record) {
    CORVANE_LOG_WARN(TARGET, "template advanced with unknown vporam_params_id; not publishing",
                     log::kv("params_id", tmpl.vporam_params_id));
    co_return false;
  }
  // The same record the poller hands the cache: a dataset built from another
  // size would be cached under this template's key and fail every later
  // root check for it.
  auto params = params_for_template(*record, tmpl.vporam_tier, state.dataset_cache->tier_keying());
  if (!params) {
    CORVANE_LOG_WARN(TARGET, "failed to prepare VPoRAM dataset for template; not publishing",
                     log::kv("error", params.error().message()), log::kv("epoch", tmpl.vporam_epoch));
    co_return false;
  }
  // The build is awaited with no lock held; the cache may return an already built dataset for this
  // epoch and tier.
  auto built = co_await state.dataset_cache->get_or_compute_for_tier(tmpl.vporam_epoch, tmpl.vporam_tier, *params,
                                                                     *state.node, state.blocking);
  if (!built) {
    CORVANE_LOG_WARN(TARGET, "failed to prepare VPoRAM dataset for template; not publishing",
                     log::kv("error", built.error().message()), log::kv("epoch", tmpl.vporam_epoch));
    co_return false;
  }
  // A dataset whose root differs from the template's would reject valid shares, so nothing is
  // installed.
  if (built->root != tmpl.vporam_dataset_root) {
    CORVANE_LOG_WARN(TARGET, "computed VPoRAM dataset root differs from node template; not publishing",
                     log::kv("epoch", tmpl.vporam_epoch), log::kv("computed_root", built->root.to_hex()),
                     log::kv("template_root", tmpl.vporam_dataset_root.to_hex()));
    co_return false;
  }

  // The validator receives the dataset and target before the template and sequence change.
  state.validator->update_dataset(built->dataset);
  state.validator->update_block_target(tmpl.difficulty_target);
  // Only a new tip drops seen shares: an invalidation re-issues the same ids
  // for the same work.
  state.validator->retain_tip(tmpl.prev_hash);
  CORVANE_LOG_INFO(TARGET, "template advanced: stale jobs cleared, block_target updated",
                   log::kv("old_height", old_height ? std::to_string(*old_height) : std::string("none")),
                   log::kv("new_height", tmpl.height), log::kv("cleared_count", cleared_count),
                   log::kv("new_block_target", tmpl.difficulty_target), log::kv("reason", reason));

  // Copied because tmpl is moved into prepare_template_work below.
  const std::uint64_t height = tmpl.height;
  state.set_current_height(height);
  state.set_current_template(prepare_template_work(std::move(tmpl)));
  // Raised last, after the height and template are in place.
  state.template_seq.raise();
  CORVANE_LOG_INFO(TARGET, "template published, seq incremented", log::kv("template_height", height),
                   log::kv("reason", reason));
  co_return true;
}

boost::asio::awaitable<void> refresh_template_after_accepted_block(SharedState& state, std::uint64_t accepted_height) {
  auto tmpl = co_await state.node->get_template();
  if (!tmpl) {
    CORVANE_LOG_WARN(TARGET, "failed to refresh template immediately after AcceptedNew; poller will retry",
                     log::kv("error", tmpl.error().message()), log::kv("accepted_height", accepted_height));
    co_return;
  }
  // Kept for the log, because the template is moved into publication.
  const std::uint64_t template_height = tmpl->height;
  // Named first: class-type temporaries must not live across a suspension
  // (GCC mishandles them).
  NodeTemplate fetched = std::move(tmpl).value();
  // false covers both an unchanged tip and a failed check, and is logged only inside
  // publish_template_update.
  const bool published = co_await publish_template_update(state, std::move(fetched), "accepted_block");
  if (published) {
    CORVANE_LOG_INFO(TARGET, "template refreshed immediately after AcceptedNew",
                     log::kv("accepted_height", accepted_height), log::kv("template_height", template_height));
  }
}

void invalidate_current_jobs(SharedState& state, std::uint64_t height, const std::string& reason) {
  const std::size_t cleared_count = state.job_cache->len();
  state.job_cache->clear();
  // The template, validator and height stay as they are; height and reason serve only the log.
  state.template_seq.raise();
  CORVANE_LOG_WARN(TARGET, "current pool jobs invalidated", log::kv("height", height),
                   log::kv("cleared_count", cleared_count), log::kv("reason", reason));
}

}  // namespace corvane::pool
