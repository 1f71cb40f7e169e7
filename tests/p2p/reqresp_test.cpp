/*
 * Tests the block-sync codec, where each message is framed as a 4-byte big-endian body length
 * followed by a body holding a little-endian tag and then its fields. Frames are compared with
 * bodies built by hand from be32, le32, le64 and cat. They are then read back through
 * BufferSource, whose chunk size splits a frame across many reads and whose consumed() shows where
 * the reader stopped. A table checks the request and response size bounds, where frames over a
 * bound are refused once only their prefix has been read. FrameReader is also driven by hand
 * through next_buffer and advance, to show that its buffer grows only with the bytes that arrive.
 */
#include "p2p/reqresp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace corvane::p2p {
namespace {

namespace rq = block_sync_request;
namespace rs = block_sync_response;

// Hands out `data` at most `chunk` bytes at a time and remembers how far it
// was read, so a test can see that a refused frame's body stayed unread.
class BufferSource : public ByteSource {
 public:
  explicit BufferSource(Bytes data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  support::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> into) override {
    // Each read is capped by the caller's span, the bytes left and chunk_. A zero return once
    // data_ runs out is the end of stream that the short-stream test expects to surface as
    // UnexpectedEof.
    const std::size_t n = std::min({into.size(), data_.size() - pos_, chunk_});
    if (n) std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Big-endian, as the frame's length prefix is laid out: be32(36) gives 00 00 00 24.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Prefixes the body with its length, so a 36-byte body becomes a 40-byte frame starting 00 00 00
// 24.
Bytes frame(const Bytes& body) {
  const Bytes len = be32(static_cast<std::uint32_t>(body.size()));
  Bytes out(len.size() + body.size());
  std::copy(len.begin(), len.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Little-endian, as tags and integer fields inside a body are laid out: le32(2000) gives d0 07 00
// 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes le64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

BlockHeader header_at(std::uint64_t height) {
  BlockHeader h;
  h.version = 1;
  h.height = height;
  h.timestamp = 1'700'000'000 + height;
  return h;
}

// The reader reports decoding failures with the serialization error's display text, so expected
// messages are built the same way rather than spelled out.
std::string ser_text(const char* description) { return serialization::SerError{description}.display(); }

// Request bodies laid out by hand from the wire table: tag, then fields.
TEST(BlockSyncCodec, RequestBodiesMatchTheWireLayout) {
  const struct {
    BlockSyncRequest request;
    Bytes body;
  } cases[] = {
      {rq::GetBlock{hash_of(0xab)}, cat({le32(0), Bytes(32, 0xab)})},
      {rq::GetHeaders{0x0102030405060708ULL, 2000}, cat({le32(1), le64(0x0102030405060708ULL), le32(2000)})},
      {rq::GetHeadersByLocator{{hash_of(1), hash_of(2)}, 7},
       cat({le32(2), le64(2), Bytes(32, 1), Bytes(32, 2), le32(7)})},
  };
  for (const auto& c : cases) {
    auto encoded = encode_request_frame(c.request);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, frame(c.body));
    // A 3-byte chunk forces the reader to assemble the prefix and every field across several
    // reads.
    BufferSource src(*encoded, 3);
    auto back = read_request(src);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, c.request);
  }
}

TEST(BlockSyncCodec, ResponsesRoundTripWithTheirBodySizes) {
  core_types::Block block;
  block.header = header_at(9);
  block.vporam_proof.bytes = Bytes(100, 7);
  // NotFound is its 4-byte tag alone. Headers adds an 8-byte count and 209 bytes per header. Error
  // adds an 8-byte length and the 25 characters of its text.
  const struct {
    BlockSyncResponse response;
    std::size_t body_size;
  } cases[] = {
      {rs::Block{block}, 4 + serialization::encoded_size(block)},
      {rs::NotFound{}, 4},
      {rs::Headers{{header_at(1), header_at(2)}}, 12 + 2 * 209},
      {rs::Error{"peer profile not verified"}, 12 + 25},
  };
  for (const auto& c : cases) {
    auto encoded = encode_response_frame(c.response);
    ASSERT_TRUE(encoded.ok());
    // The whole frame is 4 prefix bytes plus the body.
    ASSERT_EQ(encoded->size(), 4 + c.body_size);
    // The prefix must carry the body size alone, not the frame size.
    EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + 4), be32(static_cast<std::uint32_t>(c.body_size)));
    BufferSource src(*encoded, 1000);
    auto back = read_response(src);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, c.response);
  }
}

// The reader takes exactly the frame: what the peer sends after it (or never
// sends, such as its end of stream) is not waited for.
TEST(BlockSyncCodec, ReaderStopsAtTheFrameEnd) {
  Bytes wire = *encode_request_frame(rq::GetHeaders{5, 10});
  const std::size_t frame_len = wire.size();
  wire.insert(wire.end(), {1, 2, 3});
  BufferSource src(wire);
  ASSERT_TRUE(read_request(src).ok());
  // The three trailing bytes stay in the source, unread.
  EXPECT_EQ(src.consumed(), frame_len);
}

// A locator of 127 hashes is the longest request that fits the bound; the
// body here adds 16 stray bytes to reach exactly 4,096, so a decoding error
// (rather than the size refusal) shows it was read.
TEST(BlockSyncCodec, FrameTable) {
  rq::GetHeadersByLocator locator;
  locator.locator_hashes.assign(127, hash_of(3));
  const Bytes locator_body = serialization::encode(BlockSyncRequest{locator});
  // The 4 tag bytes, 8 count bytes, 127 × 32 hash bytes and 4 max_count bytes add up to 4,080.
  ASSERT_EQ(locator_body.size(), 4'080u);

  const Bytes request_4096 = cat({locator_body, Bytes(16, 0)});
  const Bytes request_4097 = cat({locator_body, Bytes(17, 0)});

  // A Block answer exactly at the response bound: tag + a 2,097,152-byte block.
  core_types::Block big;
  big.header = header_at(1);
  // Taking 209 bytes for the header and 16 more off MAX_BLOCK_SIZE sizes the block to the bound
  // checked next. The one proof byte pushed afterwards crosses that bound by exactly one.
  big.vporam_proof.bytes.assign(consensus::MAX_BLOCK_SIZE - 209 - 8 - 8, 0x5a);
  const Bytes response_at_bound = serialization::encode(BlockSyncResponse{rs::Block{big}});
  ASSERT_EQ(response_at_bound.size(), 2'097'156u);
  big.vporam_proof.bytes.push_back(0x5a);
  const Bytes response_over_bound = serialization::encode(BlockSyncResponse{rs::Block{big}});

  std::vector<BlockHeader> headers;
  // Heights 0 to 2000 give 2,001 headers, one over the limit. Popping the last one leaves exactly
  // 2,000.
  for (std::uint64_t h = 0; h < 2'001; ++h) headers.push_back(header_at(h));
  const Bytes headers_2001 = serialization::encode(BlockSyncResponse{rs::Headers{headers}});
  headers.pop_back();
  const Bytes headers_2000 = serialization::encode(BlockSyncResponse{rs::Headers{headers}});

  // Tag 1 (NotFound) plus one stray byte makes a 5-byte body, so 9 bytes are consumed.
  const Bytes not_found_trailing = cat({le32(1), Bytes{0}});
  // Tag 3 is one past the three request variants, and tag 4 is one past the four response
  // variants.
  const Bytes request_tag_3 = cat({le32(3), Bytes(32, 0)});
  const Bytes response_tag_4 = le32(4);

  enum Dir { Req, Resp };
  const struct {
    const char* name;
    Dir dir;
    Bytes wire;
    std::optional<std::string> error;  // none: accepted
    std::size_t consumed;              // bytes taken from the stream
  } cases[] = {
      {"request at bound reaches decoding", Req, frame(request_4096),
       ser_text("16 trailing bytes after the record"), 4 + 4096},
      {"request over bound refused unread", Req, frame(request_4097),
       "request too large: 4097 > 4096 bytes (anti-DoS bound)", 4},
      {"response at bound", Resp, frame(response_at_bound), std::nullopt, 4 + 2'097'156},
      {"response over bound refused unread", Resp, frame(response_over_bound),
       "block sync response too large: 2097157 > 2097156", 4},
      {"2000 headers", Resp, frame(headers_2000), std::nullopt, 4 + headers_2000.size()},
      {"2001 headers refused after decoding", Resp, frame(headers_2001),
       "Headers response too large: 2001 > 2000", 4 + headers_2001.size()},
      {"trailing byte", Resp, frame(not_found_trailing), ser_text("1 trailing bytes after the record"), 9},
      {"request tag 3", Req, frame(request_tag_3),
       ser_text("invalid enum variant tag 3, expected less than 3"), 4 + 36},
      {"response tag 4", Resp, frame(response_tag_4),
       ser_text("invalid enum variant tag 4, expected less than 4"), 8},
      {"empty body", Resp, frame({}), ser_text("unexpected end of input: needed 4 bytes at offset 0, 0 left"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of 70,000 bytes bring the 2 MiB frames in over many reads.
    BufferSource src(c.wire, 70'000);
    std::optional<CodecError> error;
    if (c.dir == Req) {
      auto r = read_request(src);
      if (!r) error = r.error();
    } else {
      auto r = read_response(src);
      if (!r) error = r.error();
    }
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, CodecError::Kind::InvalidData);
      EXPECT_EQ(error->text, *c.error);
    } else {
      EXPECT_FALSE(error.has_value()) << error->text;
    }
    // Frames over a bound stop at their 4-byte prefix. Decoding errors and the Headers count
    // limit, which is checked after decoding, take the whole frame.
    EXPECT_EQ(src.consumed(), c.consumed);
  }
}

TEST(BlockSyncCodec, ShortStreamsEndWithUnexpectedEof) {
  const Bytes whole = *encode_request_frame(rq::GetHeaders{1, 2});
  // The cuts fall at nothing, inside the prefix, right after the prefix, and one byte short of the
  // body. Each must end as UnexpectedEof, not as a decoding error.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    BufferSource src(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), 1);
    auto r = read_request(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CodecError::Kind::UnexpectedEof);
    EXPECT_NE(r.error().text.find("unexpected end of file"), std::string::npos);
  }
}

// A peer that announces the largest answer and then stalls has made the
// reader hold one chunk, not the announced size.
TEST(BlockSyncCodec, BodyBufferGrowsOnlyWithArrivingBytes) {
  FrameReader reader(FrameReader::Direction::Response);
  const Bytes len = be32(static_cast<std::uint32_t>(MAX_RESPONSE_BODY));
  // Before any length is known, the reader offers only the 4 prefix bytes. advance then tells it
  // how many of them were filled.
  auto into = reader.next_buffer();
  ASSERT_EQ(into.size(), 4u);
  std::copy(len.begin(), len.end(), into.begin());
  ASSERT_TRUE(reader.advance(4).ok());
  // Even though the largest body was announced, the next buffer is at most 64 KiB.
  EXPECT_LE(reader.next_buffer().size(), 64u * 1024);
  EXPECT_FALSE(reader.complete());
  // A stream that ends mid-body is reported as UnexpectedEof.
  EXPECT_EQ(reader.end_of_stream().kind, CodecError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace corvane::p2p
