/*
 * Waits at start-up for a node that serves usable templates, and classifies what the node returns.
 * The general wait repeats the injected fetch until a set number of timely answers in a row pass
 * validate_startup_template_candidate. It retries failures that
 * is_transient_startup_template_error accepts, with a doubling delay, and ends on a permanent
 * error, a slow answer or the deadline. The node-client overload only wraps get_template and the
 * real timeline. params_for_template derives a template's dataset parameters for tier mode.
 */
#include "pool/template_readiness.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "support_io/log.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;
using support::err;
using Clock = std::chrono::steady_clock;

namespace {

// Used only in error texts and log fields; the fetch makes the actual request.
constexpr std::string_view ENDPOINT = "/v1/mining/template";

// Truncates: 1.9 ms is reported as 1.
std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

asio::awaitable<support::Result<NodeTemplate, PoolError>> wait_for_startup_template_readiness(
    std::string chain_id, const NodeHttpClient& node, StartupTemplateReadinessConfig config, bool strict) {
  // The fetch captures node by reference, so the caller must keep the client alive until this
  // awaitable completes.
  co_return co_await wait_for_startup_template_readiness(
      std::move(chain_id), [&node] { return node.get_template(); }, config, strict, Timeline::real());
}

asio::awaitable<support::Result<NodeTemplate, PoolError>> wait_for_startup_template_readiness(
    std::string chain_id, TemplateFetch fetch, StartupTemplateReadinessConfig config, bool strict,
    Timeline timeline) {
  // One overall deadline, set before the first request; retries never extend it.
  const auto deadline = timeline.now() + config.deadline;
  const std::uint64_t required = std::max<std::uint64_t>(config.required_successes, 1);
  std::uint64_t attempt = 0;
  std::uint64_t consecutive_successes = 0;
  // With the defaults the delay grows 1000, 2000, 4000, 5000, 5000 ms, and it returns to the
  // initial value after each success.
  Clock::duration delay = config.initial_retry_delay;
  const std::string endpoint(ENDPOINT);

  // A do-while, so one request is always made, even with a zero deadline.
  do {
    ++attempt;
    const auto started = timeline.now();
    auto fetched = co_await fetch();
    if (fetched) {
      const auto elapsed = timeline.now() - started;
      // A slow success is fatal rather than retried. The limit is inclusive: with 10000 ms, an
      // answer taking exactly 10000 ms fails.
      if (elapsed >= config.slow_response_limit) {
        co_return err(PoolError::config(
            "startup template readiness response too slow: endpoint=" + endpoint + " attempt=" +
            std::to_string(attempt) + " elapsed_ms=" + std::to_string(whole_ms(elapsed)) +
            " limit_ms=" + std::to_string(whole_ms(config.slow_response_limit))));
      }
      // A template for another profile ends the wait at once instead of being retried.
      if (auto ok = validate_startup_template_candidate(chain_id, *fetched, strict); !ok) co_return err(ok.error());
      ++consecutive_successes;
      delay = config.initial_retry_delay;
      CORVANE_LOG_INFO("pool::server", "startup template readiness candidate accepted", log::kv("attempt", attempt),
                       log::kv("consecutive_successes", consecutive_successes),
                       log::kv("required_successes", required), log::kv("endpoint", endpoint),
                       log::kv("elapsed_ms", whole_ms(elapsed)), log::kv("chain_id", chain_id),
                       log::kv("params_id", fetched->vporam_params_id), log::kv("tier", fetched->vporam_tier),
                       log::kv("epoch", fetched->vporam_epoch),
                       log::kv("dataset_root", fetched->vporam_dataset_root.to_hex()));
      if (consecutive_successes >= required) {
        CORVANE_LOG_INFO("pool::server", "startup template readiness complete", log::kv("attempt", attempt),
                         log::kv("required_successes", required), log::kv("endpoint", endpoint));
        co_return std::move(fetched).value();
      }
      // After a success there is no sleep: continue goes straight to the deadline check and then
      // the next request.
      continue;
    }
    const PoolError& e = fetched.error();
    // Anything not judged transient ends the wait on its first occurrence.
    if (!is_transient_startup_template_error(e)) {
      co_return err(PoolError::config("startup template readiness permanent failure: endpoint=" + endpoint +
                                      " attempt=" + std::to_string(attempt) + " error=" + e.message()));
    }
    // Successes must be consecutive; one transient failure restarts the count.
    consecutive_successes = 0;
    const auto now = timeline.now();
    if (now >= deadline) {
      co_return err(PoolError::config("startup template readiness deadline reached after transient error: endpoint=" +
                                      endpoint + " attempt=" + std::to_string(attempt) + " error=" + e.message()));
    }
    // The sleep never runs past the deadline: with 300 ms left and a 4000 ms delay it sleeps 300
    // ms, after which the loop ends.
    const auto sleep = std::min<Clock::duration>(deadline - now, delay);
    CORVANE_LOG_WARN("pool::server", "startup template readiness transient failure; retrying",
                     log::kv("attempt", attempt), log::kv("endpoint", endpoint), log::kv("error", e.message()),
                     log::kv("sleep_ms", whole_ms(sleep)));
    co_await timeline.sleep(sleep);
    delay = std::min<Clock::duration>(2 * delay, config.max_retry_delay);
  } while (timeline.now() < deadline);

  // Reached when the deadline passes after a retry sleep, or after a success while the streak is
  // still short.
  co_return err(PoolError::config("startup template readiness deadline reached: endpoint=" + endpoint +
                                  " attempt=" + std::to_string(attempt) +
                                  " consecutive_successes=" + std::to_string(consecutive_successes) +
                                  " required_successes=" + std::to_string(required)));
}

support::Result<void, PoolError> validate_startup_template_candidate(const std::string& chain_id,
                                                                     const NodeTemplate& tmpl, bool strict) {
  // Only the two named chains have their own params id; any other chain id expects 1.
  const std::uint32_t expected = chain_id == "corvane-c6-lab" ? 3 : chain_id == "corvane-testnet" ? 2 : 1;
  if (tmpl.vporam_params_id != expected) {
    return err(PoolError::config("node template profile mismatch: chain_id=" + chain_id +
                                 " expected_params_id=" + std::to_string(expected) +
                                 " template_params_id=" + std::to_string(tmpl.vporam_params_id)));
  }
  // The tier bound applies only in strict mode; non-strict start-up accepts any tier here.
  if (strict && tmpl.vporam_tier > vporam::MAX_TIER) {
    return err(PoolError::dataset("invalid vporam_tier " + std::to_string(tmpl.vporam_tier)));
  }
  return {};
}

bool is_transient_startup_template_error(const PoolError& error) {
  // Node HTTP failures are judged by their text, lowercased in ASCII and searched for fragments.
  // "temporar" covers both temporary and temporarily, and a text like "HTTP 503" matches on its
  // code.
  if (const auto* node = std::get_if<PoolError::NodeHttp>(&error.kind())) {
    std::string lowered = node->text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    constexpr std::array<std::string_view, 10> fragments = {
        "timeout",         "timed out",     "deadline",  "connection refused", "connection reset",
        "connection aborted", "not connected", "temporar", "503",             "error sending request"};
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
  }
  if (error.is_io()) {
    // I/O failures are compared through the portable error condition, so platform codes map onto
    // the same errc values.
    const std::error_condition c = error.io_code().default_error_condition();
    return c == std::errc::connection_refused || c == std::errc::connection_reset ||
           c == std::errc::connection_aborted || c == std::errc::not_connected || c == std::errc::timed_out;
  }
  // Every other kind, dataset and configuration errors included, is permanent.
  return false;
}

support::Result<vporam::VporamParams, PoolError> params_for_template(const vporam::VporamParams& record,
                                                                     std::uint8_t tier, bool tier_mode) {
  // Without tier mode the record is returned as is and tier is ignored. With it, a tier that
  // with_tier_dataset_size refuses becomes a Dataset error.
  if (!tier_mode) return record;
  const auto sized = vporam::with_tier_dataset_size(record, tier);
  if (!sized) return err(PoolError::dataset("invalid vporam_tier " + std::to_string(tier)));
  return *sized;
}

}  // namespace corvane::pool
