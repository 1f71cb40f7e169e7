// The TCP connection stack on loopback: both sides of the upgrade, streams
// with negotiation, a refused protocol, a wrong peer and a silent one, and
// what a peer sent right before its GoAway.
// (Coroutines only record what happened; the checks run after the loop.)

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "libp2p/transport.hpp"
#include "pumped_swarm.hpp"
#include "testkit/raw_peer.hpp"

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
// The one protocol every config_for config offers; the echo server negotiates it, and the
// "/nothing/1.0.0" stream below is refused because this list holds nothing else.
constexpr std::string_view ECHO_PROTOCOL = "/echo/1.0.0";

TransportConfig config_for(const Ed25519Keypair& key) {
  // Identity key, a 10-second set-up deadline (the field the silent-peer test varies as `setup`),
  // and echo as the only supported protocol.
  return TransportConfig{key, 10s, {std::string(ECHO_PROTOCOL)}};
}

// Runs `body` to completion on a fresh io_context, within a time limit.
template <class F>
bool run(F body, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  // Set only by the completion handler, so a body that outlives `limit` makes run return false,
  // which each test asserts.
  bool done = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    // Rethrowing here raises the body's exception out of io.run_for, and so out of the test.
    if (e) std::rethrow_exception(e);
  });
  // run_for also returns early once no work is left, so the detached coroutines a body spawns must
  // be finished too.
  io.run_for(limit);
  return done;
}

// Serves echo on every stream of every accepted connection.
asio::awaitable<void> serve(Listener& listener, TransportConfig config,
                            std::vector<std::shared_ptr<Connection>>& accepted) {
  for (;;) {
    auto socket = co_await listener.accept();
    // A failed accept ends the loop; each test closes its listener as the last step of its body.
    if (!socket) co_return;
    auto handle = [](tcp::socket s, TransportConfig config,
                     std::vector<std::shared_ptr<Connection>>& accepted) -> asio::awaitable<void> {
      auto conn = co_await upgrade(std::move(s), config, false, std::nullopt);
      if (!conn) co_return;
      // Recorded before any stream is served, so once a stream has been echoed the connection is
      // already in `accepted`.
      accepted.push_back(*conn);
      for (;;) {
        auto stream = co_await (*conn)->accept_stream();
        if (!stream) co_return;
        // A read of zero bytes counts as the end of the stream, like a failed read; a failed write
        // also ends the echo, and the stream is closed before the next one is accepted.
        Bytes buf(50'000);
        for (;;) {
          auto n = co_await (*stream)->read_some(buf);
          if (!n || *n == 0) break;
          if (!co_await (*stream)->write_all(ByteView(buf).first(*n))) break;
        }
        co_await (*stream)->close();
      }
    };
    auto executor = socket->get_executor();
    // Detached, so accept resumes at once and several connections are served side by side.
    asio::co_spawn(executor, handle(std::move(*socket), config, accepted), asio::detached);
  }
}

TEST(Transport, DialAndAcceptAgreeOnPeersAndEchoAStream) {
  const auto server_key = Ed25519Keypair::generate();
  const auto client_key = Ed25519Keypair::generate();
  const PeerId server_id = PeerId::from_public_key(server_key.public_key());
  std::optional<TransportError> dial_error;
  std::optional<PeerId> remote, accepted_remote;
  bool pinged = false;
  Bytes data(1 << 20), back;
  // One mebibyte of i*13 truncated to a byte (i = 20 gives 260, stored as 4), far more than one
  // read or one window.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  std::optional<TransportError> refused;

  const bool done = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Port 0 lets the system pick a port; listen_addrs() reports the address actually bound.
    auto listener = Listener::bind(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    std::vector<std::shared_ptr<Connection>> accepted;
    asio::co_spawn(ex, serve(**listener, config_for(server_key), accepted), asio::detached);
    Multiaddr addr = (*listener)->listen_addrs().at(0);
    // The appended p2p component names the peer the dial must reach.
    addr.push(Component::p2p(server_id));
    auto conn = co_await dial(ex, config_for(client_key), addr);
    if (!conn) {
      dial_error = conn.error();
      co_return;
    }
    remote = (*conn)->remote_peer();
    // Only whether the ping succeeded is kept.
    pinged = (co_await (*conn)->ping()).ok();
    std::vector<std::string> echo{std::string(ECHO_PROTOCOL)};
    auto stream = co_await (*conn)->open_stream(std::move(echo));
    if (!stream) co_return;
    // Write and read at once: the echo cannot hold more than its window.
    auto reader = [](Stream& s, Bytes& back, std::size_t want) -> asio::awaitable<void> {
      Bytes buf(65536);
      while (back.size() < want) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return;
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    using namespace asio::experimental::awaitable_operators;
    (void)co_await ((*stream)->write_all(data) && reader(**stream, back, data.size()));
    // Read after the echo returned, by which time the server's handler has pushed its connection.
    if (!accepted.empty()) accepted_remote = accepted[0]->remote_peer();
    // (GCC 12 miscompiles array temporaries inside co_await, hence the variables.)
    std::vector<std::string> unknown{"/nothing/1.0.0"};
    auto na = co_await (*conn)->open_stream(std::move(unknown));
    // Only a refusal is recorded; the server offers no such protocol, so a Negotiation error is
    // expected.
    if (!na) refused = na.error();
    co_await (*conn)->close();
    (*listener)->close();
  });
  ASSERT_TRUE(done);
  // The streamed message is built only when the assertion fails, that is, when dial_error holds a
  // value.
  ASSERT_FALSE(dial_error) << support::debug_string(*dial_error);
  EXPECT_EQ(remote, server_id);
  EXPECT_EQ(accepted_remote, PeerId::from_public_key(client_key.public_key()));
  EXPECT_TRUE(pinged);
  EXPECT_EQ(back, data);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<transport_error::Negotiation>(*refused)) << support::debug_string(*refused);
}

// A stream the remote opened that nobody here accepted holds its
// connection, as with a peer refused right after its upgrade: closing the
// connection must still free it.
TEST(Transport, AClosedConnectionIsFreedWithStreamsNobodyAccepted) {
  const auto server_key = Ed25519Keypair::generate();
  const auto client_key = Ed25519Keypair::generate();
  const PeerId server_id = PeerId::from_public_key(server_key.public_key());
  // A weak pointer observes the server's connection without keeping it alive.
  std::weak_ptr<Connection> server_side;
  bool opened = false;

  const bool done = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto listener = Listener::bind(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    std::shared_ptr<Connection> server;
    auto accept_one = [](Listener& l, TransportConfig c, std::shared_ptr<Connection>& out) -> asio::awaitable<void> {
      auto socket = co_await l.accept();
      if (!socket) co_return;
      auto conn = co_await upgrade(std::move(*socket), c, false, std::nullopt);
      // Only a successful upgrade fills `out`; on failure `server` stays empty.
      if (conn) out = *conn;
    };
    asio::co_spawn(ex, accept_one(**listener, config_for(server_key), server), asio::detached);
    Multiaddr addr = (*listener)->listen_addrs().at(0);
    addr.push(Component::p2p(server_id));
    auto conn = co_await dial(ex, config_for(client_key), addr);
    if (!conn) co_return;
    std::vector<std::string> echo{std::string(ECHO_PROTOCOL)};
    auto stream = co_await (*conn)->open_stream(std::move(echo));
    opened = stream.ok();
    // Gives the server time to finish its upgrade and receive the stream open that nobody accepts
    // there.
    asio::steady_timer settle(ex, 300ms);
    co_await settle.async_wait(asio::use_awaitable);
    if (server) {
      server_side = server;
      co_await server->close();
      // Drops the only strong pointer held here; expiry afterwards means nothing else, the
      // unaccepted stream included, keeps the connection.
      server.reset();
    }
    (*listener)->close();
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(server_side.expired());
}

// What an accepting side made of a connection that ended: the streams it
// handed out afterwards, each with all it read, and how accepting ended.
struct TakenAfterTheEnd {
  // The connection's end_cause() once it reports closed.
  std::optional<TransportError> end;
  // Protocol and all data read, one pair for each stream accepted after the end, in the order
  // accepted.
  std::vector<std::pair<std::string, std::string>> streams;
  // The error with which accept_stream finally failed.
  std::optional<TransportError> last;
};

// Runs on the connection's strand (end_cause() is read there).
asio::awaitable<TakenAfterTheEnd> take_after_the_end(tcp::socket socket, TransportConfig config) {
  TakenAfterTheEnd out;
  auto conn = co_await upgrade(std::move(socket), config, false, std::nullopt);
  // A failed upgrade returns all three fields empty, which the test's first check catches.
  if (!conn) co_return out;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Polls every 10 ms for up to 3000 ticks, about 30 seconds; as_tuple keeps a cancelled wait from
  // throwing.
  for (int i = 0; i < 3000 && !(*conn)->closed(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Read on the strand, after the connection has ended, before any stream is taken.
  out.end = (*conn)->end_cause();
  for (;;) {
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) {
      out.last = stream.error();
      co_return out;
    }
    std::string data;
    Bytes buf(256);
    for (;;) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n || *n == 0) break;
      data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    out.streams.emplace_back((*stream)->protocol(), std::move(data));
  }
}

// Two streams, each opened with its negotiation, data and FIN in one frame,
// and the GoAway behind them, all in one write: the peer is gone before our
// side could answer either negotiation. Both are still taken, with their
// data, after the connection has ended; only then accepting says Closed.
TEST(Transport, StreamsOpenedRightBeforeThePeersGoAwayAreStillAccepted) {
  testing::Runtime rt;
  const auto key = Ed25519Keypair::generate();
  // Binding on a strand gives every accepted socket that strand as its executor; accept_one spawns
  // take_after_the_end there.
  auto listener = Listener::bind(asio::make_strand(rt.io), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener.ok());
  auto accept_one = [](Listener& l, TransportConfig config) -> asio::awaitable<TakenAfterTheEnd> {
    auto socket = co_await l.accept();
    if (!socket) co_return TakenAfterTheEnd{};
    auto strand = socket->get_executor();
    co_return co_await asio::co_spawn(strand, take_after_the_end(std::move(*socket), config), asio::use_awaitable);
  };
  // A future lets the test thread block on the result while rt.io runs the coroutines.
  auto taken = asio::co_spawn(rt.io, accept_one(**listener, config_for(key)), asio::use_future);

  // A peer that writes hand-built frames instead of running the transport.
  auto raw = testkit::RawPeer::connect("127.0.0.1", (*listener)->port(), Ed25519Keypair::generate());
  ASSERT_TRUE(raw) << raw.error();
  Bytes frames = (*raw)->new_stream(ECHO_PROTOCOL, as_bytes("first"));
  const Bytes second = (*raw)->new_stream(ECHO_PROTOCOL, as_bytes("second"));
  const Bytes go_away = testkit::RawPeer::go_away();
  frames.insert(frames.end(), second.begin(), second.end());
  frames.insert(frames.end(), go_away.begin(), go_away.end());
  // One send puts both streams and the GoAway on the wire together.
  ASSERT_TRUE((*raw)->send(frames));

  // 60 seconds outlasts the 30-second poll in take_after_the_end.
  ASSERT_EQ(taken.wait_for(60s), std::future_status::ready);
  const auto out = taken.get();
  ASSERT_TRUE(out.end);
  // Compared through debug_string: a Mux error naming the GoAway and its code 0.
  EXPECT_EQ(support::debug_string(*out.end), support::debug_string(TransportError{
                                                  transport_error::Mux{"GoAway from the peer, code 0"}}));
  using Taken = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(out.streams, (Taken{{std::string(ECHO_PROTOCOL), "first"}, {std::string(ECHO_PROTOCOL), "second"}}));
  ASSERT_TRUE(out.last);
  EXPECT_TRUE(std::holds_alternative<transport_error::Closed>(*out.last)) << support::debug_string(*out.last);
  (*listener)->close();
}

TEST(Transport, WrongPeerIdEndsTheDial) {
  const auto server_key = Ed25519Keypair::generate();
  std::optional<TransportError> error;
  const bool done = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto listener = Listener::bind(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    std::vector<std::shared_ptr<Connection>> accepted;
    asio::co_spawn(ex, serve(**listener, config_for(server_key), accepted), asio::detached);
    // An identity unrelated to the server's key, passed as the expected peer.
    const auto other = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
    // The address has no p2p component here; the expected peer comes from the last argument.
    auto conn = co_await dial(ex, config_for(Ed25519Keypair::generate()), (*listener)->listen_addrs().at(0), other);
    if (!conn) error = conn.error();
    (*listener)->close();
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<transport_error::Handshake>(*error)) << support::debug_string(*error);
}

TEST(Transport, SilentPeerIsDroppedAtTheDeadline) {
  // The set-up deadline, or sooner the one for a first byte.
  struct Case {
    // `setup` and `silent` configure the accepting side; `expected` is the shortest time the
    // upgrade may take before failing.
    std::chrono::milliseconds setup, silent, expected;
  };
  // First case: the 300 ms set-up deadline beats the 5 s silent one; second case: the 200 ms
  // silent deadline beats the 10 s set-up one.
  for (const Case c : {Case{300ms, 5'000ms, 300ms}, Case{10'000ms, 200ms, 200ms}}) {
    SCOPED_TRACE(c.expected.count());
    std::optional<TransportError> error;
    std::chrono::steady_clock::duration took{};
    boost::system::error_code silent_end;
    const bool done = run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto listener = Listener::bind(ex, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      TransportConfig config{Ed25519Keypair::generate(), c.setup, {}};
      config.silent_timeout = c.silent;
      // A plain socket that connects and never writes.
      tcp::socket silent(ex);
      co_await silent.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), (*listener)->port()),
                                    asio::use_awaitable);
      // The connection is already queued, so this accept returns at once.
      auto socket = co_await (*listener)->accept();
      const auto start = std::chrono::steady_clock::now();
      // Blocks until one of the two deadlines ends the upgrade.
      auto conn = co_await upgrade(std::move(*socket), config, false, std::nullopt);
      took = std::chrono::steady_clock::now() - start;
      if (!conn) error = conn.error();
      // Our side closed the socket: the silent peer reads the end.
      Bytes buf(256);
      // Reads up to three times until an error, since bytes our side sent before giving up may
      // arrive before the end; eof shows our side closed the socket.
      for (int i = 0; i < 3 && !silent_end; ++i) {
        auto [e, n] = co_await silent.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        silent_end = e;
      }
    });
    ASSERT_TRUE(done);
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::holds_alternative<transport_error::Timeout>(*error)) << support::debug_string(*error);
    EXPECT_GE(took, c.expected);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(silent_end, asio::error::eof);
  }
}

TEST(Transport, OnlyIp4TcpIsDialledOrBound) {
  asio::io_context io;
  // A UDP address is refused.
  EXPECT_FALSE(Listener::bind(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/udp/0")).ok());
  // The wildcard is reported as concrete addresses, each carrying the port actually bound.
  auto wildcard = Listener::bind(io.get_executor(), *Multiaddr::parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(wildcard.ok());
  const auto addrs = (*wildcard)->listen_addrs();
  ASSERT_FALSE(addrs.empty());
  bool loopback = false;
  for (const auto& a : addrs) {
    // Component 1 is the port and component 0 the IPv4 address in every reported address.
    EXPECT_EQ(a.components().at(1).as_port(), (*wildcard)->port());
    if (a.components().at(0).as_ip4() == std::array<std::uint8_t, 4>{127, 0, 0, 1}) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace corvane::libp2p
