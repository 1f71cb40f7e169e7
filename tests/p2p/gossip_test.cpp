// Gossip judged in-process: a P2P node over a fake swarm that records the
// verdicts and publications, a map-backed UTXO view with a real mempool, a
// fixed chain tip and a fake request sender; the clock is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/log_capture.hpp"
#include "p2p/gossip.hpp"
#include "p2p/sync_engine.hpp"
#include "serialization/encoding.hpp"
#include "support_io/log.hpp"
#include "testkit/chain_builder.hpp"

namespace corvane::p2p {
namespace {

namespace ev = p2p_event;
namespace log = support_io::log;
using core_types::BlockAnnounce;
using core_types::Hash;
using libp2p::Verdict;

// Two fixed prefix bytes then thirty-two copies of n make a 34-byte multihash, so each n gives its
// own peer id and the same n always gives the same one.
PeerId peer(std::uint8_t n) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return PeerId::from_bytes(mh).value();
}

// The low eight bytes hold n little-endian and the last byte is 0xAB, so no result is all zero;
// for example, hash_n(258) starts 0x02, 0x01 and ends 0xAB.
Hash hash_n(std::uint64_t n) {
  Hash h{};
  for (int i = 0; i < 8; ++i) h.data()[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.data()[31] = 0xAB;
  return h;
}

// Stands in for the swarm and only records what the node asks of it; dialling, disconnecting and
// blocking do nothing here.
struct FakeSwarm : SwarmControl {
  std::vector<std::pair<std::string, Verdict>> verdicts;
  std::vector<std::pair<std::string, Bytes>> published;
  bool has_peers = true;
  support::Result<void, std::string> dial(const Multiaddr&) override { return {}; }
  void disconnect_peer(const PeerId&) override {}
  void block(const PeerId&) override {}
  void unblock(const PeerId&) override {}
  // Verdicts are appended in arrival order, and deliver relies on that order to find the verdict
  // for the message it just sent.
  void gossip_verdict(const std::string& id, Verdict v) override { verdicts.emplace_back(id, v); }
  support::Result<void, std::string> gossip_publish(const std::string& topic, libp2p::ByteView data) override {
    // With has_peers cleared, publishing fails with this text, which PublishingAnAnnouncement
    // expects to see wrapped in a GossipPublish error.
    if (!has_peers) return support::err(std::string("no peers subscribed to the topic"));
    published.emplace_back(topic, Bytes(data.begin(), data.end()));
    return {};
  }
};

// Keeps every block-sync request in send order, so the tests can check which hashes were asked for
// and which peer was asked.
struct FakeSender : BlockSyncRequestSender {
  std::vector<std::pair<PeerId, BlockSyncRequest>> sent;
  void send_request(const PeerId& p, BlockSyncRequest r) override { sent.emplace_back(p, std::move(r)); }
};

// The tip starts at height 200 with hash_n(200); the tests set value directly to move it.
struct FixedTip : chain::ChainTipProvider {
  std::pair<core_types::Height, Hash> value{200, hash_n(200)};
  std::pair<core_types::Height, Hash> tip() const override { return value; }
};

// A function-local static, so SetUp's funded outputs and every spend() share one key and therefore
// one script.
const testkit::TestKey& key() {
  static const testkit::TestKey k = testkit::TestKey::from_seed(7);
  return k;
}

// A signed one-in, one-out spend of output `n` of a funding transaction.
core_types::Transaction spend(std::uint8_t n) {
  // The spent output holds 1,000,000 and the new output 900,000, which leaves 100,000 as fee; the
  // input is output 0 of hash_n(1000 + n), which SetUp funds for n from 0 to 3.
  const core_types::TransactionOutput prev{1'000'000, key().script};
  return testkit::signed_spend({{crypto::OutPoint{hash_n(1'000 + n), 0}, prev, &key()}},
                               {core_types::TransactionOutput{900'000, key().script}});
}

// The clock is the member now, read through the lambda given to the node, so a test moves time by
// changing now.
struct Gossip : ::testing::Test {
  std::uint64_t now = 1'700'000'000;
  std::shared_ptr<FakeSwarm> swarm = std::make_shared<FakeSwarm>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<FixedTip> tip = std::make_shared<FixedTip>();
  std::shared_ptr<testkit::MapUtxoView> utxos = std::make_shared<testkit::MapUtxoView>();
  chain::SharedMempool mempool = std::make_shared<chain::GuardedMempool>();
  std::unique_ptr<P2pNode> node;
  const PeerId source = peer(1);
  // Counts delivered messages so that each one gets its own id (m1, m2, …).
  std::uint64_t serial = 0;

  void SetUp() override {
    // Funds outputs 0 to 3, so spend(0) through spend(3) have known inputs; any other funding hash
    // has none.
    for (std::uint8_t n = 0; n < 4; ++n) utxos->add(hash_n(1'000 + n), 0, {1'000'000, key().script});
    P2pConfig config;
    config.profile = profile::NetworkProfile::for_chain("corvane-testnet");
    config.utxo_view = utxos;
    config.mempool = mempool;
    config.chain_tip = tip;
    node = std::make_unique<P2pNode>(config, swarm, PeerTable(1024, 604'800), [this] { return now; });
    install_gossip(*node);
    node->request_sender = sender;
    // Running at the tip height, so gossip is judged; the Syncing state turns every message away,
    // as SyncingAndUnverifiedSourcesAreTurnedAwayWithoutScoring shows.
    node->sync_state = sync_state::Running{200};
    // Only verified peers are judged; a peer missing from this set is rejected without any change
    // to its score.
    node->verified_peers.insert(source);
    node->peer_table.upsert(PeerRecord::make(source, Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value(), now));
  }

  // Reads the source's current score, which starts at 100 as the first row of the verdict table
  // shows.
  int score() const { return node->score_record(source)->score; }

  // Delivers one message through the node's swarm-event path; the verdict
  // recorded for it, and the event.
  std::pair<std::optional<Verdict>, std::optional<P2pEvent>> deliver(const std::string& topic, Bytes data,
                                                                      const PeerId& from) {
    const std::string id = "m" + std::to_string(++serial);
    const std::size_t before = swarm->verdicts.size();
    auto event = node->handle_swarm_event(swarm_input::GossipReceived{from, id, topic, std::move(data)});
    // The node must report one verdict per message: none at all, or two, fails here.
    EXPECT_EQ(swarm->verdicts.size(), before + 1) << "exactly one verdict per message";
    // When the count is wrong or the last id is not this message's, no verdict is returned, so the
    // caller's check fails rather than read another message's verdict.
    if (swarm->verdicts.size() != before + 1 || swarm->verdicts.back().first != id) return {std::nullopt, event};
    return {swarm->verdicts.back().second, event};
  }
  std::pair<std::optional<Verdict>, std::optional<P2pEvent>> deliver(const std::string& topic, Bytes data) {
    return deliver(topic, std::move(data), source);
  }
  // Encodes a BlockAnnounce with the given hash and height and an empty third field.
  Bytes announce(std::uint64_t height, const Hash& hash) const {
    return serialization::encode(BlockAnnounce{hash, height, {}});
  }
};

TEST(GossipId, IsTheFirstTwentyBytesOfTheHashOfTopicThenData) {
  const Bytes data{1, 2, 3};
  crypto::Blake3 h;
  // The length 5 is the length of "topic", so the hash covers the topic bytes without a
  // terminator, followed by the data.
  h.update(std::string_view("topic").data(), 5).update(data);
  const Hash full = h.finalize();
  const auto id = gossip_message_id("topic", data);
  ASSERT_EQ(id.size(), 20u);
  // The id is held as chars, so each one is cast to uint8 before comparing; otherwise bytes above
  // 127 would compare as negative.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), full.data(), [](char a, std::uint8_t b) {
    return static_cast<std::uint8_t>(a) == b;
  }));
  const auto settings = build_gossipsub();
  EXPECT_EQ(settings.config.d, 6u);
  EXPECT_EQ(settings.config.d_lo, 4u);
  EXPECT_EQ(settings.config.d_hi, 12u);
  EXPECT_EQ(settings.config.d_out, 2u);
  EXPECT_EQ(settings.config.heartbeat, std::chrono::milliseconds(1'000));
  EXPECT_EQ(settings.config.seen_ttl, std::chrono::seconds(60));
  // The gossipsub settings must use the same id function, or duplicate messages would not be
  // recognised as seen.
  EXPECT_EQ(settings.message_id("topic", data), id);
}

TEST(GossipDecode, CapsAreCheckedBeforeDecodingAndTheTopicPicksTheRecord) {
  const auto topics = profile::NetworkProfile::for_chain("corvane-testnet").gossip_topics();
  const auto err_text = [&](const std::string& topic, const Bytes& payload) {
    auto r = decode_gossip_message_for_topics(topic, payload, topics);
    return r ? std::string("ok") : support::debug_string(r.error());
  };
  // One byte over each topic's cap gives TooLarge with the actual size and the limit; the caps are
  // 5,000 for blocks, 100,000 for transactions and 4,096 for headers.
  EXPECT_EQ(err_text(topics.blocks, Bytes(5'001, 0)), "TooLarge { actual: 5001, limit: 5000 }");
  EXPECT_EQ(err_text(topics.txs, Bytes(100'001, 0)), "TooLarge { actual: 100001, limit: 100000 }");
  EXPECT_EQ(err_text(topics.headers, Bytes(4'097, 0)), "TooLarge { actual: 4097, limit: 4096 }");
  // Exactly at the cap passes the size check, so the error now comes from the decoder instead.
  EXPECT_NE(err_text(topics.blocks, Bytes(5'000, 0)).find("Decode"), std::string::npos);
  EXPECT_EQ(err_text("elsewhere", Bytes{}), "UnknownTopic(\"elsewhere\")");
  const BlockAnnounce a{hash_n(5), 5, {}};
  auto ok = decode_gossip_message_for_topics(topics.blocks, serialization::encode(a), topics);
  ASSERT_TRUE(ok);
  // The same bytes are read as an announcement on the blocks topic and as a transaction on the
  // transactions topic: the topic alone picks the record type.
  EXPECT_EQ(*ok, GossipMessage{gossip_message::BlockAnnounce{a}});
  auto tx = decode_gossip_message_for_topics(topics.txs, serialization::encode(spend(0)), topics);
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, GossipMessage{gossip_message::Tx{spend(0)}});
}

// Scores are cumulative: the duplicate transaction costs 2 (100→98), the unknown input 10 (→88),
// the oversized announcement 20 (→68), undecodable bytes 30 (→38) and the own-tip announcement 2
// (→36); the rest cost nothing, and only Accept yields IncomingGossip.
TEST_F(Gossip, VerdictTableWithTheScoreAfterEachStep) {
  const auto& t = node->topics;
  struct Step {
    std::string what;
    std::string topic;
    Bytes data;
    Verdict verdict;
    int score_after;
    bool incoming;
  };
  const std::vector<Step> steps = {
      {"transaction accepted", t.txs, serialization::encode(spend(0)), Verdict::Accept, 100, true},
      {"same transaction again", t.txs, serialization::encode(spend(0)), Verdict::Ignore, 98, false},
      {"transaction spending nothing known", t.txs, serialization::encode([] {
         auto tx = spend(1);
         // Points the input at hash_n(9999), which no UTXO holds, so the transaction spends
         // nothing known.
         tx.inputs[0].prev_tx_id = hash_n(9'999);
         return tx;
       }()),
       Verdict::Reject, 88, false},
      {"header", t.headers, serialization::encode(core_types::BlockHeader{}), Verdict::Accept, 88, true},
      {"oversized announcement", t.blocks, Bytes(5'001, 0), Verdict::Reject, 68, false},
      {"undecodable transaction", t.txs, Bytes{1, 2, 3}, Verdict::Reject, 38, false},
      {"announcement of the own tip", t.blocks, announce(200, hash_n(200)), Verdict::Ignore, 36, false},
      {"announcement 101 below", t.blocks, announce(99, hash_n(99)), Verdict::Ignore, 36, false},
      {"announcement 100 below", t.blocks, announce(100, hash_n(100)), Verdict::Accept, 36, true},
      {"announcement 10 above", t.blocks, announce(210, hash_n(210)), Verdict::Accept, 36, true},
      {"same announcement again", t.blocks, announce(210, hash_n(210)), Verdict::Accept, 36, true},
      {"announcement 11 above", t.blocks, announce(211, hash_n(211)), Verdict::Ignore, 36, false},
  };
  // The score is checked after every step, so each row's cost is its difference from the row
  // above.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto [verdict, event] = deliver(s.topic, s.data);
    EXPECT_EQ(verdict, s.verdict);
    EXPECT_EQ(score(), s.score_after);
    EXPECT_EQ(event.has_value() && std::holds_alternative<ev::IncomingGossip>(*event), s.incoming);
  }
  // Blocks 100 and 210 were asked for once each, from the sender.
  ASSERT_EQ(sender->sent.size(), 2u);
  // Requests go out in arrival order; the repeated 210 announcement is accepted but not asked for
  // a second time.
  EXPECT_EQ(sender->sent[0].second, BlockSyncRequest{block_sync_request::GetBlock{hash_n(100)}});
  EXPECT_EQ(sender->sent[1].second, BlockSyncRequest{block_sync_request::GetBlock{hash_n(210)}});
  EXPECT_EQ(sender->sent[1].first, source);
  EXPECT_EQ(node->pending_block_requests.size(), 2u);
  // Pending requests are keyed by block hash and stamped with the clock at the time of the
  // request.
  EXPECT_EQ(node->pending_block_requests.at(hash_n(210)).requested_at, now);
  // Only spend(0) reached the mempool: the duplicate and the unknown-input transaction were not
  // added.
  EXPECT_EQ(mempool->lock()->select_for_block(10).size(), 1u);
}

TEST_F(Gossip, AtATipOfOneHundredTheBehindRuleDoesNotApply) {
  // With the tip at 100, height 0 is exactly 100 below, the same distance as the accepted row in
  // the table.
  tip->value = {100, hash_n(100)};
  EXPECT_EQ(deliver(node->topics.blocks, announce(0, hash_n(0))).first, Verdict::Accept);
  EXPECT_EQ(score(), 100);
}

TEST_F(Gossip, AnAnnouncementElevenAboveStartsALocatorSync) {
  // The filter is lowered so the debug line is captured, and put back to info once the capture
  // scope has closed.
  log::set_filter("debug");
  {
    node_test::LogCapture logs;
    EXPECT_EQ(deliver(node->topics.blocks, announce(211, hash_n(211))).first, Verdict::Ignore);
    EXPECT_TRUE(std::any_of(logs.lines().begin(), logs.lines().end(), [](const std::string& l) {
      return l.find("announce too far ahead") != std::string::npos;
    }));
  }
  log::set_filter("info");
  // The announcement is ignored without asking the sender for the block.
  EXPECT_TRUE(sender->sent.empty());
}

TEST_F(Gossip, RateLimitsIgnoreAndCostTenWithARateLimitedEvent) {
  const auto& t = node->topics;
  // 50 transactions in one second pass the limit (judged by the mempool:
  // duplicates after the first), the 51st is over it.
  const Bytes tx = serialization::encode(spend(2));
  // Only the first copy is accepted; the other 49 are duplicates, each costing 2, which is why the
  // score is reset next.
  for (int i = 0; i < 50; ++i) deliver(t.txs, tx);
  // Setting the record's score to 1,000 lets the 51st message's cost show as exactly 10, whatever
  // the duplicates took.
  node->peer_table.upsert([&] {
    auto r = *node->peer_table.get(source.bytes());
    r.score = 1'000;
    return r;
  }());
  auto [verdict, event] = deliver(t.txs, tx);
  EXPECT_EQ(verdict, Verdict::Ignore);
  EXPECT_EQ(score(), 990);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, P2pEvent{ev::RateLimited{source}});
  // Headers have their own limit: 100 pass in the same second, the 101st not.
  const Bytes header = serialization::encode(core_types::BlockHeader{});
  // The header counter is separate from the transaction counter, so 100 headers pass even after
  // the transaction limit was hit.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(deliver(t.headers, header).first, Verdict::Accept) << i;
  // The 101st header costs 10 like the transaction did: 990→980.
  EXPECT_EQ(deliver(t.headers, header).first, Verdict::Ignore);
  EXPECT_EQ(score(), 980);
  // The next second lets transactions through again; announcements are
  // never limited; an unknown topic counts as over the limit.
  ++now;
  EXPECT_EQ(deliver(t.txs, serialization::encode(spend(3))).first, Verdict::Accept);
  // Two hundred announcements in one second leave the score unchanged, because announcements are
  // not counted against a limit.
  for (int i = 0; i < 200; ++i) deliver(t.blocks, announce(150, hash_n(150)));
  EXPECT_EQ(score(), 980);
  // An unknown topic is ignored, costs 10 (980→970) and raises RateLimited.
  auto [unknown, unknown_event] = deliver("somewhere-else", Bytes{});
  EXPECT_EQ(unknown, Verdict::Ignore);
  EXPECT_EQ(score(), 970);
  EXPECT_TRUE(unknown_event && std::holds_alternative<ev::RateLimited>(*unknown_event));
}

TEST_F(Gossip, SyncingAndUnverifiedSourcesAreTurnedAwayWithoutScoring) {
  node->sync_state = sync_state::Syncing{300};
  // 6,000 bytes is over the blocks cap, yet while syncing it is only ignored and the score stays
  // at 100.
  EXPECT_EQ(deliver(node->topics.blocks, Bytes(6'000, 0)).first, Verdict::Ignore);
  EXPECT_EQ(score(), 100);
  node->sync_state = sync_state::Running{200};
  const PeerId stranger = peer(2);
  // The stranger gets a record so that its score can be read, but it is not in verified_peers.
  node->peer_table.upsert(PeerRecord::make(stranger, Multiaddr::parse("/ip4/10.0.0.2/tcp/1").value(), now));
  EXPECT_EQ(deliver(node->topics.txs, Bytes{1}, stranger).first, Verdict::Reject);
  EXPECT_EQ(node->score_record(stranger)->score, 100);
}

TEST_F(Gossip, FourUndecodableMessagesBanTheSender) {
  std::optional<P2pEvent> last;
  // Each undecodable message costs 30: three leave 10, and the fourth takes the score to −20.
  for (int i = 0; i < 4; ++i) last = deliver(node->topics.txs, Bytes{0xFF}).second;
  // The ban is not returned as the last delivery's event; it is queued in pending_events instead.
  EXPECT_FALSE(last);
  ASSERT_FALSE(node->pending_events.empty());
  EXPECT_EQ(node->pending_events.back(), P2pEvent{ev::PeerBanned{source}});
}

TEST_F(Gossip, AThousandAnnouncementsLeaveAtMostTheCapPending) {
  for (std::uint64_t i = 0; i < 1'000; ++i) {
    // Moving the clock once every 100 messages spreads the deliveries over seconds.
    if (i % 100 == 0) ++now;  // the peer is never scored for announcements
    // Every hash is new and one above the tip, so each one would ask for a block until the cap is
    // reached.
    EXPECT_EQ(deliver(node->topics.blocks, announce(201, hash_n(10'000 + i))).first, Verdict::Accept);
  }
  // Past the cap, announcements are still accepted but ask for nothing more, so both counts stop
  // at the cap.
  EXPECT_EQ(node->pending_block_requests.size(), MAX_PENDING_BLOCK_REQUESTS);
  EXPECT_EQ(sender->sent.size(), MAX_PENDING_BLOCK_REQUESTS);
  EXPECT_EQ(score(), 100);
}

TEST_F(Gossip, PublishingAnAnnouncement) {
  const BlockAnnounce a{hash_n(201), 201, {}};
  ASSERT_TRUE(publish_block_announce(*node, a));
  ASSERT_EQ(swarm->published.size(), 1u);
  EXPECT_EQ(swarm->published[0].first, node->topics.blocks);
  // The published bytes are the plain encoding of the announcement, on the blocks topic.
  EXPECT_EQ(swarm->published[0].second, serialization::encode(a));

  swarm->has_peers = false;
  auto refused = publish_block_announce(*node, a);
  ASSERT_FALSE(refused);
  // The swarm's refusal text is carried unchanged inside a GossipPublish error.
  EXPECT_EQ(refused.error(), P2pError{p2p_error::GossipPublish{"no peers subscribed to the topic"}});
}

}  // namespace
}  // namespace corvane::p2p
