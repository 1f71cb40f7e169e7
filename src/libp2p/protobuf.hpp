#pragma once
// The small part of the protobuf wire format that libp2p messages use, by
// hand: varint and length-delimited fields, read and written one at a time.
//
// Reading is flat (a nested message is a length-delimited field the caller
// decodes in turn, so nesting depth is the caller's choice, never the
// input's). Unknown fields of any wire type but the deprecated groups are
// skipped. Every length is checked against the bytes present before use.
// Writers emit fields in the order they are called; callers write them in
// field-number order, because signatures cover the encoded bytes.

#include <cstdint>
#include <optional>

#include "libp2p/bytes.hpp"

namespace corvane::libp2p {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

inline constexpr std::uint32_t MAX_PROTO_FIELD_NUMBER = (1u << 29) - 1;

struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;  // for Varint fields
  ByteView bytes;            // for Len, Fixed64 and Fixed32 fields
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView message) : in_(message) {}
  // The next field, or nothing at the end of the message. Field number 0,
  // groups and wire types 6 and 7 are malformed.
  DecodeResult<std::optional<ProtoField>> next();

 private:
  ByteReader in_;
};

class ProtoWriter {
 public:
  void varint(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, ByteView value);
  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void tag(std::uint32_t field, WireType type);
  Bytes out_;
};

}  // namespace corvane::libp2p
