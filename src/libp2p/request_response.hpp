#pragma once
// Request-response over the swarm's streams: one stream per exchange, one
// message each way. The requester writes its request and half-closes; the
// responder writes its answer and closes. A message is opaque bytes: what
// send_request() and ResponseChannel::send() are given is written as it
// stands (already framed by the caller), and the incoming side is read by a
// MessageReader from the configuration, which says when the message is
// complete. The reader is never asked for more than it still lacks, so a
// message is taken without waiting for the peer's end of stream, and a peer
// that announces a huge message and stalls costs what the reader chose to
// hold (nothing is allocated here from a peer's length).
//
// Limits: every exchange ends within request_timeout of its stream being
// opened (the stream is reset then); a connection carries at most
// max_concurrent_streams inbound exchanges (more are reset) and a peer at
// most max_concurrent_streams outbound ones, the rest waiting in a queue of
// max_queued_requests per peer (beyond it a request fails with QueueFull).
// Of a connection's inbound exchanges, at most max_answers_ahead have their
// request handed up and their answer not yet written; the others wait their
// turn (within their time-out), oldest first. An application that answers
// each request before it takes the next sets it low, so that answers are
// held in memory only a few at a time however slowly the peer reads.
// A request to a peer without a connection dials the addresses identify
// reported for it; without one, or when the dials fail, the request fails
// with DialFailure.
//
// Wiring: the owner hands every swarm event to observe(), which takes the
// inbound streams of this protocol and notes connections and identify
// addresses (all other events come back unchanged), and takes this
// behaviour's events with poll(). An event becoming ready interrupts the
// swarm's next(), so one loop serves both without racing two waits:
//   for (;;) {
//     if (auto e = rr.poll()) return *e;
//     auto ev = co_await swarm.next(deadline);
//     if (ev) { if (auto left = rr.observe(std::move(*ev))) return *left; }
//     else if (!rr.has_events() && SwarmClock::now() >= deadline) return nothing;
//   }
//
// Thread contract: like the Swarm, every method, next() included, and every
// ResponseChannel call runs on the owner executor given at construction,
// which must not run handlers concurrently. The exchanges themselves run on
// that executor too (their stream I/O hops to the connection's strand and
// back), so the state here has no lock. Destroy this object before the Swarm;
// exchanges still running then end on their own within request_timeout and
// report nothing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/swarm.hpp"
#include "support/error_variant.hpp"

namespace corvane::libp2p {

using RequestId = std::uint64_t;

// Reads one message. Each step: the stream's bytes go into next_buffer()
// (never larger than what the message still lacks, empty once complete),
// then advance() by the count written. An error is final.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual std::span<std::uint8_t> next_buffer() = 0;
  virtual support::Result<void, std::string> advance(std::size_t n) = 0;
  virtual bool complete() const = 0;
  // Why a stream that ended now is short of a message.
  virtual std::string end_of_stream() const = 0;
  // The message, once complete (moved out).
  virtual Bytes take() = 0;
};
using MessageReaderFactory = std::function<std::unique_ptr<MessageReader>()>;

struct RequestResponseConfig {
  std::string protocol;
  MessageReaderFactory request_reader;
  MessageReaderFactory response_reader;
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t max_concurrent_streams = 100;
  std::size_t max_queued_requests = 100;
  // Inbound requests per connection handed up ahead of their written answers.
  std::size_t max_answers_ahead = 100;
};

namespace outbound_failure {
// No connection and no address that could be dialled, or every dial failed.
CORVANE_UNIT_VARIANT(DialFailure)
CORVANE_UNIT_VARIANT(Timeout)
CORVANE_UNIT_VARIANT(ConnectionClosed)
// The peer does not speak the protocol.
CORVANE_UNIT_VARIANT(UnsupportedProtocols)
// max_queued_requests requests already wait for the peer.
CORVANE_UNIT_VARIANT(QueueFull)
// The stream failed, or the answer could not be read (the reader's text).
CORVANE_TUPLE_VARIANT(Io, std::string)
}  // namespace outbound_failure
using OutboundFailure =
    std::variant<outbound_failure::DialFailure, outbound_failure::Timeout, outbound_failure::ConnectionClosed,
                 outbound_failure::UnsupportedProtocols, outbound_failure::QueueFull, outbound_failure::Io>;

namespace inbound_failure {
CORVANE_UNIT_VARIANT(Timeout)
CORVANE_UNIT_VARIANT(ConnectionClosed)
// Every copy of the answer channel was dropped without an answer.
CORVANE_UNIT_VARIANT(ResponseOmission)
// The stream failed, or the request could not be read (the reader's text).
CORVANE_TUPLE_VARIANT(Io, std::string)
}  // namespace inbound_failure
using InboundFailure = std::variant<inbound_failure::Timeout, inbound_failure::ConnectionClosed,
                                    inbound_failure::ResponseOmission, inbound_failure::Io>;

// The way back to one inbound request. Copies share one exchange; the first
// send() answers, later ones and sends after the exchange ended (timed out,
// stream gone, this object destroyed) are dropped silently. When the last
// copy goes without an answer the exchange ends with ResponseOmission.
class ResponseChannel {
 public:
  // The exchange's side, shared with the exchange.
  struct Slot;
  ResponseChannel() = default;
  explicit ResponseChannel(const std::shared_ptr<Slot>& slot);
  // True when the answer was taken for writing.
  bool send(Bytes message);
  bool is_open() const;

 private:
  struct Token;
  std::shared_ptr<Token> token_;
};

namespace request_response_event {
struct InboundRequest {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  Bytes request;
  ResponseChannel channel;
};
// The answer to our request `id`.
struct Response {
  PeerId peer;
  RequestId id;
  Bytes response;
};
struct OutboundFailure {
  PeerId peer;
  RequestId id;
  libp2p::OutboundFailure error;
};
struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
  libp2p::InboundFailure error;
};
struct ResponseSent {
  PeerId peer;
  ConnectionId connection;
  RequestId id;
};

// `Name { peer: …, id: …, … }`; messages are shown by their length only.
void debug_fmt(support::DebugOut& out, const InboundRequest& e);
void debug_fmt(support::DebugOut& out, const Response& e);
void debug_fmt(support::DebugOut& out, const OutboundFailure& e);
void debug_fmt(support::DebugOut& out, const InboundFailure& e);
void debug_fmt(support::DebugOut& out, const ResponseSent& e);
}  // namespace request_response_event

using RequestResponseEvent =
    std::variant<request_response_event::InboundRequest, request_response_event::Response,
                 request_response_event::OutboundFailure, request_response_event::InboundFailure,
                 request_response_event::ResponseSent>;

class RequestResponse {
 public:
  // `swarm` must list config.protocol in SwarmConfig::protocols for inbound
  // requests to arrive.
  RequestResponse(asio::any_io_executor owner, Swarm& swarm, RequestResponseConfig config);
  ~RequestResponse();
  RequestResponse(const RequestResponse&) = delete;
  RequestResponse& operator=(const RequestResponse&) = delete;

  const std::string& protocol() const;

  // Starts (or queues) a request; its outcome is a Response or an
  // OutboundFailure event with the returned id, never both.
  RequestId send_request(const PeerId& peer, Bytes request);

  // Takes the inbound streams of our protocol (nothing comes back) and
  // learns from connection and identify events (returned unchanged).
  std::optional<SwarmEvent> observe(SwarmEvent event);

  // The oldest ready event, without waiting.
  std::optional<RequestResponseEvent> poll();
  bool has_events() const;

  // Exchanges running, both directions, and requests waiting (for tests and
  // status).
  std::size_t active_exchanges() const;
  std::size_t queued_requests() const;
  // Connections with an answer turn held or an exchange waiting for one, and
  // the exchanges waiting (for tests and status).
  std::size_t answering_connections() const;
  std::size_t waiting_for_answer_turn() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::libp2p
