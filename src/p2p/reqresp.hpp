#pragma once
// The block-sync protocol's two records and their wire frame: a 4-byte
// big-endian body length, then the record encoding of one request or one
// answer. Each exchange has its own stream: the requester writes one frame
// and half-closes, the responder writes one frame and closes.
//
// Pure: no sockets, no clock, no shared state. The stream adapter drives a
// FrameReader (or the synchronous read_request / read_response over a
// ByteSource) and never asks a stream for more bytes than the frame still
// lacks, so it never waits for the peer's end of stream. Every function here
// may be called from any thread.
//
// Bounds are checked on the length field before anything is read into a
// body, and the body buffer grows only as its bytes arrive: a peer that
// announces a large frame and stalls costs at most one read chunk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "consensus/validation.hpp"
#include "core_types/records.hpp"
#include "serialization/encoding.hpp"
#include "support/result.hpp"

namespace corvane::p2p {

using core_types::BlockHeader;
using core_types::Bytes;
using core_types::Hash;

// A request body is a hash, a height range or a locator; 4 KiB holds a
// locator of up to 127 hashes, twice the 64 any honest peer sends.
inline constexpr std::size_t MAX_REQUEST_BODY = 4'096;
// An answer body is at most one block behind its 4-byte variant tag, so the
// largest block consensus admits must fit.
inline constexpr std::size_t MAX_RESPONSE_BODY = consensus::MAX_BLOCK_SIZE + 4;
// Headers in one answer; the serving side never sends more.
inline constexpr std::size_t MAX_HEADERS_PER_RESPONSE = 2'000;
inline constexpr std::size_t FRAME_LENGTH_SIZE = 4;

namespace block_sync_request {
struct GetBlock {
  Hash block_hash;
  CORVANE_FIELDS(block_hash)
  bool operator==(const GetBlock&) const = default;
};
struct GetHeaders {
  std::uint64_t from_height = 0;
  std::uint32_t count = 0;
  CORVANE_FIELDS(from_height, count)
  bool operator==(const GetHeaders&) const = default;
};
struct GetHeadersByLocator {
  std::vector<Hash> locator_hashes;  // newest first
  std::uint32_t max_count = 0;
  CORVANE_FIELDS(locator_hashes, max_count)
  bool operator==(const GetHeadersByLocator&) const = default;
};
}  // namespace block_sync_request

using BlockSyncRequest = std::variant<block_sync_request::GetBlock, block_sync_request::GetHeaders,
                                      block_sync_request::GetHeadersByLocator>;

namespace block_sync_response {
struct Block {
  core_types::Block block;
  CORVANE_FIELDS(block)
  bool operator==(const Block&) const = default;
};
struct NotFound {
  CORVANE_FIELDS()
  bool operator==(const NotFound&) const = default;
};
struct Headers {
  std::vector<BlockHeader> headers;
  CORVANE_FIELDS(headers)
  bool operator==(const Headers&) const = default;
};
// A refusal answered in-band (unverified peer, over-long locator).
struct Error {
  std::string message;
  CORVANE_FIELDS(message)
  bool operator==(const Error&) const = default;
};
}  // namespace block_sync_response

using BlockSyncResponse = std::variant<block_sync_response::Block, block_sync_response::NotFound,
                                       block_sync_response::Headers, block_sync_response::Error>;

// Why a frame could not be read or written; the exchange then ends without
// a record. `text` is the operator-facing message.
struct CodecError {
  enum class Kind : std::uint8_t {
    // The stream ended before the length field or the body was complete.
    UnexpectedEof,
    // Length over the bound, undecodable body, too many headers.
    InvalidData,
    // The byte source itself failed; `text` is its own message.
    Io,
  };
  Kind kind = Kind::InvalidData;
  std::string text;
  bool operator==(const CodecError&) const = default;
};

void debug_fmt(support::DebugOut& out, const CodecError& e);

// ---------------------------------------------------------------- writing

// The whole frame: length field and body. Writers enforce no size bound (the
// reader's bound decides); only a body that its 32-bit length field cannot
// express is refused.
support::Result<Bytes, CodecError> encode_request_frame(const BlockSyncRequest& request);
support::Result<Bytes, CodecError> encode_response_frame(const BlockSyncResponse& response);

// ---------------------------------------------------------------- reading

// Strict decoding of a body already taken from its frame: a short body, a
// tag out of range or a byte left over is an error with the encoding's
// display text. An answer with more than 2,000 headers is refused after
// decoding.
support::Result<BlockSyncRequest, CodecError> decode_request_body(std::span<const std::uint8_t> body);
support::Result<BlockSyncResponse, CodecError> decode_response_body(std::span<const std::uint8_t> body);

// Reads one frame incrementally. Each step: write into `next_buffer()` (never
// larger than what the frame still lacks), then `advance` by the count
// written. The length field is checked against the bound as soon as it is
// complete; the body grows in chunks as it arrives.
class FrameReader {
 public:
  enum class Direction : std::uint8_t { Request, Response };
  explicit FrameReader(Direction direction);

  std::span<std::uint8_t> next_buffer();
  // `n` bytes were written into the last next_buffer(). An error (length over
  // the bound) is final.
  support::Result<void, CodecError> advance(std::size_t n);
  bool complete() const;
  // The error for a stream that ended now.
  CodecError end_of_stream() const;
  // The body, once complete (moved out).
  Bytes take_body();

 private:
  Direction direction_;
  std::array<std::uint8_t, FRAME_LENGTH_SIZE> length_bytes_{};
  std::size_t length_got_ = 0;
  std::size_t body_len_ = 0;
  std::size_t body_got_ = 0;
  Bytes body_;
};

// A blocking or test stream: `read_some` writes up to `into.size()` bytes and
// returns the count, 0 at end of stream, or an error text.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual support::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> into) = 0;
};

// Reads exactly one frame from `source` and decodes it; nothing past the
// frame is consumed.
support::Result<BlockSyncRequest, CodecError> read_request(ByteSource& source);
support::Result<BlockSyncResponse, CodecError> read_response(ByteSource& source);

}  // namespace corvane::p2p
