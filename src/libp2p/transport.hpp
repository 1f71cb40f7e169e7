#pragma once
// The libp2p connection stack over TCP (IPv4 only): TCP, multistream-select,
// Noise, multistream-select again, Yamux; then streams, each negotiated with
// multistream-select. The whole set-up of a connection, dialled or accepted,
// must finish within TransportConfig::setup_timeout or the socket is closed.
//
// Threading: every Connection lives on its own strand, and everything that
// touches its state (its reader and writer loops, stream reads and writes)
// runs there; the public coroutines switch to the strand first, so callers
// may await them from anywhere. No lock is held across an await.
//
// Memory per connection is bounded: what the peer sends by Yamux flow
// control (one window per stream, a capped number of streams) and the Noise
// frame size; what we send by the Yamux output backlog (a stream write
// completes only once its bytes fit under YAMUX_MAX_OUTPUT_BACKLOG). A peer
// that has taken none of our output for WRITE_STALL_REFUSE_AFTER, with the
// backlog full, gets its new streams refused until it reads again; one that
// takes none for TransportConfig::write_stall_timeout is disconnected. An accepted socket that sends nothing within
// TransportConfig::silent_timeout is closed before any set-up work.
//
// What the peer sent before its end (its GoAway, end of stream, a fault of
// its own) is still taken: data on open streams stays readable, and streams
// it opened are still negotiated (our replies, which it can no longer read,
// are dropped) and handed out by accept_stream() before it says Closed.
// Only our own close() drops what nobody has taken yet.

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/keys.hpp"
#include "libp2p/multiaddr.hpp"
#include "libp2p/noise.hpp"
#include "libp2p/peer_id.hpp"
#include "libp2p/yamux.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

namespace asio = boost::asio;

inline constexpr int TCP_LISTEN_BACKLOG = 1024;
// Inbound streams negotiated but not yet taken by accept_stream(); more are
// reset.
inline constexpr std::size_t MAX_PENDING_INBOUND_STREAMS = YAMUX_MAX_INBOUND_STREAMS;
// A stream whose protocol is not agreed within this time is reset.
inline constexpr std::chrono::seconds STREAM_NEGOTIATION_TIMEOUT{10};
// A write pending this long with the output backlog full: the peer has
// stopped reading, and its new streams are refused until it drains.
inline constexpr std::chrono::seconds WRITE_STALL_REFUSE_AFTER{1};

namespace transport_error {
// A socket operation failed; the system's text.
CORVANE_TUPLE_VARIANT(Io, std::string)
// The connection was not set up within the time limit.
CORVANE_UNIT_VARIANT(Timeout)
// multistream-select failed (the debug rendering of its error).
CORVANE_TUPLE_VARIANT(Negotiation, std::string)
// The Noise handshake failed (the debug rendering of its error).
CORVANE_TUPLE_VARIANT(Handshake, std::string)
// A Yamux error on the connection or the stream.
CORVANE_TUPLE_VARIANT(Mux, std::string)
// The address is not /ip4/…/tcp/….
CORVANE_TUPLE_VARIANT(Unsupported, std::string)
// The connection is closed.
CORVANE_UNIT_VARIANT(Closed)
// The peer took none of our output for the time limit.
CORVANE_UNIT_VARIANT(WriteStalled)
}  // namespace transport_error

using TransportError =
    std::variant<transport_error::Io, transport_error::Timeout, transport_error::Negotiation,
                 transport_error::Handshake, transport_error::Mux, transport_error::Unsupported,
                 transport_error::Closed, transport_error::WriteStalled>;

template <class T>
using TransportResult = support::Result<T, TransportError>;

struct TransportConfig {
  Ed25519Keypair identity;
  std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(10);
  // Protocols served on inbound streams; anything else is answered "na".
  std::vector<std::string> protocols;
  // An accepted socket must send its first byte within this.
  std::chrono::steady_clock::duration silent_timeout = std::chrono::seconds(5);
  // A connection whose peer takes none of our output for this long is closed.
  std::chrono::steady_clock::duration write_stall_timeout = std::chrono::seconds(20);
};

class Connection;

// One negotiated Yamux stream. Destroying it releases the stream (RST unless
// both sides closed).
class Stream {
 public:
  Stream(std::shared_ptr<Connection> conn, std::uint32_t id) : conn_(std::move(conn)), id_(id) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  const std::string& protocol() const { return protocol_; }
  // Up to buf.size() bytes; 0 at the end of the stream.
  asio::awaitable<TransportResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Waits for window credit as needed; returns once all is queued.
  asio::awaitable<TransportResult<void>> write_all(ByteView data);
  // FIN: no more writes from this side.
  asio::awaitable<void> close();
  asio::awaitable<void> reset();

 private:
  friend class Connection;
  asio::awaitable<TransportResult<std::size_t>> read_some_here(std::span<std::uint8_t> buf);
  asio::awaitable<TransportResult<void>> write_all_here(ByteView data);
  static asio::awaitable<void> close_here(std::shared_ptr<Connection> conn, std::uint32_t id);
  static asio::awaitable<void> reset_here(std::shared_ptr<Connection> conn, std::uint32_t id);
  std::shared_ptr<Connection> conn_;
  std::uint32_t id_;
  std::string protocol_;
  Bytes pending_;  // bytes that arrived behind the protocol negotiation
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket's executor: a strand of its own.
  using Strand = asio::any_io_executor;

  Connection(asio::ip::tcp::socket socket, NoiseTransport transport, PeerId remote, Multiaddr remote_addr,
             bool outbound, const TransportConfig& config);

  const PeerId& remote_peer() const { return remote_; }
  const Multiaddr& remote_addr() const { return remote_addr_; }
  bool outbound() const { return outbound_; }
  bool closed() const { return closed_; }
  const Strand& strand() const { return strand_; }
  // Why the connection ended, when it was not closed from this side (a
  // protocol error, the peer's GoAway or end of stream, a stalled write).
  // Read on the strand.
  const std::optional<TransportError>& end_cause() const { return end_cause_; }

  // A new stream negotiated to the first of `protocols` the peer takes.
  asio::awaitable<TransportResult<std::unique_ptr<Stream>>> open_stream(std::vector<std::string> protocols);
  // The next stream the peer opened for one of our protocols; after the
  // peer's end, those it opened before it, then Closed.
  asio::awaitable<TransportResult<std::unique_ptr<Stream>>> accept_stream();
  // Sends a Yamux ping and waits for the answer (or the connection's end).
  asio::awaitable<TransportResult<void>> ping();
  // GoAway behind what is queued, then the socket is closed; streams the
  // peer opened that nobody took are dropped.
  asio::awaitable<void> close();

 private:
  friend class Stream;
  friend asio::awaitable<TransportResult<std::shared_ptr<Connection>>> upgrade(
      asio::ip::tcp::socket socket, const TransportConfig& config, bool outbound, std::optional<PeerId> expected);

public:
  // Starts the reader and writer loops (called once by upgrade()).
  void start(Bytes raw_input, Bytes plain_input);

 private:
  asio::awaitable<void> reader_loop(std::shared_ptr<Connection> self, Bytes raw_input, Bytes plain_input);
  asio::awaitable<TransportResult<std::unique_ptr<Stream>>> open_stream_here(std::vector<std::string> protocols);
  asio::awaitable<TransportResult<std::unique_ptr<Stream>>> accept_stream_here();
  asio::awaitable<TransportResult<void>> ping_here();
  asio::awaitable<void> writer_loop(std::shared_ptr<Connection> self);
  // Watches the pending write: refuses new streams, then ends the
  // connection, while the peer takes nothing.
  asio::awaitable<void> stall_watch(std::shared_ptr<Connection> self);
  asio::awaitable<void> close_here(std::shared_ptr<Connection> self);
  asio::awaitable<void> negotiate_inbound(std::uint32_t id);
  asio::awaitable<void> wait_changed();
  // Resets stream `id` unless the returned timer is cancelled in time.
  std::shared_ptr<asio::steady_timer> arm_negotiation_deadline(std::uint32_t id);
  void flush() { write_wake_.cancel(); }
  void notify() { changed_.cancel(); }
  void shut_down();
  void note_end(TransportError cause) {
    if (!end_cause_) end_cause_ = std::move(cause);
  }
  // A stream the peer opened, negotiated, not yet taken. Kept as a record,
  // not as a Stream: a Stream holds its connection, and a queue of them
  // nobody takes would keep the connection (and itself) alive for good.
  struct Unaccepted {
    std::uint32_t id;
    std::string protocol;
    Bytes pending;
  };

  Strand strand_;
  asio::ip::tcp::socket socket_;
  NoiseTransport transport_;
  YamuxSession yamux_;
  PeerId remote_;
  Multiaddr remote_addr_;
  bool outbound_;
  std::vector<std::string> protocols_;
  std::chrono::steady_clock::duration write_stall_timeout_;
  std::optional<TransportError> end_cause_;
  // When the pending socket write started; nothing while none is pending.
  std::optional<std::chrono::steady_clock::time_point> writing_since_;
  bool closed_ = false;
  bool closing_ = false;  // send what is queued (a GoAway), then shut down
  bool closed_here_ = false;  // close() was called: nothing more is taken
  asio::steady_timer changed_;
  asio::steady_timer write_wake_;
  asio::steady_timer stall_tick_;
  std::deque<Unaccepted> inbound_;
  // Inbound negotiations under way: accept_stream() waits for them before
  // it reports the end.
  std::size_t negotiating_ = 0;
  std::uint32_t next_ping_ = 1;
};

// Dials /ip4/<a>/tcp/<port>[/p2p/<id>] and upgrades the connection; the id
// in the address, else `expected`, must be the remote's.
asio::awaitable<TransportResult<std::shared_ptr<Connection>>> dial(asio::any_io_executor executor,
                                                                   const TransportConfig& config,
                                                                   const Multiaddr& address,
                                                                   std::optional<PeerId> expected = std::nullopt);

// Runs the upgrade on a connected socket (dial side when `outbound`).
asio::awaitable<TransportResult<std::shared_ptr<Connection>>> upgrade(asio::ip::tcp::socket socket,
                                                                      const TransportConfig& config, bool outbound,
                                                                      std::optional<PeerId> expected);

class Listener {
 public:
  // Binds /ip4/<a>/tcp/<port> with a backlog of TCP_LISTEN_BACKLOG.
  static TransportResult<std::unique_ptr<Listener>> bind(asio::any_io_executor executor, const Multiaddr& address);

  // The addresses peers can reach: the bound one, or for 0.0.0.0 one per
  // IPv4 interface address, with the actual port.
  std::vector<Multiaddr> listen_addrs() const;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The next TCP connection, on a strand of its own, not yet upgraded (the
  // caller spawns upgrade() for it, so a slow peer never holds up the next).
  asio::awaitable<TransportResult<asio::ip::tcp::socket>> accept();
  void close();

 private:
  explicit Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::ip::tcp::acceptor acceptor_;
};

Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane::libp2p
