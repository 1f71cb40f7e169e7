// multistream-select: the two sides against each other and against bytes
// written by hand.

#include <gtest/gtest.h>

#include "libp2p/multistream.hpp"
#include "support/hex.hpp"

namespace corvane::libp2p {
namespace {

// Frames one multistream message. The length byte counts the trailing newline: "/noise" becomes
// 0x07, the six text bytes, then 0x0a.
Bytes msg(std::string_view text) {
  Bytes out;
  append_multistream_message(out, text);
  return out;
}

// Concatenates the parts in order into one buffer, to build pipelined input.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Multistream, WireFormat) {
  EXPECT_EQ(support::to_hex(msg("/noise")), "072f6e6f6973650a");
  // 20 bytes in all: one length byte, then the header text and its newline.
  EXPECT_EQ(msg(MULTISTREAM_HEADER).size(), 20u);
}

TEST(Multistream, ListenerTakesPipelinedProposalAndHandsBackTheRest) {
  MultistreamListener l({"/yamux/1.0.0", "/noise"});
  EXPECT_EQ(l.start(), msg(MULTISTREAM_HEADER));
  const Bytes early = {1, 2, 3};
  // The header and the proposal arrive in one feed. start() has already sent the header, so the
  // reply is only the echoed proposal. The bytes after the proposal are not consumed; they come
  // back in `rest`.
  auto reply = l.feed(cat({msg(MULTISTREAM_HEADER), msg("/noise"), early}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, msg("/noise"));
  auto sel = l.take_selected();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->protocol, "/noise");
  EXPECT_EQ(sel->rest, early);
}

TEST(Multistream, ByteByByteWithRefusalAndRetry) {
  MultistreamDialer d({"/tls/1.0.0", "/noise"});
  MultistreamListener l({"/noise"});
  Bytes to_listener = d.start();
  Bytes to_dialer = l.start();
  // Deliver one byte at a time in both directions until both are done.
  std::optional<MultistreamSelected> ds, ls;
  // The round cap stops the loop if the exchange stalls. The listener refuses "/tls/1.0.0" with
  // "na", and the dialer then proposes "/noise".
  for (int round = 0; round < 200 && !(ds && ls); ++round) {
    if (!to_listener.empty()) {
      // Feeding one byte at a time makes both sides buffer partial lines across feeds.
      auto r = l.feed(ByteView(to_listener).first(1));
      ASSERT_TRUE(r.ok());
      to_listener.erase(to_listener.begin());
      to_dialer.insert(to_dialer.end(), r->begin(), r->end());
      // `if (!ls)` keeps the first selection that take_selected hands out.
      if (!ls) ls = l.take_selected();
    }
    if (!to_dialer.empty()) {
      auto r = d.feed(ByteView(to_dialer).first(1));
      ASSERT_TRUE(r.ok());
      to_dialer.erase(to_dialer.begin());
      to_listener.insert(to_listener.end(), r->begin(), r->end());
      if (!ds) ds = d.take_selected();
    }
  }
  ASSERT_TRUE(ds && ls);
  EXPECT_EQ(ds->protocol, "/noise");
  EXPECT_EQ(ls->protocol, "/noise");
}

TEST(Multistream, DialerGivesUpWhenEverythingIsRefused) {
  MultistreamDialer d({"/a", "/b"});
  // A refusal of "/a" makes the dialer move on to its next proposal, "/b".
  auto r1 = d.feed(cat({msg(MULTISTREAM_HEADER), msg("na")}));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*r1, msg("/b"));
  // The second "na" leaves no proposals, so the dialer fails with NoProtocol.
  auto r2 = d.feed(msg("na"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), MultistreamError{multistream_error::NoProtocol{}});
  MultistreamDialer odd({"/a"});
  // A reply naming anything other than the protocol just proposed is an error, and the error
  // carries the reply's text.
  auto r3 = odd.feed(cat({msg(MULTISTREAM_HEADER), msg("/b")}));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error(), MultistreamError{multistream_error::UnexpectedReply{"/b"}});
}

TEST(Multistream, HostileInput) {
  using namespace multistream_error;
  Bytes too_long;
  // The length field, which counts the newline, is MAX_MULTISTREAM_LINE + 1.
  append_multistream_message(too_long, std::string(MAX_MULTISTREAM_LINE, 'x'));
  Bytes proposals = msg(MULTISTREAM_HEADER);
  // The loop runs for i = 0..MAX_MULTISTREAM_PROPOSALS inclusive, which gives one proposal more
  // than the limit.
  for (unsigned i = 0; i <= MAX_MULTISTREAM_PROPOSALS; ++i) proposals = cat({proposals, msg("/nope")});
  const std::pair<Bytes, MultistreamError> cases[] = {
      {too_long, LineTooLong{}},
      {Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, LineTooLong{}},
      {Bytes{0x80, 0x00}, LineTooLong{}},  // overlong varint
      {Bytes{0x00}, BadMessage{}},
      {Bytes{0x02, 'a', 'b'}, BadMessage{}},  // no "\n"
      {msg("/multistream/2.0.0"), WrongHeader{"/multistream/2.0.0"}},
      {proposals, TooManyProposals{}},
  };
  // Each case gets a fresh listener, so an earlier failure cannot carry over.
  for (const auto& [input, error] : cases) {
    MultistreamListener l({"/noise"});
    auto r = l.feed(input);
    // On failure, at most the first 20 input bytes are printed as hex.
    ASSERT_FALSE(r.ok()) << support::to_hex(input).substr(0, 40);
    EXPECT_EQ(r.error(), error);
  }
  // "ls" is answered like any unknown protocol.
  MultistreamListener l({"/noise"});
  auto r = l.feed(cat({msg(MULTISTREAM_HEADER), msg("ls")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, msg("na"));
  // A partial line waits for more without error.
  MultistreamListener partial({"/noise"});
  // The length byte announces more bytes than the two that follow, so feed waits and reports no
  // error.
  EXPECT_TRUE(partial.feed(Bytes{0x14, '/', 'm'}).ok());
}

}  // namespace
}  // namespace corvane::libp2p
