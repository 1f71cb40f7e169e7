/*
 * Encodes and decodes the identify protobuf and carries one such message per stream behind a
 * uvarint length prefix. encode_identify writes the fields in field-number order, and
 * decode_identify walks them with ProtoReader: it checks any public key against the connection's
 * peer, caps the lists and drops addresses that do not parse. send_identify frames the body,
 * writes it and closes the stream. receive_identify races a length-bounded reader against a steady
 * timer, and whichever finishes first decides the result.
 */
#include "libp2p/identify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libp2p/protobuf.hpp"
#include "libp2p/varint.hpp"

namespace corvane::libp2p {

using support::err;

namespace {
// Field numbers of the identify message.
enum : std::uint32_t {
  F_PUBLIC_KEY = 1,
  F_LISTEN_ADDRS = 2,
  F_PROTOCOLS = 3,
  F_OBSERVED_ADDR = 4,
  F_PROTOCOL_VERSION = 5,
  F_AGENT_VERSION = 6,
};

// Copies the bytes as they are; nothing checks that they are valid text.
std::string to_text(ByteView b) { return std::string(b.begin(), b.end()); }

// Keeps the decode error's debug text as the Malformed reason.
IdentifyError malformed(DecodeError e) { return identify_error::Malformed{support::debug_string(e)}; }
}  // namespace

void debug_fmt(support::DebugOut& out, const IdentifyInfo& info) {
  support::debug_struct(out, "IdentifyInfo", "protocol_version", to_text(info.protocol_version), "agent_version",
                        info.agent_version, "listen_addrs", info.listen_addrs, "observed_addr", info.observed_addr,
                        "protocols", info.protocols);
}

Bytes encode_identify(const IdentifyInfo& info) {
  ProtoWriter w;
  if (info.public_key) w.bytes(F_PUBLIC_KEY, info.public_key->to_protobuf());
  for (const auto& a : info.listen_addrs) w.bytes(F_LISTEN_ADDRS, a.to_bytes());
  for (const auto& p : info.protocols) w.bytes(F_PROTOCOLS, as_bytes(p));
  if (info.observed_addr) w.bytes(F_OBSERVED_ADDR, info.observed_addr->to_bytes());
  // Unlike the optional fields above, both version fields are always written, even when empty.
  w.bytes(F_PROTOCOL_VERSION, info.protocol_version);
  w.bytes(F_AGENT_VERSION, as_bytes(info.agent_version));
  return w.take();
}

support::Result<IdentifyInfo, IdentifyError> decode_identify(ByteView message, const PeerId& peer) {
  IdentifyInfo info;
  ProtoReader r(message);
  for (;;) {
    auto f = r.next();
    // A reader error fails the whole message; an empty optional marks the end of the fields.
    if (!f) return err(malformed(f.error()));
    if (!*f) break;
    const ProtoField& field = **f;
    // Every identify field is length-delimited, so a field of any other wire type is skipped
    // rather than refused.
    if (field.type != WireType::Len) continue;
    switch (field.number) {
      case F_PUBLIC_KEY: {
        // The generic decode runs first so that a key of another type gives BadKey, not the
        // UnknownCode that from_protobuf would return.
        auto proto = decode_public_key_proto(field.bytes);
        if (!proto) return err(malformed(proto.error()));
        if (proto->type != KeyType::Ed25519) return err(identify_error::BadKey{"not an Ed25519 key"});
        auto key = Ed25519PublicKey::from_protobuf(field.bytes);
        if (!key) return err(identify_error::BadKey{support::debug_string(key.error())});
        // The key must hash to the peer id of this connection; a valid key of some other peer is
        // refused.
        if (PeerId::from_public_key(*key) != peer) return err(identify_error::BadKey{"key of another peer"});
        info.public_key = *key;
        break;
      }
      case F_LISTEN_ADDRS:
        // Entries past IDENTIFY_MAX_ITEMS are ignored, and addresses that fail to parse do not
        // count toward the cap. With 200 parsable addresses, only the first 128 are kept.
        if (info.listen_addrs.size() < IDENTIFY_MAX_ITEMS) {
          if (auto a = Multiaddr::from_bytes(field.bytes)) info.listen_addrs.push_back(std::move(*a));
        }
        break;
      case F_PROTOCOLS:
        if (info.protocols.size() < IDENTIFY_MAX_ITEMS) info.protocols.push_back(to_text(field.bytes));
        break;
      case F_OBSERVED_ADDR:
        // A repeated observed address overwrites the earlier one; an unparsable one leaves it as
        // it was.
        if (auto a = Multiaddr::from_bytes(field.bytes)) info.observed_addr = std::move(*a);
        break;
      case F_PROTOCOL_VERSION:
        info.protocol_version.assign(field.bytes.begin(), field.bytes.end());
        break;
      case F_AGENT_VERSION:
        info.agent_version = to_text(field.bytes);
        break;
      default:
        break;
    }
  }
  return info;
}

asio::awaitable<support::Result<void, IdentifyError>> send_identify(Stream& stream, const IdentifyInfo& info) {
  const Bytes body = encode_identify(info);
  // The size can only be known after encoding, since it grows with the address and protocol lists.
  if (body.size() > IDENTIFY_MAX_OWN) co_return err(identify_error::OwnTooLarge{body.size()});
  Bytes framed;
  // Reserves room for the longest possible prefix, so the two inserts do not reallocate.
  framed.reserve(body.size() + MAX_UVARINT_LEN);
  put_uvarint(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  auto w = co_await stream.write_all(framed);
  if (!w) co_return err(identify_error::Stream{support::debug_string(w.error())});
  co_await stream.close();
  co_return support::Result<void, IdentifyError>{};
}

namespace {
asio::awaitable<support::Result<IdentifyInfo, IdentifyError>> receive_unbounded_in_time(Stream& stream,
                                                                                       const PeerId& peer) {
  // Reads are at most 4 KiB, so the bytes held before the length is known
  // stay small; the body is reserved only once the length passed its bound.
  Bytes body;
  std::optional<std::uint64_t> length;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return err(identify_error::Stream{support::debug_string(n.error())});
    // A clean end of the stream stops the loop; whether enough bytes came is checked after it.
    if (*n == 0) break;
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (!length) {
      auto v = read_uvarint(body);
      if (!v) {
        // Truncated only means the prefix is still incomplete, so reading goes on; any other
        // varint error is fatal.
        if (v.error() == DecodeError::Truncated) continue;
        co_return err(malformed(v.error()));
      }
      // Checked before reserving: a prefix announcing 100,000 bytes fails here and no 100,000-byte
      // buffer is allocated.
      if (v->value > IDENTIFY_MAX_PEER) co_return err(identify_error::TooLarge{v->value});
      length = v->value;
      // Drops the prefix and keeps any body bytes that arrived in the same read.
      body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(v->len));
      body.reserve(*length);
    }
    // Bytes beyond the announced length mean more than the one message a stream carries.
    if (body.size() > *length) co_return err(identify_error::Malformed{"bytes after the message"});
    if (body.size() == *length) break;
  }
  // No length means the stream ended inside the prefix; a short body means it ended inside the
  // message.
  if (!length || body.size() != *length) co_return err(identify_error::Malformed{"message cut short"});
  co_return decode_identify(body, peer);
}
}  // namespace

asio::awaitable<support::Result<IdentifyInfo, IdentifyError>> receive_identify(Stream& stream, const PeerId& peer,
                                                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  // The || operator yields a variant holding the result of whichever side finishes first and
  // cancels the other.
  auto r = co_await (receive_unbounded_in_time(stream, peer) || deadline.async_wait(asio::use_awaitable));
  // Index 1 is the timer, so the deadline passed before a message was read.
  if (r.index() == 1) co_return err(identify_error::Stream{"Timeout"});
  co_return std::move(std::get<0>(r));
}

}  // namespace corvane::libp2p
