/*
 * Turns block-sync requests and answers into length-prefixed frames and reads them back.
 * FrameReader is the incremental reader: it fills the 4-byte length, checks it against the bound
 * for its direction, then hands out body buffers of at most BODY_CHUNK bytes until the announced
 * length has arrived. read_frame drives a FrameReader from a ByteSource and passes the finished
 * body to a strict decoder. The answer decoder also caps the number of headers.
 */
#include "p2p/reqresp.hpp"

#include <algorithm>
#include <limits>

namespace corvane::p2p {

namespace {

using support::err;

// Body bytes taken per step once a length is accepted: what a stalled peer
// can make us hold beyond the bytes it actually sent.
constexpr std::size_t BODY_CHUNK = 64 * 1024;

CodecError invalid_data(std::string text) { return {CodecError::Kind::InvalidData, std::move(text)}; }

// The length field comes from encoded_size, so it matches the body only if encode_into writes
// exactly that many bytes. A body of 300 bytes gets the prefix 00 00 01 2C.
template <class T>
support::Result<Bytes, CodecError> encode_frame(const T& record) {
  const std::size_t body = serialization::encoded_size(record);
  // size_t can exceed 32 bits, so a size the field cannot hold is refused rather than truncated.
  if (body > std::numeric_limits<std::uint32_t>::max()) {
    return err(invalid_data("block sync frame body too large to encode: " + std::to_string(body) +
                            " bytes"));
  }
  Bytes out;
  out.reserve(FRAME_LENGTH_SIZE + body);
  const auto len = static_cast<std::uint32_t>(body);
  out.push_back(static_cast<std::uint8_t>(len >> 24));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  serialization::encode_into(record, out);
  return out;
}

template <class T>
support::Result<T, CodecError> decode_body(std::span<const std::uint8_t> body) {
  // Every decode failure becomes InvalidData with the decoder's display text.
  auto r = serialization::decode<T>(body);
  if (!r) return err(invalid_data(r.error().display()));
  return std::move(r).value();
}

// Each read asks only for what the frame still lacks, so no byte after the frame is taken from the
// source.
template <class T>
support::Result<T, CodecError> read_frame(ByteSource& source, FrameReader::Direction direction,
                                          support::Result<T, CodecError> (*decode)(
                                              std::span<const std::uint8_t>)) {
  FrameReader reader(direction);
  while (!reader.complete()) {
    auto into = reader.next_buffer();
    auto n = source.read_some(into);
    if (!n) return err(CodecError{CodecError::Kind::Io, std::move(n).error()});
    // A read of zero means end of stream; the error says whether the length or the body was cut
    // short.
    if (*n == 0) return err(reader.end_of_stream());
    // A count larger than the buffer would mark bytes as received that were never written.
    if (*n > into.size()) return err(CodecError{CodecError::Kind::Io, "byte source overran its buffer"});
    // An oversized length fails here, before any body buffer is handed out.
    if (auto a = reader.advance(*n); !a) return err(std::move(a).error());
  }
  const Bytes body = reader.take_body();
  return decode(body);
}

}  // namespace

void debug_fmt(support::DebugOut& out, const CodecError& e) {
  switch (e.kind) {
    case CodecError::Kind::UnexpectedEof: support::debug_tuple(out, "UnexpectedEof", e.text); break;
    case CodecError::Kind::InvalidData: support::debug_tuple(out, "InvalidData", e.text); break;
    case CodecError::Kind::Io: support::debug_tuple(out, "Io", e.text); break;
  }
}

support::Result<Bytes, CodecError> encode_request_frame(const BlockSyncRequest& request) {
  return encode_frame(request);
}

support::Result<Bytes, CodecError> encode_response_frame(const BlockSyncResponse& response) {
  return encode_frame(response);
}

support::Result<BlockSyncRequest, CodecError> decode_request_body(std::span<const std::uint8_t> body) {
  return decode_body<BlockSyncRequest>(body);
}

support::Result<BlockSyncResponse, CodecError> decode_response_body(std::span<const std::uint8_t> body) {
  auto r = decode_body<BlockSyncResponse>(body);
  if (!r) return r;
  // The headers cap is applied only after a successful decode; all other answer kinds pass
  // unchanged.
  if (const auto* h = std::get_if<block_sync_response::Headers>(&*r);
      h && h->headers.size() > MAX_HEADERS_PER_RESPONSE) {
    return err(invalid_data("Headers response too large: " + std::to_string(h->headers.size()) + " > " +
                            std::to_string(MAX_HEADERS_PER_RESPONSE)));
  }
  return r;
}

FrameReader::FrameReader(Direction direction) : direction_(direction) {}

// Example: with body_len_ 150000 and 131072 bytes already in, step is 18928, and body_ grows to
// 150000 only now.
std::span<std::uint8_t> FrameReader::next_buffer() {
  if (length_got_ < FRAME_LENGTH_SIZE) {
    return std::span<std::uint8_t>(length_bytes_).subspan(length_got_);
  }
  const std::size_t step = std::min(body_len_ - body_got_, BODY_CHUNK);
  // The buffer only grows, and only by the step just handed out.
  if (body_.size() < body_got_ + step) body_.resize(body_got_ + step);
  return std::span<std::uint8_t>(body_).subspan(body_got_, step);
}

support::Result<void, CodecError> FrameReader::advance(std::size_t n) {
  if (length_got_ < FRAME_LENGTH_SIZE) {
    // n is clamped to what the length still lacks, so no excess spills into body counting.
    length_got_ += std::min(n, FRAME_LENGTH_SIZE - length_got_);
    if (length_got_ < FRAME_LENGTH_SIZE) return {};
    // Big-endian: bytes 00 00 10 00 give 4096, which equals MAX_REQUEST_BODY and is accepted; 4097
    // would be refused.
    body_len_ = std::size_t{length_bytes_[0]} << 24 | std::size_t{length_bytes_[1]} << 16 |
                std::size_t{length_bytes_[2]} << 8 | std::size_t{length_bytes_[3]};
    if (direction_ == Direction::Request && body_len_ > MAX_REQUEST_BODY) {
      return err(invalid_data("request too large: " + std::to_string(body_len_) + " > " +
                              std::to_string(MAX_REQUEST_BODY) + " bytes (anti-DoS bound)"));
    }
    if (direction_ == Direction::Response && body_len_ > MAX_RESPONSE_BODY) {
      return err(invalid_data("block sync response too large: " + std::to_string(body_len_) + " > " +
                              std::to_string(MAX_RESPONSE_BODY)));
    }
    return {};
  }
  // Clamped so body_got_ never passes body_len_, which complete() compares for equality.
  body_got_ += std::min(n, body_len_ - body_got_);
  return {};
}

// A zero-length body is complete as soon as the 4 length bytes are in.
bool FrameReader::complete() const { return length_got_ == FRAME_LENGTH_SIZE && body_got_ == body_len_; }

// Example message: "length cut short after 2 of 4 bytes".
CodecError FrameReader::end_of_stream() const {
  const bool in_length = length_got_ < FRAME_LENGTH_SIZE;
  return CodecError{CodecError::Kind::UnexpectedEof,
                    "unexpected end of file: block sync frame " +
                        std::string(in_length ? "length" : "body") + " cut short after " +
                        std::to_string(in_length ? length_got_ : body_got_) + " of " +
                        std::to_string(in_length ? FRAME_LENGTH_SIZE : body_len_) + " bytes"};
}

// Trims body_ to the bytes received and moves it out, so only the first call returns the body.
Bytes FrameReader::take_body() {
  body_.resize(body_got_);
  return std::move(body_);
}

support::Result<BlockSyncRequest, CodecError> read_request(ByteSource& source) {
  return read_frame<BlockSyncRequest>(source, FrameReader::Direction::Request, &decode_request_body);
}

support::Result<BlockSyncResponse, CodecError> read_response(ByteSource& source) {
  return read_frame<BlockSyncResponse>(source, FrameReader::Direction::Response, &decode_response_body);
}

}  // namespace corvane::p2p
