/*
 * Implements the multistream wire format and both sides of negotiation. MultistreamReader buffers
 * received bytes and cuts out whole messages. next_after_header checks and drops the peer's header
 * once per side. The listener and the dialer run incoming lines through it and gather their
 * answers into one reply, stopping at the first accepted protocol, which keeps any bytes that
 * follow it.
 */
#include "libp2p/multistream.hpp"

#include <algorithm>

#include "libp2p/varint.hpp"

namespace corvane::libp2p {

using support::err;

void append_multistream_message(Bytes& out, std::string_view text) {
  put_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

MultistreamResult<std::optional<std::string>> MultistreamReader::next() {
  // An incomplete varint means waiting for more bytes; any other varint error is reported as
  // LineTooLong. Example: "na" arrives as 0x03 'n' 'a' '\n', so the length is 3 and the prefix
  // takes 1 byte.
  auto len = read_uvarint(buffer_);
  if (!len) {
    if (len.error() == DecodeError::Truncated) return std::optional<std::string>{};
    return err(multistream_error::LineTooLong{});
  }
  if (len->value > MAX_MULTISTREAM_LINE) return err(multistream_error::LineTooLong{});
  if (len->value == 0) return err(multistream_error::BadMessage{});
  const std::size_t n = static_cast<std::size_t>(len->value);
  // Nothing is consumed until the whole message is buffered; for "na" that is 4 bytes, prefix
  // included.
  if (buffer_.size() - len->len < n) return std::optional<std::string>{};
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(len->len);
  if (*(begin + static_cast<std::ptrdiff_t>(n - 1)) != '\n') return err(multistream_error::BadMessage{});
  std::string line(begin, begin + static_cast<std::ptrdiff_t>(n - 1));
  buffer_.erase(buffer_.begin(), begin + static_cast<std::ptrdiff_t>(n));
  return std::optional<std::string>{std::move(line)};
}

namespace {

// The next message after the header, which is checked and skipped when it
// comes first; nothing until a whole message is there.
MultistreamResult<std::optional<std::string>> next_after_header(MultistreamReader& reader, bool& header_seen) {
  for (;;) {
    auto line = reader.next();
    // Passes through errors, the "no whole message yet" case and every line once the header was
    // seen; only the first line gets the header check.
    if (!line || !*line || header_seen) return line;
    if (**line != MULTISTREAM_HEADER) return support::err(multistream_error::WrongHeader{**line});
    header_seen = true;
  }
}

}  // namespace

Bytes MultistreamListener::start() const {
  Bytes out;
  append_multistream_message(out, MULTISTREAM_HEADER);
  return out;
}

MultistreamResult<Bytes> MultistreamListener::feed(ByteView data) {
  reader_.feed(data);
  Bytes reply;
  while (!selected_) {
    auto line = next_after_header(reader_, header_seen_);
    if (!line) return err(line.error());
    if (!*line) break;
    // Only proposals are counted, not the header, so the 17th proposal fails.
    if (++proposals_ > MAX_MULTISTREAM_PROPOSALS) return err(multistream_error::TooManyProposals{});
    if (std::find(supported_.begin(), supported_.end(), **line) != supported_.end()) {
      append_multistream_message(reply, **line);
      // Bytes after the accepted proposal, such as pipelined data, stay with the selection, and
      // the loop ends.
      selected_ = MultistreamSelected{std::move(**line), reader_.take_rest()};
    } else {
      append_multistream_message(reply, "na");
    }
  }
  return reply;
}

Bytes MultistreamDialer::start() const {
  Bytes out;
  append_multistream_message(out, MULTISTREAM_HEADER);
  if (!protocols_.empty()) append_multistream_message(out, protocols_.front());
  return out;
}

MultistreamResult<Bytes> MultistreamDialer::feed(ByteView data) {
  reader_.feed(data);
  Bytes reply;
  while (!selected_) {
    auto line = next_after_header(reader_, header_seen_);
    if (!line) return err(line.error());
    if (!*line) break;
    // Also catches an empty protocol list, for which start() proposed nothing.
    if (current_ >= protocols_.size()) return err(multistream_error::NoProtocol{});
    if (**line == protocols_[current_]) {
      selected_ = MultistreamSelected{std::move(**line), reader_.take_rest()};
    } else if (**line == "na") {
      if (++current_ == protocols_.size()) return err(multistream_error::NoProtocol{});
      append_multistream_message(reply, protocols_[current_]);
    } else {
      return err(multistream_error::UnexpectedReply{**line});
    }
  }
  return reply;
}

}  // namespace corvane::libp2p
