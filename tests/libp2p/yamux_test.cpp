// Yamux: two sessions wired back to back in memory, and frames written by
// hand for what an honest peer never sends.

#include <gtest/gtest.h>

#include "libp2p/yamux.hpp"

namespace corvane::libp2p {
namespace {

using StreamId = YamuxSession::StreamId;

struct Pair {
  // Constructed with true; its stream ids are odd, as the first test checks.
  YamuxSession dialer{true};
  YamuxSession listener{false};
  // Moves queued output both ways until both sides are quiet.
  void pump() {
    // At most 100 rounds; the ASSERTs return only from pump, not from the calling test.
    for (int i = 0; i < 100 && (dialer.has_output() || listener.has_output()); ++i) {
      if (dialer.has_output()) {
        ASSERT_TRUE(listener.feed(dialer.take_output()).ok());
      }
      if (listener.has_output()) {
        ASSERT_TRUE(dialer.feed(listener.take_output()).ok());
      }
    }
  }
};

// Writes a header and then `body` bytes of 0xab; `length` is set independently, so tests can claim
// more than they send, as with the window-overflow case.
Bytes frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, std::size_t body = 0) {
  Bytes out;
  append_yamux_header(out, {type, flags, id, length});
  out.resize(out.size() + body, 0xab);
  return out;
}

TEST(Yamux, StreamCarriesDataBothWaysAndHalfCloses) {
  Pair p;
  auto id = p.dialer.open_stream();
  ASSERT_TRUE(id.ok());
  // The dialer opens odd ids.
  EXPECT_EQ(*id % 2, 1u);
  ASSERT_EQ(*p.dialer.write(*id, as_bytes("hello")), 5u);
  p.pump();
  auto in = p.listener.accept();
  ASSERT_EQ(in, *id);
  EXPECT_EQ(*p.listener.read(*in, 100), Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
  ASSERT_TRUE(p.dialer.close(*id).ok());
  // Writing after one's own close fails.
  EXPECT_FALSE(p.dialer.write(*id, as_bytes("x")).ok());
  p.pump();
  EXPECT_TRUE(p.listener.at_eof(*in));
  // The other direction is still open.
  ASSERT_EQ(*p.listener.write(*in, as_bytes("back")), 4u);
  p.pump();
  EXPECT_EQ(p.dialer.read(*id, 100)->size(), 4u);
  ASSERT_TRUE(p.listener.close(*in).ok());
  p.pump();
  EXPECT_TRUE(p.dialer.at_eof(*id));
  // Reading at end of stream still succeeds.
  EXPECT_TRUE(p.dialer.read(*id, 1).ok());
  p.dialer.release(*id);
  p.listener.release(*in);
  // A release sends an RST only for a stream still open; both halves are closed here.
  EXPECT_FALSE(p.dialer.has_output());  // both sides had closed: no RST
  EXPECT_EQ(p.dialer.stream_count(), 0u);
  EXPECT_EQ(p.listener.stream_count(), 0u);
}

TEST(Yamux, TwoMebibytesThroughOneWindowWithASlowReader) {
  Pair p;
  const StreamId id = *p.dialer.open_stream();
  p.pump();
  const StreamId in = *p.listener.accept();
  Bytes data(2 * 1024 * 1024);
  // A pattern of period 251, so lost or reordered chunks show up in the final comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  std::size_t sent = 0;
  Bytes received;
  int stalls = 0;
  while (received.size() < data.size()) {
    // write returns how much the stream's credit allowed, zero when it is used up.
    auto n = p.dialer.write(id, ByteView(data).subspan(sent));
    ASSERT_TRUE(n.ok());
    if (*n == 0) ++stalls;
    sent += *n;
    p.pump();
    // Never more buffered than one window, however far behind the reader is.
    ASSERT_LE(p.listener.readable(in), YAMUX_INITIAL_WINDOW);
    // At most 10,000 bytes a round, slower than the writer; the following pump carries the
    // reader's window update back.
    auto chunk = p.listener.read(in, 10'000);
    ASSERT_TRUE(chunk.ok());
    received.insert(received.end(), chunk->begin(), chunk->end());
    p.pump();
  }
  EXPECT_EQ(received, data);
  EXPECT_GT(stalls, 0);  // the writer did wait for credit
}

TEST(Yamux, InboundStreamsBeyondTheCapAreReset) {
  YamuxSession listener(false);
  Bytes syns;
  // MAX + 1 SYN frames for odd ids 1, 3, … 2*MAX+1; each round copies what was built and appends
  // one frame.
  for (std::uint32_t i = 0; i <= YAMUX_MAX_INBOUND_STREAMS; ++i)
    syns = [&] {
      Bytes b = syns;
      Bytes f = frame(YamuxType::WindowUpdate, YAMUX_SYN, 2 * i + 1, 0);
      b.insert(b.end(), f.begin(), f.end());
      return b;
    }();
  ASSERT_TRUE(listener.feed(syns).ok());
  EXPECT_EQ(listener.stream_count(), YAMUX_MAX_INBOUND_STREAMS);
  const Bytes out = listener.take_output();
  // The last frame out is the RST for the one stream too many.
  const Bytes rst = frame(YamuxType::WindowUpdate, YAMUX_RST, 2 * YAMUX_MAX_INBOUND_STREAMS + 1, 0);
  ASSERT_GE(out.size(), rst.size());
  EXPECT_TRUE(std::equal(rst.begin(), rst.end(), out.end() - static_cast<std::ptrdiff_t>(rst.size())));
  // Data for the refused stream is dropped, not buffered.
  ASSERT_TRUE(listener.feed(frame(YamuxType::Data, 0, 2 * YAMUX_MAX_INBOUND_STREAMS + 1, 10, 10)).ok());
  EXPECT_EQ(listener.stream_count(), YAMUX_MAX_INBOUND_STREAMS);
  // Once one is released (RST, it was still open) a new stream fits.
  listener.release(1);
  EXPECT_EQ(listener.take_output(), frame(YamuxType::WindowUpdate, YAMUX_RST, 1, 0));
  // 999 is odd, the dialer's parity, so the listener takes it and answers with an ACK.
  ASSERT_TRUE(listener.feed(frame(YamuxType::WindowUpdate, YAMUX_SYN, 999, 0)).ok());
  EXPECT_EQ(listener.stream_count(), YAMUX_MAX_INBOUND_STREAMS);
  EXPECT_EQ(listener.take_output(), frame(YamuxType::WindowUpdate, YAMUX_ACK, 999, 0));
}

TEST(Yamux, ResetEndsBothDirections) {
  Pair p;
  const StreamId id = *p.dialer.open_stream();
  (void)p.dialer.write(id, as_bytes("unread"));
  p.pump();
  const StreamId in = *p.listener.accept();
  // The RST reaches the dialer on the next pump.
  p.listener.reset(in);
  p.pump();
  EXPECT_TRUE(p.dialer.is_reset(id));
  EXPECT_FALSE(p.dialer.write(id, as_bytes("x")).ok());
  // Even the unread "unread" bytes can no longer be read once the stream is reset.
  EXPECT_FALSE(p.listener.read(in, 10).ok());
}

TEST(Yamux, GoAwayEndsTheSession) {
  Pair p;
  p.listener.go_away();
  p.pump();
  // The code carried by the GoAway; go_away() sends 0.
  EXPECT_EQ(p.dialer.remote_go_away(), 0u);
  EXPECT_TRUE(p.dialer.finished());
  EXPECT_FALSE(p.dialer.open_stream().ok());
}

TEST(Yamux, PingIsAnsweredWithTheSameValue) {
  Pair p;
  p.dialer.ping(0xdeadbeef);
  p.pump();
  EXPECT_EQ(p.dialer.take_pong(), 0xdeadbeefu);
  YamuxSession s(false);
  // A SYN ping on stream 0 is answered with an ACK carrying the same length field, 7.
  ASSERT_TRUE(s.feed(frame(YamuxType::Ping, YAMUX_SYN, 0, 7)).ok());
  EXPECT_EQ(s.take_output(), frame(YamuxType::Ping, YAMUX_ACK, 0, 7));
}

TEST(Yamux, APingFloodWhileWeCannotSendIsNotQueuedWithoutBound) {
  YamuxSession s(false);
  Bytes flood;
  for (int i = 0; i < 20'000; ++i) {
    const Bytes f = frame(YamuxType::Ping, YAMUX_SYN, 0, static_cast<std::uint32_t>(i));
    flood.insert(flood.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(s.feed(flood).ok());  // nobody takes the output meanwhile
  // However many pings arrive, replies stay within the backlog plus one header.
  EXPECT_LE(s.take_output().size(), YAMUX_MAX_REPLY_BACKLOG + YAMUX_HEADER_LEN);
}

TEST(Yamux, BehindAPeerThatReadsNothingWritesWaitForTheBacklogAndNewStreamsMayBeRefused) {
  YamuxSession s(false);
  Bytes syns;
  // Five SYNs, ids 1, 3, 5, 7 and 9.
  for (std::uint32_t id = 1; id <= 9; id += 2) {
    const Bytes f = frame(YamuxType::WindowUpdate, YAMUX_SYN, id, 0);
    syns.insert(syns.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(s.feed(syns).ok());
  std::vector<StreamId> streams;
  while (auto id = s.accept()) streams.push_back(*id);
  ASSERT_EQ(streams.size(), 5u);
  // Every stream has a whole window of credit, five windows in all: only
  // the backlog's worth is queued.
  const Bytes big(YAMUX_INITIAL_WINDOW, 0x11);
  std::size_t queued = 0;
  // Each write takes only what the output backlog leaves room for, so the sum stays below five
  // windows.
  for (StreamId id : streams) queued += *s.write(id, big);
  EXPECT_LE(s.output_backlog(), YAMUX_MAX_OUTPUT_BACKLOG + YAMUX_HEADER_LEN);
  EXPECT_TRUE(s.output_full());
  EXPECT_LT(queued, streams.size() * YAMUX_INITIAL_WINDOW);
  // While the adapter finds the peer not draining, a new stream is refused.
  s.refuse_new_streams(true);
  ASSERT_TRUE(s.feed(frame(YamuxType::WindowUpdate, YAMUX_SYN, 11, 0)).ok());
  EXPECT_FALSE(s.accept());
  EXPECT_EQ(s.stream_count(), 5u);
  // Output taken but not yet written still counts; once written, there is room.
  const Bytes taken = s.take_output();
  // Bytes taken but not yet written count toward the backlog, so the write gets nothing.
  s.set_output_in_flight(taken.size());
  EXPECT_EQ(*s.write(streams.back(), big), 0u);
  s.set_output_in_flight(0);
  // Once nothing is in flight the backlog has room again.
  EXPECT_GT(*s.write(streams.back(), big), 0u);
  s.refuse_new_streams(false);
  ASSERT_TRUE(s.feed(frame(YamuxType::WindowUpdate, YAMUX_SYN, 13, 0)).ok());
  EXPECT_EQ(s.accept(), 13u);
}

TEST(Yamux, ProtocolViolationsSendGoAwayAndFinish) {
  const Bytes open = frame(YamuxType::WindowUpdate, YAMUX_SYN, 1, 0);
  auto with_open = [&](Bytes more) {
    Bytes b = open;
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  // Each input is fed to a fresh accepting session; the name is printed with any failure.
  const std::pair<const char*, Bytes> cases[] = {
      {"past the window", with_open(frame(YamuxType::Data, 0, 1, YAMUX_INITIAL_WINDOW + 1))},
      {"window exhausted over two frames",
       with_open([] {
         Bytes b = frame(YamuxType::Data, 0, 1, YAMUX_INITIAL_WINDOW, YAMUX_INITIAL_WINDOW);
         Bytes c = frame(YamuxType::Data, 0, 1, 1, 1);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }())},
      {"version 1", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"type 4", Bytes{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"SYN twice", with_open(open)},
      {"listener's parity", frame(YamuxType::WindowUpdate, YAMUX_SYN, 2, 0)},
      {"data on stream 0", frame(YamuxType::Data, 0, 0, 1, 1)},
      {"window overflow", with_open(frame(YamuxType::WindowUpdate, 0, 1, 0xffffffffu))},
  };
  for (const auto& [name, input] : cases) {
    YamuxSession s(false);
    auto r = s.feed(input);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(std::holds_alternative<yamux_error::Protocol>(r.error())) << name;
    EXPECT_TRUE(s.finished()) << name;
    const Bytes out = s.take_output();
    const Bytes goaway = frame(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError));
    ASSERT_GE(out.size(), goaway.size()) << name;
    // The output must end with the GoAway carrying ProtocolError.
    EXPECT_TRUE(std::equal(goaway.begin(), goaway.end(), out.end() - 12)) << name;
  }
}

}  // namespace
}  // namespace corvane::libp2p
