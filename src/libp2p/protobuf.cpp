/*
 * Decodes one protobuf field per call from a ByteReader cursor, and encodes varint and
 * length-delimited fields into a growing buffer. The bytes of a decoded field are views into the
 * input message, so they are valid only while that message's storage lives.
 */
#include "libp2p/protobuf.hpp"

#include <cassert>

#include "libp2p/varint.hpp"

namespace corvane::libp2p {

DecodeResult<std::optional<ProtoField>> ProtoReader::next() {
  if (in_.empty()) return std::optional<ProtoField>{};
  auto key = in_.uvarint();
  if (!key) return support::err(key.error());
  // The key puts the field number above the low three wire-type bits: key 0x12 = 18 gives field 2
  // with type 2 (Len).
  const std::uint64_t number = *key >> 3;
  // This range check keeps the uint32 cast on the next lines lossless.
  if (number == 0 || number > MAX_PROTO_FIELD_NUMBER) return support::err(DecodeError::Malformed);
  ProtoField f;
  f.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      f.type = WireType::Varint;
      auto v = in_.uvarint();
      if (!v) return support::err(v.error());
      f.varint = *v;
      break;
    }
    case 1: {
      f.type = WireType::Fixed64;
      auto v = in_.take(8);
      if (!v) return support::err(v.error());
      f.bytes = *v;
      break;
    }
    case 2: {
      f.type = WireType::Len;
      // The bound is the message itself: take() refuses a length past its end.
      auto v = in_.length_prefixed(in_.remaining());
      // The bound is the bytes that remain, so a length that is too large means the message ends
      // early; that is reported as Truncated.
      if (!v) return support::err(v.error() == DecodeError::LengthTooLarge ? DecodeError::Truncated : v.error());
      f.bytes = *v;
      break;
    }
    case 5: {
      f.type = WireType::Fixed32;
      auto v = in_.take(4);
      if (!v) return support::err(v.error());
      f.bytes = *v;
      break;
    }
    // Wire types 3 and 4 (groups), 6 and 7 all end decoding here.
    default:
      return support::err(DecodeError::Malformed);
  }
  return std::optional<ProtoField>{f};
}

void ProtoWriter::tag(std::uint32_t field, WireType type) {
  assert(field != 0 && field <= MAX_PROTO_FIELD_NUMBER);
  // For example, field 1 with Len gives 1 << 3 | 2 = 10.
  put_uvarint(out_, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
  tag(field, WireType::Varint);
  put_uvarint(out_, value);
}

void ProtoWriter::bytes(std::uint32_t field, ByteView value) {
  tag(field, WireType::Len);
  // The length prefix is the byte count of value, followed by the bytes themselves.
  put_uvarint(out_, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

}  // namespace corvane::libp2p
