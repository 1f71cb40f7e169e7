// Request-response between two swarms on loopback: answers, time-outs, an
// omitted answer, a requester that never half-closes, an oversized length,
// the stream limit with its queue, answer turns per connection, and requests
// that must dial first.

#include <gtest/gtest.h>

#include "libp2p/request_response.hpp"
#include "pumped_request_response.hpp"

namespace corvane::libp2p {
namespace {
using testing::PumpedRequestResponse;
using testing::Runtime;
namespace ev = request_response_event;
using namespace std::chrono_literals;

constexpr const char* PROTOCOL = "/test/echo/1";
constexpr std::size_t TEST_MAX_MESSAGE = 1024;

// A 4-byte big-endian length, then the body; a length over the bound is
// refused before any body byte is taken.
class LengthPrefixed final : public MessageReader {
 public:
  std::span<std::uint8_t> next_buffer() override {
    if (got_ < 4) return std::span<std::uint8_t>(len_).subspan(got_);
    return std::span<std::uint8_t>(body_).subspan(got_ - 4);
  }
  support::Result<void, std::string> advance(std::size_t n) override {
    got_ += n;
    if (got_ == 4) {
      const std::size_t len = std::size_t{len_[0]} << 24 | std::size_t{len_[1]} << 16 | std::size_t{len_[2]} << 8 | len_[3];
      if (len > TEST_MAX_MESSAGE) return support::err("too large: " + std::to_string(len));
      body_.resize(len);
    }
    return {};
  }
  bool complete() const override { return got_ >= 4 && got_ == 4 + body_.size(); }
  std::string end_of_stream() const override { return "cut short"; }
  Bytes take() override { return std::move(body_); }

 private:
  std::array<std::uint8_t, 4> len_{};
  std::size_t got_ = 0;
  Bytes body_;
};

Bytes frame(std::string_view text) {
  Bytes out{0, 0, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

RequestResponseConfig config(std::chrono::milliseconds timeout = 10s) {
  RequestResponseConfig c;
  c.protocol = PROTOCOL;
  c.request_reader = [] { return std::make_unique<LengthPrefixed>(); };
  c.response_reader = [] { return std::make_unique<LengthPrefixed>(); };
  c.request_timeout = timeout;
  return c;
}

SwarmConfig swarm_config() {
  SwarmConfig c{Ed25519Keypair::generate(), "test/1", "test-agent", {}};
  c.idle_timeout = 60s;
  return c;
}

void echo(ev::InboundRequest& in) { in.channel.send(frame("re:" + text_of(in.request))); }

// Connects `from` to `to` and waits until both sides see it.
void connect(PumpedRequestResponse& from, PumpedRequestResponse& to) {
  Multiaddr addr = to.listen();
  addr.push(Component::p2p(to.peer_id()));
  ASSERT_TRUE(from.call([&](Swarm& s, RequestResponse&) { return s.dial(addr).ok(); }));
  ASSERT_TRUE(from.wait_swarm<swarm_event::ConnectionEstablished>(5s));
  ASSERT_TRUE(to.wait_swarm<swarm_event::ConnectionEstablished>(5s));
}

// Both sides hold no exchange and no queued request, within a moment.
void expect_idle(PumpedRequestResponse& p) {
  for (int i = 0; i < 100; ++i) {
    if (p.call([](Swarm&, RequestResponse& r) { return r.active_exchanges() + r.queued_requests(); }) == 0) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "exchanges left running";
}

TEST(RequestResponse, RequestIsAnsweredAndBothSidesReportIt) {
  Runtime rt;
  PumpedRequestResponse a(rt, swarm_config(), config());
  PumpedRequestResponse b(rt, swarm_config(), config(), echo);
  connect(a, b);
  const PeerId bid = b.peer_id();
  const RequestId id = a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("hello")); });
  auto got = a.wait<ev::Response>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, id);
  EXPECT_EQ(got->peer, bid);
  EXPECT_EQ(text_of(got->response), "re:hello");
  auto sent = b.wait<ev::ResponseSent>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->peer, a.peer_id());
  expect_idle(a);
  expect_idle(b);
}

// Unanswered requests end at the time-out on both sides; an answer given
// after that is dropped without notice. A dropped channel ends the exchange
// at once.
TEST(RequestResponse, UnansweredRequestsTimeOutAndOmittedAnswersFail) {
  Runtime rt;
  std::vector<ResponseChannel> held;  // touched on the owner executor only
  PumpedRequestResponse a(rt, swarm_config(), config(600ms));
  PumpedRequestResponse b(rt, swarm_config(), config(600ms), [&](ev::InboundRequest& in) {
    if (text_of(in.request) == "hold") held.push_back(in.channel);
    // "drop": the channel goes with the event
  });
  connect(a, b);
  const PeerId bid = b.peer_id();
  const auto start = SwarmClock::now();
  a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("hold")); });
  auto failed = a.wait<ev::OutboundFailure>(3s);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::holds_alternative<outbound_failure::Timeout>(failed->error)) << support::debug_string(failed->error);
  EXPECT_GE(SwarmClock::now() - start, 550ms);
  auto theirs = b.wait<ev::InboundFailure>(3s);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(std::holds_alternative<inbound_failure::Timeout>(theirs->error));
  EXPECT_FALSE(b.call([&](Swarm&, RequestResponse&) {
    const bool open = held.at(0).is_open();
    return held.at(0).send(frame("late")) || open;
  }));

  a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("drop")); });
  auto omitted = b.wait<ev::InboundFailure>(3s);
  ASSERT_TRUE(omitted);
  EXPECT_TRUE(std::holds_alternative<inbound_failure::ResponseOmission>(omitted->error));
  auto dropped = a.wait<ev::OutboundFailure>(3s);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(std::holds_alternative<outbound_failure::Timeout>(dropped->error));
  b.call([&](Swarm&, RequestResponse&) {
    held.clear();
    return 0;
  });
  expect_idle(a);
  expect_idle(b);
}

// A raw stream to the responder: what it writes, whether it half-closes,
// and what comes back before the stream ends (or nothing when reset).
struct RawOutcome {
  Bytes answer;
  bool reset = false;
};
asio::awaitable<RawOutcome> raw_exchange(Swarm& swarm, PeerId peer, Bytes request, bool half_close,
                                         std::size_t expect) {
  RawOutcome out;
  std::vector<std::string> protocols(1, PROTOCOL);
  auto opened = co_await swarm.open_stream(peer, std::move(protocols));
  if (!opened) co_return out;
  auto stream = opened->stream;
  (void)co_await stream->write_all(request);
  if (half_close) co_await stream->close();
  std::array<std::uint8_t, 256> buf;
  while (out.answer.size() < expect) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      out.reset = true;
      break;
    }
    if (*n == 0) break;
    out.answer.insert(out.answer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

TEST(RequestResponse, RequesterThatNeverHalfClosesIsAnswered) {
  Runtime rt;
  PumpedRequestResponse a(rt, swarm_config(), config());
  PumpedRequestResponse b(rt, swarm_config(), config(), echo);
  connect(a, b);
  const PeerId bid = b.peer_id();
  auto out = rt.run(a.call([&](Swarm& s, RequestResponse&) {
    return raw_exchange(s, bid, frame("open"), false, frame("re:open").size());
  }));
  EXPECT_EQ(out.answer, frame("re:open"));
  EXPECT_TRUE(b.wait<ev::ResponseSent>());
}

TEST(RequestResponse, OversizedLengthFailsTheExchangeAtOnce) {
  Runtime rt;
  PumpedRequestResponse a(rt, swarm_config(), config());
  PumpedRequestResponse b(rt, swarm_config(), config(), echo);
  connect(a, b);
  const PeerId bid = b.peer_id();
  const auto start = SwarmClock::now();
  const Bytes huge{0xff, 0xff, 0xff, 0xff, 'x'};
  auto out = rt.run(a.call([&](Swarm& s, RequestResponse&) { return raw_exchange(s, bid, huge, false, 1); }));
  EXPECT_TRUE(out.answer.empty());
  EXPECT_TRUE(out.reset);
  auto failed = b.wait<ev::InboundFailure>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(support::debug_string(failed->error), "Io(\"too large: 4294967295\")");
  EXPECT_LT(SwarmClock::now() - start, 5s);  // refused, not timed out
  expect_idle(b);
}

// 101 requests at once on one connection: 100 run, the 101st waits in the
// queue until one of them ends; all are answered and nothing is left. A
// 101st inbound stream is reset.
TEST(RequestResponse, HundredAndFirstStreamWaitsOrIsReset) {
  Runtime rt;
  std::vector<ResponseChannel> held;  // owner executor only
  PumpedRequestResponse a(rt, swarm_config(), config());
  PumpedRequestResponse b(rt, swarm_config(), config(),
                          [&](ev::InboundRequest& in) { held.push_back(in.channel); });
  connect(a, b);
  const PeerId bid = b.peer_id();
  a.call([&](Swarm&, RequestResponse& r) {
    for (int i = 0; i < 101; ++i) r.send_request(bid, frame(std::to_string(i)));
    return 0;
  });
  auto held_count = [&] { return b.call([&](Swarm&, RequestResponse&) { return held.size(); }); };
  for (int i = 0; i < 200 && held_count() < 100; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(held_count(), 100u);
  EXPECT_EQ(a.call([](Swarm&, RequestResponse& r) { return r.queued_requests(); }), 1u);

  // The responder is full: one more raw inbound stream is reset unanswered.
  auto out = rt.run(a.call([&](Swarm& s, RequestResponse&) { return raw_exchange(s, bid, frame("x"), true, 1); }));
  EXPECT_TRUE(out.answer.empty());

  b.call([&](Swarm&, RequestResponse&) {
    for (auto& c : held) c.send(frame("ok"));
    held.clear();
    return 0;
  });
  for (int i = 0; i < 200 && held_count() == 0; ++i) std::this_thread::sleep_for(20ms);
  b.call([&](Swarm&, RequestResponse&) {
    for (auto& c : held) c.send(frame("ok"));
    held.clear();
    return 0;
  });
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(a.wait<ev::Response>()) << i;
  EXPECT_FALSE(a.wait<ev::OutboundFailure>(100ms));
  expect_idle(a);
  expect_idle(b);
}

// One answer ahead per connection, and a responder that holds every request
// but "late". `b` answers; `a` asks.
struct OneAnswerAhead {
  explicit OneAnswerAhead(Runtime& rt, std::chrono::milliseconds timeout)
      : a(rt, swarm_config(), config(timeout)), b(rt, swarm_config(), answering(timeout), [this](ev::InboundRequest& in) {
          if (text_of(in.request) == "late")
            echo(in);
          else
            held.push_back(in.channel);
        }) {}
  ~OneAnswerAhead() {
    b.call([&](Swarm&, RequestResponse&) {
      held.clear();
      return 0;
    });
  }
  static RequestResponseConfig answering(std::chrono::milliseconds timeout) {
    auto c = config(timeout);
    c.max_answers_ahead = 1;
    return c;
  }
  // Whether `b` comes to hold one request with `waiting` more read and
  // waiting behind it.
  bool lined_up(std::size_t waiting) {
    for (int i = 0; i < 250; ++i) {
      const auto [holding, behind] = b.call([&](Swarm&, RequestResponse& r) {
        return std::pair(held.size(), r.waiting_for_answer_turn());
      });
      if (holding == 1 && behind == waiting) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Keeps the owner thread busy until `until`: every deadline due by then
  // comes up in the same pass of the event loop afterwards.
  void stall_until(SwarmClock::time_point until) {
    b.call([&](Swarm&, RequestResponse&) {
      std::this_thread::sleep_until(until);
      return 0;
    });
  }

  std::vector<ResponseChannel> held;  // owner executor only
  PumpedRequestResponse a;
  PumpedRequestResponse b;
};

// The turn held by an unanswered request ends at its time-out, together with
// the time of the request waiting next: that one is handed the turn it can
// no longer use, and must pass it on to the request behind it, which is then
// answered well within its own time.
TEST(RequestResponse, AnswerTurnPassesOverAWaiterWhoseTimeRanOut) {
  Runtime rt;
  constexpr auto TIMEOUT = 2s;
  OneAnswerAhead f(rt, TIMEOUT);
  connect(f.a, f.b);
  const PeerId bid = f.b.peer_id();
  // One after the other, so that the turn's holder times out first.
  f.a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("first")); });
  ASSERT_TRUE(f.lined_up(0));
  f.a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("second")); });
  ASSERT_TRUE(f.lined_up(1));
  const auto second_due = SwarmClock::now() + TIMEOUT;
  std::this_thread::sleep_for(TIMEOUT / 2);
  const RequestId late = f.a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("late")); });
  ASSERT_TRUE(f.lined_up(2));
  f.stall_until(second_due + 200ms);

  const auto got = f.a.wait<ev::Response>(TIMEOUT);
  ASSERT_TRUE(got) << "the request behind a timed-out waiter was never handed up";
  EXPECT_EQ(got->id, late);
  EXPECT_EQ(text_of(got->response), "re:late");
  expect_idle(f.b);
  EXPECT_EQ(f.b.call([](Swarm&, RequestResponse& r) { return r.answering_connections(); }), 0u);
}

// A connection that goes while one request holds its turn and two wait: once
// every exchange on it has ended, nothing is kept for it.
TEST(RequestResponse, AnswerTurnsOfAClosedConnectionLeaveNothingBehind) {
  Runtime rt;
  constexpr auto TIMEOUT = 1s;
  OneAnswerAhead f(rt, TIMEOUT);
  connect(f.a, f.b);
  const PeerId bid = f.b.peer_id();
  f.a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("first")); });
  ASSERT_TRUE(f.lined_up(0));
  f.a.call([&](Swarm&, RequestResponse& r) {
    r.send_request(bid, frame("second"));
    return r.send_request(bid, frame("third"));
  });
  ASSERT_TRUE(f.lined_up(2));
  const auto all_due = SwarmClock::now() + TIMEOUT;
  f.a.call([&](Swarm& s, RequestResponse&) { return s.disconnect_peer(bid); });
  ASSERT_TRUE(f.b.wait_swarm<swarm_event::ConnectionClosed>(5s));
  f.stall_until(all_due + 200ms);

  expect_idle(f.b);
  EXPECT_EQ(f.b.call([](Swarm&, RequestResponse& r) { return r.answering_connections(); }), 0u);
}

// A peer we are not connected to is dialled at the addresses its identify
// gave; a peer we know no address of fails with DialFailure.
TEST(RequestResponse, UnconnectedPeersAreDialledByIdentifyAddresses) {
  Runtime rt;
  PumpedRequestResponse a(rt, swarm_config(), config());
  PumpedRequestResponse b(rt, swarm_config(), config(), echo);
  connect(a, b);
  const PeerId bid = b.peer_id();
  ASSERT_TRUE(a.wait_swarm<swarm_event::IdentifyReceived>(5s));
  a.call([&](Swarm& s, RequestResponse&) { return s.disconnect_peer(bid); });
  ASSERT_TRUE(a.wait_swarm<swarm_event::ConnectionClosed>(5s));

  const RequestId id = a.call([&](Swarm&, RequestResponse& r) { return r.send_request(bid, frame("again")); });
  auto got = a.wait<ev::Response>(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, id);
  EXPECT_EQ(text_of(got->response), "re:again");

  const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  const RequestId lost = a.call([&](Swarm&, RequestResponse& r) { return r.send_request(stranger, frame("?")); });
  auto failed = a.wait<ev::OutboundFailure>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, lost);
  EXPECT_TRUE(std::holds_alternative<outbound_failure::DialFailure>(failed->error));
}

}  // namespace
}  // namespace corvane::libp2p
