/*
 * Turns TCP sockets into encrypted, multiplexed connections and serves streams over them. dial()
 * or Listener::accept() yields a socket on its own strand; upgrade() negotiates Noise with
 * multistream-select on the bare bytes, runs the handshake in 2-byte-length frames, negotiates
 * Yamux inside the encrypted channel, and hands the socket to a Connection. Each layer's
 * read-ahead travels in a `pending` buffer to the next, so no byte is lost between layers. A
 * Connection runs a reader, a writer and a stall watcher on one strand, and its public methods and
 * those of Stream hop onto that strand through run_on and a matching `_here` body. Waiters park on
 * wait_changed() and re-check state after notify(), while flush() feeds the writer.
 */
#include "libp2p/transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/multistream.hpp"

namespace corvane::libp2p {
namespace {

using support::err;
using tcp = asio::ip::tcp;
// Completion token that hands back the error code alongside the result instead of throwing, so
// every I/O failure becomes a TransportError value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// One read from a socket or a stream during negotiation.
constexpr std::size_t READ_CHUNK = 4096;

// Only the message text of the error code is kept.
TransportError io_error(const boost::system::error_code& ec) { return transport_error::Io{ec.message()}; }

// Built outside the coroutines: GCC 12 mishandles initializer lists and
// co_await inside a conditional expression in coroutine bodies.
std::vector<std::string> just(std::string_view protocol) { return std::vector<std::string>(1, std::string(protocol)); }

// Runs `work` on `executor` (a connection's strand) and resumes the caller on
// its own executor with the result. (co_spawn wants a default-constructible
// result, which Result is not, hence the optional.)
template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

template <class T>
asio::awaitable<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  // The work runs to completion on `executor`, and the caller resumes on its own. An exception
  // thrown inside `work` is rethrown here by use_awaitable.
  auto result = co_await asio::co_spawn(executor, wrap_optional(std::move(work)), asio::use_awaitable);
  co_return std::move(*result);
}

// No value comes back, so no optional wrapper is needed.
asio::awaitable<void> run_on(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  co_await asio::co_spawn(executor, std::move(work), asio::use_awaitable);
}

// Reads and writes on the bare socket, with bytes read ahead kept for the
// next layer.
struct RawIo {
  tcp::socket& socket;
  // Bytes already taken from the socket but not yet consumed. read_some returns them before
  // reading again.
  Bytes pending;

  asio::awaitable<TransportResult<Bytes>> read_some() {
    // Leftovers go out whole, ahead of any new socket read, so bytes that read_exact or negotiate
    // set aside keep their order.
    if (!pending.empty()) co_return std::exchange(pending, {});
    Bytes buf(READ_CHUNK);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return err(io_error(ec));
    buf.resize(n);
    co_return buf;
  }
  asio::awaitable<TransportResult<void>> write(ByteView data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return err(io_error(ec));
    co_return TransportResult<void>{};
  }
  asio::awaitable<TransportResult<Bytes>> read_exact(std::size_t n) {
    Bytes out;
    out.reserve(n);
    // Loops until exactly n bytes are gathered. With n = 2 and a read of 10 bytes, 2 are taken and
    // 8 go back to pending. Assigning instead of appending is enough because read_some has just
    // emptied pending.
    while (out.size() < n) {
      auto more = co_await read_some();
      if (!more) co_return err(more.error());
      const std::size_t take = std::min(n - out.size(), more->size());
      out.insert(out.end(), more->begin(), more->begin() + static_cast<std::ptrdiff_t>(take));
      pending.assign(more->begin() + static_cast<std::ptrdiff_t>(take), more->end());
    }
    co_return out;
  }
  // One Noise frame: 2-byte big-endian length, then that many bytes.
  asio::awaitable<TransportResult<Bytes>> read_frame() {
    auto len = co_await read_exact(2);
    if (!len) co_return err(len.error());
    // Big-endian length: bytes 0x01 0x2C give 300. A length of 0 returns an empty frame without
    // reading.
    co_return co_await read_exact((std::size_t{(*len)[0]} << 8) | (*len)[1]);
  }
  asio::awaitable<TransportResult<void>> write_frame(ByteView body) {
    Bytes out(2 + body.size());
    // High byte, then low byte. A 300-byte body gets the prefix 0x01 0x2C.
    out[0] = static_cast<std::uint8_t>(body.size() >> 8);
    out[1] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    co_return co_await write(out);
  }
};

// The secured channel before Yamux starts: for the second negotiation.
struct SecureIo {
  RawIo& raw;
  NoiseTransport& noise;
  Bytes pending;

  // Leftover plaintext first. Otherwise each call decrypts exactly one frame.
  asio::awaitable<TransportResult<Bytes>> read_some() {
    if (!pending.empty()) co_return std::exchange(pending, {});
    auto frame = co_await raw.read_frame();
    if (!frame) co_return err(frame.error());
    auto plain = noise.decrypt(*frame);
    // A decryption failure is reported as a Handshake error, not as an I/O error.
    if (!plain) co_return err(transport_error::Handshake{support::debug_string(plain.error())});
    co_return std::move(*plain);
  }
  asio::awaitable<TransportResult<void>> write(ByteView data) {
    Bytes frames;
    // One write may span several Noise frames, and all of them go out in a single raw write.
    auto r = noise.append_frames(frames, data);
    if (!r) co_return err(transport_error::Handshake{support::debug_string(r.error())});
    co_return co_await raw.write(frames);
  }
};

// multistream-select on any of the layers above; what followed the
// selection stays in io.pending for the protocol.
template <class Machine, class Io>
asio::awaitable<TransportResult<std::string>> negotiate(Machine machine, Io& io) {
  // Writes the machine's opening message, then alternates: read, feed, send any reply, until the
  // machine reports a selection.
  auto first = co_await io.write(machine.start());
  if (!first) co_return err(first.error());
  for (;;) {
    auto data = co_await io.read_some();
    if (!data) co_return err(data.error());
    // An empty read is taken as the peer having closed.
    if (data->empty()) co_return err(transport_error::Closed{});
    auto reply = machine.feed(*data);
    if (!reply) co_return err(transport_error::Negotiation{support::debug_string(reply.error())});
    if (!reply->empty()) {
      auto w = co_await io.write(*reply);
      if (!w) co_return err(w.error());
    }
    if (auto selected = machine.take_selected()) {
      // Bytes after the selection stay in io.pending, where the next layer's first read will find
      // them.
      io.pending = std::move(selected->rest);
      co_return std::move(selected->protocol);
    }
  }
}

// One fixed protocol, from either side.
template <class Io>
asio::awaitable<TransportResult<std::string>> negotiate_one(bool dialer, std::string_view protocol, Io& io) {
  // The dialer proposes and the listener accepts, each with a one-item protocol list.
  if (dialer) co_return co_await negotiate(MultistreamDialer(just(protocol)), io);
  co_return co_await negotiate(MultistreamListener(just(protocol)), io);
}

asio::awaitable<TransportResult<NoiseSession>> noise_handshake(RawIo& io, const Ed25519Keypair& identity,
                                                               bool outbound, std::optional<PeerId> expected) {
  // A fresh X25519 key is made for each handshake, and the expected peer id, if any, goes to the
  // handshake.
  auto hs = NoiseHandshake(outbound, identity, X25519Keypair::generate(), std::move(expected));
  auto fail = [](const NoiseError& e) { return TransportError{transport_error::Handshake{support::debug_string(e)}}; };
  // The handshake decides the turn: while it wants to write, one framed message is sent, otherwise
  // one frame is read, until it is complete.
  while (!hs.complete()) {
    if (hs.wants_write()) {
      auto msg = hs.write_message();
      if (!msg) co_return err(fail(msg.error()));
      auto w = co_await io.write_frame(*msg);
      if (!w) co_return err(w.error());
    } else {
      auto frame = co_await io.read_frame();
      if (!frame) co_return err(frame.error());
      auto r = hs.read_message(*frame);
      if (!r) co_return err(fail(r.error()));
    }
  }
  // The session supplies the transport cipher and the remote peer id used to build the Connection.
  auto session = hs.finish();
  if (!session) co_return err(fail(session.error()));
  co_return std::move(*session);
}

asio::awaitable<TransportResult<std::shared_ptr<Connection>>> upgrade_here(tcp::socket& socket,
                                                                           const TransportConfig& config,
                                                                           bool outbound,
                                                                           std::optional<PeerId> expected) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Disables Nagle. Only the remote_endpoint() result is checked: it fails if the socket is no
  // longer connected.
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return err(io_error(ec));
  if (!outbound) {
    // A socket that says nothing costs us a set-up slot: it gets a short
    // time to start, not the whole set-up time.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer silent(socket.get_executor());
    silent.expires_after(config.silent_timeout);
    // The `||` operator cancels whichever wait loses. Index 1 means the silence timer fired before
    // any byte arrived.
    auto first = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || silent.async_wait(use_tuple));
    if (first.index() == 1) co_return err(transport_error::Timeout{});
    if (auto [wait_ec] = std::get<0>(first); wait_ec) co_return err(io_error(wait_ec));
  }
  // This RawIo carries read-ahead through the Noise negotiation and the handshake, and its
  // leftover is still encrypted input for the connection.
  RawIo raw{socket, {}};
  auto sec = co_await negotiate_one(outbound, NOISE_PROTOCOL_ID, raw);
  if (!sec) co_return err(sec.error());
  auto session = co_await noise_handshake(raw, config.identity, outbound, std::move(expected));
  if (!session) co_return err(session.error());
  // Shares the same RawIo, so frames already buffered there are decrypted in order for the Yamux
  // negotiation.
  SecureIo secure{raw, session->transport, {}};
  auto mux = co_await negotiate_one(outbound, YAMUX_PROTOCOL_ID, secure);
  if (!mux) co_return err(mux.error());
  // The socket moves into the Connection only after every negotiation has succeeded. On any
  // earlier error it stays with the caller's frame.
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(session->transport), session->remote,
                                           tcp_multiaddr(remote), outbound, config);
  // Encrypted bytes past the last consumed frame, and plaintext past the Yamux selection, both go
  // to the reader. start() needs conn to be owned by a shared_ptr already.
  conn->start(std::move(raw.pending), std::move(secure.pending));
  co_return conn;
}

asio::awaitable<TransportResult<std::shared_ptr<Connection>>> upgrade_with_deadline(
    tcp::socket socket, TransportConfig config, bool outbound, std::optional<PeerId> expected) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline spans the whole upgrade, so the silence timeout inside is only a tighter bound
  // for inbound sockets.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(config.setup_timeout);
  // Whichever ends first cancels the other: a stalled peer's read is
  // aborted at the deadline, and the socket closes with this frame.
  auto outcome = co_await (upgrade_here(socket, config, outbound, std::move(expected)) ||
                           deadline.async_wait(asio::use_awaitable));
  // Index 1: the deadline won and the upgrade was cancelled.
  if (outcome.index() == 1) co_return err(transport_error::Timeout{});
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint) {
  const auto v4 = endpoint.address().to_v4().to_bytes();
  return Multiaddr({Component::ip4({v4[0], v4[1], v4[2], v4[3]}), Component::tcp(endpoint.port())});
}

asio::awaitable<TransportResult<std::shared_ptr<Connection>>> upgrade(tcp::socket socket,
                                                                      const TransportConfig& config, bool outbound,
                                                                      std::optional<PeerId> expected) {
  // Sockets from dial() and Listener::accept() are made on their own strand, so this runs the
  // whole upgrade on that connection's strand.
  auto strand = socket.get_executor();
  co_return co_await run_on(strand, upgrade_with_deadline(std::move(socket), config, outbound, std::move(expected)));
}

asio::awaitable<TransportResult<std::shared_ptr<Connection>>> dial(asio::any_io_executor executor,
                                                                   const TransportConfig& config,
                                                                   const Multiaddr& address,
                                                                   std::optional<PeerId> expected) {
  const auto& c = address.components();
  // Needs ip4 then tcp. A third component, if it holds a peer id, replaces `expected`.
  if (c.size() < 2 || !c[0].as_ip4() || c[1].protocol != Protocol::Tcp)
    co_return err(transport_error::Unsupported{address.to_string()});
  if (c.size() > 2) {
    if (auto id = c[2].as_peer_id()) expected = *id;
  }
  const auto ip = *c[0].as_ip4();
  const tcp::endpoint endpoint(asio::ip::address_v4(ip), *c[1].as_port());
  // Each dialed connection gets its own strand, which the upgrade and the Connection keep.
  tcp::socket socket(asio::make_strand(executor));
  // The connect counts against the set-up time too.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(config.setup_timeout);
  using namespace asio::experimental::awaitable_operators;
  auto connected =
      co_await (socket.async_connect(endpoint, use_tuple) || deadline.async_wait(asio::use_awaitable));
  if (connected.index() == 1) co_return err(transport_error::Timeout{});
  if (auto [ec] = std::get<0>(connected); ec) co_return err(io_error(ec));
  TransportConfig rest = config;
  // Despite its name, `spent` is the time left. With a 10 s set-up time and a 3 s connect, about 7
  // s remain for the upgrade. The 1 ms floor keeps the value positive when the connect used nearly
  // all of it.
  const auto spent = deadline.expiry() - std::chrono::steady_clock::now();
  rest.setup_timeout = std::max<std::chrono::steady_clock::duration>(spent, std::chrono::milliseconds(1));
  co_return co_await upgrade(std::move(socket), rest, true, std::move(expected));
}

TransportResult<std::unique_ptr<Listener>> Listener::bind(asio::any_io_executor executor, const Multiaddr& address) {
  const auto& c = address.components();
  // Binding needs exactly ip4/tcp, with no further components.
  if (c.size() != 2 || !c[0].as_ip4() || c[1].protocol != Protocol::Tcp)
    return err(transport_error::Unsupported{address.to_string()});
  const tcp::endpoint endpoint(asio::ip::address_v4(*c[0].as_ip4()), *c[1].as_port());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, and the first error is returned.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(TCP_LISTEN_BACKLOG, ec);
  if (ec) return err(io_error(ec));
  return std::unique_ptr<Listener>(new Listener(std::move(acceptor)));
}

std::vector<Multiaddr> Listener::listen_addrs() const {
  boost::system::error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  if (ec) return {};
  if (!local.address().is_unspecified()) return {tcp_multiaddr(local)};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // s_addr is in network byte order, and address_v4 takes a host-order integer.
    const asio::ip::address_v4 a(ntohl(in->sin_addr.s_addr));
    out.push_back(tcp_multiaddr(tcp::endpoint(a, local.port())));
  }
  ::freeifaddrs(list);
  return out;
}

asio::awaitable<TransportResult<tcp::socket>> Listener::accept() {
  // Every accepted socket is bound to a new strand on the acceptor's executor.
  auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), use_tuple);
  if (ec) co_return err(io_error(ec));
  co_return std::move(socket);
}

// Close errors are ignored. A pending async_accept then completes with an error, which accept()
// returns as an I/O error.
void Listener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

// --- Connection ---

Connection::Connection(tcp::socket socket, NoiseTransport transport, PeerId remote, Multiaddr remote_addr,
                       bool outbound, const TransportConfig& config)
    : strand_(socket.get_executor()),
      socket_(std::move(socket)),
      transport_(std::move(transport)),
      yamux_(outbound),
      remote_(std::move(remote)),
      remote_addr_(std::move(remote_addr)),
      outbound_(outbound),
      protocols_(config.protocols),
      write_stall_timeout_(config.write_stall_timeout),
      changed_(strand_),
      write_wake_(strand_),
      stall_tick_(strand_) {
  // A century-long expiry means waits on these timers end by cancellation, not by time.
  changed_.expires_at(asio::steady_timer::clock_type::now() + std::chrono::hours(24 * 365 * 100));
  write_wake_.expires_at(asio::steady_timer::clock_type::now() + std::chrono::hours(24 * 365 * 100));
}

// raw_input is still-encrypted socket data and plain_input is already-decrypted Yamux data. Each
// loop takes its own shared_ptr.
void Connection::start(Bytes raw_input, Bytes plain_input) {
  // Each loop holds the connection alive until it ends. (Coroutines, not
  // capturing lambdas: GCC 12 destroys co_spawn'd closures twice.)
  asio::co_spawn(strand_, reader_loop(shared_from_this(), std::move(raw_input), std::move(plain_input)),
                 asio::detached);
  asio::co_spawn(strand_, writer_loop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, stall_watch(shared_from_this()), asio::detached);
}

void Connection::shut_down() {
  // Idempotent: the first call wins. Closing the socket makes outstanding reads and writes fail,
  // and cancelling the tick lets stall_watch see closed_.
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  notify();
  flush();
  stall_tick_.cancel();
}

asio::awaitable<void> Connection::wait_changed() {
  // The wait's result is ignored: cancellation is the normal way to be woken, and every caller
  // re-checks state in a loop.
  co_await changed_.async_wait(use_tuple);
}

asio::awaitable<void> Connection::reader_loop(std::shared_ptr<Connection> self, Bytes raw_input,
                                              Bytes plain_input) {
  (void)self;  // held for the life of the loop
  // One buffer of socket bytes, read in large pieces, and one of plaintext:
  // nothing is allocated per frame. The socket buffer holds at most one
  // partial frame plus one read.
  constexpr std::size_t READ_BUFFER = 4 * (2 + NOISE_MAX_MESSAGE);
  // Grows to fit raw_input if the handshake left more than the default size.
  Bytes in(std::max(READ_BUFFER, raw_input.size()));
  std::copy(raw_input.begin(), raw_input.end(), in.begin());
  // in[begin, end) holds undecrypted bytes: at most one partial frame once the loop below has run.
  std::size_t begin = 0, end = raw_input.size();
  Bytes plain(NOISE_MAX_MESSAGE);
  bool failed = false;
  auto feed = [&](ByteView data) {
    auto fed = yamux_.feed(data);
    if (!fed) note_end(transport_error::Mux{support::debug_string(fed.error())});
    return fed.ok();
  };
  // Plaintext left from negotiation precedes every frame in the buffer, so it is fed first.
  if (!plain_input.empty()) failed = !feed(plain_input);
  for (;;) {
    // Every whole frame in the buffer goes to Yamux before the next read;
    // nothing after the session's end (a GoAway either way) or our close counts.
    while (!failed && !closed_ && !closing_ && !yamux_.finished() && end - begin >= 2) {
      // Example: prefix 0x00 0x10 means a 16-byte body. If only 10 body bytes are present the loop
      // breaks to read more, otherwise the frame is decrypted and begin advances by 18.
      const std::size_t len = (std::size_t{in[begin]} << 8) | in[begin + 1];
      if (end - begin < 2 + len) break;
      auto n = transport_.decrypt_to(ByteView(in).subspan(begin + 2, len), plain.data());
      // Advanced before the result is checked, so a frame that fails is never retried.
      begin += 2 + len;
      if (!n) note_end(transport_error::Handshake{support::debug_string(n.error())});
      if (!n || !feed(ByteView(plain).first(*n))) {
        failed = true;
        break;
      }
    }
    // Known before the streams that came ahead of the GoAway are
    // negotiated: their replies are then dropped.
    if (auto code = yamux_.remote_go_away(); code && !closing_)
      note_end(transport_error::Mux{"GoAway from the peer, code " + std::to_string(*code)});
    while (auto id = yamux_.accept()) {
      ++negotiating_;  // counted from here, before the peer's end can be seen
      // Each inbound stream negotiates in its own coroutine, so one slow peer stream does not hold
      // up the reader.
      asio::co_spawn(strand_, negotiate_inbound(*id), asio::detached);
    }
    // Once per batch of frames, not per frame: what feeding produced is written and waiters
    // re-check.
    flush();
    notify();
    if (failed || closed_ || closing_ || yamux_.finished()) break;
    // Moves the partial frame to the front. With begin = 18 and end = 30, 12 bytes move to index 0
    // and end becomes 12.
    if (begin > 0) {
      std::copy(in.begin() + static_cast<std::ptrdiff_t>(begin), in.begin() + static_cast<std::ptrdiff_t>(end),
                in.begin());
      end -= begin;
      begin = 0;
    }
    auto [ec, got] = co_await socket_.async_read_some(asio::buffer(in.data() + end, in.size() - end), use_tuple);
    if (ec) {
      // Errors after our own close or shut-down are expected and are not recorded as the cause.
      if (!closed_ && !closing_) note_end(io_error(ec));
      break;
    }
    end += got;
  }
  // Let the writer send what is queued (a GoAway) before the socket closes.
  closing_ = true;
  flush();
  notify();
}

asio::awaitable<void> Connection::writer_loop(std::shared_ptr<Connection> self) {
  (void)self;  // held for the life of the loop
  Bytes frames;  // reused: its capacity stays, no allocation per write
  bool ended = false;
  while (!closed_ && !ended) {
    if (yamux_.has_output()) {
      frames.clear();
      // Takes all queued Yamux output at once. An encryption failure stops the writer, which then
      // shuts the connection down.
      if (!transport_.append_frames(frames, yamux_.take_output())) break;
      // Written piece by piece so that the backlog Yamux sees shrinks as
      // the peer reads, and stall_watch sees a peer that reads nothing.
      for (std::size_t done = 0; done < frames.size() && !ended;) {
        // Tells Yamux how much of its output is still unwritten, so its backlog includes bytes
        // sitting in `frames`.
        yamux_.set_output_in_flight(frames.size() - done);
        // Set only while a write is outstanding, and stall_watch measures the stall from this
        // moment.
        writing_since_ = std::chrono::steady_clock::now();
        auto [ec, n] = co_await socket_.async_write_some(
            asio::buffer(frames.data() + done, frames.size() - done), use_tuple);
        writing_since_.reset();
        if (ec) {
          if (!closed_) note_end(io_error(ec));
          ended = true;
        } else {
          done += n;
          // Any progress means the peer is reading again, so a refusal set by stall_watch is
          // lifted.
          yamux_.refuse_new_streams(false);
          notify();  // writers waiting for room
        }
      }
      yamux_.set_output_in_flight(0);
      continue;
    }
    // Output is drained before the closing check, so a queued GoAway still goes out.
    if (closing_) break;
    co_await write_wake_.async_wait(use_tuple);
  }
  // However the writer ends, the connection is shut down.
  shut_down();
}

asio::awaitable<void> Connection::stall_watch(std::shared_ptr<Connection> self) {
  (void)self;  // held for the life of the loop
  while (!closed_) {
    // Ticks at a quarter of the smaller limit: with limits of 2 s and 30 s, every 500 ms.
    stall_tick_.expires_after(std::min<std::chrono::steady_clock::duration>(WRITE_STALL_REFUSE_AFTER, write_stall_timeout_) /
                       4);
    co_await stall_tick_.async_wait(use_tuple);
    // With no write outstanding there is nothing to measure.
    if (closed_ || !writing_since_) continue;
    const auto stalled = std::chrono::steady_clock::now() - *writing_since_;
    if (stalled >= write_stall_timeout_) {
      note_end(transport_error::WriteStalled{});
      shut_down();
      break;
    }
    // A shorter stall with full Yamux output only refuses new streams. The writer lifts the
    // refusal on its next progress.
    if (stalled >= WRITE_STALL_REFUSE_AFTER && yamux_.output_full()) yamux_.refuse_new_streams(true);
  }
}

// Adapts a stream to negotiate(). With `peer_end` set (to the connection's
// end cause), replies are dropped once the peer has ended: it reads none,
// and what it sent before its end is still negotiated.
struct StreamIo {
  Stream& stream;
  Bytes& pending;
  // Left null for outbound streams, whose replies are always sent.
  const std::optional<TransportError>* peer_end = nullptr;
  asio::awaitable<TransportResult<Bytes>> read_some();
  asio::awaitable<TransportResult<void>> write(ByteView data);
};

std::shared_ptr<asio::steady_timer> Connection::arm_negotiation_deadline(std::uint32_t id) {
  auto timer = std::make_shared<asio::steady_timer>(strand_, STREAM_NEGOTIATION_TIMEOUT);
  // The handler holds the connection until it fires or is cancelled. Firing resets the stream,
  // which makes the negotiation's pending read fail.
  timer->async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the negotiation finished
    self->yamux_.reset(id);
    self->flush();
    self->notify();
  });
  return timer;
}

asio::awaitable<void> Connection::negotiate_inbound(std::uint32_t id) {
  auto stream = std::make_unique<Stream>(shared_from_this(), id);
  // peer_end points at end_cause_, so replies stop once the connection has an end cause.
  StreamIo io{*stream, stream->pending_, &end_cause_};
  const auto deadline = arm_negotiation_deadline(id);
  auto selected = co_await negotiate(MultistreamListener(protocols_), io);
  // Decremented whatever the outcome, before any early return, since accept_stream() waits for
  // this count to reach zero.
  --negotiating_;
  deadline->cancel();
  notify();  // an accept_stream() waiting for the last negotiation
  // Refused, unwanted or over the cap: the stream is released (RST) with its handle.
  if (!selected || closed_here_ || inbound_.size() >= MAX_PENDING_INBOUND_STREAMS) co_return;
  inbound_.push_back(Unaccepted{id, std::move(*selected), std::move(stream->pending_)});
  // With conn_ cleared, the Stream destructor does not release the id. Every failed path above
  // returns with conn_ set, which releases it.
  stream->conn_.reset();  // the record keeps the stream; accept_stream() makes its handle again
}

asio::awaitable<TransportResult<std::unique_ptr<Stream>>> Connection::open_stream(std::vector<std::string> protocols) {
  co_return co_await run_on(strand_, open_stream_here(std::move(protocols)));
}

asio::awaitable<TransportResult<std::unique_ptr<Stream>>> Connection::open_stream_here(
    std::vector<std::string> protocols) {
  // No new streams once either side has begun closing.
  if (closed_ || closing_) co_return err(transport_error::Closed{});
  auto id = yamux_.open_stream();
  if (!id) co_return err(transport_error::Mux{support::debug_string(id.error())});
  // Flushed right away so that what Yamux queued for the open is sent before the negotiation
  // starts.
  flush();
  auto stream = std::make_unique<Stream>(shared_from_this(), *id);
  StreamIo io{*stream, stream->pending_};
  const auto deadline = arm_negotiation_deadline(*id);
  auto selected = co_await negotiate(MultistreamDialer(std::move(protocols)), io);
  deadline->cancel();
  // On failure the stream handle is destroyed, which releases its id.
  if (!selected) co_return err(selected.error());
  stream->protocol_ = std::move(*selected);
  co_return std::move(stream);
}

asio::awaitable<TransportResult<std::unique_ptr<Stream>>> Connection::accept_stream() {
  co_return co_await run_on(strand_, accept_stream_here());
}

asio::awaitable<TransportResult<std::unique_ptr<Stream>>> Connection::accept_stream_here() {
  auto self = shared_from_this();
  for (;;) {
    // Our own close() ends accepting at once, even with records queued.
    if (closed_here_) co_return err(transport_error::Closed{});
    if (!inbound_.empty()) {
      // Records are handed out in arrival order, with any bytes read past the negotiation.
      Unaccepted next = std::move(inbound_.front());
      inbound_.pop_front();
      auto s = std::make_unique<Stream>(self, next.id);
      s->protocol_ = std::move(next.protocol);
      s->pending_ = std::move(next.pending);
      co_return std::move(s);
    }
    // After the peer's end its last streams may still be in negotiation,
    // which ends at once: nothing more can arrive.
    if ((closed_ || closing_) && negotiating_ == 0) co_return err(transport_error::Closed{});
    co_await wait_changed();
  }
}

asio::awaitable<TransportResult<void>> Connection::ping() {
  co_return co_await run_on(strand_, ping_here());
}

asio::awaitable<TransportResult<void>> Connection::ping_here() {
  auto self = shared_from_this();
  // Each ping gets a new value, and only a pong carrying that value completes this call.
  const std::uint32_t value = next_ping_++;
  yamux_.ping(value);
  flush();
  for (;;) {
    if (yamux_.take_pong() == value) co_return TransportResult<void>{};
    if (closed_ || closing_) co_return err(transport_error::Closed{});
    co_await wait_changed();
  }
}

asio::awaitable<void> Connection::close() { co_await run_on(strand_, close_here(shared_from_this())); }

asio::awaitable<void> Connection::close_here(std::shared_ptr<Connection> self) {
  (void)self;
  // Queues a GoAway, stops accepting, and drops unaccepted records. The writer sends the GoAway
  // and then, seeing closing_ with no output left, shuts the connection down.
  yamux_.go_away();
  closing_ = true;
  closed_here_ = true;
  inbound_.clear();
  flush();
  notify();
  co_return;
}

// --- Stream ---

asio::awaitable<TransportResult<Bytes>> StreamIo::read_some() {
  // Same leftover-first rule as RawIo. The stream read is capped at READ_CHUNK.
  if (!pending.empty()) co_return std::exchange(pending, {});
  Bytes buf(READ_CHUNK);
  auto n = co_await stream.read_some(buf);
  if (!n) co_return err(n.error());
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<TransportResult<void>> StreamIo::write(ByteView data) {
  // Writes dropped after the peer's end report success, so the negotiation keeps reading what the
  // peer sent before it ended.
  if (peer_end && *peer_end) co_return TransportResult<void>{};
  co_return co_await stream.write_all(data);
}

Stream::~Stream() {
  if (!conn_) return;  // handed over to the connection's queue of unaccepted streams
  // The destructor may run off the strand, so the release is posted there. The captured shared_ptr
  // keeps the connection alive until it runs.
  asio::post(conn_->strand_, [conn = conn_, id = id_] {
    conn->yamux_.release(id);
    conn->flush();
  });
}

asio::awaitable<TransportResult<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await run_on(conn_->strand_, read_some_here(buf));
}

asio::awaitable<TransportResult<std::size_t>> Stream::read_some_here(std::span<std::uint8_t> buf) {
  // Leftovers are served before Yamux data. With a 10-byte buffer and 25 pending bytes, 10 are
  // returned and 15 remain.
  if (!pending_.empty()) {
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  Connection& c = *conn_;
  for (;;) {
    // Buffered data is returned before reset or EOF is reported, so a peer's last bytes are not
    // lost. Yamux's read is capped at buf.size(), so the copy fits.
    if (c.yamux_.readable(id_) > 0) {
      auto data = c.yamux_.read(id_, buf.size());
      if (!data) co_return err(transport_error::Mux{support::debug_string(data.error())});
      std::copy(data->begin(), data->end(), buf.begin());
      c.flush();  // a window grant may be due
      co_return data->size();
    }
    if (c.yamux_.is_reset(id_)) co_return err(transport_error::Mux{"stream reset"});
    // EOF is signalled by a zero-byte result, not by an error.
    if (c.yamux_.at_eof(id_)) co_return std::size_t{0};
    if (c.closed_ || c.closing_) co_return err(transport_error::Closed{});
    co_await c.wait_changed();
  }
}

asio::awaitable<TransportResult<void>> Stream::write_all(ByteView data) {
  co_return co_await run_on(conn_->strand_, write_all_here(data));
}

asio::awaitable<TransportResult<void>> Stream::write_all_here(ByteView data) {
  Connection& c = *conn_;
  while (!data.empty()) {
    if (c.closed_ || c.closing_) co_return err(transport_error::Closed{});
    // Writes as much as Yamux accepts now. Whatever is left waits for a change, such as window
    // credit, and the closed check repeats on every pass.
    auto n = c.yamux_.write(id_, data);
    if (!n) co_return err(transport_error::Mux{support::debug_string(n.error())});
    data = data.subspan(*n);
    c.flush();
    if (!data.empty()) co_await c.wait_changed();  // for window credit
  }
  co_return TransportResult<void>{};
}

asio::awaitable<void> Stream::close() { co_await run_on(conn_->strand_, close_here(conn_, id_)); }

asio::awaitable<void> Stream::close_here(std::shared_ptr<Connection> conn, std::uint32_t id) {
  (void)conn->yamux_.close(id);
  conn->flush();
  co_return;
}

asio::awaitable<void> Stream::reset() { co_await run_on(conn_->strand_, reset_here(conn_, id_)); }

asio::awaitable<void> Stream::reset_here(std::shared_ptr<Connection> conn, std::uint32_t id) {
  conn->yamux_.reset(id);
  conn->flush();
  // Wakes local readers and writers of this stream so they observe the reset.
  conn->notify();
  co_return;
}

}  // namespace corvane::libp2p
