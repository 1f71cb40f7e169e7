#pragma once
// Byte buffers and the bounded cursor that every wire decoder of this module
// reads through, with the one error type those decoders share.
//
// The module speaks the libp2p wire formats and nothing else: it never knows
// what the bytes it carries mean to the application. Its types are values
// with no shared state; a reader is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/debug.hpp"
#include "support/result.hpp"

namespace corvane::libp2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class DecodeError : std::uint8_t {
  Truncated,        // the input ends inside a value
  VarintTooLong,    // a varint runs past 9 bytes (63 bits)
  VarintOverlong,   // a varint not in its shortest form
  LengthTooLarge,   // a length prefix beyond the bound of its field
  TrailingBytes,    // bytes left after a complete value that must fill its input
  Malformed,        // a value of the right size whose content is invalid
  UnknownCode,      // a multihash, key type or protocol code this module does not know
};

void debug_fmt(support::DebugOut& out, DecodeError e);

template <class T>
using DecodeResult = support::Result<T, DecodeError>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads forward through a buffer it does not own; every read checks the
// bytes present first, so no length taken from the input is ever trusted.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  DecodeResult<std::uint64_t> uvarint();
  DecodeResult<std::uint8_t> byte();
  DecodeResult<ByteView> take(std::size_t n);
  // A uvarint length no larger than `max`, then that many bytes.
  DecodeResult<ByteView> length_prefixed(std::size_t max);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace corvane::libp2p
