// Block submission once shutdown has begun, in-process: the route's own
// state on a temporary data directory, the application gate closed as the
// shutdown closes it. A block is refused with 503 before it is applied,
// whether it arrives after the close or is still being validated (its
// dataset being generated) when the close comes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "node/app/app_state.hpp"
#include "node/http/mining.hpp"
#include "serialization/encoding.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_chain.hpp"

namespace corvane::node::http {
namespace {

using namespace std::chrono_literals;
using node::app::AppState;

AppState fresh_state(const testkit::TempDir& dir) {
  node::app::NodeConfig config;
  config.data_dir = dir.path();
  config.chain_id = "corvane-testnet";
  config.skip_p2p = true;
  auto created = AppState::create(std::move(config));
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

Request submission(std::string body) {
  Request req;
  req.method = Method::Post;
  req.path = "/v1/mining/submit_block";
  req.body = std::move(body);
  return req;
}

std::string encoded(const core_types::Block& block) {
  const auto bytes = serialization::encode(block);
  return std::string(bytes.begin(), bytes.end());
}

std::uint64_t tip_height(const AppState& state) { return state.store->read()->tip().value().value_or(0); }

TEST(SubmitDuringShutdown, NoBlockIsAppliedOnceTheGateCloses) {
  testkit::TestChain chain("corvane-testnet");
  const std::string block1 = encoded(chain.extend());
  const std::string refusal = "{\"error\":\"" + std::string(SUBMIT_SHUTTING_DOWN_TEXT) + "\"}";

  testkit::TempDir dir("corvane-submit-gate");
  const AppState state = fresh_state(dir);
  // Closed while the block's check generates the epoch's dataset: the
  // check ends, the application never begins.
  auto judged = std::async(std::launch::async, [&] {
    Request req = submission(block1);
    return post_mining_submit_block(state, req);
  });
  for (int i = 0; i < 60'000 && state.dataset_cache->generation_count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state.dataset_cache->generation_count(), 1u);
  state.apply_gate->close();
  const Response during = judged.get();
  EXPECT_EQ(during.status, 503u);
  EXPECT_EQ(during.body, refusal);
  EXPECT_EQ(tip_height(state), 0u);
  EXPECT_TRUE(state.apply_gate->idle());

  // Arriving after the close: refused before anything is read from it.
  Request garbage = submission("not a block");
  const Response after = post_mining_submit_block(state, garbage);
  EXPECT_EQ(after.status, 503u);
  EXPECT_EQ(after.body, refusal);

  // The same block on an open gate (the dataset is cached by now) is applied.
  testkit::TempDir other_dir("corvane-submit-gate-open");
  AppState open = fresh_state(other_dir);
  open.dataset_cache = state.dataset_cache;
  Request again = submission(block1);
  EXPECT_EQ(post_mining_submit_block(open, again).body, R"({"accepted":true,"outcome":"accepted_new","reason":null})");
  EXPECT_EQ(tip_height(open), 1u);
}

}  // namespace
}  // namespace corvane::node::http
