// The block-sync protocol's request-response settings between two swarms on
// loopback: a whole window of block requests handed over at once, as the
// sync does after a header window validates, is answered in full; none of
// it fails for want of queue room.

#include <gtest/gtest.h>

#include "libp2p/pumped_request_response.hpp"
#include "p2p/block_sync_protocol.hpp"

namespace corvane::p2p {
namespace {

using libp2p::testing::PumpedRequestResponse;
using libp2p::testing::Runtime;
namespace ev = libp2p::request_response_event;
using namespace std::chrono_literals;

constexpr const char* PROTOCOL = "/corvane/corvane-testnet/block-sync/1";

libp2p::SwarmConfig swarm_config() {
  libp2p::SwarmConfig c{libp2p::Ed25519Keypair::generate(), "corvane/corvane-testnet/0.1.0", "test-agent", {}};
  c.idle_timeout = 60s;
  return c;
}

TEST(BlockSyncWindow, AWholeWindowOfBlockRequestsIsAnswered) {
  const Bytes not_found = encode_response_frame(block_sync_response::NotFound{}).value();
  Runtime rt;
  PumpedRequestResponse ours(rt, swarm_config(), block_sync_config(PROTOCOL));
  PumpedRequestResponse theirs(rt, swarm_config(), block_sync_config(PROTOCOL),
                               [&](ev::InboundRequest& in) { in.channel.send(not_found); });
  libp2p::Multiaddr addr = theirs.listen();
  addr.push(libp2p::Component::p2p(theirs.peer_id()));
  ASSERT_TRUE(ours.call([&](libp2p::Swarm& s, libp2p::RequestResponse&) { return s.dial(addr).ok(); }));
  ASSERT_TRUE(ours.wait_swarm<libp2p::swarm_event::ConnectionEstablished>(5s));

  const PeerId them = theirs.peer_id();
  ours.call([&](libp2p::Swarm&, libp2p::RequestResponse& r) {
    for (std::size_t i = 0; i < MAX_HEADERS_PER_RESPONSE; ++i) {
      core_types::Hash hash{};
      hash.bytes[0] = static_cast<std::uint8_t>(i);
      hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      send_block_sync_request(r, them, block_sync_request::GetBlock{hash});
    }
    return 0;
  });
  for (std::size_t i = 0; i < MAX_HEADERS_PER_RESPONSE; ++i) {
    auto answer = ours.wait<ev::Response>(20s);
    ASSERT_TRUE(answer) << "answers: " << i;
    EXPECT_EQ(answer->response, std::vector<std::uint8_t>(not_found.begin() + FRAME_LENGTH_SIZE, not_found.end()));
  }
  EXPECT_FALSE(ours.wait<ev::OutboundFailure>(100ms));
}

}  // namespace
}  // namespace corvane::p2p
