#pragma once
// Multiaddresses in their two forms, bytes (varint protocol code, then the
// value) and text ("/ip4/1.2.3.4/tcp/30333/p2p/12D3KooW…"), for the
// protocols ip4, ip6, tcp, udp, dns, dns4, dns6, p2p, quic-v1, ws and wss.
// Only ip4/tcp is ever dialled; the others are read and printed so that an
// address can be named when it is refused. Any other protocol is an error.
//
// Multiaddr is a plain value; parsing is bounded (MAX_MULTIADDR_BYTES,
// MAX_MULTIADDR_TEXT) before anything is allocated from the input.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libp2p/bytes.hpp"
#include "libp2p/peer_id.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

// Addresses arrive from peers in lists; none that this node can use comes
// near these sizes (an ip6/tcp/p2p address is 60 bytes).
inline constexpr std::size_t MAX_MULTIADDR_BYTES = 1024;
// Every address of MAX_MULTIADDR_BYTES must print and read back: no
// component's text is more than 4 times its bytes ("/ip4/255.255.255.255").
inline constexpr std::size_t MAX_MULTIADDR_TEXT = 4 * MAX_MULTIADDR_BYTES;
// The longest DNS name (RFC 1035).
inline constexpr std::size_t MAX_DNS_NAME = 253;

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Ip6 = 41,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Udp = 273,
  P2p = 421,
  QuicV1 = 461,
  Ws = 477,
  Wss = 478,
};

std::string_view protocol_name(Protocol p);

struct Component {
  Protocol protocol = Protocol::Ip4;
  Bytes value;  // as on the wire, without a length prefix

  static Component ip4(std::array<std::uint8_t, 4> address);
  static Component tcp(std::uint16_t port);
  static Component p2p(const PeerId& peer);

  std::optional<std::array<std::uint8_t, 4>> as_ip4() const;
  // The port of a tcp or udp component.
  std::optional<std::uint16_t> as_port() const;
  std::optional<PeerId> as_peer_id() const;

  // The component's text: "/udp/30333".
  std::string to_string() const;

  bool operator==(const Component&) const = default;
};

namespace multiaddr_error {
// Bytes that end early, carry a bad varint, or a value of the wrong size.
CORVANE_TUPLE_VARIANT(Decode, DecodeError)
// A protocol this module does not know: its text name, or its code in bytes.
CORVANE_TUPLE_VARIANT(UnknownProtocol, std::string)
CORVANE_TUPLE_VARIANT(MissingValue, std::string)
// A value that is not valid for its protocol (text form).
CORVANE_STRUCT_VARIANT2(InvalidValue, std::string, protocol, std::string, value)
// Text that does not start with '/', or holds an empty component.
CORVANE_UNIT_VARIANT(Syntax)
CORVANE_UNIT_VARIANT(TooLong)
}  // namespace multiaddr_error

using MultiaddrError = std::variant<multiaddr_error::Decode, multiaddr_error::UnknownProtocol,
                                    multiaddr_error::MissingValue, multiaddr_error::InvalidValue,
                                    multiaddr_error::Syntax, multiaddr_error::TooLong>;

// The error's text for an operator, e.g. in the refusal of a configured
// address.
std::string display(const MultiaddrError& e);

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // Text: "/" alone (or nothing) is the empty address; one trailing "/" is
  // allowed.
  static support::Result<Multiaddr, MultiaddrError> parse(std::string_view text);
  static support::Result<Multiaddr, MultiaddrError> from_bytes(ByteView bytes);

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  void push(Component c) { components_.push_back(std::move(c)); }

  Bytes to_bytes() const;
  std::string to_string() const;  // "" for the empty address

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<Component> components_;
};

// Its text in quotes: `"/ip4/1.2.3.4/tcp/1"`.
void debug_fmt(support::DebugOut& out, const Multiaddr& addr);

}  // namespace corvane::libp2p
