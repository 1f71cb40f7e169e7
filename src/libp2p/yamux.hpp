#pragma once
// Yamux (/yamux/1.0.0) stream multiplexing as a state machine over bytes:
// feed it what the secure channel delivered, take what it wants sent, and
// read and write streams through it. No sockets, no clock; the Asio adapter
// drives it on the connection's strand and wakes waiting streams whenever a
// call changed something.
//
// Frames: a 12-byte header (version 0, type, flags, stream id, length) and,
// for Data, the payload. The dialer opens odd stream ids, the listener even.
// A stream opens with SYN on a Data or WindowUpdate frame and is answered
// with ACK.
//
// Memory is bounded by flow control: each stream may hold at most its
// receive window (YAMUX_INITIAL_WINDOW) of unread data; the window is
// re-granted (WindowUpdate) once half of it has been read, so a slow reader
// costs its window and nothing more. A peer that sends past a window, breaks
// the framing or reuses a stream id is a protocol error: GoAway is queued
// and the session is finished. Writers never send past the peer's window:
// write() takes only what the window allows and the caller waits for credit.
// Inbound streams beyond YAMUX_MAX_INBOUND_STREAMS are refused with RST.
//
// The output is bounded too: stream data is queued only while the output
// backlog (queued here plus what the adapter took and has not yet written,
// set_output_in_flight) is below YAMUX_MAX_OUTPUT_BACKLOG, so a peer that
// stops reading holds at most that much of our memory, however many streams
// it opens or however much window it grants. While the adapter says so
// (refuse_new_streams, when the peer has stopped draining) new inbound
// streams are refused with RST: such a peer gets no new work.
// A reset stream keeps no data; a stream is forgotten only when its owner
// releases it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "libp2p/bytes.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view YAMUX_PROTOCOL_ID = "/yamux/1.0.0";
inline constexpr std::size_t YAMUX_HEADER_LEN = 12;
inline constexpr std::uint32_t YAMUX_INITIAL_WINDOW = 256 * 1024;
// Data frames we write carry at most this much.
inline constexpr std::uint32_t YAMUX_MAX_FRAME_DATA = 64 * 1024;
inline constexpr std::size_t YAMUX_MAX_INBOUND_STREAMS = 256;
// Answers the peer provokes (ping replies, RST of refused streams) are
// dropped while this much output waits: a peer that floods pings and never
// reads cannot grow our send queue.
inline constexpr std::size_t YAMUX_MAX_REPLY_BACKLOG = 64 * 1024;
// Stream data waiting for the peer to read it; at this backlog writes wait
// and new inbound streams are refused until the peer drains it.
inline constexpr std::size_t YAMUX_MAX_OUTPUT_BACKLOG = 1024 * 1024;

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum YamuxFlag : std::uint16_t { YAMUX_SYN = 1, YAMUX_ACK = 2, YAMUX_FIN = 4, YAMUX_RST = 8 };
enum class YamuxGoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // data length, window delta, ping value or go-away code
};

void append_yamux_header(Bytes& out, const YamuxHeader& h);
// Version and type are checked; nothing until 12 bytes are there.
DecodeResult<std::optional<YamuxHeader>> read_yamux_header(ByteView data);

namespace yamux_error {
// The peer broke the protocol; what it did.
CORVANE_TUPLE_VARIANT(Protocol, std::string)
// The session ended (GoAway sent or received, or a protocol error).
CORVANE_UNIT_VARIANT(SessionClosed)
// No such stream, or it was reset.
CORVANE_UNIT_VARIANT(StreamReset)
// The local side already closed this stream for writing.
CORVANE_UNIT_VARIANT(WriteClosed)
}  // namespace yamux_error

using YamuxError = std::variant<yamux_error::Protocol, yamux_error::SessionClosed, yamux_error::StreamReset,
                                yamux_error::WriteClosed>;

template <class T>
using YamuxResult = support::Result<T, YamuxError>;

class YamuxSession {
 public:
  using StreamId = std::uint32_t;

  explicit YamuxSession(bool dialer) : next_id_(dialer ? 1 : 2), dialer_(dialer) {}

  // Consumes bytes from the peer. A protocol error finishes the session
  // (GoAway with ProtocolError is queued) and is returned.
  YamuxResult<void> feed(ByteView data);
  // Everything queued for the peer since the last call.
  Bytes take_output() { return std::move(out_); }
  bool has_output() const { return !out_.empty(); }
  // Bytes taken by take_output() that have not reached the peer yet.
  void set_output_in_flight(std::size_t bytes) { in_flight_ = bytes; }
  // Output not yet written to the peer: queued here and in flight.
  std::size_t output_backlog() const { return out_.size() + in_flight_; }
  bool output_full() const { return output_backlog() >= YAMUX_MAX_OUTPUT_BACKLOG; }
  // While on, the peer's new streams are refused.
  void refuse_new_streams(bool on) { refuse_streams_ = on; }

  // A new outbound stream (SYN goes out with a WindowUpdate).
  YamuxResult<StreamId> open_stream();
  // The next stream the peer opened, if any.
  std::optional<StreamId> accept();

  // Queues as much of `data` as the peer's window and the output backlog
  // allow; returns how much. 0 with no error means: wait for a WindowUpdate
  // or for the output to drain.
  YamuxResult<std::size_t> write(StreamId id, ByteView data);
  // Takes up to `max` buffered bytes. Empty with `at_eof` true: the peer
  // closed its side and everything was read.
  YamuxResult<Bytes> read(StreamId id, std::size_t max);
  bool at_eof(StreamId id) const;
  std::size_t readable(StreamId id) const;
  std::uint32_t send_window(StreamId id) const;

  // Half-close: FIN, no more writes on this side.
  YamuxResult<void> close(StreamId id);
  // Abort: RST, both directions, buffered data dropped.
  void reset(StreamId id);
  bool is_reset(StreamId id) const;
  // The caller is done with the stream (its handle went away): it is
  // forgotten, with RST first unless both sides had closed. Every stream,
  // opened or accepted, is released once; until then an inbound stream
  // counts against the inbound cap.
  void release(StreamId id);

  void ping(std::uint32_t value);
  std::optional<std::uint32_t> take_pong() { return std::exchange(pong_, std::nullopt); }
  // Ends the session with GoAway(code).
  void go_away(YamuxGoAwayCode code = YamuxGoAwayCode::Normal);
  bool finished() const { return finished_; }
  std::optional<std::uint32_t> remote_go_away() const { return remote_go_away_; }
  std::size_t stream_count() const { return streams_.size(); }

 private:
  struct Stream {
    Bytes inbound;  // unread data, never more than the receive window
    std::uint32_t recv_window = YAMUX_INITIAL_WINDOW;
    std::uint32_t consumed = 0;  // read since the last window grant
    std::uint32_t send_window = YAMUX_INITIAL_WINDOW;
    bool inbound_stream = false;
    bool remote_closed = false;
    bool local_closed = false;
    bool reset = false;
  };

  YamuxResult<void> protocol_error(std::string what);
  YamuxResult<void> on_frame(const YamuxHeader& h, ByteView payload);
  void send(YamuxType type, std::uint16_t flags, StreamId id, std::uint32_t length, ByteView data = {});
  Stream* find(StreamId id);
  const Stream* find(StreamId id) const;

  Bytes in_;
  Bytes out_;
  std::size_t in_flight_ = 0;
  bool refuse_streams_ = false;
  std::map<StreamId, Stream> streams_;
  std::deque<StreamId> accept_queue_;
  std::size_t inbound_open_ = 0;
  StreamId next_id_;
  bool dialer_;
  bool finished_ = false;
  std::optional<std::uint32_t> remote_go_away_;
  std::optional<std::uint32_t> pong_;
};

}  // namespace corvane::libp2p
