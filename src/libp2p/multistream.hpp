#pragma once
// multistream-select 1.0 as two state machines over bytes, one for each
// side. A message is a uvarint length, the text and "\n" (the length counts
// the "\n"); each side first sends the header "/multistream/1.0.0", then the
// dialer proposes protocols one at a time and the listener echoes the one it
// takes or answers "na". "ls" is not offered: it is answered "na".
//
// The listener tolerates pipelining (a dialer may send header, proposal and
// its first data in one write): whatever follows the accepted proposal is
// handed back untouched. Our dialer sends header and proposal together but
// waits for the echo before sending data. Lines are capped at
// MAX_MULTISTREAM_LINE and proposals at MAX_MULTISTREAM_PROPOSALS, so a peer
// cannot make either side buffer or loop without bound.
//
// Plain values, used by one strand at a time.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libp2p/bytes.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

inline constexpr std::string_view MULTISTREAM_HEADER = "/multistream/1.0.0";
// The longest line either side accepts, "\n" included.
inline constexpr std::size_t MAX_MULTISTREAM_LINE = 1024;
// Proposals a listener answers on one stream before it gives up.
inline constexpr unsigned MAX_MULTISTREAM_PROPOSALS = 16;

namespace multistream_error {
// A length prefix over MAX_MULTISTREAM_LINE, or a bad varint.
CORVANE_UNIT_VARIANT(LineTooLong)
// A message that does not end in "\n", or is empty.
CORVANE_UNIT_VARIANT(BadMessage)
// The first message is not the multistream header.
CORVANE_TUPLE_VARIANT(WrongHeader, std::string)
CORVANE_UNIT_VARIANT(TooManyProposals)
// The listener refused every protocol the dialer proposed.
CORVANE_UNIT_VARIANT(NoProtocol)
// The listener answered something other than the echo or "na".
CORVANE_TUPLE_VARIANT(UnexpectedReply, std::string)
}  // namespace multistream_error

using MultistreamError =
    std::variant<multistream_error::LineTooLong, multistream_error::BadMessage, multistream_error::WrongHeader,
                 multistream_error::TooManyProposals, multistream_error::NoProtocol,
                 multistream_error::UnexpectedReply>;

template <class T>
using MultistreamResult = support::Result<T, MultistreamError>;

// Appends one message: uvarint(len + 1), text, "\n".
void append_multistream_message(Bytes& out, std::string_view text);

// Splits received bytes into messages.
class MultistreamReader {
 public:
  void feed(ByteView data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }
  // The next whole message without its "\n", or nothing until more arrives.
  MultistreamResult<std::optional<std::string>> next();
  // The bytes after the last message taken.
  Bytes take_rest() { return std::move(buffer_); }

 private:
  Bytes buffer_;
};

// Outcome of a finished negotiation: the protocol and the bytes that
// followed it, which belong to that protocol.
struct MultistreamSelected {
  std::string protocol;
  Bytes rest;
};

class MultistreamListener {
 public:
  explicit MultistreamListener(std::vector<std::string> supported) : supported_(std::move(supported)) {}
  // What to send first: our header.
  Bytes start() const;
  // Consumes received bytes; returns what to send in reply.
  MultistreamResult<Bytes> feed(ByteView data);
  // Set once a proposal was accepted (its echo is in the last reply).
  std::optional<MultistreamSelected> take_selected() { return std::exchange(selected_, std::nullopt); }

 private:
  std::vector<std::string> supported_;
  MultistreamReader reader_;
  bool header_seen_ = false;
  unsigned proposals_ = 0;
  std::optional<MultistreamSelected> selected_;
};

class MultistreamDialer {
 public:
  // Tries `protocols` in order until one is echoed.
  explicit MultistreamDialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}
  // What to send first: header and the first proposal.
  Bytes start() const;
  MultistreamResult<Bytes> feed(ByteView data);
  std::optional<MultistreamSelected> take_selected() { return std::exchange(selected_, std::nullopt); }

 private:
  std::vector<std::string> protocols_;
  std::size_t current_ = 0;
  MultistreamReader reader_;
  bool header_seen_ = false;
  std::optional<MultistreamSelected> selected_;
};

}  // namespace corvane::libp2p
