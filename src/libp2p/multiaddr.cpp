#include "libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "libp2p/base58.hpp"
#include "libp2p/varint.hpp"

namespace corvane::libp2p {
namespace {

using support::err;

// None means the protocol takes no value; the other kinds choose the parser, the binary width or
// length prefix, and the printer.
enum class ValueKind : std::uint8_t { None, Ip4, Ip6, Port, DnsName, PeerIdValue };

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};

constexpr ProtocolInfo PROTOCOLS[] = {
    {Protocol::Ip4, "ip4", ValueKind::Ip4},         {Protocol::Tcp, "tcp", ValueKind::Port},
    {Protocol::Ip6, "ip6", ValueKind::Ip6},         {Protocol::Dns, "dns", ValueKind::DnsName},
    {Protocol::Dns4, "dns4", ValueKind::DnsName},   {Protocol::Dns6, "dns6", ValueKind::DnsName},
    {Protocol::Udp, "udp", ValueKind::Port},        {Protocol::P2p, "p2p", ValueKind::PeerIdValue},
    {Protocol::QuicV1, "quic-v1", ValueKind::None}, {Protocol::Ws, "ws", ValueKind::None},
    {Protocol::Wss, "wss", ValueKind::None},
};

// A linear scan, since the table holds eleven entries.
const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& p : PROTOCOLS)
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
  for (const auto& p : PROTOCOLS)
    if (p.name == name) return &p;
  return nullptr;
}

const ProtocolInfo& info(Protocol p) {
  const ProtocolInfo* i = by_code(static_cast<std::uint64_t>(p));
  // A protocol missing from the table falls back to the first entry.
  return i ? *i : PROTOCOLS[0];
}

bool valid_dns_name(ByteView name) {
  if (name.empty() || name.size() > MAX_DNS_NAME) return false;
  // Printable ASCII without '/', so that the text form reads back the same.
  for (auto c : name)
    if (c <= 0x20 || c >= 0x7f || c == '/') return false;
  return true;
}

// Decimal 0-255 without sign or leading zeros.
std::optional<std::uint8_t> parse_octet(std::string_view s) {
  // "0" is accepted and "01" is refused; "256" passes this length check and fails the range check
  // below.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

std::optional<Bytes> parse_ip4(std::string_view s) {
  Bytes out;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = s.find('.');
    // The first three parts must end at a dot and the last must not. "1.2.3" fails at i = 2, and
    // "1.2.3.4.5" fails at i = 3.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    auto octet = parse_octet(s.substr(0, dot));
    if (!octet) return std::nullopt;
    out.push_back(*octet);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return out;
}

std::optional<Bytes> parse_ip6(std::string_view s) {
  // inet_pton needs a terminated string; the longest IPv6 text is 45 chars.
  if (s.empty() || s.size() > 45) return std::nullopt;
  // 45 characters plus the terminator.
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  Bytes out(16);
  // inet_pton returns 1 only when the whole text is a valid IPv6 address.
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Bytes> parse_port(std::string_view s) {
  // Same rules as an octet, up to five digits: "65536" passes the length check and fails the range
  // check.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  // Big-endian: port 8080 becomes the bytes 0x1f 0x90.
  return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)};
}

std::optional<Bytes> parse_value(ValueKind kind, std::string_view s) {
  switch (kind) {
    // Protocols without a value, such as quic-v1, ws and wss, store an empty value.
    case ValueKind::None: return Bytes{};
    case ValueKind::Ip4: return parse_ip4(s);
    case ValueKind::Ip6: return parse_ip6(s);
    case ValueKind::Port: return parse_port(s);
    case ValueKind::DnsName: {
      if (!valid_dns_name(as_bytes(s))) return std::nullopt;
      return Bytes(s.begin(), s.end());
    }
    case ValueKind::PeerIdValue: {
      // The peer id is parsed from its text form and stored as its binary bytes.
      auto id = PeerId::parse(s);
      if (!id) return std::nullopt;
      return id->bytes();
    }
  }
  return std::nullopt;
}

// Variable-length values carry a uvarint length before them in binary form; the other kinds have a
// fixed width.
bool has_length_prefix(ValueKind kind) { return kind == ValueKind::DnsName || kind == ValueKind::PeerIdValue; }

// Checks a value read from bytes; the size of fixed-width values is already right.
bool valid_value(ValueKind kind, ByteView v) {
  switch (kind) {
    case ValueKind::DnsName: return valid_dns_name(v);
    case ValueKind::PeerIdValue: return PeerId::from_bytes(v).ok();
    default: return true;
  }
}

std::size_t fixed_len(ValueKind kind) {
  switch (kind) {
    case ValueKind::Ip4: return 4;
    case ValueKind::Ip6: return 16;
    case ValueKind::Port: return 2;
    // Length-prefixed kinds never use this; None reads zero bytes.
    default: return 0;
  }
}

std::string value_text(ValueKind kind, const Bytes& v) {
  switch (kind) {
    case ValueKind::None: return {};
    case ValueKind::Ip4:
      // Indexes four bytes, which relies on the value already having the Ip4 width.
      return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
             std::to_string(v[3]);
    case ValueKind::Ip6: {
      char buf[INET6_ADDRSTRLEN];
      if (!inet_ntop(AF_INET6, v.data(), buf, sizeof buf)) return {};
      return buf;
    }
    // The reverse of parse_port: bytes 0x1f 0x90 print as 8080.
    case ValueKind::Port: return std::to_string((unsigned{v[0]} << 8) | v[1]);
    case ValueKind::DnsName: return std::string(v.begin(), v.end());
    // Peer ids print in base58, the form PeerId::parse reads back.
    case ValueKind::PeerIdValue: return base58_encode(v);
  }
  return {};
}

}  // namespace

std::string_view protocol_name(Protocol p) { return info(p).name; }

Component Component::ip4(std::array<std::uint8_t, 4> address) {
  return {Protocol::Ip4, Bytes(address.begin(), address.end())};
}

Component Component::tcp(std::uint16_t port) {
  return {Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
}

Component Component::p2p(const PeerId& peer) { return {Protocol::P2p, peer.bytes()}; }

std::optional<std::array<std::uint8_t, 4>> Component::as_ip4() const {
  // The size check guards against a Component built by hand with a value of the wrong length.
  if (protocol != Protocol::Ip4 || value.size() != 4) return std::nullopt;
  return std::array<std::uint8_t, 4>{value[0], value[1], value[2], value[3]};
}

std::optional<std::uint16_t> Component::as_port() const {
  if ((protocol != Protocol::Tcp && protocol != Protocol::Udp) || value.size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>((value[0] << 8) | value[1]);
}

std::optional<PeerId> Component::as_peer_id() const {
  if (protocol != Protocol::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(value);
  if (!id) return std::nullopt;
  return *id;
}

std::string Component::to_string() const {
  const ProtocolInfo& i = info(protocol);
  std::string out = "/";
  out += i.name;
  // A protocol without a value prints only its name, e.g. "/ws".
  if (i.kind != ValueKind::None) {
    out += '/';
    out += value_text(i.kind, value);
  }
  return out;
}

support::Result<Multiaddr, MultiaddrError> Multiaddr::parse(std::string_view text) {
  using namespace multiaddr_error;
  // The text cap is checked before anything is split or parsed.
  if (text.size() > MAX_MULTIADDR_TEXT) return err(TooLong{});
  // Both the empty string and "/" give an empty multiaddr.
  if (text.empty() || text == "/") return Multiaddr{};
  if (text[0] != '/' || text.find("//") != std::string_view::npos) return err(Syntax{});
  text.remove_prefix(1);
  if (text.back() == '/') text.remove_suffix(1);
  std::vector<Component> components;
  std::size_t encoded = 0;
  while (!text.empty()) {
    // Returns the text up to the next slash and consumes it, including the slash.
    auto next_part = [&]() -> std::optional<std::string_view> {
      if (text.empty()) return std::nullopt;
      const std::size_t slash = text.find('/');
      std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      return part;
    };
    // The loop condition ensures a part is present here.
    const std::string_view name = *next_part();
    if (name.empty()) return err(Syntax{});
    const ProtocolInfo* p = by_name(name);
    if (!p) return err(UnknownProtocol{std::string(name)});
    Bytes value;
    if (p->kind != ValueKind::None) {
      auto v = next_part();
      if (!v) return err(MissingValue{std::string(name)});
      auto parsed = parse_value(p->kind, *v);
      if (!parsed) return err(InvalidValue{std::string(name), std::string(*v)});
      value = std::move(*parsed);
    }
    encoded += uvarint_len(static_cast<std::uint64_t>(p->protocol)) + value.size() +
               (has_length_prefix(p->kind) ? uvarint_len(value.size()) : 0);
    // The binary cap is enforced while parsing, before more components are built.
    if (encoded > MAX_MULTIADDR_BYTES) return err(TooLong{});
    components.push_back({p->protocol, std::move(value)});
  }
  return Multiaddr(std::move(components));
}

support::Result<Multiaddr, MultiaddrError> Multiaddr::from_bytes(ByteView bytes) {
  using namespace multiaddr_error;
  // The byte cap is checked before any decoding.
  if (bytes.size() > MAX_MULTIADDR_BYTES) return err(TooLong{});
  ByteReader in(bytes);
  std::vector<Component> components;
  while (!in.empty()) {
    auto code = in.uvarint();
    if (!code) return err(Decode{code.error()});
    const ProtocolInfo* p = by_code(*code);
    if (!p) return err(UnknownProtocol{"code " + std::to_string(*code)});
    DecodeResult<ByteView> value = ByteView{};
    if (has_length_prefix(p->kind)) {
      // Each variable kind has its own length cap, so one oversized value cannot claim the rest of
      // the input.
      value = in.length_prefixed(p->kind == ValueKind::DnsName ? MAX_DNS_NAME : MAX_PEER_ID_BYTES);
    } else {
      // Fixed-width kinds take exactly 4, 16 or 2 bytes, and None takes none.
      value = in.take(fixed_len(p->kind));
    }
    if (!value) return err(Decode{value.error()});
    // Only DNS names and peer ids need checking beyond their length.
    if (!valid_value(p->kind, *value)) return err(Decode{DecodeError::Malformed});
    // The value is copied, so the Multiaddr owns its bytes and does not point into `bytes`.
    components.push_back({p->protocol, Bytes(value->begin(), value->end())});
  }
  return Multiaddr(std::move(components));
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    put_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    // Mirrors from_bytes: only DNS names and peer ids get a length prefix.
    if (has_length_prefix(info(c.protocol).kind)) put_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) out += c.to_string();
  return out;
}

void debug_fmt(support::DebugOut& out, const Multiaddr& addr) { support::debug_quote(out, addr.to_string()); }

std::string display(const MultiaddrError& e) {
  using namespace multiaddr_error;
  struct Visitor {
    std::string operator()(const Decode& v) const { return "invalid multiaddr bytes: " + support::debug_string(v.value); }
    std::string operator()(const UnknownProtocol& v) const { return "unknown multiaddr protocol: " + v.value; }
    std::string operator()(const MissingValue& v) const { return "multiaddr protocol " + v.value + " needs a value"; }
    std::string operator()(const InvalidValue& v) const {
      return "invalid value for multiaddr protocol " + v.protocol + ": " + v.value;
    }
    std::string operator()(const Syntax&) const { return "invalid multiaddr"; }
    std::string operator()(const TooLong&) const { return "multiaddr too long"; }
  };
  // Each error variant has its own message; the protocol name and the rejected value are included
  // where the error carries them.
  return std::visit(Visitor{}, e);
}

}  // namespace corvane::libp2p
