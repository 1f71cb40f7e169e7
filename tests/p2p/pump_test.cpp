// The event pump against a scripted swarm source and a fake steady clock:
// what it hands out first, its timers, its deadline and the end of the
// stream; the composed behaviour's member order; and start_node over a real
// swarm on loopback (listening, bootstrap dials, first event, peers.dat).
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/behaviour.hpp"
#include "p2p/identity.hpp"
#include "p2p/start.hpp"
#include "testkit/program.hpp"
#include "testkit/temp_dir.hpp"

namespace corvane::p2p {
namespace {

namespace asio = boost::asio;
namespace in = swarm_input;
namespace ev = p2p_event;
using namespace std::chrono_literals;
using Kind = PumpOutcome::Kind;

PeerId peer(std::uint8_t n) {
  Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return PeerId::from_bytes(mh).value();
}
Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

struct NullSwarm : SwarmControl {
  std::vector<std::string> dials;
  support::Result<void, std::string> dial(const Multiaddr& a) override {
    dials.push_back(a.to_string());
    return {};
  }
  void disconnect_peer(const PeerId&) override {}
  void block(const PeerId&) override {}
  void unblock(const PeerId&) override {}
};

// Hands out its script, one report per look; then nothing (or the end).
struct ScriptedSource : SwarmSource {
  std::deque<SwarmInput> script;
  bool end_when_empty = false;
  int waits = 0;
  std::vector<SwarmClock::time_point> wait_ends;  // of the waits counted
  asio::awaitable<SwarmNext> next(SwarmClock::time_point deadline) override {
    if (!script.empty()) {
      SwarmNext n{std::move(script.front()), false};
      script.pop_front();
      co_return n;
    }
    if (deadline != SwarmClock::time_point::min()) {
      ++waits;
      wait_ends.push_back(deadline);
    }
    co_return SwarmNext{std::nullopt, end_when_empty};
  }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // The swarm keeps work of its own on the context: run until the answer.
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return f.get();
}

struct Pump : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<NullSwarm> swarm = std::make_shared<NullSwarm>();
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  SwarmClock::time_point steady = SwarmClock::now();
  P2pNode node = make();
  int ticks = 0;

  P2pNode make() {
    P2pConfig config;
    config.profile = profile::NetworkProfile::for_chain("corvane-testnet");
    P2pNode n(config, swarm, PeerTable(1024, 604'800), [] { return std::uint64_t{1'000'000}; });
    n.source = source;
    n.steady_now = [this] { return steady; };
    n.sync_tick_fn = [this](P2pNode&, std::uint64_t) {
      ++ticks;
      return std::vector<SyncAction>{};
    };
    n.start_timers();
    return n;
  }
  PumpOutcome next() { return run(io, node.next_event(steady)); }
};

TEST_F(Pump, QueuedEventsThenActionsThenTheSwarm) {
  node.pending_events.push_back(ev::BootstrapNoNodes{});
  node.pending_sync_actions.push_back(sync_action::RequestHeaders{peer(1), 0, 10});
  node.pending_sync_actions.push_back(sync_action::EnterRunning{});
  node.pending_sync_actions.push_back(sync_action::RequestHeaders{peer(2), 0, 10});
  std::vector<std::size_t> executed;
  node.execute_sync_action_fn = [&](P2pNode&, SyncAction&& a) -> std::optional<P2pEvent> {
    executed.push_back(a.index());
    if (std::holds_alternative<sync_action::EnterRunning>(a)) return ev::SyncComplete{7};
    return std::nullopt;
  };
  source->script.push_back(in::PingFailure{peer(3), "x"});

  auto first = next();
  ASSERT_EQ(first.kind, Kind::Event);
  EXPECT_EQ(*first.event, P2pEvent(ev::BootstrapNoNodes{}));
  EXPECT_TRUE(executed.empty());

  // An action's event is handed out at once; the actions behind it wait.
  auto second = next();
  ASSERT_EQ(second.kind, Kind::Event);
  EXPECT_EQ(*second.event, P2pEvent(ev::SyncComplete{7}));
  EXPECT_EQ(executed.size(), 2u);
  EXPECT_EQ(node.pending_sync_actions.size(), 1u);

  auto third = next();
  ASSERT_EQ(third.kind, Kind::Event);
  EXPECT_EQ(*third.event, P2pEvent(ev::PingFailure{peer(3)}));
  EXPECT_EQ(executed.size(), 3u);

  // Nothing left and the deadline reached: a time-out, nothing lost.
  EXPECT_EQ(next().kind, Kind::TimedOut);
  source->end_when_empty = true;
  EXPECT_EQ(next().kind, Kind::StreamEnded);
}

TEST_F(Pump, EventsQueuedByAReportComeNextAndReportsWithoutEventsAreAbsorbed) {
  source->script.push_back(in::GossipOther{"heartbeat"});
  source->script.push_back(in::IdentifyReceived{peer(4), node.profile.identify_protocol(), "agent",
                                                {addr("/ip4/127.0.0.1/tcp/4000")}});
  source->script.push_back(in::PingFailure{peer(5), "x"});
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Event);
  EXPECT_EQ(*out.event, P2pEvent(ev::PeerAddedToTable{peer(4)}));
  out = next();
  ASSERT_EQ(out.kind, Kind::Event);
  EXPECT_EQ(*out.event, P2pEvent(ev::PingFailure{peer(5)}));
}

TEST_F(Pump, TimersFireOnePeriodAfterStartAndWaitsEndAtTheFirstOfThem) {
  // Before any period has passed nothing runs.
  EXPECT_EQ(next().kind, Kind::TimedOut);
  EXPECT_EQ(ticks, 0);

  // 5 s: the sync tick, and with no connection at all a dial first.
  node.bootstrap_addrs = {addr("/ip4/127.0.0.1/tcp/9")};
  steady += 5s;
  EXPECT_EQ(next().kind, Kind::TimedOut);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(swarm->dials, std::vector<std::string>{"/ip4/127.0.0.1/tcp/9"});
  EXPECT_EQ(node.next_sync, steady + 5s);

  // 60 s: maintenance lifts the ban that ended.
  PeerRecord banned = PeerRecord::make(peer(6), addr("/ip4/10.1.0.1/tcp/1"), 1'000'000);
  banned.banned_until_secs = 999'999;
  node.peer_table.upsert(banned);
  steady += 55s;
  EXPECT_EQ(next().kind, Kind::TimedOut);
  EXPECT_FALSE(node.peer_table.get(peer(6).bytes())->banned_until_secs);

  // A wait for a later deadline stops at the next timer.
  source->waits = 0;
  const auto deadline = steady + 1h;
  auto out = run(io, [&]() -> asio::awaitable<PumpOutcome> {
    // The fake clock reaches the deadline on the second wait.
    node.steady_now = [&] { return source->waits >= 2 ? deadline : steady; };
    co_return co_await node.next_event(deadline);
  }());
  EXPECT_EQ(out.kind, Kind::TimedOut);
  EXPECT_GE(source->waits, 2);
}

// An extra sync tick asked for comes at its time, between the periodic
// ones, which keep theirs; asked for twice, it comes at the later time.
TEST_F(Pump, AnExtraSyncTickComesWhenAskedWithoutMovingThePeriodicOnes) {
  const auto first_periodic = node.next_sync;
  node.sync_tick_after(1s);
  steady += 500ms;
  node.sync_tick_after(1s);
  EXPECT_EQ(next().kind, Kind::TimedOut);
  EXPECT_EQ(ticks, 0);

  // The wait stops at the extra tick, which leaves the periodic one as it was.
  const auto extra = steady + 1s;
  source->wait_ends.clear();
  source->waits = 0;
  auto out = run(io, [&]() -> asio::awaitable<PumpOutcome> {
    node.steady_now = [&] { return source->waits == 0 ? steady : source->waits == 1 ? extra : first_periodic; };
    co_return co_await node.next_event(first_periodic);
  }());
  EXPECT_EQ(out.kind, Kind::TimedOut);
  EXPECT_EQ(source->wait_ends, (std::vector{extra, first_periodic}));
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(node.next_extra_sync);
  EXPECT_EQ(node.next_sync, first_periodic + 5s);
}

TEST_F(Pump, PeersFileIsWrittenOnlyWithADirectory) {
  testkit::TempDir dir("corvane-pump");
  node.peer_table.upsert(PeerRecord::make(peer(7), addr("/ip4/10.2.0.1/tcp/1"), 1'000'000));
  ASSERT_TRUE(node.save_peers());  // no directory: nothing to do
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  node.p2p_dir = dir.path();
  ASSERT_TRUE(node.save_peers());
  auto loaded = load_peer_table(dir.path() / "peers.dat", 1024, 604'800);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->all_records(), node.known_peers());

  // A failing periodic save is only logged.
  node.p2p_dir = dir.path() / "missing" / "deeper";
  EXPECT_FALSE(node.save_peers());
  node.do_save();
}

// ---- the composed behaviour

struct ReadyMember : BehaviourMember {
  std::deque<SwarmInput> ready;
  std::optional<libp2p::SwarmEvent> observe(libp2p::SwarmEvent e) override { return e; }
  bool busy() const override { return false; }
  asio::awaitable<std::optional<SwarmInput>> poll() override {
    if (ready.empty()) co_return std::nullopt;
    auto out = std::move(ready.front());
    ready.pop_front();
    co_return out;
  }
};

TEST(Behaviour, TheSwarmsReportsComeBeforeTheRequestResponseMembers) {
  asio::io_context io;
  ReadyMember* member = nullptr;
  CorvaneBehaviour behaviour(
      io.get_executor(),
      BehaviourSettings{.identity = libp2p::Ed25519Keypair::generate(), .identify_protocol = "p", .agent_version = "a"},
      {"/test/1"}, [&](libp2p::Swarm&) {
        auto m = std::make_unique<ReadyMember>();
        member = m.get();
        return m;
      });
  member->ready.push_back(in::Other{"member"});
  // Listening readies a report of the swarm's own.
  const auto listen = addr("/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port()));
  ASSERT_TRUE(behaviour.swarm().listen_on(listen));
  auto first = run(io, behaviour.next(SwarmClock::time_point::min()));
  ASSERT_TRUE(first.input);
  EXPECT_TRUE(std::holds_alternative<in::NewListenAddr>(*first.input));
  auto second = run(io, behaviour.next(SwarmClock::time_point::min()));
  ASSERT_TRUE(second.input);
  EXPECT_TRUE(std::holds_alternative<in::Other>(*second.input));
  EXPECT_FALSE(run(io, behaviour.next(SwarmClock::time_point::min())).input);
}

// ---- start_node over a real swarm

TEST(StartNode, ListensDialsOnePerSubnetAndQueuesTheBootstrapEvent) {
  testkit::TempDir dir("corvane-start");
  {
    std::ofstream f(dir.path() / "bootstrap_nodes.toml");
    f << "bootstrap_nodes = [\"/ip4/10.9.0.1/tcp/1\", \"/ip4/10.9.7.7/tcp/1\", \"/ip4/127.0.0.1/tcp/1\", "
         "\"/ip4/127.0.0.2/tcp/1\"]\n";
  }
  // A record banned until far ahead is blocked again at start.
  PeerTable saved(1024, 604'800);
  PeerRecord banned = PeerRecord::make(peer(8), addr("/ip4/10.3.0.1/tcp/1"), system_now_secs());
  banned.banned_until_secs = system_now_secs() + 3600;
  saved.upsert(banned);
  ASSERT_TRUE(save_peer_table(saved, dir.path() / "peers.dat"));

  asio::io_context io;
  P2pConfig config;
  config.profile = profile::NetworkProfile::for_chain("corvane-testnet");
  config.p2p_dir = dir.path();
  config.listen_addr = addr("/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port()));
  auto started = start_node(io.get_executor(), libp2p::Ed25519Keypair::generate(), config);
  ASSERT_TRUE(started) << support::debug_string(started.error());
  P2pNode& node = **started;
  // 10.9.7.7 shares its /16 with 10.9.0.1; loopback addresses are exempt.
  EXPECT_EQ(node.pending_dials.size(), 3u);
  EXPECT_EQ(node.bootstrap_addrs.size(), 4u);
  ASSERT_EQ(node.pending_events.size(), 1u);
  EXPECT_EQ(node.pending_events.front(), P2pEvent(ev::BootstrapStarted{4}));
  EXPECT_EQ(node.known_peers().size(), 1u);
  auto first = run(io, node.next_event(SwarmClock::now() + 1s));
  ASSERT_EQ(first.kind, Kind::Event);
  EXPECT_EQ(*first.event, P2pEvent(ev::BootstrapStarted{4}));
  auto second = run(io, node.next_event(SwarmClock::now() + 1s));
  ASSERT_EQ(second.kind, Kind::Event);
  EXPECT_EQ(*second.event, P2pEvent(ev::ListenAddressAdded{config.listen_addr}));

  // The port is now taken: a second node cannot listen there.
  auto again = start_node(io.get_executor(), libp2p::Ed25519Keypair::generate(), config);
  ASSERT_FALSE(again);
  EXPECT_EQ(support::debug_string(again.error()),
            "Transport(\"listening on " + config.listen_addr.to_string() + ": Address already in use\")");

  // An address with a UDP port never reaches the transport.
  config.listen_addr = addr("/ip4/127.0.0.1/udp/1");
  auto udp = start_node(io.get_executor(), libp2p::Ed25519Keypair::generate(), config);
  ASSERT_FALSE(udp);
  EXPECT_EQ(support::debug_string(udp.error()), "AddrUnsupportedProtocol { protocol: \"/udp/1\" }");
}

TEST(StartNode, WithoutADirectoryNothingIsReadAndNoBootstrapIsAnEvent) {
  asio::io_context io;
  P2pConfig config;
  config.listen_addr = addr("/ip4/127.0.0.1/tcp/" + std::to_string(testkit::free_loopback_port()));
  auto started = start_node(io.get_executor(), libp2p::Ed25519Keypair::generate(), config);
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)->pending_events.size(), 1u);
  EXPECT_EQ((*started)->pending_events.front(), P2pEvent(ev::BootstrapNoNodes{}));
  EXPECT_TRUE((*started)->is_running());  // no chain-tip provider
  EXPECT_TRUE((*started)->save_peers());
}

}  // namespace
}  // namespace corvane::p2p
