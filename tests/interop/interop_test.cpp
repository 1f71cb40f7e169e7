// Interoperation with the JavaScript libp2p packages: a scripted JavaScript
// peer (peer.mjs) dials our listener and is dialled by us, over the real TCP,
// Noise and Yamux stack. Skipped, saying why, where Node.js or the installed
// packages are missing (scripts/test.sh installs them with `npm ci`).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "crypto/blake3.hpp"
#include "../libp2p/pumped_request_response.hpp"
#include "../libp2p/pumped_swarm.hpp"
#include "crypto/hash.hpp"
#include "libp2p/swarm.hpp"
#include "libp2p/transport.hpp"
#include "chain/adapters.hpp"
#include "chain/live_chain.hpp"
#include "p2p/block_sync_protocol.hpp"
#include "p2p/block_sync_server.hpp"
#include "support/hex.hpp"

// Passed to posix_spawnp so that the child starts with this process's environment, including the
// PATH used to find node.
extern char** environ;

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Directory holding peer.mjs and its node_modules; the child is started there and the prerequisite
// check looks there for the installed packages.
const fs::path INTEROP_DIR = CORVANE_INTEROP_DIR;
constexpr int MIN_NODE_MAJOR = 20;
// How long a wait for the other peer may last: a Node.js start, or a
// handshake under the sanitizers, on a loaded two-core machine. Each wait
// ends as soon as its event comes.
constexpr auto EVENT_WAIT = 60s;

// Why the JavaScript peer cannot run here, or nothing when it can.
std::optional<std::string> missing_prerequisite() {
  // The shell runs node; its version line, such as "v20.11.1", is read, and any error text is sent
  // to /dev/null so only stdout is seen.
  FILE* p = ::popen("node --version 2>/dev/null", "r");
  char buf[64] = {};
  const bool read = p && std::fgets(buf, sizeof buf, p);
  if (p) ::pclose(p);
  if (!read || buf[0] != 'v') return "Node.js not found (needs " + std::to_string(MIN_NODE_MAJOR) + " or later)";
  // atoi stops at the first dot, so "v20.11.1" gives 20; the text in the message below drops the
  // last character, the newline fgets kept.
  const int major = std::atoi(buf + 1);
  if (major < MIN_NODE_MAJOR)
    return "Node.js " + std::string(buf, std::strlen(buf) - 1) + " found, needs " + std::to_string(MIN_NODE_MAJOR) +
           " or later";
  if (!fs::exists(INTEROP_DIR / "node_modules/libp2p")) return "packages not installed (npm ci in tests/interop)";
  return std::nullopt;
}

// The JavaScript peer as a child process: its JSON lines on a pipe, its
// stdin held open until the peer is dropped.
class JsPeer {
 public:
  // Starts node peer.mjs with the given arguments, its stdout on one pipe and its stdin on
  // another. Both pipes are close-on-exec, and dup2 clears that flag on the copies made as
  // descriptors 0 and 1, so the child holds only those two ends. Closing in_ then gives it end of
  // input, and the read end sees end of output once the child exits.
  explicit JsPeer(std::vector<std::string> args) {
    int out[2], in[2];
    // If a pipe cannot be made the object keeps every descriptor at -1, so the destructor has
    // nothing to close or reap.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Running in INTEROP_DIR lets the relative "peer.mjs" and its node_modules resolve there.
    posix_spawn_file_actions_addchdir_np(&fa, INTEROP_DIR.c_str());
    args.insert(args.begin(), {"node", "peer.mjs"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp finds node on PATH. On failure pid_ stays -1, but the write end of out is still
    // closed below, so next() reads end of output at once instead of waiting out its timeout.
    if (::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;
  // Closing stdin first tells the child to stop. It then has 50 polls of 20 ms, about one second,
  // to exit. After that it is killed and reaped with a blocking waitpid, so no zombie is left.
  ~JsPeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // A moment to stop by itself, then it is killed.
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    // The read end is closed last, so the child never writes into a pipe with no reader while it
    // is still being waited for.
    if (out_ >= 0) ::close(out_);
  }

  // The next line, parsed; nothing on timeout or end of output.
  std::optional<json> next(std::chrono::milliseconds timeout = EVENT_WAIT) {
    // One deadline covers the whole call, so several partial reads together still end after
    // timeout, not after timeout per read.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        log_ += line + "\n";
        // Lines that are not JSON, such as stray output from node, are kept in the log and
        // skipped. Every line read is logged, so failed assertions can print what the peer said.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) return j;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // poll returns 0 on timeout and a negative value on error, and both end the wait with
      // nothing.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // End of output or a read error ends the call. A partial line still in buffer_ at that point
      // is never returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The next line with this event.
  std::optional<json> next_event(const std::string& event, std::chrono::milliseconds timeout = EVENT_WAIT) {
    for (;;) {
      auto j = next(timeout);
      // Lines with other events are consumed and lost, apart from the log. Each next() gets the
      // full timeout again, so the total wait can run longer while unrelated lines keep arriving.
      if (!j || (*j)["event"] == event) return j;
    }
  }
  const std::string& log() const { return log_; }

 private:
  // -1 means there is no child to wait for or kill.
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  // Holds bytes read past the last newline until the rest of their line arrives.
  std::string buffer_;
  std::string log_;
};

// The tests expect the JavaScript peer started with seed_hex(fill) to have this id, so the Ed25519
// key built from 32 bytes of fill must match.
PeerId id_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return PeerId::from_public_key(Ed25519Keypair::from_seed(seed).public_key());
}

// 32 copies of fill as hex, 64 characters, the form passed to the peer's --seed.
std::string seed_hex(std::uint8_t fill) { return support::to_hex(Bytes(32, fill)); }

using testing::Runtime;

class Interop : public ::testing::Test {
 protected:
  // Skipping in SetUp means no test body runs, and the reason appears in the test output.
  void SetUp() override {
    if (auto why = missing_prerequisite()) GTEST_SKIP() << *why;
  }
};

TEST_F(Interop, JavaScriptPeerDialsOurListener) {
  Runtime rt;
  const auto our_key = Ed25519Keypair::generate();
  const PeerId our_id = PeerId::from_public_key(our_key.public_key());
  // Port 0 lets the system pick a free port; listen_addrs() reports the one actually bound.
  auto listener = Listener::bind(rt.io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.ok());
  std::promise<TransportResult<std::shared_ptr<Connection>>> accepted;
  // Accepts one socket and upgrades it. The result, or the accept error, is put into the promise
  // exactly once, and the test thread waits on it.
  auto accept_one = [](Listener& l, TransportConfig config,
                       std::promise<TransportResult<std::shared_ptr<Connection>>>& out) -> asio::awaitable<void> {
    auto socket = co_await l.accept();
    if (!socket) {
      out.set_value(support::err(socket.error()));
      co_return;
    }
    out.set_value(co_await upgrade(std::move(*socket), config, false, std::nullopt));
  };
  // The coroutine takes the listener and the promise by reference, so both must outlive the wait
  // below.
  asio::co_spawn(rt.io, accept_one(**listener, TransportConfig{our_key, 10s, {}}, accepted), asio::detached);

  Multiaddr addr = (*listener)->listen_addrs().at(0);
  // With our peer id in the address, the JavaScript peer can check whom Noise authenticated.
  addr.push(Component::p2p(our_id));
  JsPeer js({"--seed", seed_hex(7), "--dial", addr.to_string(), "--steps", "open-unknown,wait-ms:1500,check-open"});
  auto conn_line = js.next_event("connection");
  ASSERT_TRUE(conn_line) << js.log();
  EXPECT_EQ((*conn_line)["peer"], our_id.to_base58());
  // "outbound" is from the JavaScript side, which dialled us.
  EXPECT_EQ((*conn_line)["direction"], "outbound");

  auto f = accepted.get_future();
  ASSERT_EQ(f.wait_for(EVENT_WAIT), std::future_status::ready);
  auto conn = f.get();
  ASSERT_TRUE(conn.ok()) << support::debug_string(conn.error());
  // The remote id proves the Noise handshake authenticated the seed-7 key that the child was
  // given.
  EXPECT_EQ((*conn)->remote_peer(), id_of_seed(7));

  // A protocol we lack is refused with "na"; the keep-alive pings of its
  // Yamux are answered, so the connection is still open afterwards.
  auto na = js.next_event("step");
  ASSERT_TRUE(na) << js.log();
  EXPECT_EQ((*na)["name"], "open-unknown");
  EXPECT_TRUE((*na)["ok"].get<bool>()) << js.log();
  // The wait-ms step's line is only consumed so that the next step read is check-open.
  auto waited = js.next_event("step");
  ASSERT_TRUE(waited) << js.log();
  auto open = js.next_event("step");
  ASSERT_TRUE(open) << js.log();
  EXPECT_EQ((*open)["name"], "check-open");
  EXPECT_TRUE((*open)["ok"].get<bool>()) << js.log();
  EXPECT_TRUE(js.next_event("done")) << js.log();
  (*listener)->close();
}

TEST_F(Interop, WeDialTheJavaScriptPeer) {
  Runtime rt;
  // --stay keeps the child serving after its steps, so our dial and ping still find it.
  JsPeer js({"--seed", seed_hex(9), "--listen", "--stay"});
  auto started = js.next_event("started");
  ASSERT_TRUE(started) << js.log();
  ASSERT_FALSE((*started)["addrs"].empty()) << js.log();
  // The first reported listen address is used.
  auto addr = Multiaddr::parse((*started)["addrs"][0].get<std::string>());
  ASSERT_TRUE(addr.ok());

  const auto our_key = Ed25519Keypair::generate();
  // Dial, then echo 32 bytes through the peer's ping protocol.
  struct Outcome {
    std::optional<TransportError> error;
    std::optional<PeerId> remote;
    Bytes sent, echoed;
  };
  std::promise<Outcome> done;
  // Dials, records the remote id, opens a ping stream, writes 32 bytes and reads until 32 come
  // back, the stream ends or an error occurs, then closes. Each exit path sets the promise exactly
  // once.
  auto session = [](asio::any_io_executor ex, TransportConfig config, Multiaddr addr,
                    std::promise<Outcome>& out) -> asio::awaitable<void> {
    Outcome o;
    auto conn = co_await dial(ex, config, addr);
    if (!conn) {
      o.error = conn.error();
      out.set_value(std::move(o));
      co_return;
    }
    o.remote = (*conn)->remote_peer();
    // The list holds the protocols to propose on the new stream; only ping is offered.
    std::vector<std::string> ping_protocol(1, "/ipfs/ping/1.0.0");
    auto stream = co_await (*conn)->open_stream(std::move(ping_protocol));
    if (!stream) {
      o.error = stream.error();
      out.set_value(std::move(o));
      co_return;
    }
    o.sent = Bytes(32);
    // Byte i is i*7+1, so the 32 bytes run 1, 8, 15 up to 218, all distinct, and an echo that
    // reorders or drops bytes fails the comparison.
    for (std::size_t i = 0; i < 32; ++i) o.sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (auto w = co_await (*stream)->write_all(o.sent); !w) o.error = w.error();
    Bytes buf(64);
    // A read of 0 bytes is end of stream and stops the loop. buf is 64 bytes, so extra bytes past
    // 32 would also land in echoed and fail the comparison.
    while (!o.error && o.echoed.size() < 32) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n || *n == 0) break;
      o.echoed.insert(o.echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // Closed before the promise is fulfilled, so the JavaScript side has seen the whole session
    // when the test goes on.
    co_await (*conn)->close();
    out.set_value(std::move(o));
  };
  asio::co_spawn(rt.io, session(rt.io.get_executor(), TransportConfig{our_key, 10s, {}}, *addr, done), asio::detached);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(EVENT_WAIT), std::future_status::ready) << js.log();
  Outcome o = f.get();
  // The streamed message is built only when the assertion fails, so *o.error is read only when it
  // holds a value.
  ASSERT_FALSE(o.error) << support::debug_string(*o.error) << "\n" << js.log();
  EXPECT_EQ(o.remote, id_of_seed(9));
  EXPECT_EQ(o.echoed, o.sent);
  // "inbound" is from the JavaScript side; the peer it names must be the key generated above.
  auto conn_line = js.next_event("connection");
  ASSERT_TRUE(conn_line) << js.log();
  EXPECT_EQ((*conn_line)["peer"], PeerId::from_public_key(our_key.public_key()).to_base58());
  EXPECT_EQ((*conn_line)["direction"], "inbound");
}


// --- the swarm: identify and ping in both directions ---

constexpr const char* OUR_VERSION = "corvane/corvane-testnet/0.1.0";
constexpr const char* OUR_AGENT = "corvane-node/0.1.0";
constexpr const char* THEIR_VERSION = "js-peer/interop/7";

// Each call makes a fresh identity. The 500 ms ping interval makes our own ping fire within the
// test's waits, and both meshsub versions are listed so identify advertises them.
SwarmConfig interop_config() {
  SwarmConfig c{Ed25519Keypair::generate(), OUR_VERSION, OUR_AGENT, {"/meshsub/1.1.0", "/meshsub/1.0.0"}};
  c.ping_interval = 500ms;
  return c;
}

// What the JavaScript peer saw of us (its identify and ping steps), and what
// we saw of it.
void check_both_directions(JsPeer& js, testing::Pumped& ours) {
  // The steps arrive in the order given by --steps: identify first, then ping.
  auto id_step = js.next_event("step");
  ASSERT_TRUE(id_step) << js.log();
  EXPECT_EQ((*id_step)["name"], "identify");
  ASSERT_TRUE((*id_step)["ok"].get<bool>()) << js.log();
  const json& detail = (*id_step)["detail"];
  EXPECT_EQ(detail["protocolVersion"], OUR_VERSION);
  EXPECT_EQ(detail["agentVersion"], OUR_AGENT);
  // The peer id the JavaScript side read from our identify must be the swarm's own.
  EXPECT_EQ(detail["peer"], ours->local_peer_id().to_base58());
  const auto protocols = detail["protocols"].get<std::vector<std::string>>();
  for (const char* p : {"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0", "/meshsub/1.1.0", "/meshsub/1.0.0"})
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), p), protocols.end()) << p;

  auto ping_step = js.next_event("step");
  ASSERT_TRUE(ping_step) << js.log();
  EXPECT_EQ((*ping_step)["name"], "ping");
  EXPECT_TRUE((*ping_step)["ok"].get<bool>()) << js.log();
  // The ping detail is the measured round trip; only that it is not negative is checked.
  EXPECT_GE((*ping_step)["detail"].get<double>(), 0.0);

  // Generous waits: the suite runs these beside sanitized builds of
  // everything else, and a starved JavaScript peer answers late.
  auto theirs = ours.wait<swarm_event::IdentifyReceived>(EVENT_WAIT);
  ASSERT_TRUE(theirs) << js.log();
  EXPECT_EQ(theirs->peer, id_of_seed(11));
  // The protocol version arrives as bytes; it must be the text passed to the child with
  // --protocol-version.
  EXPECT_EQ(std::string(theirs->info.protocol_version.begin(), theirs->info.protocol_version.end()), THEIR_VERSION);
  auto pong = ours.wait<swarm_event::PingSuccess>(EVENT_WAIT);
  ASSERT_TRUE(pong) << js.log();
  EXPECT_EQ(pong->peer, id_of_seed(11));
  // A round trip under 5 s, well below EVENT_WAIT.
  EXPECT_LT(pong->rtt, 5s);
}

// The JavaScript peer dials our swarm's listener, so our side of the connection is not the
// dialler.
TEST_F(Interop, SwarmIdentifyAndPingWhenTheJavaScriptPeerDials) {
  testing::Runtime rt;
  testing::Pumped ours(rt, interop_config());
  Multiaddr addr =
      ours.call([](Swarm& s) { return s.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).value().at(0); });
  // Our peer id is appended so the JavaScript side can dial with a known identity.
  addr.push(Component::p2p(ours->local_peer_id()));
  // Staying after its steps: our own ping may come after its last one.
  JsPeer js({"--seed", seed_hex(11), "--dial", addr.to_string(), "--stay", "--protocol-version", THEIR_VERSION,
             "--steps", "identify,ping"});
  auto est = ours.wait<swarm_event::ConnectionEstablished>(EVENT_WAIT);
  ASSERT_TRUE(est) << js.log();
  EXPECT_FALSE(est->endpoint.dialer);
  check_both_directions(js, ours);
}

TEST_F(Interop, SwarmIdentifyAndPingWhenWeDial) {
  testing::Runtime rt;
  testing::Pumped ours(rt, interop_config());
  JsPeer js({"--seed", seed_hex(11), "--listen", "--stay", "--protocol-version", THEIR_VERSION, "--steps",
             "identify,ping"});
  auto started = js.next_event("started");
  ASSERT_TRUE(started) << js.log();
  auto addr = Multiaddr::parse((*started)["addrs"][0].get<std::string>());
  ASSERT_TRUE(addr.ok());
  // The call only starts the dial; the connection is awaited as an event below.
  ASSERT_TRUE(ours.call([&](Swarm& s) { return s.dial(*addr).ok(); }));
  auto est = ours.wait<swarm_event::ConnectionEstablished>(EVENT_WAIT);
  ASSERT_TRUE(est) << js.log();
  // Here we dialled, so the endpoint must say dialer.
  EXPECT_TRUE(est->endpoint.dialer);
  check_both_directions(js, ours);
}

// --- gossipsub with the JavaScript router, both directions ---

const std::string BLOCKS = "corvane/corvane-testnet/blocks/1";
const std::string TXS = "corvane/corvane-testnet/txs/1";

// Message ids are the first 20 bytes of BLAKE3 over topic then data, so they depend only on topic
// and payload; a copy arriving again has the same id.
MessageId first20(std::string_view topic, ByteView data) {
  const auto h = crypto::Blake3().update(topic.data(), topic.size()).update(data).finalize();
  return MessageId(reinterpret_cast<const char*>(h.data()), 20);
}

SwarmConfig gossip_config() {
  SwarmConfig c{Ed25519Keypair::generate(), OUR_VERSION, OUR_AGENT, {}};
  // Gossipsub with default settings; no extra protocols are listed here, unlike interop_config.
  c.gossipsub = SwarmGossipsub{first20, GossipsubConfig{}};
  return c;
}

// Both topics are subscribed before any connection exists, so each test starts with the same local
// subscriptions.
void subscribe_both(testing::Pumped& ours) {
  ours.call([](Swarm& s) {
    s.gossip_subscribe(BLOCKS);
    s.gossip_subscribe(TXS);
    return 0;
  });
}

const std::string THEIR_DATA = "6a732d626c6f636b2d616e6e6f756e6365";  // "js-block-announce"
const std::string OUR_DATA = "corvane transaction bytes";

// The child joins both topics, and its steps are "gossip-wait-sub:" plus the blocks topic, then
// "gossip-publish:" plus that topic and the hex data, then "wait-ms:3000". The wait gives our
// publish time to reach it before "done".
std::vector<std::string> gossip_args() {
  return {"--seed", seed_hex(13), "--gossip", BLOCKS + "," + TXS, "--steps",
          "gossip-wait-sub:" + BLOCKS + ",gossip-publish:" + BLOCKS + ":" + THEIR_DATA + ",wait-ms:3000"};
}

// Subscriptions seen each way; the JavaScript peer's message reaches us once
// and intact, and ours reaches it once, intact and signed by us.
void check_gossip_both_ways(JsPeer& js, testing::Pumped& ours) {
  const PeerId js_id = id_of_seed(13);
  std::set<std::string> ours_subscribed;
  // Exactly two subscription events are awaited and put in a set, so their order does not matter.
  for (int i = 0; i < 2; ++i) {
    auto sub = ours.wait_gossip<GossipPeerSubscribed>(EVENT_WAIT);
    ASSERT_TRUE(sub) << js.log();
    EXPECT_EQ(sub->peer, js_id);
    ours_subscribed.insert(sub->topic);
  }
  EXPECT_EQ(ours_subscribed, (std::set<std::string>{BLOCKS, TXS}));

  auto got = ours.wait_gossip<GossipMessageReceived>(EVENT_WAIT);
  ASSERT_TRUE(got) << js.log();
  EXPECT_EQ(got->topic, BLOCKS);
  // The data is compared as hex against the same hex string that was given to the child to
  // publish.
  EXPECT_EQ(support::to_hex(got->data), THEIR_DATA);
  EXPECT_EQ(got->author, js_id);
  EXPECT_EQ(got->source, js_id);
  // Reports the received message as accepted, the validation result the router waits for on this
  // id.
  ours.call([&](Swarm& s) {
    s.gossip_verdict(got->id, Verdict::Accept);
    return 0;
  });

  const Bytes data(OUR_DATA.begin(), OUR_DATA.end());
  // Our publish comes only after their message was received, so the connection and subscriptions
  // are in place.
  auto published = ours.call([&](Swarm& s) { return s.gossip_publish(TXS, data); });
  ASSERT_TRUE(published.ok()) << publish_error_text(published.error());

  // Everything the JavaScript peer reports until its steps are done.
  std::set<std::string> theirs_subscribed;
  int our_copies = 0;
  bool published_theirs = false;
  // Reads every line until "done"; a missing line means the child's output ended or timed out
  // before its steps finished.
  for (;;) {
    auto line = js.next();
    ASSERT_TRUE(line) << js.log();
    const std::string event = (*line)["event"];
    if (event == "done") break;
    // Only subscribe announcements about our own peer count; unsubscribes and other peers are
    // ignored.
    if (event == "gossip-subscription" && (*line)["peer"] == ours->local_peer_id().to_base58() &&
        (*line)["subscribe"].get<bool>())
      theirs_subscribed.insert((*line)["topic"].get<std::string>());
    if (event == "gossip-message") {
      EXPECT_EQ((*line)["topic"], TXS);
      EXPECT_EQ((*line)["data"], support::to_hex(data));
      EXPECT_EQ((*line)["from"], ours->local_peer_id().to_base58());
      EXPECT_TRUE((*line)["signed"].get<bool>());
      ++our_copies;
    }
    if (event == "step" && std::string((*line)["name"]).starts_with("gossip-publish")) {
      EXPECT_TRUE((*line)["ok"].get<bool>()) << js.log();
      published_theirs = true;
    }
  }
  EXPECT_TRUE(published_theirs) << js.log();
  EXPECT_EQ(theirs_subscribed, (std::set<std::string>{BLOCKS, TXS})) << js.log();
  // Exactly one copy: a second delivery of our message would show up as a count of 2.
  EXPECT_EQ(our_copies, 1) << js.log();
  // Nothing further may arrive within 200 ms, so their message was delivered to us only once.
  EXPECT_FALSE(ours.wait_gossip<GossipMessageReceived>(200ms));
}

// The JavaScript peer dials, with our listen address appended after the gossip arguments.
TEST_F(Interop, GossipBothWaysWhenTheJavaScriptPeerDials) {
  testing::Runtime rt;
  testing::Pumped ours(rt, gossip_config());
  subscribe_both(ours);
  Multiaddr addr =
      ours.call([](Swarm& s) { return s.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).value().at(0); });
  addr.push(Component::p2p(ours->local_peer_id()));
  auto args = gossip_args();
  args.insert(args.end(), {"--dial", addr.to_string()});
  JsPeer js(args);
  check_gossip_both_ways(js, ours);
}

// We dial a listening JavaScript peer; --stay keeps it up after its steps.
TEST_F(Interop, GossipBothWaysWhenWeDial) {
  testing::Runtime rt;
  testing::Pumped ours(rt, gossip_config());
  subscribe_both(ours);
  auto args = gossip_args();
  args.insert(args.end(), {"--listen", "--stay"});
  JsPeer js(args);
  auto started = js.next_event("started");
  ASSERT_TRUE(started) << js.log();
  auto addr = Multiaddr::parse((*started)["addrs"][0].get<std::string>());
  ASSERT_TRUE(addr.ok());
  ASSERT_TRUE(ours.call([&](Swarm& s) { return s.dial(*addr).ok(); }));
  check_gossip_both_ways(js, ours);
}

// --- block sync over request-response ---

constexpr const char* BLOCK_SYNC = "/corvane/corvane-testnet/block-sync/1";

// A served chain of heights 0..9, answered through the node's own glue.
struct BlockSyncServer {
  // peer is declared last and reset first, while serving, live and rt still exist, because its
  // handler reads serving.
  node_test::LiveChain live;
  testkit::SyntheticChain chain{1};
  p2p::BlockSyncServing serving;
  testing::Runtime rt;
  std::optional<testing::PumpedRequestResponse> peer;

  // Ten blocks are added to the synthetic chain and all connected into the live store, which the
  // adapters below serve.
  BlockSyncServer() {
    for (int h = 0; h < 10; ++h) chain.extend();
    live.connect_all(chain.blocks(), 10);
    // The predicate admits every peer; the store adapter gets its own mutex, mempool and reorg
    // context, and the tip adapter reads the same store.
    serving = {"corvane-testnet", false, [](const PeerId&) { return true; },
               std::make_shared<chain::ChainStoreAdapter>(live.store, live.utxo, std::make_shared<std::mutex>(),
                                                          std::make_shared<chain::GuardedMempool>(),
                                                          std::make_shared<chain::ReorgValidationCtx>()),
               std::make_shared<chain::ChainTipAdapter>(live.store)};
    // Inbound requests go through the node's own conversion to swarm input and its answer
    // function, so the test covers that path. Anything that does not come out as a
    // request-response input with an inbound request is dropped without an answer.
    peer.emplace(rt, interop_config(), p2p::block_sync_config(BLOCK_SYNC),
                 [this](request_response_event::InboundRequest& in) {
                   auto input = p2p::to_swarm_input(RequestResponseEvent{std::move(in)});
                   auto* rr = std::get_if<p2p::swarm_input::RequestResponse>(&input);
                   if (!rr || !rr->inbound_request) return;
                   rr->respond(p2p::answer_block_sync_request(serving, rr->peer, std::move(*rr->inbound_request)));
                 });
  }
  // Explicit reset stops the pumped peer before any member is destroyed.
  ~BlockSyncServer() { peer.reset(); }

  // The answer body our serving gives, as hex.
  std::string expected(const p2p::BlockSyncResponse& r) const {
    // The answer is framed as the server would send it, and the frame's first 4 bytes are dropped
    // so the rest matches the body the JavaScript peer reports.
    Bytes frame = p2p::encode_response_frame(r).value();
    return support::to_hex(ByteView(frame).subspan(4));
  }
};

TEST_F(Interop, JavaScriptPeerFetchesHeadersAndBlocksFromUs) {
  BlockSyncServer server;
  Multiaddr addr = server.peer->listen();
  addr.push(Component::p2p(server.peer->peer_id()));
  const core_types::Block& block = server.chain.at(3);
  const std::string hash = support::to_hex(crypto::block_hash(block.header).bytes);
  // Steps: five headers from height 0, the block at height 3 by hash, five headers from height 10
  // (above the tip), a request without half-close, and an oversized length.
  JsPeer js({"--seed", seed_hex(13), "--dial", addr.to_string(), "--steps",
             "bs-headers:0:5,bs-block:" + hash + ",bs-headers:10:5,bs-no-halfclose,bs-oversized"});

  p2p::block_sync_response::Headers first5;
  for (std::uint64_t h = 0; h < 5; ++h) first5.headers.push_back(server.chain.at(h).header);
  p2p::block_sync_response::Headers genesis_only;
  genesis_only.headers.push_back(server.chain.at(0).header);
  struct Expect {
    std::string step;
    std::uint32_t tag;
    std::string body;
  };
  // Tags are the values the JavaScript peer reports for each answer; bodies are what our serving
  // would send for the same request.
  const std::vector<Expect> table{
      {"bs-headers:0:5", 2, server.expected(first5)},
      {"bs-block:" + hash, 0, server.expected(p2p::block_sync_response::Block{block})},
      {"bs-headers:10:5", 2, server.expected(p2p::block_sync_response::Headers{})},  // above the tip
      {"bs-no-halfclose", 2, server.expected(genesis_only)},
  };
  // Steps arrive in --steps order, so the table is checked in the same order.
  for (const auto& e : table) {
    auto step = js.next_event("step");
    ASSERT_TRUE(step) << js.log();
    EXPECT_EQ((*step)["name"], e.step);
    ASSERT_TRUE((*step)["ok"].get<bool>()) << js.log();
    EXPECT_EQ((*step)["detail"]["tag"], e.tag) << e.step;
    EXPECT_EQ((*step)["detail"]["body"], e.body) << e.step;
  }
  // A length of 2^32-1 is refused from the length field alone: the stream is
  // reset at once, with no answer and no time-out.
  auto oversized = js.next_event("step");
  ASSERT_TRUE(oversized) << js.log();
  EXPECT_TRUE((*oversized)["ok"].get<bool>()) << js.log();
  // The reset must come well inside 5000 ms, the time the peer reports for that step.
  EXPECT_LT((*oversized)["detail"]["ms"].get<int>(), 5000) << js.log();
  // Our side records the refused request as an inbound failure.
  auto failed = server.peer->wait<request_response_event::InboundFailure>(EVENT_WAIT);
  ASSERT_TRUE(failed);
  // 4294967295 is 2^32-1, the largest 4-byte length; it exceeds the 4096-byte request bound and is
  // refused on the length alone.
  EXPECT_EQ(support::debug_string(failed->error),
            "Io(\"request too large: 4294967295 > 4096 bytes (anti-DoS bound)\")");
  EXPECT_TRUE(js.next_event("done")) << js.log();
}

// The JavaScript peer answers every block-sync request with the canned frame, passed as hex; the
// test checks our decoding of that answer.
TEST_F(Interop, OurRequestGetsTheJavaScriptHandlersAnswer) {
  const Bytes canned = p2p::encode_response_frame(p2p::block_sync_response::NotFound{}).value();
  testing::Runtime rt;
  testing::PumpedRequestResponse ours(rt, interop_config(), p2p::block_sync_config(BLOCK_SYNC));
  JsPeer js({"--seed", seed_hex(15), "--listen", "--stay", "--bs-answer", support::to_hex(canned)});
  auto started = js.next_event("started");
  ASSERT_TRUE(started) << js.log();
  auto addr = Multiaddr::parse((*started)["addrs"][0].get<std::string>());
  ASSERT_TRUE(addr.ok());
  // We dial; the connection must exist before the request is sent.
  ASSERT_TRUE(ours.call([&](Swarm& s, RequestResponse&) { return s.dial(*addr).ok(); }));
  ASSERT_TRUE(ours.wait_swarm<swarm_event::ConnectionEstablished>(EVENT_WAIT)) << js.log();

  const p2p::BlockSyncRequest request = p2p::block_sync_request::GetHeaders{7, 3};
  // The id from sending must be the one on the response, so answers are matched to their requests.
  const RequestId id = ours.call(
      [&](Swarm&, RequestResponse& r) { return p2p::send_block_sync_request(r, id_of_seed(15), request); });
  auto got = ours.wait<request_response_event::Response>(EVENT_WAIT);
  ASSERT_TRUE(got) << js.log();
  EXPECT_EQ(got->id, id);
  auto input = p2p::to_swarm_input(RequestResponseEvent{std::move(*got)});
  auto* rr = std::get_if<p2p::swarm_input::RequestResponse>(&input);
  // An answer must be present and must have decoded without error before its kind is checked.
  ASSERT_TRUE(rr && rr->answer && rr->answer->ok());
  EXPECT_TRUE(std::holds_alternative<p2p::block_sync_response::NotFound>(rr->answer->value()));
  EXPECT_EQ(rr->peer, id_of_seed(15));

  auto seen = js.next_event("request");
  ASSERT_TRUE(seen) << js.log();
  // The JavaScript peer reports the request body it received, which must equal our encoded frame
  // without its first 4 bytes.
  const Bytes sent = p2p::encode_request_frame(request).value();
  EXPECT_EQ((*seen)["body"], support::to_hex(ByteView(sent).subspan(4)));
}

}  // namespace
}  // namespace corvane::libp2p
