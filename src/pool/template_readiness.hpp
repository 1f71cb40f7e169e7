#pragma once
// The start-up wait for a node that serves usable templates: ask for the
// template until enough acceptable ones arrive in a row, retry transport
// trouble with a growing delay, refuse slow answers and templates of another
// chain, give up at an overall deadline. Also the parameter record of a
// template's dataset, which start-up and the template poller share.
//
// The wait runs on the start-up task, one request at a time; the clock and
// the sleep are injected so that tests run it on a fake timeline. The other
// functions are pure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pool/error.hpp"
#include "pool/node_client.hpp"
#include "pool/timeline.hpp"
#include "support/result.hpp"
#include "vporam/params.hpp"

namespace corvane::pool {

struct StartupTemplateReadinessConfig {
  std::uint64_t required_successes = 2;  // 0 counts as 1
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds initial_retry_delay{1'000};
  std::chrono::milliseconds max_retry_delay{5'000};
  std::chrono::milliseconds slow_response_limit{10'000};
};

// The template fetch the wait repeats; normally the node client's.
using TemplateFetch = std::function<boost::asio::awaitable<support::Result<NodeTemplate, PoolError>>()>;

boost::asio::awaitable<support::Result<NodeTemplate, PoolError>> wait_for_startup_template_readiness(
    std::string chain_id, const NodeHttpClient& node, StartupTemplateReadinessConfig config, bool strict);

// The same over any fetch and timeline.
boost::asio::awaitable<support::Result<NodeTemplate, PoolError>> wait_for_startup_template_readiness(
    std::string chain_id, TemplateFetch fetch, StartupTemplateReadinessConfig config, bool strict,
    Timeline timeline);

// The parameter set the chain's templates must carry ("corvane-c6-lab" 3,
// "corvane-testnet" 2, any other 1); strict also refuses tiers above 9.
support::Result<void, PoolError> validate_startup_template_candidate(const std::string& chain_id,
                                                                     const NodeTemplate& tmpl, bool strict);

// Whether a failure is worth another request: node transport trouble
// (judged by its text) and refused, reset or timed-out I/O.
bool is_transient_startup_template_error(const PoolError& error);

// Tier mode off: the record unchanged. On: the dataset size becomes
// (256 << tier) MiB, or Dataset "invalid vporam_tier {tier}" above 9.
support::Result<vporam::VporamParams, PoolError> params_for_template(const vporam::VporamParams& record,
                                                                     std::uint8_t tier, bool tier_mode);

}  // namespace corvane::pool
