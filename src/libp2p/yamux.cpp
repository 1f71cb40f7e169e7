/*
 * Implements the Yamux session as a state machine over byte buffers. feed() cuts the peer's bytes
 * into frames and on_frame() updates stream state, while the stream calls and pings append frames
 * to out_ through send(), which the adapter drains with take_output(). finished_ is the shared
 * stop flag: once a GoAway goes either way, feed, write and open_stream refuse with SessionClosed,
 * and FIN, RST, window grants and pings are no longer queued. Streams live in streams_ until
 * release() erases them; inbound ones also count in inbound_open_ and wait in accept_queue_ until
 * accept() hands them out.
 */
#include "libp2p/yamux.hpp"

#include <algorithm>

namespace corvane::libp2p {

using support::err;

namespace {

// All Yamux header fields are big-endian.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The 12-byte header is the version byte 0 and the type byte, then flags, stream id and length.
void append_yamux_header(Bytes& out, const YamuxHeader& h) {
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(h.type));
  put_u16(out, h.flags);
  put_u32(out, h.stream_id);
  put_u32(out, h.length);
}

DecodeResult<std::optional<YamuxHeader>> read_yamux_header(ByteView data) {
  // Fewer than 12 bytes is not an error but an empty optional, which tells feed() to wait for
  // more.
  if (data.size() < YAMUX_HEADER_LEN) return std::optional<YamuxHeader>{};
  // Any version other than 0, or a type above GoAway, is Malformed.
  if (data[0] != 0 || data[1] > static_cast<std::uint8_t>(YamuxType::GoAway))
    return err(DecodeError::Malformed);
  YamuxHeader h;
  h.type = static_cast<YamuxType>(data[1]);
  h.flags = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
  h.stream_id = get_u32(data.data() + 4);
  h.length = get_u32(data.data() + 8);
  return std::optional<YamuxHeader>{h};
}

void YamuxSession::send(YamuxType type, std::uint16_t flags, StreamId id, std::uint32_t length, ByteView data) {
  append_yamux_header(out_, {type, flags, id, length});
  out_.insert(out_.end(), data.begin(), data.end());
}

YamuxSession::Stream* YamuxSession::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
const YamuxSession::Stream* YamuxSession::find(StreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void YamuxSession::release(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  // RST goes out only if the stream was neither reset nor closed both ways and the session still
  // runs; the inbound cap slot is freed here, not at reset or FIN.
  if (!s.reset && !(s.local_closed && s.remote_closed) && !finished_)
    send(YamuxType::WindowUpdate, YAMUX_RST, id, 0);
  if (s.inbound_stream) --inbound_open_;
  streams_.erase(it);
}

YamuxResult<void> YamuxSession::protocol_error(std::string what) {
  // The GoAway is queued at most once, but the error is returned even if the session had already
  // finished.
  if (!finished_) go_away(YamuxGoAwayCode::ProtocolError);
  return err(yamux_error::Protocol{std::move(what)});
}

void YamuxSession::go_away(YamuxGoAwayCode code) {
  if (finished_) return;
  // The GoAway code travels in the length field, on stream id 0.
  send(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
  finished_ = true;
}

YamuxResult<void> YamuxSession::feed(ByteView data) {
  if (finished_) return err(yamux_error::SessionClosed{});
  // Frames are parsed straight from `data` unless a partial frame is
  // waiting; only what is left over is kept.
  const bool buffered = !in_.empty();
  // When a partial frame is waiting, appending makes the frames contiguous; otherwise parsing
  // reads `data` in place and only the tail is copied.
  if (buffered) in_.insert(in_.end(), data.begin(), data.end());
  const ByteView buf = buffered ? ByteView(in_) : data;
  std::size_t pos = 0;
  YamuxResult<void> result;
  // Parsing stops at a protocol error, at an incomplete header or body, or after a GoAway sets
  // finished_, which leaves any later frames unparsed.
  while (!finished_) {
    auto h = read_yamux_header(buf.subspan(pos));
    if (!h) {
      result = protocol_error("bad frame header");
      break;
    }
    if (!*h) break;
    const YamuxHeader& hdr = **h;
    std::uint32_t body = 0;
    // Only Data frames carry a body; for the other types the length is a window delta, ping value
    // or code, so body stays 0.
    if (hdr.type == YamuxType::Data) {
      // Checked before waiting for the body: nothing larger than a window is
      // ever buffered.
      if (hdr.length > YAMUX_INITIAL_WINDOW) {
        result = protocol_error("data frame larger than the window");
        break;
      }
      body = hdr.length;
    }
    // Waits for the whole body. For example, a Data header for 100 bytes with only 60 behind it
    // leaves pos at that header, and those 72 bytes are kept for the next feed.
    if (buf.size() - pos - YAMUX_HEADER_LEN < body) break;
    result = on_frame(hdr, buf.subspan(pos + YAMUX_HEADER_LEN, body));
    // pos moves past a frame even when it failed, so the offending frame is not kept in in_.
    pos += YAMUX_HEADER_LEN + body;
    if (!result) break;
  }
  // The clamp keeps the erase and the assign within the buffer.
  pos = std::min(pos, buf.size());
  if (buffered) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    in_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  }
  return result;
}

YamuxResult<void> YamuxSession::on_frame(const YamuxHeader& h, ByteView payload) {
  if (h.type == YamuxType::Ping) {
    if (h.stream_id != 0) return protocol_error("ping on a stream");
    if (h.flags & YAMUX_SYN) {
      // Ping replies are skipped while out_ already holds YAMUX_MAX_REPLY_BACKLOG bytes; a pong
      // overwrites any earlier unread value.
      if (out_.size() < YAMUX_MAX_REPLY_BACKLOG) send(YamuxType::Ping, YAMUX_ACK, 0, h.length);
    } else if (h.flags & YAMUX_ACK) {
      pong_ = h.length;
    }
    return {};
  }
  if (h.type == YamuxType::GoAway) {
    // The peer's code is recorded and the session stops, without a GoAway sent back.
    remote_go_away_ = h.length;
    finished_ = true;  // no new streams either way; the adapter closes
    return {};
  }
  if (h.stream_id == 0) return protocol_error("stream frame on stream 0");

  Stream* s = find(h.stream_id);
  if (h.flags & YAMUX_SYN) {
    if (s) return protocol_error("SYN for an open stream");
    // The peer must use the other parity: a dialer (odd ids) takes only even SYNs, and a listener
    // only odd ones.
    if ((h.stream_id % 2 == 1) == dialer_) return protocol_error("SYN with our stream-id parity");
    if (inbound_open_ >= YAMUX_MAX_INBOUND_STREAMS || refuse_streams_) {
      // A refused SYN gets an RST when the reply backlog allows it, but no state, so its later
      // frames are dropped at the check below.
      if (out_.size() < YAMUX_MAX_REPLY_BACKLOG) send(YamuxType::WindowUpdate, YAMUX_RST, h.stream_id, 0);
      return {};
    }
    s = &streams_[h.stream_id];
    s->inbound_stream = true;
    ++inbound_open_;
    accept_queue_.push_back(h.stream_id);
    // The ACK is queued at once, before accept() takes the stream; a payload carried on the SYN
    // frame is handled below like any Data frame.
    send(YamuxType::WindowUpdate, YAMUX_ACK, h.stream_id, 0);
  }
  if (!s) return {};  // a stream refused or already released: drop

  if (h.type == YamuxType::WindowUpdate) {
    // The sum is done in 64 bits, so a grant that would pass 2^32-1 is a protocol error instead of
    // wrapping.
    if (std::uint64_t{s->send_window} + h.length > 0xffffffffu) return protocol_error("window overflow");
    s->send_window += h.length;
  } else {
    // Data is charged to the receive window even on a reset stream, whose bytes are then dropped;
    // this is what caps unread data at YAMUX_INITIAL_WINDOW per stream.
    if (payload.size() > s->recv_window) return protocol_error("data past the receive window");
    if (s->remote_closed && !payload.empty()) return protocol_error("data after FIN");
    s->recv_window -= static_cast<std::uint32_t>(payload.size());
    if (!s->reset) s->inbound.insert(s->inbound.end(), payload.begin(), payload.end());
  }
  if (h.flags & YAMUX_FIN) s->remote_closed = true;
  if (h.flags & YAMUX_RST) {
    s->reset = true;
    s->inbound.clear();
  }
  return {};
}

YamuxResult<YamuxSession::StreamId> YamuxSession::open_stream() {
  if (finished_) return err(yamux_error::SessionClosed{});
  // Ids step by 2, and this check stops the step from wrapping past 2^32, so the last ids handed
  // out are 0xfffffffd for a dialer and 0xfffffffc for a listener.
  if (next_id_ > 0xfffffffdu) return err(yamux_error::SessionClosed{});
  const StreamId id = next_id_;
  next_id_ += 2;
  // operator[] creates the stream with both windows at the default; the SYN rides on a zero-delta
  // WindowUpdate.
  streams_[id];
  send(YamuxType::WindowUpdate, YAMUX_SYN, id, 0);
  return id;
}

std::optional<YamuxSession::StreamId> YamuxSession::accept() {
  while (!accept_queue_.empty()) {
    const StreamId id = accept_queue_.front();
    accept_queue_.pop_front();
    // Ids released before they were accepted are skipped, so only streams still in streams_ are
    // returned.
    if (find(id)) return id;
  }
  return std::nullopt;
}

YamuxResult<std::size_t> YamuxSession::write(StreamId id, ByteView data) {
  if (finished_) return err(yamux_error::SessionClosed{});
  Stream* s = find(id);
  if (!s || s->reset) return err(yamux_error::StreamReset{});
  if (s->local_closed) return err(yamux_error::WriteClosed{});
  std::size_t written = 0;
  // Each round sends one frame, bounded by the data left, the peer's window, YAMUX_MAX_FRAME_DATA
  // and the backlog room. For example, 100 KiB with enough window and room goes out as a 64 KiB
  // frame and then a 36 KiB frame.
  while (written < data.size() && s->send_window > 0 && !output_full()) {
    const std::size_t room = YAMUX_MAX_OUTPUT_BACKLOG - output_backlog();
    const std::uint32_t n = static_cast<std::uint32_t>(
        std::min<std::size_t>({data.size() - written, s->send_window, YAMUX_MAX_FRAME_DATA, room}));
    send(YamuxType::Data, 0, id, n, data.subspan(written, n));
    s->send_window -= n;
    written += n;
  }
  return written;
}

YamuxResult<Bytes> YamuxSession::read(StreamId id, std::size_t max) {
  Stream* s = find(id);
  if (!s || s->reset) return err(yamux_error::StreamReset{});
  const std::size_t n = std::min(max, s->inbound.size());
  Bytes out(s->inbound.begin(), s->inbound.begin() + static_cast<std::ptrdiff_t>(n));
  s->inbound.erase(s->inbound.begin(), s->inbound.begin() + static_cast<std::ptrdiff_t>(n));
  s->consumed += static_cast<std::uint32_t>(n);
  // Grant the window back once half of it has been read, not per read, so a
  // reader of small pieces does not cost a frame each.
  if (s->consumed >= YAMUX_INITIAL_WINDOW / 2 && !s->remote_closed && !finished_) {
    // No grant follows the peer's FIN or the session's end, because no more data will come. With
    // the 256 KiB window, the grant goes out once 128 KiB have been read.
    send(YamuxType::WindowUpdate, 0, id, s->consumed);
    s->recv_window += s->consumed;
    s->consumed = 0;
  }
  return out;
}

bool YamuxSession::at_eof(StreamId id) const {
  const Stream* s = find(id);
  // An unknown or reset stream also reads as end of stream.
  return !s || s->reset || (s->remote_closed && s->inbound.empty());
}

std::size_t YamuxSession::readable(StreamId id) const {
  const Stream* s = find(id);
  return s ? s->inbound.size() : 0;
}

std::uint32_t YamuxSession::send_window(StreamId id) const {
  const Stream* s = find(id);
  return s ? s->send_window : 0;
}

YamuxResult<void> YamuxSession::close(StreamId id) {
  Stream* s = find(id);
  if (!s || s->reset) return err(yamux_error::StreamReset{});
  // A second close does nothing; once the session has finished, the state still changes but no FIN
  // is sent.
  if (s->local_closed) return {};
  s->local_closed = true;
  if (!finished_) send(YamuxType::WindowUpdate, YAMUX_FIN, id, 0);
  return {};
}

void YamuxSession::reset(StreamId id) {
  Stream* s = find(id);
  // A second reset does nothing; the stream stays in streams_ until release().
  if (!s || s->reset) return;
  if (!finished_) send(YamuxType::WindowUpdate, YAMUX_RST, id, 0);
  s->reset = true;
  s->inbound.clear();
}

bool YamuxSession::is_reset(StreamId id) const {
  const Stream* s = find(id);
  return !s || s->reset;
}

void YamuxSession::ping(std::uint32_t value) {
  if (!finished_) send(YamuxType::Ping, YAMUX_SYN, 0, value);
}

}  // namespace corvane::libp2p
