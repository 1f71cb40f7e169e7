// A serving node that stops answering mid-download (SIGSTOP: its
// connections stay open, nothing comes back): the catch-up finishes from
// the other peer while the stalled one rests longer after each window it
// leaves unanswered.

#include <csignal>

#include "node/app/sync_scenarios.hpp"

namespace corvane::node::app {
namespace {

TEST_F(NodeSync, CatchUpFinishesFromAnotherPeerWhenTheServingOneStalls) {
  const auto chain = mined_chain(2'500);
  RunningNode s1 = start_with("s1", chain.blocks());
  RunningNode s2 = start_with("s2", chain.blocks());
  RunningNode client = start("client", {"--log-level", "info,p2p=debug", "--bootstrap", s1.full_addr(),
                                        "--bootstrap", s2.full_addr()});
  // The first batch of headers names the peer the blocks are coming from.
  const auto first = client.program->wait_for_line("DEBUG p2p: sync: headers received", 60s);
  ASSERT_TRUE(first) << client.program->logs();
  RunningNode& stalled = log_field(*first, "peer") == s1.peer_id ? s1 : s2;
  RunningNode& other = &stalled == &s1 ? s2 : s1;
  stalled.program->send_signal(SIGSTOP);

  EXPECT_TRUE(synced_to(client, chain.tip(), 300s)) << client.program->logs();
  // The stalled peer is rested, never blamed. Whether any request to it
  // failed depends on how much of its window it had served before the
  // stop (on a loaded machine, sometimes all of it), so only the absence of
  // blame is checked here; the rest itself is checked by the engine's tests.
  EXPECT_TRUE(lines_with(client, {"peer banned"}).empty()) << client.program->logs();
  stalled.program->send_signal(SIGCONT);
  stop(client);
  stop(other);
  stop(stalled);
}

}  // namespace
}  // namespace corvane::node::app
