/*
 * Encodes and decodes unsigned varints, and gives ByteReader reads that advance its cursor on top
 * of read_uvarint. The basic reads (uvarint, byte, take) either return their value and move pos_
 * past it, or return a DecodeError and leave pos_ unchanged; length_prefixed chains uvarint and
 * take, so a rejected length has already consumed its varint.
 */
#include "libp2p/varint.hpp"

#include <cassert>

namespace corvane::libp2p {

void put_uvarint(Bytes& out, std::uint64_t value) {
  assert(value <= MAX_UVARINT_VALUE);
  // Each round emits the low 7 bits with the continuation bit set, and the cast drops the rest;
  // for example, 300 (0x12C) is written as 0xAC then 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Counts the 7-bit groups put_uvarint would write, without writing them: 0 to 127 take 1 byte, and
// 128 takes 2.
std::size_t uvarint_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

DecodeResult<Uvarint> read_uvarint(ByteView data) {
  std::uint64_t value = 0;
  // The ninth byte's group is shifted by 56, reaching bit 62, so nothing is shifted out; a ninth
  // byte that still has its high bit set ends as VarintTooLong.
  for (std::size_t i = 0; i < MAX_UVARINT_LEN; ++i) {
    // Running out of input before a byte without the continuation bit is Truncated, and so is
    // empty input.
    if (i == data.size()) return support::err(DecodeError::Truncated);
    const std::uint8_t b = data[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte after others means the value fitted in fewer.
      if (b == 0 && i > 0) return support::err(DecodeError::VarintOverlong);
      // len counts the final byte, so a single byte 0x05 gives {5, 1}.
      return Uvarint{value, i + 1};
    }
  }
  return support::err(DecodeError::VarintTooLong);
}

void debug_fmt(support::DebugOut& out, DecodeError e) {
  switch (e) {
    case DecodeError::Truncated: return out.raw("Truncated");
    case DecodeError::VarintTooLong: return out.raw("VarintTooLong");
    case DecodeError::VarintOverlong: return out.raw("VarintOverlong");
    case DecodeError::LengthTooLarge: return out.raw("LengthTooLarge");
    case DecodeError::TrailingBytes: return out.raw("TrailingBytes");
    case DecodeError::Malformed: return out.raw("Malformed");
    case DecodeError::UnknownCode: return out.raw("UnknownCode");
  }
  // Reached only for a value outside the listed enumerators, since each case returns.
  out.raw("DecodeError(?)");
}

DecodeResult<std::uint64_t> ByteReader::uvarint() {
  auto r = read_uvarint(rest());
  if (!r) return support::err(r.error());
  pos_ += r->len;
  return r->value;
}

DecodeResult<std::uint8_t> ByteReader::byte() {
  if (empty()) return support::err(DecodeError::Truncated);
  return data_[pos_++];
}

DecodeResult<ByteView> ByteReader::take(std::size_t n) {
  if (n > remaining()) return support::err(DecodeError::Truncated);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

DecodeResult<ByteView> ByteReader::length_prefixed(std::size_t max) {
  auto len = uvarint();
  if (!len) return support::err(len.error());
  // The length varint stays consumed when this rejects it; a length under max can still fail in
  // take() as Truncated.
  if (*len > max) return support::err(DecodeError::LengthTooLarge);
  return take(static_cast<std::size_t>(*len));
}

}  // namespace corvane::libp2p
