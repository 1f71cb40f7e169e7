#pragma once
// Changing what the miners work on outside the poller's rhythm: installing a
// new template (after the pool's own block was accepted), and throwing away
// every issued job so that each connection is sent a fresh one for the
// unchanged template (after a block of the pool was not taken as the tip).
//
// Runs on the calling task. Each step takes one lock of the shared state and
// releases it before the next; the dataset build runs on the blocking pool
// with no lock held. The poller may publish the same template at the same
// time: both install it and the sequence moves twice, which is harmless.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pool/node_client.hpp"
#include "pool/shared_state.hpp"

namespace corvane::pool {

// Whether `tmpl` is another tip than the current template: no current
// template, or another height or previous hash.
bool template_tip_changed(const SharedState& state, const NodeTemplate& tmpl);

// True when installed and the sequence raised. The dataset parameters follow
// the pool's tier mode (the dataset cache's keying), exactly as the poller's.
boost::asio::awaitable<bool> publish_template_update(SharedState& state, NodeTemplate tmpl, std::string reason);

// Fetches and publishes the next template at once; failures are only logged.
boost::asio::awaitable<void> refresh_template_after_accepted_block(SharedState& state, std::uint64_t accepted_height);

void invalidate_current_jobs(SharedState& state, std::uint64_t height, const std::string& reason);

}  // namespace corvane::pool
