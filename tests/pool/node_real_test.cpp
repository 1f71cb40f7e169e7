// The pool's node link against a real test-network node on loopback: the
// template the node serves passes the strict reader, the pool's own dataset
// for it has the root the node announced, and a block the pool builds from
// it (job, share, validator) is judged by the node with an outcome the pool
// reads.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "consensus/outcomes.hpp"
#include "crypto/hash.hpp"
#include "crypto/keys.hpp"
#include "node_link_support.hpp"
#include "share_mining.hpp"
#include "pool/dataset_cache.hpp"
#include "pool/jobs.hpp"
#include "pool/node_client.hpp"
#include "pool/share_validator.hpp"
#include "pool/template_readiness.hpp"
#include "testkit/http_client.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"
#include "vporam/params.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using consensus::SubmitBlockOutcome;
using pool_test::run;
using testkit::Program;

const std::string CHAIN = "corvane-testnet";

core_types::Bytes payout_script() {
  std::array<std::uint8_t, 32> secret{};
  secret[31] = 7;
  const auto key = crypto::public_key_from_secret(secret).value();
  return core_types::Bytes(key.begin(), key.end());
}

struct RealNode : ::testing::Test {
  testkit::TempDir root{"corvane-pool-node"};
  std::uint16_t port = testkit::free_loopback_port();
  asio::io_context io;
  // Keeps `io` running between the calls: without it the first finished call
  // would leave it stopped.
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  asio::thread_pool blocking{1};

  testkit::ProgramOptions node_options() {
    std::filesystem::create_directories(root.path() / "node-logs");
    testkit::ProgramOptions o;
    o.binary = CORVANE_NODE_BIN;
    o.args = {"--chain-id",   CHAIN,
              "--standalone", "--data-dir",
              (root.path() / "data").string(), "--rpc-bind",
              "127.0.0.1:" + std::to_string(port), "--p2p-listen",
              "/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port())};
    o.cwd = root.path();
    o.log_dir = root.path() / "node-logs";
    o.drop_env_prefixes = {"CORVANE_"};
    return o;
  }
};

TEST_F(RealNode, TemplateDatasetAndBlockSubmission) {
  Program node(node_options());
  ASSERT_TRUE(node.wait_for_line("HTTP API listening", 60s)) << node.logs();
  const NodeHttpClient client = NodeHttpClient::create("http://127.0.0.1:" + std::to_string(port)).value();
  // The node's first template waits for its dataset, which may take longer
  // than the pool's request deadline under the sanitizers on a loaded
  // machine: it is made once before the pool's client asks.
  ASSERT_EQ(testkit::HttpClient("127.0.0.1", port).get("/v1/mining/template").status, 200u) << node.logs();

  // The template, read strictly.
  const auto fetched = run(io, client.get_template());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message() << node.logs();
  const NodeTemplate& tmpl = *fetched;
  EXPECT_EQ(tmpl.height, 1u);
  EXPECT_EQ(tmpl.vporam_params_id, 2u);
  EXPECT_EQ(tmpl.vporam_epoch, 0u);
  EXPECT_EQ(tmpl.vporam_tier, 2u);
  EXPECT_TRUE(validate_startup_template_candidate(CHAIN, tmpl, true).ok());
  EXPECT_EQ(run(io, client.get_block_hash_at_height(0)).value(), tmpl.prev_hash);

  // The pool's dataset for it, tier mode as the pool would start with.
  PoolDatasetCache cache = PoolDatasetCache::new_for_chain(CHAIN, false);
  const auto params = params_for_template(*vporam::vporam_params(tmpl.vporam_params_id), tmpl.vporam_tier,
                                          cache.tier_keying());
  ASSERT_TRUE(params.ok());
  const auto cached = run(
      io, cache.get_or_compute_for_tier(tmpl.vporam_epoch, tmpl.vporam_tier, *params, client, blocking.get_executor()));
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  EXPECT_EQ(cached->root, tmpl.vporam_dataset_root);

  // A block found through a job and the share validator, as a session finds one.
  auto jobs = std::make_shared<JobCache>();
  const auto job = jobs->insert(build_job_template("1-0", tmpl, 0x01020304, payout_script()));
  ShareValidator validator(jobs, tmpl.difficulty_target, tmpl.difficulty_target, cached->dataset, CHAIN);
  std::optional<core_types::Block> found;
  for (std::uint64_t nonce = 0; nonce < 10'000 && !found; ++nonce) {
    const auto mined = pool_test::mine_share(*job, payout_script(), *cached->dataset, CHAIN, {9, 8, 7, 6},
                                             static_cast<std::uint32_t>(tmpl.timestamp), nonce);
    auto verdict = validator.validate(mined.share, tmpl.difficulty_target);
    if (verdict.ok()) found = std::move(verdict->block);
  }
  ASSERT_TRUE(found.has_value());

  const auto first = run(io, client.submit_block(*found));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->outcome, SubmitBlockOutcome::AcceptedNew) << (first->reason ? *first->reason : "") << node.logs();
  EXPECT_EQ(run(io, client.get_current_tip()).value(), 1u);
  EXPECT_EQ(run(io, client.get_block_hash_at_height(1)).value(), crypto::block_hash(found->header));

  const auto again = run(io, client.submit_block(*found));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->outcome, SubmitBlockOutcome::AlreadyKnown);

  // The same block with another nonce no longer matches its proof.
  core_types::Block forged = *found;
  forged.header.nonce += 1;
  const auto refused = run(io, client.submit_block(forged));
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->outcome, SubmitBlockOutcome::RejectedInvalid);
  EXPECT_TRUE(refused->reason.has_value());

  node.interrupt();
  const auto status = node.wait_exit(30s);
  EXPECT_TRUE(status && status->success()) << (status ? status->describe() : "still running") << node.logs();
}

}  // namespace
