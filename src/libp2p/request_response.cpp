/*
 * Runs a request/response protocol on top of Swarm. Outbound requests are queued per peer, dialled
 * through identify-learned addresses when the peer is not connected, and each is sent on its own
 * stream under a deadline. Inbound streams of the configured protocol are read and handed up as
 * InboundRequest events that carry a ResponseChannel, and the answer comes back through that
 * channel. All state lives in a shared Core that running coroutines keep alive. The destructor
 * sets swarm to null, after which closed() exchanges stop emitting. Events wait in ready until
 * poll takes them.
 */
#include "libp2p/request_response.hpp"

namespace corvane::libp2p {

namespace {
// Identify-learned addresses kept per peer, and peers remembered.
constexpr std::size_t MAX_ADDRESSES_PER_PEER = 8;
constexpr std::size_t MAX_ADDRESS_BOOK_PEERS = 1024;
// What an answered requester may still send before we stop listening for
// its end of stream.
constexpr std::size_t MAX_TRAILING_BYTES = 64 * 1024;

// Closed maps to ConnectionClosed and Negotiation to UnsupportedProtocols; every other error
// becomes Io with its debug text.
OutboundFailure outbound_failure_of(const TransportError& e) {
  if (std::holds_alternative<transport_error::Closed>(e)) return outbound_failure::ConnectionClosed{};
  if (std::holds_alternative<transport_error::Negotiation>(e)) return outbound_failure::UnsupportedProtocols{};
  return outbound_failure::Io{support::debug_string(e)};
}

// The inbound side has no UnsupportedProtocols case, so Negotiation errors also become Io.
InboundFailure inbound_failure_of(const TransportError& e) {
  if (std::holds_alternative<transport_error::Closed>(e)) return inbound_failure::ConnectionClosed{};
  return inbound_failure::Io{support::debug_string(e)};
}

// Owns the stream until the reset is through.
asio::awaitable<void> reset_stream(std::shared_ptr<Stream> stream) { co_await stream->reset(); }

// Why reading a message failed: the stream's error, or the reader's text.
using ReadFailure = std::variant<TransportError, std::string>;

// Drives the reader's buffer protocol: next_buffer gives space, read_some fills part of it, and
// advance consumes it. End of stream is reported through the reader's own end_of_stream text.
asio::awaitable<support::Result<Bytes, ReadFailure>> read_message(Stream& stream, MessageReader& reader) {
  while (!reader.complete()) {
    auto buf = reader.next_buffer();
    // An empty buffer would make read_some return 0, which would look like end of stream.
    if (buf.empty()) co_return support::err(ReadFailure{std::string("message reader asked for no bytes")});
    auto n = co_await stream.read_some(buf);
    if (!n) co_return support::err(ReadFailure{n.error()});
    if (*n == 0) co_return support::err(ReadFailure{reader.end_of_stream()});
    if (auto step = reader.advance(*n); !step) co_return support::err(ReadFailure{step.error()});
  }
  co_return reader.take();
}
}  // namespace

// --- the answer channel ---

struct ResponseChannel::Slot {
  // Shared by the exchange and every copy of its ResponseChannel. The wake timer acts as a signal:
  // a waiter sets it to expire at max and waits, and anyone who changes the state cancels it. Each
  // wait loop re-checks its conditions, so an extra wake does no harm.
  explicit Slot(asio::any_io_executor ex) : wake(ex) {}
  std::optional<Bytes> answer;
  bool omitted = false;  // every channel copy went without an answer
  bool done = false;     // the exchange stopped waiting
  bool turn = false;     // an answer turn was handed to the waiting exchange
  asio::steady_timer wake;
};

// One Token is shared by all copies of a channel, so its destructor runs when the last copy goes.
// The weak_ptr keeps a channel from holding a finished exchange's slot alive.
struct ResponseChannel::Token {
  std::weak_ptr<Slot> slot;
  ~Token() {
    auto s = slot.lock();
    // Omission counts only when nothing was answered and the exchange is still waiting.
    if (!s || s->answer || s->done) return;
    s->omitted = true;
    s->wake.cancel();
  }
};

ResponseChannel::ResponseChannel(const std::shared_ptr<Slot>& slot) : token_(std::make_shared<Token>()) {
  token_->slot = slot;
}

// False for a channel with no token, after the exchange stopped waiting or its slot is gone, and
// after the first answer.
bool ResponseChannel::is_open() const {
  if (!token_) return false;
  auto s = token_->slot.lock();
  return s && !s->answer && !s->done;
}

// Only the first send succeeds, because it sets answer and makes is_open false. The cancel wakes
// the wait in exchange_inbound.
bool ResponseChannel::send(Bytes message) {
  if (!is_open()) return false;
  auto s = token_->slot.lock();
  s->answer = std::move(message);
  s->wake.cancel();
  return true;
}

// --- events ---

namespace request_response_event {
void debug_fmt(support::DebugOut& out, const InboundRequest& e) {
  // Only the payload sizes are printed, never their contents.
  support::debug_struct(out, "InboundRequest", "peer", e.peer, "connection", e.connection, "id", e.id, "request_len",
                        e.request.size());
}
void debug_fmt(support::DebugOut& out, const Response& e) {
  support::debug_struct(out, "Response", "peer", e.peer, "id", e.id, "response_len", e.response.size());
}
void debug_fmt(support::DebugOut& out, const OutboundFailure& e) {
  support::debug_struct(out, "OutboundFailure", "peer", e.peer, "id", e.id, "error", e.error);
}
void debug_fmt(support::DebugOut& out, const InboundFailure& e) {
  support::debug_struct(out, "InboundFailure", "peer", e.peer, "connection", e.connection, "id", e.id, "error",
                        e.error);
}
void debug_fmt(support::DebugOut& out, const ResponseSent& e) {
  support::debug_struct(out, "ResponseSent", "peer", e.peer, "connection", e.connection, "id", e.id);
}
}  // namespace request_response_event

// --- the behaviour ---

// Ends an exchange that outlives its time: marks it, resets its stream and
// wakes a wait for the answer. Lives on the owner executor.
struct ExchangeDeadline {
  explicit ExchangeDeadline(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<ResponseChannel::Slot> slot;
  bool expired = false;

  // The handler holds d, so the deadline lives until the wait completes. A cancel from disarm
  // delivers an error code, and the handler then does nothing.
  static std::shared_ptr<ExchangeDeadline> arm(asio::any_io_executor ex, std::chrono::milliseconds limit) {
    auto d = std::make_shared<ExchangeDeadline>(ex);
    d->timer.expires_after(limit);
    d->timer.async_wait([d](const boost::system::error_code& ec) {
      if (ec) return;  // the exchange finished first
      d->expired = true;
      // The handler cannot await, so the reset runs in a detached coroutine that owns a reference
      // to the stream.
      if (d->stream) asio::co_spawn(d->timer.get_executor(), reset_stream(d->stream), asio::detached);
      // Wakes an exchange parked on the slot so that it sees expired.
      if (d->slot) d->slot->wake.cancel();
    });
    return d;
  }
  // Dropping stream and slot lets them go even while the handler still holds d.
  void disarm() {
    timer.cancel();
    stream.reset();
    slot.reset();
  }
};

struct RequestResponse::Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, Swarm& s, RequestResponseConfig c)
      : owner(ex), swarm(&s), config(std::move(c)) {}

  struct Waiting {
    RequestId id;
    Bytes request;
  };
  // queue holds requests not yet started; active counts running outbound exchanges; dialing is
  // true while a dial from dial_next is pending.
  struct PeerRequests {
    std::deque<Waiting> queue;
    std::size_t active = 0;
    bool dialing = false;
    std::vector<Multiaddr> to_dial;  // addresses left to try, in order
  };

  asio::any_io_executor owner;
  Swarm* swarm;  // null once the behaviour is gone
  RequestResponseConfig config;
  std::deque<RequestResponseEvent> ready;
  // One counter numbers both outbound and inbound exchanges, starting at 1.
  RequestId next_id = 1;
  std::map<PeerId, PeerRequests> outbound;
  std::map<ConnectionId, std::size_t> inbound;  // exchanges per connection
  // Per connection: the answer turns held (requests handed up whose answers
  // are not yet written) and the exchanges waiting for one, oldest first. A
  // turn that ends goes straight to the oldest waiter, so newcomers queue
  // behind those already waiting, and a waiter that can no longer use a turn
  // hands it on in turn. An entry with no turn held and nobody waiting is
  // removed, whichever way its last exchange ended.
  struct Answering {
    std::size_t ahead = 0;
    std::deque<std::weak_ptr<ResponseChannel::Slot>> waiting;
  };
  std::map<ConnectionId, Answering> answering;

  // Holds one of the connection's max_answers_ahead turns.
  struct AnswerTurn {
    Core* core;
    ConnectionId connection;
    bool held = true;
    void release() {
      if (std::exchange(held, false)) core->end_turn(connection);
    }
    ~AnswerTurn() { release(); }
  };
  // A turn at once, when one is free and nobody waits for one already.
  bool take_turn(ConnectionId connection) {
    Answering& a = answering[connection];
    if (a.ahead >= config.max_answers_ahead || !a.waiting.empty()) return false;
    ++a.ahead;
    return true;
  }
  // A turn goes straight to the first live waiter without changing ahead; dead waiters are
  // skipped. For example, with ahead 2 and waiting [gone, B], B gets the turn and ahead stays 2.
  // Only when nobody takes it does ahead drop, and the entry is erased at zero.
  void end_turn(ConnectionId connection) {
    auto it = answering.find(connection);
    if (it == answering.end()) return;
    Answering& a = it->second;
    while (!a.waiting.empty()) {
      auto next = a.waiting.front().lock();
      a.waiting.pop_front();
      if (next) {
        next->turn = true;
        next->wake.cancel();
        return;
      }
    }
    if (--a.ahead == 0) answering.erase(it);
  }
  // A waiter that leaves without a turn.
  void stop_waiting(ConnectionId connection, const std::shared_ptr<ResponseChannel::Slot>& slot) {
    auto it = answering.find(connection);
    if (it == answering.end()) return;
    Answering& a = it->second;
    std::erase_if(a.waiting, [&](const std::weak_ptr<ResponseChannel::Slot>& w) {
      const auto s = w.lock();
      return !s || s == slot;
    });
    if (a.ahead == 0 && a.waiting.empty()) answering.erase(it);
  }
  std::map<PeerId, std::vector<Multiaddr>> address_book;
  std::size_t active = 0;

  bool closed() const { return swarm == nullptr; }

  // After close, events are dropped. Otherwise each queued event is followed by
  // swarm->interrupt().
  void emit(RequestResponseEvent ev) {
    if (closed()) return;
    ready.push_back(std::move(ev));
    swarm->interrupt();
  }

  void fail(const PeerId& peer, RequestId id, OutboundFailure why) {
    emit(request_response_event::OutboundFailure{peer, id, std::move(why)});
  }

  // Starts what the peer's limit allows; fails what can no longer go out.
  void drain(const PeerId& peer) {
    auto it = outbound.find(peer);
    if (it == outbound.end()) return;
    PeerRequests& p = it->second;
    while (!p.queue.empty() && p.active < config.max_concurrent_streams) {
      if (!swarm->is_connected(peer)) {
        if (p.dialing) return;
        while (!p.queue.empty()) {
          fail(peer, p.queue.front().id, outbound_failure::ConnectionClosed{});
          p.queue.pop_front();
        }
        break;
      }
      Waiting w = std::move(p.queue.front());
      p.queue.pop_front();
      start_outbound(peer, p, w.id, std::move(w.request));
    }
    tidy(it);
  }

  void tidy(std::map<PeerId, PeerRequests>::iterator it) {
    const PeerRequests& p = it->second;
    if (p.queue.empty() && p.active == 0 && !p.dialing) outbound.erase(it);
  }

  // Both counters go up before the spawn; finish_outbound lowers them. The shared_ptr keeps Core
  // alive past the behaviour's destruction.
  void start_outbound(const PeerId& peer, PeerRequests& p, RequestId id, Bytes request) {
    ++p.active;
    ++active;
    asio::co_spawn(owner, run_outbound(shared_from_this(), peer, id, std::move(request)), asio::detached);
  }

  // Tries the peer's next address; with none left, fails its queue.
  void dial_next(const PeerId& peer) {
    auto it = outbound.find(peer);
    if (it == outbound.end()) return;
    PeerRequests& p = it->second;
    p.dialing = false;
    while (!p.to_dial.empty()) {
      Multiaddr address = std::move(p.to_dial.front());
      p.to_dial.erase(p.to_dial.begin());
      const auto& c = address.components();
      if (c.empty() || !c.back().as_peer_id()) address.push(Component::p2p(peer));
      if (swarm->dial(address)) {
        p.dialing = true;
        return;
      }
    }
    while (!p.queue.empty()) {
      fail(peer, p.queue.front().id, outbound_failure::DialFailure{});
      p.queue.pop_front();
    }
    tidy(it);
  }

  void learn_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    // When the book is full, a new peer evicts the smallest PeerId in map order, not the oldest
    // entry.
    if (!address_book.contains(peer) && address_book.size() >= MAX_ADDRESS_BOOK_PEERS)
      address_book.erase(address_book.begin());
    auto& book = address_book[peer];
    // Replaces any earlier list with at most the first 8 advertised addresses.
    book.assign(addrs.begin(), addrs.begin() + static_cast<std::ptrdiff_t>(std::min(addrs.size(),
                                                                                      MAX_ADDRESSES_PER_PEER)));
  }

  void accept_inbound(swarm_event::InboundStream ev) {
    std::size_t& n = inbound[ev.connection];
    // The limit is counted per connection; an excess stream is reset without any event.
    if (n >= config.max_concurrent_streams) {
      asio::co_spawn(owner, reset_stream(std::move(ev.stream)), asio::detached);
      return;
    }
    ++n;
    ++active;
    asio::co_spawn(owner, run_inbound(shared_from_this(), std::move(ev), next_id++), asio::detached);
  }

  void finish_inbound(ConnectionId connection) {
    --active;
    auto it = inbound.find(connection);
    if (it != inbound.end() && --it->second == 0) inbound.erase(it);
  }

  // After close, only tidy runs, because drain would touch the null swarm.
  void finish_outbound(const PeerId& peer) {
    --active;
    auto it = outbound.find(peer);
    if (it == outbound.end()) return;
    --it->second.active;
    if (!closed())
      drain(peer);
    else
      tidy(it);
  }

  static asio::awaitable<void> run_outbound(std::shared_ptr<Core> self, PeerId peer, RequestId id, Bytes request) {
    auto deadline = ExchangeDeadline::arm(self->owner, self->config.request_timeout);
    auto outcome = co_await self->exchange_outbound(peer, std::move(request), *deadline);
    deadline->disarm();
    if (outcome) {
      self->emit(request_response_event::Response{peer, id, std::move(*outcome)});
    } else {
      OutboundFailure why = std::move(outcome.error());
      // Expiry wins over the error it caused, since the deadline's reset surfaces as a stream
      // error.
      if (deadline->expired) why = outbound_failure::Timeout{};
      self->fail(peer, id, std::move(why));
    }
    self->finish_outbound(peer);
  }

  asio::awaitable<support::Result<Bytes, OutboundFailure>> exchange_outbound(const PeerId& peer, Bytes request,
                                                                             ExchangeDeadline& deadline) {
    if (closed()) co_return support::err(outbound_failure::ConnectionClosed{});
    std::vector<std::string> protocols(1, config.protocol);
    auto opened = co_await swarm->open_stream(peer, std::move(protocols));
    if (!opened) co_return support::err(outbound_failure_of(opened.error()));
    // keep_alive is held in a local until this exchange returns.
    const auto keep_alive = std::move(opened->keep_alive);
    std::shared_ptr<Stream> stream = std::move(opened->stream);
    deadline.stream = stream;
    // If time ran out while the stream was opening, the handler found no stream to reset, so the
    // reset happens here.
    if (deadline.expired) {
      co_await stream->reset();
      co_return support::err(outbound_failure::Timeout{});
    }
    if (auto w = co_await stream->write_all(request); !w) co_return support::err(outbound_failure_of(w.error()));
    // Closing our side after the request marks its end before the response is read.
    co_await stream->close();
    auto reader = config.response_reader();
    auto got = co_await read_message(*stream, *reader);
    if (got) co_return std::move(*got);
    co_await stream->reset();
    if (auto* t = std::get_if<TransportError>(&got.error())) co_return support::err(outbound_failure_of(*t));
    co_return support::err(outbound_failure::Io{std::get<std::string>(got.error())});
  }

  static asio::awaitable<void> run_inbound(std::shared_ptr<Core> self, swarm_event::InboundStream ev, RequestId id) {
    auto deadline = ExchangeDeadline::arm(self->owner, self->config.request_timeout);
    // The stream is registered at once, so expiry can reset it at any stage.
    deadline->stream = ev.stream;
    auto failure = co_await self->exchange_inbound(ev, id, *deadline);
    deadline->disarm();
    if (failure) {
      co_await ev.stream->reset();
      // Expiry replaces whatever failure the reset caused.
      if (deadline->expired) *failure = inbound_failure::Timeout{};
      self->emit(request_response_event::InboundFailure{ev.peer, ev.connection, id, std::move(*failure)});
    }
    self->finish_inbound(ev.connection);
  }

  // Reads the request, hands it up, writes the answer; the failure, if any.
  asio::awaitable<std::optional<InboundFailure>> exchange_inbound(const swarm_event::InboundStream& ev, RequestId id,
                                                                  ExchangeDeadline& deadline) {
    Stream& stream = *ev.stream;
    auto reader = config.request_reader();
    auto got = co_await read_message(stream, *reader);
    if (!got) {
      if (auto* t = std::get_if<TransportError>(&got.error())) co_return inbound_failure_of(*t);
      co_return inbound_failure::Io{std::get<std::string>(got.error())};
    }
    if (closed()) co_return inbound_failure::ConnectionClosed{};

    auto slot = std::make_shared<ResponseChannel::Slot>(owner);
    // Linking the slot lets expiry wake both the turn wait and the answer wait.
    deadline.slot = slot;
    // Answers are made only a few ahead of what the connection has written:
    // a peer that reads slowly (or not at all) makes us hold that many, not
    // one per open stream.
    if (!take_turn(ev.connection)) {
      answering[ev.connection].waiting.push_back(slot);
      // as_tuple keeps the cancellation from throwing, and each wake re-checks turn, expiry and
      // close.
      while (!slot->turn && !deadline.expired && !closed()) {
        slot->wake.expires_at(SwarmClock::time_point::max());
        co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!slot->turn) {
        // Leaves the queue without a turn, so no turn is handed on.
        stop_waiting(ev.connection, slot);
        co_return deadline.expired ? InboundFailure{inbound_failure::Timeout{}}
                                   : InboundFailure{inbound_failure::ConnectionClosed{}};
      }
    }
    // From here the turn is ours, and goes on to the next waiter however
    // this exchange ends: one handed over just as our time ran out included.
    AnswerTurn turn{this, ev.connection};
    if (deadline.expired) co_return inbound_failure::Timeout{};
    if (closed()) co_return inbound_failure::ConnectionClosed{};
    // The channel first exists here, so omission cannot be marked before the request is handed up.
    emit(request_response_event::InboundRequest{ev.peer, ev.connection, id, std::move(*got), ResponseChannel(slot)});
    while (!slot->answer && !slot->omitted && !deadline.expired && !closed()) {
      slot->wake.expires_at(SwarmClock::time_point::max());
      co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // With done set, any later send fails and the Token's destructor no longer marks omission.
    slot->done = true;
    // Without an answer, a close is also reported as Timeout; emit drops that event anyway.
    if (!slot->answer) co_return slot->omitted ? InboundFailure{inbound_failure::ResponseOmission{}}
                                                : InboundFailure{inbound_failure::Timeout{}};
    const Bytes answer = std::move(*slot->answer);
    if (auto w = co_await stream.write_all(answer); !w) co_return inbound_failure_of(w.error());
    co_await stream.close();
    emit(request_response_event::ResponseSent{ev.peer, ev.connection, id});
    // The turn is freed before the trailing wait, so the next waiter can answer while this stream
    // drains.
    turn.release();
    // Dropping the stream before the requester closes its side would reset
    // it, and a reset may overtake the answer: wait for its end (bounded by
    // the deadline and by MAX_TRAILING_BYTES).
    std::array<std::uint8_t, 512> sink;
    std::size_t trailing = 0;
    // The deadline is still armed here. With full 512-byte reads, 128 reads reach exactly 65536
    // and pass the check, and the 129th stops the loop.
    while (trailing <= MAX_TRAILING_BYTES && !deadline.expired) {
      auto n = co_await stream.read_some(sink);
      if (!n || *n == 0) break;
      trailing += *n;
    }
    // This is reported as success however the trailing read ended.
    co_return std::nullopt;
  }
};

RequestResponse::RequestResponse(asio::any_io_executor owner, Swarm& swarm, RequestResponseConfig config)
    : core_(std::make_shared<Core>(owner, swarm, std::move(config))) {}

// Exchanges still running keep Core alive and see closed(). Queued events and outbound requests
// are discarded without failure events.
RequestResponse::~RequestResponse() {
  core_->swarm = nullptr;
  core_->ready.clear();
  core_->outbound.clear();
}

const std::string& RequestResponse::protocol() const { return core_->config.protocol; }

// The fast path needs an empty queue, so a new request never overtakes queued ones. A full queue
// fails at once with QueueFull, yet still returns the id. A dial starts only when the peer is not
// connected and no dial is pending, using a copy of the address book entry.
RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
  Core& c = *core_;
  const RequestId id = c.next_id++;
  auto [it, fresh] = c.outbound.try_emplace(peer);
  Core::PeerRequests& p = it->second;
  const bool connected = c.swarm->is_connected(peer);
  if (connected && p.active < c.config.max_concurrent_streams && p.queue.empty()) {
    c.start_outbound(peer, p, id, std::move(request));
    return id;
  }
  if (p.queue.size() >= c.config.max_queued_requests) {
    c.fail(peer, id, outbound_failure::QueueFull{});
    c.tidy(it);
    return id;
  }
  p.queue.push_back({id, std::move(request)});
  // A request queued while connected but at the stream limit waits for finish_outbound's drain.
  if (!connected && !p.dialing) {
    auto known = c.address_book.find(peer);
    p.to_dial = known == c.address_book.end() ? std::vector<Multiaddr>{} : known->second;
    c.dial_next(peer);
  }
  return id;
}

// Consumes inbound streams of this protocol by returning nothing; every other event passes through
// after updating state.
std::optional<SwarmEvent> RequestResponse::observe(SwarmEvent event) {
  Core& c = *core_;
  if (auto* s = std::get_if<swarm_event::InboundStream>(&event)) {
    if (s->stream->protocol() != c.config.protocol) return event;
    c.accept_inbound(std::move(*s));
    return std::nullopt;
  }
  if (const auto* up = std::get_if<swarm_event::ConnectionEstablished>(&event)) {
    if (auto it = c.outbound.find(up->peer); it != c.outbound.end()) {
      // A new connection drops the remaining addresses and starts queued requests.
      it->second.dialing = false;
      it->second.to_dial.clear();
      c.drain(up->peer);
    }
  } else if (const auto* failed = std::get_if<swarm_event::OutgoingConnectionError>(&event)) {
    // Only a failure during this behaviour's own dial moves on to the next address; errors without
    // a peer are ignored.
    if (failed->peer)
      if (auto it = c.outbound.find(*failed->peer); it != c.outbound.end() && it->second.dialing)
        c.dial_next(*failed->peer);
  } else if (const auto* down = std::get_if<swarm_event::ConnectionClosed>(&event)) {
    // Only when the last connection goes does drain fail the queue, unless a dial is pending.
    if (down->num_established == 0) c.drain(down->peer);
  } else if (const auto* id = std::get_if<swarm_event::IdentifyReceived>(&event)) {
    c.learn_addresses(id->peer, id->info.listen_addrs);
  }
  return event;
}

std::optional<RequestResponseEvent> RequestResponse::poll() {
  if (core_->ready.empty()) return std::nullopt;
  RequestResponseEvent ev = std::move(core_->ready.front());
  core_->ready.pop_front();
  return ev;
}

bool RequestResponse::has_events() const { return !core_->ready.empty(); }

std::size_t RequestResponse::active_exchanges() const { return core_->active; }

// Counts connections with turns held or waiters; take_turn may also create an entry.
std::size_t RequestResponse::answering_connections() const { return core_->answering.size(); }

std::size_t RequestResponse::waiting_for_answer_turn() const {
  std::size_t n = 0;
  for (const auto& [connection, a] : core_->answering) n += a.waiting.size();
  return n;
}

std::size_t RequestResponse::queued_requests() const {
  std::size_t n = 0;
  for (const auto& [peer, p] : core_->outbound) n += p.queue.size();
  return n;
}

}  // namespace corvane::libp2p
