/*
 * Sets up a libp2p connection by hand over one blocking TCP socket, then builds Yamux frames for
 * tests to write. connect() makes a RawPeer and runs set_up(), which goes through
 * multistream-select for Noise, the Noise handshake in two-byte length-prefixed messages, and
 * multistream-select for Yamux inside the encrypted channel. Bytes read past each stage are
 * carried into the next: the Reader's leftover socket bytes end up in raw_in_, and plaintext after
 * the Yamux negotiation in plain_in_, which identify_answer() uses first. The frame builders only
 * return bytes; send() encrypts and writes them, and only set_up(), identify_answer() and
 * wait_closed() read.
 */
#include "testkit/raw_peer.hpp"

#include <poll.h>

#include <map>

#include "libp2p/multistream.hpp"
#include "libp2p/varint.hpp"
#include "libp2p/yamux.hpp"

namespace corvane::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using libp2p::Bytes;
using libp2p::ByteView;

namespace {

// Bytes read from the socket and not yet used, for the set-up's reads.
struct Reader {
  // The socket stays owned by the RawPeer; the Reader lives only for set_up().
  tcp::socket& socket;
  Bytes buffered;

  // Reads until at least `want` bytes are buffered; false on any read error, end of stream
  // included, with what was read so far left in the buffer.
  bool fill(std::size_t want) {
    while (buffered.size() < want) {
      std::array<std::uint8_t, 4096> chunk;
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return true;
  }
  // Blocks until n bytes are there, then removes and returns them; with n = 0 it returns an empty
  // buffer without reading.
  std::optional<Bytes> take(std::size_t n) {
    if (!fill(n)) return std::nullopt;
    Bytes out(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(n));
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }
  // A two-byte big-endian length, then that many bytes: a prefix 0x01 0x02 means a 258-byte body.
  // The prefix is consumed even when the body never arrives.
  std::optional<Bytes> frame() {
    auto len = take(2);
    if (!len) return std::nullopt;
    return take((std::size_t{(*len)[0]} << 8) | (*len)[1]);
  }
};

// asio::write either writes every byte or reports an error, so a short write counts as failure.
bool write_all(tcp::socket& socket, ByteView data) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// The framing frame() reads: a 300-byte body gets the prefix 0x01 0x2C.
Bytes framed(ByteView body) {
  Bytes out{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

support::Result<std::unique_ptr<RawPeer>, std::string> RawPeer::connect(std::string_view source, std::uint16_t port,
                                                                        const libp2p::Ed25519Keypair& identity) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<RawPeer> peer(new RawPeer(identity));
  // set_up() returns nothing on success and the error text otherwise.
  if (auto failed = peer->set_up(source, port)) return support::err(std::move(*failed));
  return peer;
}

std::optional<std::string> RawPeer::set_up(std::string_view source, std::uint16_t port) {
  boost::system::error_code ec;
  socket_.open(tcp::v4(), ec);
  // Binding to `source` with port 0 lets the kernel pick the local port while the other side sees
  // the connection come from `source`.
  if (!ec) socket_.bind(tcp::endpoint(asio::ip::make_address_v4(std::string(source)), 0), ec);
  if (!ec) socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "connect: " + ec.message();
  Reader in{socket_, {}};

  libp2p::MultistreamDialer security(std::vector<std::string>{std::string(libp2p::NOISE_PROTOCOL_ID)});
  if (!write_all(socket_, security.start())) return std::string("write");
  for (;;) {
    // Each pass waits for at least one byte and hands the dialer all buffered bytes at once.
    if (!in.fill(1)) return std::string("closed during multistream");
    auto reply = security.feed(std::exchange(in.buffered, {}));
    if (!reply) return std::string("multistream refused");
    if (!write_all(socket_, *reply)) return std::string("write");
    if (auto selected = security.take_selected()) {
      // Bytes after the negotiation already belong to the Noise handshake, so they go back into
      // the buffer instead of being dropped.
      in.buffered = std::move(selected->rest);
      break;
    }
  }

  auto hs = libp2p::NoiseHandshake::initiator(identity_, std::nullopt);
  // The handshake state says whose turn it is: our messages go out framed, otherwise the next
  // frame is read and fed in.
  while (!hs.complete()) {
    if (hs.wants_write()) {
      auto msg = hs.write_message();
      if (!msg || !write_all(socket_, framed(*msg))) return std::string("noise write");
    } else {
      auto msg = in.frame();
      if (!msg || !hs.read_message(*msg)) return std::string("noise read");
    }
  }
  auto session = hs.finish();
  if (!session) return std::string("noise finish");
  // From here on every byte in either direction goes through this transport.
  transport_.emplace(std::move(session->transport));
  remote_ = session->remote;

  libp2p::MultistreamDialer mux(std::vector<std::string>{std::string(libp2p::YAMUX_PROTOCOL_ID)});
  // The Yamux negotiation runs inside Noise frames, so each incoming frame is decrypted before the
  // dialer sees it.
  if (!write_plain(mux.start())) return std::string("write");
  for (;;) {
    auto frame = in.frame();
    if (!frame) return std::string("closed during mux negotiation");
    auto plain = transport_->decrypt(*frame);
    if (!plain) return std::string("decrypt");
    auto reply = mux.feed(*plain);
    if (!reply) return std::string("mux refused");
    // An empty reply means the dialer has nothing to send yet, so no empty frame is written.
    if (!reply->empty() && !write_plain(*reply)) return std::string("write");
    if (auto selected = mux.take_selected()) {
      // Plaintext after the negotiation is already Yamux traffic from the other side, kept for
      // identify_answer().
      plain_in_ = std::move(selected->rest);
      break;
    }
  }
  // Encrypted bytes read but not yet decrypted; read_plain() starts from them.
  raw_in_ = std::move(in.buffered);
  return std::nullopt;
}

bool RawPeer::write_plain(ByteView plain) {
  Bytes frames;
  // All encrypted output for `plain` is gathered in one buffer so a single write carries it.
  if (!transport_->append_frames(frames, plain)) return false;
  return write_all(socket_, frames);
}

bool RawPeer::send(ByteView frames) { return write_plain(frames); }

Bytes RawPeer::new_stream(std::string_view protocol, ByteView body, bool fin) {
  // Ids start at 1 and step by 2, giving 1, 3, 5, and so on.
  const std::uint32_t id = next_stream_;
  next_stream_ += 2;
  // The dialer's opening proposal goes in the same data frame as the body, without waiting for the
  // listener's answer.
  Bytes payload = libp2p::MultistreamDialer(std::vector<std::string>{std::string(protocol)}).start();
  payload.insert(payload.end(), body.begin(), body.end());
  Bytes out;
  const std::uint16_t flags = libp2p::YAMUX_SYN | (fin ? libp2p::YAMUX_FIN : 0);
  libp2p::append_yamux_header(out, {libp2p::YamuxType::Data, flags, id, static_cast<std::uint32_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RawPeer::go_away() {
  Bytes out;
  // GoAway uses stream 0 and carries its code in the length field.
  libp2p::append_yamux_header(out, {libp2p::YamuxType::GoAway, 0, 0,
                                    static_cast<std::uint32_t>(libp2p::YamuxGoAwayCode::Normal)});
  return out;
}

Bytes RawPeer::identify_message(std::string_view protocol_version, std::vector<libp2p::Multiaddr> listen_addrs) {
  libp2p::IdentifyInfo info;
  info.protocol_version = text_bytes(protocol_version);
  info.listen_addrs = std::move(listen_addrs);
  info.agent_version = "raw-peer";
  info.public_key = identity_.public_key();
  const Bytes message = libp2p::encode_identify(info);
  Bytes body;
  // A uvarint length, then the message: 120 bytes take one prefix byte 0x78, 300 bytes take two,
  // 0xAC 0x02.
  libp2p::put_uvarint(body, message.size());
  body.insert(body.end(), message.begin(), message.end());
  return body;
}

Bytes RawPeer::identify_push(std::string_view protocol_version, std::vector<libp2p::Multiaddr> listen_addrs) {
  return new_stream(libp2p::IDENTIFY_PUSH_PROTOCOL, identify_message(protocol_version, std::move(listen_addrs)));
}

std::optional<Bytes> RawPeer::read_plain(std::chrono::steady_clock::time_point until) {
  for (;;) {
    // A whole frame already buffered is decrypted before any read, so several frames from one read
    // are handed out one by one.
    if (raw_in_.size() >= 2) {
      const std::size_t len = (std::size_t{raw_in_[0]} << 8) | raw_in_[1];
      if (raw_in_.size() >= 2 + len) {
        auto plain = transport_->decrypt(ByteView(raw_in_).subspan(2, len));
        raw_in_.erase(raw_in_.begin(), raw_in_.begin() + static_cast<std::ptrdiff_t>(2 + len));
        // The frame is dropped from the buffer even when decryption fails.
        if (!plain) return std::nullopt;
        return std::move(*plain);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Milliseconds are truncated, so less than one left counts as the deadline passed.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // A poll that times out or fails goes back round and checks the deadline again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<std::uint8_t, 4096> chunk;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) return std::nullopt;
    raw_in_.insert(raw_in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

std::optional<Bytes> RawPeer::identify_answer(std::string_view protocol_version, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The streams the other side opened, each with a listener for identify
  // (any other protocol is left unanswered).
  std::map<std::uint32_t, libp2p::MultistreamListener> asked;
  // The exchange leaves plain_in_ empty, so the set-up's leftover plaintext is used only once.
  Bytes in = std::exchange(plain_in_, {});
  for (;;) {
    std::size_t pos = 0;
    for (;;) {
      auto h = libp2p::read_yamux_header(ByteView(in).subspan(pos));
      // An empty outer result gives up on the whole call; an empty inner one means the header is
      // not complete yet and more must be read.
      if (!h) return std::nullopt;
      if (!*h) break;
      const libp2p::YamuxHeader hdr = **h;
      // Only Data frames are followed by `length` bytes; for other types the field holds something
      // else, as in go_away().
      const std::size_t body = hdr.type == libp2p::YamuxType::Data ? hdr.length : 0;
      // A frame whose body has not fully arrived waits for the next read.
      if (in.size() - pos - libp2p::YAMUX_HEADER_LEN < body) break;
      const ByteView payload = ByteView(in).subspan(pos + libp2p::YAMUX_HEADER_LEN, body);
      pos += libp2p::YAMUX_HEADER_LEN + body;
      // A SYN means the other side opened this stream; emplace keeps the existing listener if the
      // id comes again.
      if (hdr.flags & libp2p::YAMUX_SYN)
        asked.emplace(hdr.stream_id,
                      libp2p::MultistreamListener(std::vector<std::string>{std::string(libp2p::IDENTIFY_PROTOCOL)}));
      auto stream = asked.find(hdr.stream_id);
      // Frames on streams never seen opening, or with no payload, are passed over.
      if (stream == asked.end() || payload.empty()) continue;
      auto reply = stream->second.feed(payload);
      // A refused or still unfinished negotiation sends nothing, and reading goes on.
      if (!reply || !stream->second.take_selected()) continue;
      // The listener's own header, its reply selecting identify, and then our message, all in one
      // data frame that ACKs their SYN and closes our side with FIN.
      Bytes data = stream->second.start();
      data.insert(data.end(), reply->begin(), reply->end());
      const Bytes message = identify_message(protocol_version, {});
      data.insert(data.end(), message.begin(), message.end());
      Bytes out;
      libp2p::append_yamux_header(out, {libp2p::YamuxType::Data, libp2p::YAMUX_ACK | libp2p::YAMUX_FIN,
                                        hdr.stream_id, static_cast<std::uint32_t>(data.size())});
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    // Whole frames are dropped; a partial one stays at the front and the next plaintext is
    // appended behind it.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
    auto more = read_plain(until);
    if (!more) return std::nullopt;
    in.insert(in.end(), more->begin(), more->end());
  }
}

bool RawPeer::wait_closed(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // What arrives is read in 64 KiB chunks and thrown away.
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(chunk), ec);
    // Any read error counts as closed, end of stream included.
    if (ec) return true;
  }
}

}  // namespace corvane::testkit
