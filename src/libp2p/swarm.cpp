#include "libp2p/swarm.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support_io/log.hpp"

namespace corvane::libp2p {

using support::err;
using namespace std::chrono_literals;

void debug_fmt(support::DebugOut& out, const Endpoint& e) {
  if (e.dialer)
    support::debug_struct(out, "Dialer", "address", e.address);
  else
    support::debug_struct(out, "Listener", "send_back_addr", e.address);
}

// --- SwarmState ---

support::Result<void, DialError> SwarmState::check_dial(const std::optional<PeerId>& peer) const {
  if (!peer) return {};
  if (blocked_.contains(*peer)) return err(dial_error::Blocked{});
  if (established(*peer) >= max_per_peer_) return err(dial_error::PeerLimit{});
  return {};
}

SwarmState::Admission SwarmState::admit(ConnectionId id, const PeerId& peer, const Endpoint& endpoint,
                                        SwarmClock::time_point now) {
  if (blocked_.contains(peer)) return Admission::Blocked;
  if (established(peer) >= max_per_peer_) return Admission::PeerLimit;
  conns_.emplace(id, Entry{peer, endpoint, now});
  return Admission::Accepted;
}

std::optional<swarm_event::ConnectionClosed> SwarmState::on_closed(ConnectionId id, std::optional<std::string> cause) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  conns_.erase(it);
  return swarm_event::ConnectionClosed{e.peer, id, std::move(e.endpoint), established(e.peer), std::move(cause)};
}

std::vector<ConnectionId> SwarmState::block(const PeerId& peer) {
  blocked_.insert(peer);
  return connections_of(peer);
}

std::vector<ConnectionId> SwarmState::connections_of(const PeerId& peer) const {
  std::vector<ConnectionId> out;
  for (const auto& [id, e] : conns_)
    if (e.peer == peer) out.push_back(id);
  return out;
}

std::size_t SwarmState::established(const PeerId& peer) const {
  std::size_t n = 0;
  for (const auto& [id, e] : conns_) n += e.peer == peer ? 1 : 0;
  return n;
}

std::optional<PeerId> SwarmState::peer_of(ConnectionId id) const {
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.peer;
}

void SwarmState::note_activity(ConnectionId id, bool active, SwarmClock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // The idle clock starts when the last stream goes away.
  if (it->second.active && !active) it->second.idle_since = now;
  it->second.active = active;
}

std::vector<ConnectionId> SwarmState::take_idle(SwarmClock::time_point now) {
  std::vector<ConnectionId> out;
  for (auto& [id, e] : conns_) {
    if (e.closing || e.active || now - e.idle_since < idle_timeout_) continue;
    e.closing = true;
    out.push_back(id);
  }
  return out;
}

// --- shared pieces ---

namespace {
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(limit);
  auto r = co_await (std::move(op) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

bool is_loopback(const Multiaddr& a) {
  const auto& c = a.components();
  return !c.empty() && c[0].as_ip4() && (*c[0].as_ip4())[0] == 127;
}

std::optional<PeerId> peer_in(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (auto id = c.as_peer_id()) return *id;
  return std::nullopt;
}
}  // namespace

struct Swarm::Message {
  struct Established {
    std::shared_ptr<Actor> actor;
  };
  struct Closed {
    ConnectionId id;
    std::optional<std::string> cause;
  };
  // One RPC body read from a peer's gossip stream.
  struct GossipRpc {
    ConnectionId id;
    Bytes rpc;
  };
  // Our gossip stream on this connection could not be opened, or broke.
  struct GossipWriterEnded {
    ConnectionId id;
  };
  std::variant<Established, Closed, SwarmEvent, GossipRpc, GossipWriterEnded> body;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<Swarm::Message>)>;

struct Swarm::Shared {
  Shared(asio::any_io_executor ex, SwarmConfig c) : config(std::move(c)), channel(ex, SWARM_QUEUE) {}
  SwarmConfig config;
  Channel channel;
  std::atomic<ConnectionId> next_id{1};

  // Set-up slots: accepted sockets and dials run on strands of their own.
  std::mutex upgrades_mutex;  // guards the three below
  std::size_t inbound_upgrades = 0;
  std::size_t outbound_upgrades = 0;
  std::map<std::uint32_t, std::size_t> upgrades_per_address;

  bool take_dial_slot() {
    std::lock_guard lock(upgrades_mutex);
    if (inbound_upgrades + outbound_upgrades >= config.max_pending_upgrades) return false;
    ++outbound_upgrades;
    return true;
  }
  void release_dial_slot() {
    std::lock_guard lock(upgrades_mutex);
    --outbound_upgrades;
  }
  bool take_inbound_slot(std::uint32_t address) {
    std::lock_guard lock(upgrades_mutex);
    const std::size_t reserved = std::min(config.reserved_dial_upgrades, config.max_pending_upgrades);
    if (inbound_upgrades >= config.max_pending_upgrades - reserved ||
        inbound_upgrades + outbound_upgrades >= config.max_pending_upgrades)
      return false;
    auto& mine = upgrades_per_address[address];
    if (mine >= config.max_upgrades_per_address) {
      if (mine == 0) upgrades_per_address.erase(address);
      return false;
    }
    ++mine;
    ++inbound_upgrades;
    return true;
  }
  void release_inbound_slot(std::uint32_t address) {
    std::lock_guard lock(upgrades_mutex);
    --inbound_upgrades;
    auto it = upgrades_per_address.find(address);
    if (it != upgrades_per_address.end() && --it->second == 0) upgrades_per_address.erase(it);
  }

  mutable std::mutex identity_mutex;  // guards `identity` (swapped, never changed in place)
  std::shared_ptr<const IdentifyInfo> identity;

  std::shared_ptr<const IdentifyInfo> our_identity() const {
    std::lock_guard lock(identity_mutex);
    return identity;
  }
  TransportConfig transport() const {
    std::vector<std::string> protocols{std::string(PING_PROTOCOL), std::string(IDENTIFY_PROTOCOL),
                                       std::string(IDENTIFY_PUSH_PROTOCOL)};
    if (config.gossipsub) protocols.insert(protocols.end(), {std::string(MESHSUB_V11), std::string(MESHSUB_V10)});
    for (const auto& p : config.protocols)
      if (std::find(protocols.begin(), protocols.end(), p) == protocols.end()) protocols.push_back(p);
    TransportConfig t{config.identity, config.setup_timeout, std::move(protocols)};
    t.silent_timeout = config.silent_timeout;
    t.write_stall_timeout = config.write_stall_timeout;
    return t;
  }
  // Waits while the queue is full; the message is dropped when the swarm
  // is gone. (A plain function, so no coroutine frame holds the message.)
  auto post(Message m) {
    return channel.async_send(boost::system::error_code{}, std::make_unique<Message>(std::move(m)),
                              asio::as_tuple(asio::use_awaitable));
  }
};

// One connection's I/O; everything it touches runs on the connection strand.
struct Swarm::Actor : std::enable_shared_from_this<Swarm::Actor> {
  Actor(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, ConnectionId i, Endpoint e)
      : shared(std::move(s)),
        conn(std::move(c)),
        id(i),
        endpoint(std::move(e)),
        ping_timer(conn->strand()),
        identify_timer(conn->strand()),
        identify_out(conn->strand()),
        reports_done(conn->strand()),
        gossip_wake(conn->strand()) {}

  std::shared_ptr<Shared> shared;
  std::shared_ptr<Connection> conn;
  ConnectionId id;
  Endpoint endpoint;
  // Copies live in the application's streams; use_count() > 1 means busy.
  std::shared_ptr<const void> keep_alive = std::make_shared<int>(0);
  // Strand-only state.
  asio::steady_timer ping_timer;
  asio::steady_timer identify_timer;
  std::optional<std::string> cause;
  bool stopped = false;
  bool closing = false;
  int inbound_pings = 0;
  // Our identify on this connection: answers being written, whether one
  // (answer or push) is out, and whether the peer has shown it speaks
  // identify (its message reached us). Woken when an answer ends.
  int answering = 0;
  bool identify_given = false;
  bool heard_identify = false;
  asio::steady_timer identify_out;
  // Tasks that may still report what the peer sent (an identify ask, a
  // push being read): the connection's Closed waits for them, as the owner
  // drops reports of a closed connection. Woken when the last one ends.
  int reporting = 0;
  asio::steady_timer reports_done;
  // Gossip: frames waiting for our outbound stream, and the peer's current
  // inbound stream (a newer one replaces it).
  std::deque<Bytes> gossip_frames;
  asio::steady_timer gossip_wake;
  std::shared_ptr<Stream> gossip_in;
  std::uint64_t gossip_in_generation = 0;
  // Shared with the owner: bytes handed to the writer and not yet written,
  // and bytes read and posted that the owner has not yet taken.
  std::atomic<std::size_t> gossip_unwritten{0};
  std::atomic<std::size_t> gossip_untaken{0};

  const PeerId& peer() const { return conn->remote_peer(); }

  void start() {
    auto self = shared_from_this();
    // The first identify ask is counted here, before the accept loop can
    // see the connection's end. (Nothing runs on the strand for this actor
    // yet; the spawns order this write before the loops.)
    ++reporting;
    asio::co_spawn(conn->strand(), accept_loop(self), asio::detached);
    asio::co_spawn(conn->strand(), ping_loop(self), asio::detached);
    asio::co_spawn(conn->strand(), identify_loop(self), asio::detached);
  }

  void close(std::string why) {
    asio::post(conn->strand(), [self = shared_from_this(), why = std::move(why)]() mutable {
      if (!self->cause) self->cause = std::move(why);
      if (std::exchange(self->closing, true)) return;
      asio::co_spawn(self->conn->strand(), close_after_identify(self), asio::detached);
    });
  }

  // A peer that speaks identify hears ours before we go, however early we
  // decide to: one turned away for its identify would otherwise never learn
  // why. The wait is bounded by identify_timeout, as any identify exchange,
  // so a peer that reads nothing cannot hold the close open.
  static asio::awaitable<void> close_after_identify(std::shared_ptr<Actor> self) {
    // Kept past the GoAway: released before it, its reset could overtake the message.
    std::unique_ptr<Stream> push;
    co_await within(self->shared->config.identify_timeout, give_identify(self, push));
    co_await self->conn->close();
  }

  static asio::awaitable<bool> give_identify(std::shared_ptr<Actor> self, std::unique_ptr<Stream>& push) {
    while (self->answering > 0 && !self->identify_given && !self->stopped) {
      self->identify_out.expires_at(SwarmClock::time_point::max());
      co_await self->identify_out.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (self->identify_given || self->stopped || !self->heard_identify) co_return true;
    std::vector<std::string> protocols(1, std::string(IDENTIFY_PUSH_PROTOCOL));
    auto s = co_await self->conn->open_stream(std::move(protocols));
    if (!s) co_return false;
    push = std::move(*s);
    IdentifyInfo info = *self->shared->our_identity();
    info.observed_addr = self->conn->remote_addr();
    auto sent = co_await send_identify(*push, info);
    self->identify_given = sent.ok();
    co_return sent.ok();
  }

  void reported() {
    if (--reporting == 0) reports_done.cancel();
  }

  void stop() {
    stopped = true;
    ping_timer.cancel();
    identify_timer.cancel();
    identify_out.cancel();
    gossip_wake.cancel();
    gossip_frames.clear();
    gossip_in.reset();
  }

  // From the owner: frames for our gossip stream, in order.
  void hand_gossip(std::vector<Bytes> frames) {
    asio::post(conn->strand(), [self = shared_from_this(), frames = std::move(frames)]() mutable {
      if (self->stopped || self->closing) return;
      for (auto& f : frames) self->gossip_frames.push_back(std::move(f));
      self->gossip_wake.cancel();
    });
  }

  static asio::awaitable<void> gossip_writer(std::shared_ptr<Actor> self) {
    const auto busy = self->keep_alive;
    std::vector<std::string> protocols{std::string(MESHSUB_V11), std::string(MESHSUB_V10)};
    auto opened = co_await within(self->shared->config.setup_timeout, self->conn->open_stream(std::move(protocols)));
    if (opened && *opened) {
      std::unique_ptr<Stream> stream = std::move(**opened);
      while (!self->stopped) {
        if (self->gossip_frames.empty()) {
          self->gossip_wake.expires_at(SwarmClock::time_point::max());
          co_await self->gossip_wake.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        Bytes frame = std::move(self->gossip_frames.front());
        self->gossip_frames.pop_front();
        auto written = co_await stream->write_all(frame);
        self->gossip_unwritten -= frame.size();
        if (!written) break;
      }
    }
    if (self->stopped) co_return;
    Swarm::Message posted = Message{Message::GossipWriterEnded{self->id}};
    co_await self->shared->post(std::move(posted));
  }

  static asio::awaitable<void> reset_stream(std::shared_ptr<Stream> stream) { co_await stream->reset(); }

  void take_gossip_stream(std::unique_ptr<Stream> stream) {
    if (gossip_in) asio::co_spawn(conn->strand(), reset_stream(std::move(gossip_in)), asio::detached);
    gossip_in = std::shared_ptr<Stream>(std::move(stream));
    asio::co_spawn(conn->strand(), gossip_reader(shared_from_this(), gossip_in, ++gossip_in_generation),
                   asio::detached);
  }

  static asio::awaitable<void> gossip_reader(std::shared_ptr<Actor> self, std::shared_ptr<Stream> stream,
                                             std::uint64_t generation) {
    const auto busy = self->keep_alive;
    auto current = [&] { return !self->stopped && self->gossip_in_generation == generation; };
    RpcFrameReader frames;
    Bytes buf(64 * 1024);
    asio::steady_timer pause(self->conn->strand());
    while (current()) {
      // The owner is behind: leave the peer's bytes in its Yamux window.
      while (current() && self->gossip_untaken.load() >= GOSSIP_READ_BACKLOG) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto n = co_await stream->read_some(buf);
      if (!n || *n == 0 || !current()) break;
      if (!frames.feed(ByteView(buf.data(), *n))) {
        co_await stream->reset();
        break;
      }
      while (auto rpc = frames.next()) {
        self->gossip_untaken += rpc->size();
        Swarm::Message posted = Message{Message::GossipRpc{self->id, std::move(*rpc)}};
        co_await self->shared->post(std::move(posted));
      }
    }
    if (self->gossip_in == stream) self->gossip_in.reset();
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Actor> self) {
    for (;;) {
      auto s = co_await self->conn->accept_stream();
      if (!s) {
        if (!self->cause) {
          if (const auto& end = self->conn->end_cause())
            self->cause = support::debug_string(*end);
          else if (!std::holds_alternative<transport_error::Closed>(s.error()))
            self->cause = support::debug_string(s.error());
        }
        break;
      }
      std::unique_ptr<Stream> stream = std::move(*s);
      const std::string& p = stream->protocol();
      if (p == PING_PROTOCOL) {
        // A peer pings on one stream; a second one is tolerated, more are refused.
        if (self->inbound_pings >= 2) {
          co_await stream->reset();
          continue;
        }
        ++self->inbound_pings;
        asio::co_spawn(self->conn->strand(), serve_ping_counted(self, std::move(stream)), asio::detached);
      } else if (p == IDENTIFY_PROTOCOL) {
        asio::co_spawn(self->conn->strand(), answer_identify(self, std::move(stream)), asio::detached);
      } else if (p == IDENTIFY_PUSH_PROTOCOL) {
        ++self->reporting;
        asio::co_spawn(self->conn->strand(), take_push(self, std::move(stream)), asio::detached);
      } else if (self->closing) {
        // While our identify goes out before a close, the peer is served
        // nothing more.
        co_await stream->reset();
      } else if (self->shared->config.gossipsub && (p == MESHSUB_V11 || p == MESHSUB_V10)) {
        self->take_gossip_stream(std::move(stream));
      } else {
        {
      Swarm::Message posted = Message{SwarmEvent{swarm_event::InboundStream{
            self->peer(), self->id, std::shared_ptr<Stream>(std::move(stream)), self->keep_alive}}};
      co_await self->shared->post(std::move(posted));
    }
      }
    }
    self->stop();
    // What the peer said before its end (an identify right before its
    // GoAway) is reported before the end: the owner drops what comes after.
    while (self->reporting > 0) {
      self->reports_done.expires_at(SwarmClock::time_point::max());
      co_await self->reports_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
      Swarm::Message posted = Message{Message::Closed{self->id, self->cause}};
      co_await self->shared->post(std::move(posted));
    }
  }

  static asio::awaitable<void> serve_ping_counted(std::shared_ptr<Actor> self, std::unique_ptr<Stream> stream) {
    co_await serve_ping(std::move(stream));
    --self->inbound_pings;
  }

  static asio::awaitable<void> answer_identify(std::shared_ptr<Actor> self, std::unique_ptr<Stream> stream) {
    IdentifyInfo info = *self->shared->our_identity();
    info.observed_addr = self->conn->remote_addr();
    ++self->answering;
    auto sent = co_await within(self->shared->config.identify_timeout, send_identify(*stream, info));
    --self->answering;
    if (sent && *sent) self->identify_given = true;
    self->identify_out.cancel();  // a close waiting for this answer
    if (!sent || !*sent) {
      co_await stream->reset();
      co_return;
    }
    // Dropping the stream now would reset it, and a reset may overtake the
    // message; the peer closes its side once it has read it.
    co_await within(self->shared->config.identify_timeout, wait_for_end(*stream));
  }

  // Counted in `reporting` by the accept loop.
  static asio::awaitable<void> take_push(std::shared_ptr<Actor> self, std::unique_ptr<Stream> stream) {
    auto got = co_await receive_identify(*stream, self->peer(), self->shared->config.identify_timeout);
    if (got)
      co_await stream->close();
    else
      co_await stream->reset();
    co_await self->report_identify(std::move(got), true);  // named, never a temporary
    self->reported();
  }

  asio::awaitable<void> report_identify(support::Result<IdentifyInfo, IdentifyError> got, bool pushed) {
    if (got) {
      heard_identify = true;  // the peer speaks identify: a close of ours waits for ours to go out
      Swarm::Message posted = Message{SwarmEvent{swarm_event::IdentifyReceived{peer(), id, std::move(*got), pushed}}};
      co_await shared->post(std::move(posted));
    } else {
      Swarm::Message posted =
          Message{SwarmEvent{swarm_event::IdentifyFailed{peer(), id, support::debug_string(got.error())}}};
      co_await shared->post(std::move(posted));
    }
  }

  static asio::awaitable<support::Result<IdentifyInfo, IdentifyError>> ask_identify(std::shared_ptr<Actor> self) {
    std::vector<std::string> protocols(1, std::string(IDENTIFY_PROTOCOL));
    auto s = co_await self->conn->open_stream(std::move(protocols));
    if (!s) co_return err(identify_error::Stream{support::debug_string(s.error())});
    auto got = co_await receive_identify(**s, self->peer(), self->shared->config.identify_timeout);
    co_await (*s)->close();
    co_return got;
  }

  static asio::awaitable<bool> wait_for_end(Stream& stream) {
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (!n || *n == 0) co_return true;
    }
  }

  // Each ask is counted in `reporting` (the first by start()): an answer
  // that came in before the connection ended is the peer's word all the
  // same, and is reported; a failure after the end is not news.
  static asio::awaitable<void> identify_loop(std::shared_ptr<Actor> self) {
    for (;;) {
      auto got = co_await within(self->shared->config.identify_timeout, ask_identify(self));
      if ((got && got->ok()) || !self->stopped) {
        support::Result<IdentifyInfo, IdentifyError> outcome = err(identify_error::Stream{"Timeout"});
        if (got) outcome = std::move(*got);
        co_await self->report_identify(std::move(outcome), false);
      }
      self->reported();
      if (self->stopped) break;
      self->identify_timer.expires_after(self->shared->config.identify_interval);
      co_await self->identify_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->stopped) break;
      ++self->reporting;
    }
  }

  static asio::awaitable<support::Result<std::chrono::microseconds, PingError>> ping_once(
      std::shared_ptr<Actor> self, std::unique_ptr<Stream>& stream) {
    if (!stream) {
      std::vector<std::string> protocols(1, std::string(PING_PROTOCOL));
      auto s = co_await self->conn->open_stream(std::move(protocols));
      if (!s) co_return err(ping_error::Stream{support::debug_string(s.error())});
      stream = std::move(*s);
    }
    co_return co_await ping_round(*stream, self->shared->config.ping_timeout);
  }

  static asio::awaitable<void> ping_loop(std::shared_ptr<Actor> self) {
    // Our outbound stream, reused from round to round.
    std::unique_ptr<Stream> stream;
    while (!self->stopped) {
      auto r = co_await within(self->shared->config.ping_timeout, ping_once(self, stream));
      if (self->stopped) break;
      if (r && *r) {
        {
      Swarm::Message posted = Message{SwarmEvent{swarm_event::PingSuccess{self->peer(), self->id, **r}}};
      co_await self->shared->post(std::move(posted));
    }
      } else {
        stream.reset();
        const std::string why = r ? support::debug_string(r->error()) : std::string("Timeout");
        {
      Swarm::Message posted = Message{SwarmEvent{swarm_event::PingFailure{self->peer(), self->id, why}}};
      co_await self->shared->post(std::move(posted));
    }
      }
      self->ping_timer.expires_after(self->shared->config.ping_interval);
      co_await self->ping_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

// --- Swarm ---

namespace {
asio::awaitable<void> run_dial(std::shared_ptr<Swarm::Shared> shared, asio::any_io_executor ex, Multiaddr address);
asio::awaitable<void> run_accept(std::shared_ptr<Swarm::Shared> shared, Listener* listener, Multiaddr local);
}  // namespace

Swarm::Swarm(asio::any_io_executor owner, SwarmConfig config)
    : owner_(owner),
      shared_(std::make_shared<Shared>(owner, std::move(config))),
      local_id_(PeerId::from_public_key(shared_->config.identity.public_key())),
      state_(shared_->config.max_connections_per_peer, shared_->config.idle_timeout),
      wake_(owner),
      space_(owner) {
  if (const auto& g = shared_->config.gossipsub)
    gossip_ = std::make_unique<GossipsubRouter>(shared_->config.identity, g->message_id, g->config, SwarmClock::now());
  publish_identity();
  asio::co_spawn(owner_, feed(), asio::detached);
}

Swarm::~Swarm() {
  shared_->channel.close();
  for (auto& l : listeners_) l->close();
  for (auto& [id, a] : actors_) a->close("swarm stopped");
}

void Swarm::publish_identity() {
  auto info = std::make_shared<IdentifyInfo>();
  const auto& c = shared_->config;
  info->protocol_version.assign(c.protocol_version.begin(), c.protocol_version.end());
  info->agent_version = c.agent_version;
  info->public_key = c.identity.public_key();
  // Peers keep the first address they can use, so reachable ones go first.
  for (const auto& a : listen_addrs_)
    if (!is_loopback(a)) info->listen_addrs.push_back(a);
  for (const auto& a : listen_addrs_)
    if (is_loopback(a)) info->listen_addrs.push_back(a);
  info->protocols = shared_->transport().protocols;
  std::lock_guard lock(shared_->identity_mutex);
  shared_->identity = std::move(info);
}

TransportResult<std::vector<Multiaddr>> Swarm::listen_on(const Multiaddr& address) {
  auto listener = Listener::bind(asio::make_strand(owner_), address);
  if (!listener) return err(listener.error());
  auto addrs = (*listener)->listen_addrs();
  for (const auto& a : addrs) {
    listen_addrs_.push_back(a);
    ready_.push_back(swarm_event::NewListenAddr{a});
  }
  publish_identity();
  Listener* raw = listener->get();
  listeners_.push_back(std::move(*listener));
  asio::co_spawn(owner_, run_accept(shared_, raw, addrs.empty() ? address : addrs.front()), asio::detached);
  return addrs;
}

support::Result<void, DialError> Swarm::dial(const Multiaddr& address) {
  const auto& c = address.components();
  if (c.size() < 2 || !c[0].as_ip4() || c[1].protocol != Protocol::Tcp)
    return err(dial_error::Unsupported{address.to_string()});
  CORVANE_TRY(state_.check_dial(peer_in(address)));
  if (!shared_->take_dial_slot()) return err(dial_error::TooManyUpgrades{});
  asio::co_spawn(owner_, run_dial(shared_, owner_, address), asio::detached);
  return {};
}

bool Swarm::disconnect_peer(const PeerId& peer) {
  const auto ids = state_.connections_of(peer);
  for (ConnectionId id : ids) close_connection(id, "disconnected");
  return !ids.empty();
}

void Swarm::block(const PeerId& peer) {
  for (ConnectionId id : state_.block(peer)) close_connection(id, "blocked");
}

void Swarm::unblock(const PeerId& peer) { state_.unblock(peer); }

void Swarm::close_connection(ConnectionId id, std::string cause) {
  if (auto it = actors_.find(id); it != actors_.end()) it->second->close(std::move(cause));
}

asio::awaitable<TransportResult<Swarm::OpenedStream>> Swarm::open_stream(PeerId peer,
                                                                         std::vector<std::string> protocols) {
  const auto ids = state_.connections_of(peer);
  if (ids.empty()) co_return err(transport_error::Closed{});
  auto actor = actors_.at(ids.front());
  auto s = co_await actor->conn->open_stream(std::move(protocols));
  if (!s) co_return err(s.error());
  co_return OpenedStream{std::shared_ptr<Stream>(std::move(*s)), actor->keep_alive};
}

asio::awaitable<void> Swarm::feed() {
  // Moves one message at a time from the channel to the inbox; the channel
  // is the bound, the inbox holds what next() is about to look at.
  auto shared = shared_;
  for (;;) {
    auto [ec, msg] = co_await shared->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // A receive that completed before the swarm closed the channel may still
    // resume after its destruction: the closed channel says `this` is gone.
    if (ec || !shared->channel.is_open()) co_return;
    inbox_.push_back(std::move(msg));
    wake_.cancel();
    while (!inbox_.empty()) {
      space_.expires_at(SwarmClock::time_point::max());
      co_await space_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!shared->channel.is_open()) co_return;
    }
  }
}

void Swarm::sweep_idle(SwarmClock::time_point now) {
  for (const auto& [id, actor] : actors_) state_.note_activity(id, actor->keep_alive.use_count() > 1, now);
  for (ConnectionId id : state_.take_idle(now)) close_connection(id, "idle");
}

asio::awaitable<std::optional<SwarmEvent>> Swarm::next(SwarmClock::time_point deadline) {
  // Raced against another source, a wait cut short by the winner must not
  // take an event that nobody would receive.
  auto cancelled = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (!ready_.empty()) {
      SwarmEvent ev = std::move(ready_.front());
      ready_.pop_front();
      co_return ev;
    }
    if (gossip_)
      if (auto g = gossip_->next_event()) co_return swarm_event::Gossip{std::move(*g)};
    const auto now = SwarmClock::now();
    if (now - last_sweep_ >= 1s) {
      last_sweep_ = now;
      sweep_idle(now);
    }
    if (gossip_ && now >= gossip_->next_heartbeat()) {
      gossip_->heartbeat(now);
      flush_gossip();
    }
    if (!inbox_.empty()) {
      auto msg = std::move(inbox_.front());
      inbox_.pop_front();
      space_.cancel();
      if (auto ev = apply(*msg)) co_return ev;
      continue;
    }
    if (std::exchange(interrupted_, false) || now >= deadline) co_return std::nullopt;
    // A writer that caught up takes more of the router's queue now.
    flush_gossip();
    auto wake_at = std::min(deadline, now + 1s);
    if (gossip_) wake_at = std::min(wake_at, gossip_->next_heartbeat());
    wake_.expires_at(wake_at);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

std::optional<SwarmEvent> Swarm::apply(Message& msg) {
  if (auto* e = std::get_if<Message::Established>(&msg.body)) {
    auto actor = std::move(e->actor);
    const PeerId peer = actor->peer();
    switch (state_.admit(actor->id, peer, actor->endpoint, SwarmClock::now())) {
      case SwarmState::Admission::Accepted:
        actors_[actor->id] = actor;
        actor->start();
        if (gossip_ && !gossip_links_.contains(peer)) gossip_link(peer, actor->id);
        return swarm_event::ConnectionEstablished{peer, actor->id, actor->endpoint, state_.established(peer)};
      case SwarmState::Admission::Blocked:
        asio::co_spawn(actor->conn->strand(), actor->conn->close(), asio::detached);
        return std::nullopt;
      case SwarmState::Admission::PeerLimit:
        asio::co_spawn(actor->conn->strand(), actor->conn->close(), asio::detached);
        if (actor->endpoint.dialer) return swarm_event::OutgoingConnectionError{peer, "connection limit of the peer"};
        return swarm_event::IncomingConnectionError{listen_addrs_.empty() ? Multiaddr{} : listen_addrs_.front(),
                                                    actor->endpoint.address, "connection limit of the peer"};
    }
    return std::nullopt;
  }
  if (auto* c = std::get_if<Message::Closed>(&msg.body)) {
    actors_.erase(c->id);
    const auto peer = state_.peer_of(c->id);
    auto ev = state_.on_closed(c->id, std::move(c->cause));
    if (peer) gossip_closed(*peer, c->id);
    if (ev) return std::move(*ev);
    return std::nullopt;
  }
  if (auto* g = std::get_if<Message::GossipRpc>(&msg.body)) {
    auto actor = actors_.find(g->id);
    if (actor == actors_.end()) return std::nullopt;
    actor->second->gossip_untaken -= g->rpc.size();
    if (gossip_) {
      gossip_->handle_rpc(actor->second->peer(), g->rpc, SwarmClock::now());
      flush_gossip();
    }
    return std::nullopt;
  }
  if (auto* w = std::get_if<Message::GossipWriterEnded>(&msg.body)) {
    // The peer does not speak gossipsub, or broke our stream: it gets no
    // more gossip on this connection.
    const auto peer = state_.peer_of(w->id);
    if (gossip_ && peer) {
      auto link = gossip_links_.find(*peer);
      if (link != gossip_links_.end() && link->second == w->id) {
        gossip_links_.erase(link);
        gossip_->remove_peer(*peer);
      }
    }
    return std::nullopt;
  }
  auto& ev = std::get<SwarmEvent>(msg.body);
  // Reports of a connection already gone are stale.
  const ConnectionId* conn = std::visit(
      [](const auto& v) -> const ConnectionId* {
        if constexpr (requires { v.connection; })
          return &v.connection;
        else
          return nullptr;
      },
      ev);
  if (conn && !state_.is_registered(*conn)) return std::nullopt;
  return std::move(ev);
}

// --- gossipsub ---

void Swarm::gossip_link(const PeerId& peer, ConnectionId connection) {
  auto actor = actors_.find(connection);
  if (actor == actors_.end()) return;
  gossip_links_[peer] = connection;
  // The protocol the stream settles on changes nothing in the router (no
  // peer exchange, no scoring), so the peer joins before it is known: RPCs
  // the peer sends before our stream opens are not lost.
  gossip_->add_peer(peer, MESHSUB_V11, actor->second->endpoint.dialer);
  asio::co_spawn(actor->second->conn->strand(), Actor::gossip_writer(actor->second), asio::detached);
  flush_gossip();
}

void Swarm::gossip_closed(const PeerId& peer, ConnectionId connection) {
  if (!gossip_) return;
  auto link = gossip_links_.find(peer);
  if (link == gossip_links_.end() || link->second != connection) return;
  gossip_links_.erase(link);
  gossip_->remove_peer(peer);
  // Another connection to the peer carries gossip from now on, starting
  // again with our subscriptions.
  const auto others = state_.connections_of(peer);
  if (!others.empty()) gossip_link(peer, others.front());
}

void Swarm::flush_gossip() {
  if (!gossip_) return;
  for (const PeerId& peer : gossip_->peers_with_output()) {
    auto link = gossip_links_.find(peer);
    if (link == gossip_links_.end()) continue;
    auto actor = actors_.find(link->second);
    if (actor == actors_.end()) continue;
    std::vector<Bytes> frames;
    while (actor->second->gossip_unwritten.load() < GOSSIP_WRITE_BACKLOG) {
      auto rpc = gossip_->pop_outbound(peer);
      if (!rpc) break;
      Bytes frame = frame_rpc(*rpc);
      actor->second->gossip_unwritten += frame.size();
      frames.push_back(std::move(frame));
    }
    if (!frames.empty()) actor->second->hand_gossip(std::move(frames));
  }
}

void Swarm::gossip_subscribe(const std::string& topic) {
  if (!gossip_) return;
  gossip_->subscribe(topic);
  flush_gossip();
}

void Swarm::gossip_unsubscribe(const std::string& topic) {
  if (!gossip_) return;
  gossip_->unsubscribe(topic, SwarmClock::now());
  flush_gossip();
}

support::Result<MessageId, PublishError> Swarm::gossip_publish(const std::string& topic, ByteView data) {
  if (!gossip_) return err(PublishError{PublishNoPeers{}});
  auto id = gossip_->publish(topic, data, SwarmClock::now());
  flush_gossip();
  return id;
}

void Swarm::gossip_verdict(const MessageId& id, Verdict verdict) {
  if (!gossip_) return;
  gossip_->report_verdict(id, verdict);
  flush_gossip();
}

namespace {
asio::awaitable<void> run_dial(std::shared_ptr<Swarm::Shared> shared, asio::any_io_executor ex, Multiaddr address) {
  auto conn = co_await dial(ex, shared->transport(), address);
  shared->release_dial_slot();
  if (!conn) {
    {
      Swarm::Message posted = Swarm::Message{SwarmEvent{
        swarm_event::OutgoingConnectionError{peer_in(address), support::debug_string(conn.error()), address}}};
      co_await shared->post(std::move(posted));
    }
    co_return;
  }
  auto actor = std::make_shared<Swarm::Actor>(shared, *conn, shared->next_id++, Endpoint{true, address});
  {
      Swarm::Message posted = Swarm::Message{Swarm::Message::Established{std::move(actor)}};
      co_await shared->post(std::move(posted));
    }
}

asio::awaitable<void> run_upgrade(std::shared_ptr<Swarm::Shared> shared, asio::ip::tcp::socket socket,
                                  Multiaddr local, asio::ip::tcp::endpoint remote) {
  const Multiaddr send_back = tcp_multiaddr(remote);
  auto conn = co_await upgrade(std::move(socket), shared->transport(), false, std::nullopt);
  shared->release_inbound_slot(remote.address().to_v4().to_uint());
  if (!conn) {
    {
      Swarm::Message posted = Swarm::Message{SwarmEvent{
        swarm_event::IncomingConnectionError{local, send_back, support::debug_string(conn.error())}}};
      co_await shared->post(std::move(posted));
    }
    co_return;
  }
  auto actor = std::make_shared<Swarm::Actor>(shared, *conn, shared->next_id++, Endpoint{false, send_back});
  {
      Swarm::Message posted = Swarm::Message{Swarm::Message::Established{std::move(actor)}};
      co_await shared->post(std::move(posted));
    }
}

asio::awaitable<void> run_accept(std::shared_ptr<Swarm::Shared> shared, Listener* listener, Multiaddr local) {
  for (;;) {
    auto socket = co_await listener->accept();
    if (!socket) {
      if (!shared->channel.is_open()) co_return;
      // A failed accept (descriptors exhausted, say) must not spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ec;
    const auto remote = socket->remote_endpoint(ec);
    if (ec || !shared->take_inbound_slot(remote.address().to_v4().to_uint())) {
      socket->close(ec);
      continue;
    }
    auto ex = socket->get_executor();
    asio::co_spawn(ex, run_upgrade(shared, std::move(*socket), local, remote), asio::detached);
  }
}
}  // namespace

}  // namespace corvane::libp2p
