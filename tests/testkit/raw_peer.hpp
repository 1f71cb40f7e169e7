#pragma once
// A libp2p peer that misbehaves on purpose, for hostile tests: it sets up
// its connection as an honest peer does (TCP from a chosen loopback address,
// multistream-select, Noise, Yamux), then writes Yamux frames by hand and
// reads nothing unless told to, so the other side's output piles up, as it
// would behind a peer that stopped reading its socket. Frames are built
// first and written together by send(), so that the other side takes them
// in one read (an answer and a GoAway right behind it).
//
// Blocking I/O on the calling thread; not thread-safe (one test thread
// drives a RawPeer).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libp2p/identify.hpp"
#include "libp2p/noise.hpp"
#include "support/result.hpp"

namespace corvane::testkit {

class RawPeer {
 public:
  // Connects from `source` (any 127.x.y.z works on Linux) to 127.0.0.1:port
  // and sets the connection up; the error text on failure.
  static support::Result<std::unique_ptr<RawPeer>, std::string> connect(std::string_view source, std::uint16_t port,
                                                                        const libp2p::Ed25519Keypair& identity);

  const libp2p::PeerId& remote() const { return *remote_; }

  // The frame that opens a stream for `protocol` and carries, without
  // waiting for any answer, the negotiation, `body` and (when `fin`) the
  // end of our side.
  libp2p::Bytes new_stream(std::string_view protocol, libp2p::ByteView body, bool fin = true);
  // Our identify message with `protocol_version` (and the listen addresses
  // given) on a new push stream, so that the other side knows our profile
  // without our reading its identify request.
  libp2p::Bytes identify_push(std::string_view protocol_version, std::vector<libp2p::Multiaddr> listen_addrs = {});
  // Reads until the other side has asked for our identify, within `limit`;
  // then the frames that answer it (the negotiation's reply, our message
  // with `protocol_version`, the end of our side), nothing when no ask came.
  std::optional<libp2p::Bytes> identify_answer(std::string_view protocol_version, std::chrono::milliseconds limit);
  // GoAway (normal): the session ends.
  static libp2p::Bytes go_away();
  // Writes the frames in one piece. False once the connection is gone.
  bool send(libp2p::ByteView frames);

  bool send_on_new_stream(std::string_view protocol, libp2p::ByteView body, bool fin = true) {
    return send(new_stream(protocol, body, fin));
  }
  bool push_identify(std::string_view protocol_version, std::vector<libp2p::Multiaddr> listen_addrs = {}) {
    return send(identify_push(protocol_version, std::move(listen_addrs)));
  }
  // Reads (and drops) what arrives until the other side closes the
  // connection or `limit` passes; true when it closed.
  bool wait_closed(std::chrono::milliseconds limit);

 private:
  explicit RawPeer(const libp2p::Ed25519Keypair& identity) : identity_(identity) {}
  std::optional<std::string> set_up(std::string_view source, std::uint16_t port);
  bool write_plain(libp2p::ByteView plain);
  libp2p::Bytes identify_message(std::string_view protocol_version, std::vector<libp2p::Multiaddr> listen_addrs);
  // The next plaintext from the other side within `until`; nothing on its end.
  std::optional<libp2p::Bytes> read_plain(std::chrono::steady_clock::time_point until);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  libp2p::Ed25519Keypair identity_;
  std::optional<libp2p::NoiseTransport> transport_;
  std::optional<libp2p::PeerId> remote_;
  std::uint32_t next_stream_ = 1;
  // What the set-up read past its end: socket bytes, and Yamux bytes that
  // followed the multiplexer's negotiation.
  libp2p::Bytes raw_in_;
  libp2p::Bytes plain_in_;
};

}  // namespace corvane::testkit
