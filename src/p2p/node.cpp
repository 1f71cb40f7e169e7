/*
 * Turns swarm events into the node's bookkeeping and optional P2pEvents. That bookkeeping covers
 * which peers are connected inbound and outbound and at which addresses, which peers passed the
 * identify profile check, per-subnet outbound counts, dial back-off, and peer scores kept in the
 * peer table or in transient_scores. on_established, on_closed and on_identify share these sets;
 * on_closed undoes what connecting and identifying added. Side results are queued in
 * pending_events and pending_sync_actions for the caller to drain. An empty sync, gossip or
 * response hook skips that step, and an empty subnet hook falls back to extract_ipv4_subnet16.
 */
#include "p2p/node.hpp"

#include "p2p/block_sync_server.hpp"
#include "p2p/identity.hpp"
#include "support_io/log.hpp"

namespace corvane::p2p {

namespace log = support_io::log;

namespace {

// Catching up from the local tip when there is a chain to ask; a node
// without one has nothing to catch up.
SyncState start_state(const std::shared_ptr<const chain::ChainTipProvider>& chain_tip) {
  if (chain_tip) return sync_state::Discovering{};
  return sync_state::Running{0};
}

// Only keys whose low byte is 127 match; such subnets are neither counted on connect nor used to
// refuse a candidate dial.
bool first_octet_is_loopback(const std::optional<std::uint16_t>& key) {
  return key && (*key & 0xFF) == 127;
}

// Returns the first /p2p component that parses as a peer id, skipping ones that do not, and
// nullopt when there is none.
std::optional<PeerId> trailing_peer_id(const Multiaddr& address) {
  for (const auto& c : address.components()) {
    if (c.protocol == libp2p::Protocol::P2p) {
      if (auto id = PeerId::from_bytes(c.value)) return id.value();
    }
  }
  return std::nullopt;
}

}  // namespace

// An action type with a peer member yields that peer; any other yields nullopt, so runtime_cleanup
// never removes such actions.
std::optional<PeerId> action_peer(const SyncAction& action) {
  return std::visit(
      [](const auto& a) -> std::optional<PeerId> {
        if constexpr (requires { a.peer; }) {
          return a.peer;
        } else {
          return std::nullopt;
        }
      },
      action);
}

// sync_height starts at the chain tip's first value, or 0 without a chain. An empty clock falls
// back to system_now_secs, so clock_ always holds a callable.
P2pNode::P2pNode(const P2pConfig& config, std::shared_ptr<SwarmControl> swarm_control, PeerTable table, Clock clock)
    : swarm(std::move(swarm_control)),
      sync_state(start_state(config.chain_tip)),
      sync_height(config.chain_tip ? config.chain_tip->tip().first : 0),
      profile(config.profile),
      topics(config.profile.gossip_topics()),
      p2p_dir(config.p2p_dir),
      sync(SyncManager::with_chain_params_profile(config.block_time_target_secs, config.genesis_difficulty,
                                                  config.tier_consensus_enabled)),
      peer_table(std::move(table)),
      max_outbound(config.max_outbound),
      max_inbound(config.max_inbound),
      ban_duration_secs(config.ban_duration_secs),
      utxo_view(config.utxo_view),
      mempool(config.mempool),
      chain_tip(config.chain_tip),
      store_view(config.store_view),
      block_validation_hook(config.block_validation_hook),
      sync_majority_threshold(config.sync_majority_threshold),
      clock_(clock ? std::move(clock) : Clock(system_now_secs)) {}

std::uint64_t P2pNode::effective_now_secs() const { return clock_(); }

std::vector<SyncAction> P2pNode::sync_tick(std::uint64_t now) {
  if (!sync_tick_fn) return {};
  return sync_tick_fn(*this, now);
}

bool P2pNode::is_behind_network(std::uint64_t height, std::uint64_t margin) const {
  // Saturating add: height 100 with margin 5 gives limit 105, so a peer reporting 106 or more
  // makes the node behind. Near UINT64_MAX the limit stays UINT64_MAX.
  const std::uint64_t limit = height > UINT64_MAX - margin ? UINT64_MAX : height + margin;
  for (const auto& [peer, reported] : sync.peer_heights()) {
    if (reported > limit) return true;
  }
  return false;
}

bool P2pNode::counts_as_verified(const PeerId& peer) const {
  // Under a legacy profile every peer counts as verified, so identify never gates it.
  return profile.legacy || verified_peers.contains(peer);
}

void P2pNode::sync_kick(const PeerId& peer, std::uint64_t now) {
  // Ticks sync only for a verified peer while the node is not running, appending the actions for
  // the caller to carry out.
  if (!counts_as_verified(peer) || is_running()) return;
  for (auto& action : sync_tick(now)) pending_sync_actions.push_back(std::move(action));
}

std::pair<std::size_t, std::size_t> P2pNode::runtime_cleanup(const PeerId& peer) {
  // Drops in-flight block requests and queued sync actions tied to the peer and returns how many
  // of each went, for logging.
  std::size_t requests = std::erase_if(pending_block_requests, [&](const auto& e) { return e.second.peer == peer; });
  std::size_t actions = std::erase_if(pending_sync_actions, [&](const SyncAction& a) { return action_peer(a) == peer; });
  return {requests, actions};
}

std::optional<std::uint16_t> P2pNode::subnet_key(const Multiaddr& address) const {
  // subnet_key_fn, when set, replaces extract_ipv4_subnet16; outbound_subnet_ok receives the same
  // hook.
  return subnet_key_fn ? subnet_key_fn(address) : extract_ipv4_subnet16(address);
}

bool P2pNode::outbound_subnet_ok(const Multiaddr& address) const {
  return p2p::outbound_subnet_ok(address, outbound_subnets, subnet_key_fn);
}

// The peer table's record wins over a transient one; nullptr when the peer has neither.
const PeerRecord* P2pNode::score_record(const PeerId& peer) const {
  if (const auto* r = peer_table.get(peer.bytes())) return r;
  return transient_scores.get(peer.bytes());
}

// Maps each swarm input to at most one P2pEvent. Ping, listen and subscription inputs map
// directly, connection and identify inputs go through their handlers, and informational ones are
// logged and absorbed.
std::optional<P2pEvent> P2pNode::handle_swarm_event(SwarmInput event) {
  return std::visit(
      [&](auto&& ev) -> std::optional<P2pEvent> {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, swarm_input::PingSuccess>) {
          return p2p_event::PingSuccess{ev.peer, ev.rtt};
        } else if constexpr (std::is_same_v<E, swarm_input::PingFailure>) {
          return p2p_event::PingFailure{ev.peer};
        } else if constexpr (std::is_same_v<E, swarm_input::NewListenAddr>) {
          listen_addrs.push_back(ev.address);
          return p2p_event::ListenAddressAdded{std::move(ev.address)};
        } else if constexpr (std::is_same_v<E, swarm_input::ConnectionEstablished>) {
          return on_established(std::move(ev));
        } else if constexpr (std::is_same_v<E, swarm_input::ConnectionClosed>) {
          return on_closed(std::move(ev));
        } else if constexpr (std::is_same_v<E, swarm_input::IncomingConnectionError>) {
          CORVANE_LOG_WARN(P2P_LOG_TARGET, "incoming connection error", log::kv_debug("local_addr", ev.local_addr),
                           log::kv_debug("error", ev.error));
          return p2p_event::HandshakeFailed{std::nullopt};
        } else if constexpr (std::is_same_v<E, swarm_input::OutgoingConnectionError>) {
          // Every pending dial may be retried, not only the failed one; the
          // failed address waits out its back-off.
          pending_dials.clear();
          // A failure without an address records no back-off.
          if (!ev.address.components().empty()) note_dial_failure(ev.address, effective_now_secs());
          CORVANE_LOG_WARN(P2P_LOG_TARGET, "p2p outgoing connection error", log::kv_debug("peer_id", ev.peer),
                           log::kv_debug("error", ev.error));
          return p2p_event::HandshakeFailed{std::move(ev.peer)};
        } else if constexpr (std::is_same_v<E, swarm_input::IdentifyReceived>) {
          return on_identify(std::move(ev));
        } else if constexpr (std::is_same_v<E, swarm_input::IdentifyOther>) {
          CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "identify event", log::kv("ev", ev.description));
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, swarm_input::GossipReceived>) {
          // Without a handler no message is vouched for: none is forwarded.
          if (!gossip_fn) {
            swarm->gossip_verdict(ev.message_id, libp2p::Verdict::Ignore);
            return std::nullopt;
          }
          return gossip_fn(*this, std::move(ev));
        } else if constexpr (std::is_same_v<E, swarm_input::GossipSubscribed>) {
          CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "peer subscribed", log::kv_debug("peer_id", ev.peer),
                            log::kv_debug("topic", ev.topic));
          return p2p_event::GossipSubscribed{ev.peer, std::move(ev.topic)};
        } else if constexpr (std::is_same_v<E, swarm_input::GossipUnsubscribed>) {
          CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "peer unsubscribed", log::kv_debug("peer_id", ev.peer),
                            log::kv_debug("topic", ev.topic));
          return p2p_event::GossipUnsubscribed{ev.peer, std::move(ev.topic)};
        } else if constexpr (std::is_same_v<E, swarm_input::GossipOther>) {
          CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "gossipsub event", log::kv("other", ev.description));
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, swarm_input::RequestResponse>) {
          if (ev.inbound_request) {
            // Serving state is built per request; its verified predicate reads verified_peers
            // through this at call time.
            BlockSyncServing serving{profile.chain_id, profile.legacy,
                                     [this](const PeerId& p) { return verified_peers.contains(p); }, store_view,
                                     chain_tip};
            // Requests from unverified peers are counted, which may disconnect the peer, and are
            // logged only when note_unverified_message allows it.
            if (!counts_as_verified(ev.peer)) serving.log_unverified = note_unverified_message(ev.peer);
            BlockSyncResponse answer = answer_block_sync_request(serving, ev.peer, std::move(*ev.inbound_request));
            // Without a respond callback the computed answer is dropped.
            if (ev.respond) ev.respond(std::move(answer));
            return std::nullopt;
          }
          // Answers to our own requests go to the sync intake; without one they are dropped.
          if (!request_response_fn) return std::nullopt;
          return request_response_fn(*this, std::move(ev));
        } else {
          CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "swarm event absorbed", log::kv("other", ev.description));
          return std::nullopt;
        }
      },
      std::move(event));
}

std::optional<P2pEvent> P2pNode::on_established(swarm_input::ConnectionEstablished&& ev) {
  const PeerId& peer = ev.peer;
  const std::uint64_t now = effective_now_secs();
  if (!ev.endpoint.dialer) {
    // First, so that it also holds for a peer already connected either way.
    if (inbound_peers.size() >= max_inbound) {
      swarm->disconnect_peer(peer);
      return std::nullopt;
    }
    const bool already = outbound_peers.contains(peer) || inbound_peers.contains(peer);
    // already is taken before inserting, so a peer connected either way emits PeerConnected only
    // once; the stored inbound address becomes the latest connection's.
    inbound_peers.insert(peer);
    inbound_addrs.insert_or_assign(peer, ev.endpoint.address);
    sync_kick(peer, now);
    if (already) return std::nullopt;
    return p2p_event::PeerConnected{peer};
  }

  const Multiaddr& addr = ev.endpoint.address;
  // A completed dial ends both its pending entry and its back-off, keyed by the address without
  // /p2p, the same way they were recorded.
  pending_dials.erase(dial_addr_key(addr));
  dial_backoff.erase(dial_addr_key(addr));
  const bool already = outbound_peers.contains(peer) || inbound_peers.contains(peer);
  // Limits apply only to a new peer; one already connected, even inbound only, is added to the
  // outbound set below without the count or subnet check.
  if (!already) {
    const bool subnet_ok = outbound_subnet_ok(addr);
    if (outbound_peers.size() >= max_outbound || !subnet_ok) {
      CORVANE_LOG_WARN(P2P_LOG_TARGET, "p2p connection rejected by local outbound policy",
                       log::kv_debug("peer_id", peer), log::kv_debug("addr", addr),
                       log::kv("outbound", outbound_peers.size()), log::kv("max_outbound", max_outbound),
                       log::kv("subnet_ok", subnet_ok));
      swarm->disconnect_peer(peer);
      return std::nullopt;
    }
  }
  if (!outbound_peers.contains(peer)) {
    // Each new outbound peer with a non-loopback subnet key raises that subnet's count;
    // maintain_outbound_connections skips other candidates in it and on_closed lowers it.
    if (auto key = subnet_key(addr); key && !first_octet_is_loopback(key)) ++outbound_subnets[*key];
    outbound_peers.insert(peer);
    outbound_addrs.insert_or_assign(peer, addr);
  }
  sync_kick(peer, now);
  if (already) return std::nullopt;
  return p2p_event::PeerConnected{peer};
}

std::optional<P2pEvent> P2pNode::on_closed(swarm_input::ConnectionClosed&& ev) {
  const PeerId& peer = ev.peer;
  CORVANE_LOG_INFO(P2P_LOG_TARGET, "p2p connection closed", log::kv_debug("peer_id", peer),
                   log::kv_debug("endpoint", ev.endpoint), log::kv("num_established", ev.num_established),
                   log::kv_debug("cause", ev.cause));
  // Other connections to the peer remain, so its state stays.
  if (ev.num_established != 0) return std::nullopt;

  const bool was_outbound = outbound_peers.erase(peer) > 0;
  const bool was_inbound = inbound_peers.erase(peer) > 0;
  // Verification and unverified counts last only while connected: a reconnecting peer must
  // identify again.
  verified_peers.erase(peer);
  unverified_traffic.erase(peer);
  if (was_outbound) {
    if (auto it = outbound_addrs.find(peer); it != outbound_addrs.end()) {
      // The recorded address gives the same key as at connect; the count is lowered, or erased
      // when it would reach 0.
      if (auto key = subnet_key(it->second)) {
        if (auto count = outbound_subnets.find(*key); count != outbound_subnets.end()) {
          if (count->second <= 1) {
            outbound_subnets.erase(count);
          } else {
            --count->second;
          }
        }
      }
      outbound_addrs.erase(it);
    }
  }
  if (was_inbound) inbound_addrs.erase(peer);
  // A peer never tracked, such as one refused on connect, produces no PeerDisconnected.
  if (!was_outbound && !was_inbound) return std::nullopt;

  // Whatever the state: a running node keeps windows left from its last
  // episode and every peer's reported height, and a gone peer's height would
  // keep the status route saying "behind" (and its window its cursor) for good.
  sync.remove_peer(peer);
  rate_limiter.forget_peer(peer);
  const std::uint64_t now = effective_now_secs();
  // A transient score is dropped unless its ban is still running, so a banned peer cannot
  // reconnect with a fresh score.
  if (const auto* r = transient_scores.get(peer.bytes()); r && !(r->banned_until_secs && *r->banned_until_secs > now)) {
    transient_scores.erase(peer.bytes());
  }
  auto [requests, actions] = runtime_cleanup(peer);
  if (requests > 0 || actions > 0) {
    CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "cleared disconnected peer runtime sync state", log::kv_debug("peer_id", peer),
                      log::kv("removed_inflight", requests), log::kv("removed_actions", actions));
  }
  return p2p_event::PeerDisconnected{peer};
}

// Checks the peer's identify protocol against the profile. A mismatch disconnects; a match marks
// the peer verified, records its first usable listen address and may start sync.
std::optional<P2pEvent> P2pNode::on_identify(swarm_input::IdentifyReceived&& ev) {
  const PeerId& peer = ev.peer;
  std::string expected = profile.identify_protocol();
  if (!profile.matches_identify_protocol(ev.protocol_version)) {
    // The received text is the peer's: only ever logged in its escaped form.
    CORVANE_LOG_WARN(P2P_LOG_TARGET, "p2p profile mismatch: disconnecting peer before useful gossip/sync",
                     log::kv_debug("peer_id", peer), log::kv_debug("expected", expected),
                     log::kv_debug("received", ev.protocol_version), log::kv_debug("chain_id", profile.chain_id));
    verified_peers.erase(peer);
    // Requests and actions queued for the peer are removed before the disconnect.
    runtime_cleanup(peer);
    swarm->disconnect_peer(peer);
    return p2p_event::PeerRejectedProfileMismatch{peer, std::move(expected), std::move(ev.protocol_version)};
  }
  // insert reports false when the peer was already verified, so a repeated identify does not tick
  // sync again.
  const bool was_verified = !verified_peers.insert(peer).second;
  unverified_traffic.erase(peer);
  const std::uint64_t now = effective_now_secs();

  const Multiaddr* usable = nullptr;
  // Only the first address passing validate_multiaddr is kept, such as an /ip4/…/tcp/… entry
  // listed after an /ip6 one.
  for (const auto& a : ev.listen_addrs) {
    if (validate_multiaddr(a)) {
      usable = &a;
      break;
    }
  }
  if (usable) {
    // The fresh record keeps the score and ban of an earlier table or transient record, so
    // re-identifying cannot clear a ban; the transient entry then moves into the table.
    PeerRecord record = PeerRecord::make(peer, *usable, now);
    const PeerRecord* earlier = peer_table.get(peer.bytes());
    if (!earlier) earlier = transient_scores.get(peer.bytes());
    if (earlier) {
      record.score = earlier->score;
      record.banned_until_secs = earlier->banned_until_secs;
    }
    transient_scores.erase(peer.bytes());
    // upsert may evict another peer to make room; both outcomes are queued as events.
    std::optional<PeerId> evicted = peer_table.upsert(std::move(record));
    pending_events.push_back(p2p_event::PeerAddedToTable{peer});
    if (evicted) pending_events.push_back(p2p_event::PeerEvictedFromTable{*evicted});
  } else if (!peer_table.get(peer.bytes()) && !transient_scores.get(peer.bytes())) {
    // Without a table record the peer could never be scored or banned.
    transient_scores.upsert(PeerRecord{peer.bytes(), {}, now, INITIAL_PEER_SCORE, std::nullopt});
  }

  // Only a first verification ticks sync, and only while the node is not running.
  if (!was_verified && !is_running()) {
    for (auto& action : sync_tick(now)) pending_sync_actions.push_back(std::move(action));
  }
  return std::nullopt;
}

// Starts at most one outbound dial per call and returns true when one started; while any dial is
// pending it does nothing, so dials proceed one at a time.
bool P2pNode::maintain_outbound_connections() {
  if (outbound_peers.size() >= max_outbound) return false;
  const std::uint64_t now = effective_now_secs();
  std::erase_if(pending_dials, [&](const auto& e) {
    // Saturating age: a clock that moved back gives 0. Entries older than PENDING_DIAL_EXPIRY_SECS
    // are dropped, so a dial never answered stops blocking new ones.
    return (now > e.second ? now - e.second : 0) > PENDING_DIAL_EXPIRY_SECS;
  });
  if (!pending_dials.empty()) return false;

  // Addresses of current connections, without their /p2p part, are not dialled again.
  std::set<Bytes, BytesLess> excluded;
  for (const auto& [peer, addr] : outbound_addrs) excluded.insert(dial_addr_key(addr));
  for (const auto& [peer, addr] : inbound_addrs) excluded.insert(dial_addr_key(addr));

  struct Candidate {
    Multiaddr addr;
    std::optional<PeerId> peer;
  };
  std::vector<Candidate> candidates;
  // Bootstrap addresses come first, then table records that are not banned and have a parseable
  // address.
  for (const auto& a : bootstrap_addrs) candidates.push_back({a, std::nullopt});
  for (const auto& [key, record] : peer_table.records()) {
    if (record.banned_until_secs && now < *record.banned_until_secs) continue;
    auto addr = record.addr();
    if (!addr) continue;
    candidates.push_back({std::move(*addr), record.peer_id()});
  }

  std::set<Bytes, BytesLess> seen;
  for (const auto& c : candidates) {
    if (outbound_peers.size() >= max_outbound) break;
    Bytes key = dial_addr_key(c.addr);
    // Each dial key is tried at most once per call; connected peer ids, back-off and occupied
    // subnets then filter it.
    if (!seen.insert(key).second || pending_dials.contains(key) || excluded.contains(key)) continue;
    // Table records supply their peer id; bootstrap addresses use the one in their /p2p component,
    // if any.
    std::optional<PeerId> peer = c.peer ? c.peer : trailing_peer_id(c.addr);
    if (peer && (outbound_peers.contains(*peer) || inbound_peers.contains(*peer))) continue;
    if (auto backoff = dial_backoff.find(key); backoff != dial_backoff.end() && now < backoff->second.retry_at_secs)
      continue;
    auto subnet = subnet_key(c.addr);
    if (subnet && !first_octet_is_loopback(subnet) && outbound_subnets.contains(*subnet)) continue;
    // A refused dial is logged and the next candidate tried; a started one is recorded with its
    // time and ends the call.
    if (auto dialled = swarm->dial(c.addr); dialled) {
      pending_dials[key] = now;
      CORVANE_LOG_INFO(P2P_LOG_TARGET, "p2p reconnect: dialing outbound candidate", log::kv_debug("addr", c.addr));
      return true;
    } else {
      CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "p2p reconnect: dial skipped/failed", log::kv_debug("addr", c.addr),
                        log::kv_debug("error", dialled.error()));
    }
  }
  return false;
}

void P2pNode::note_dial_failure(const Multiaddr& address, std::uint64_t now) {
  Bytes key = dial_addr_key(address);
  // At capacity, a new address first prunes entries whose retry time has passed; if none can go,
  // the failure is not recorded.
  if (!dial_backoff.contains(key) && dial_backoff.size() >= DIAL_BACKOFF_CAPACITY) {
    std::erase_if(dial_backoff, [&](const auto& e) { return e.second.retry_at_secs <= now; });
    if (dial_backoff.size() >= DIAL_BACKOFF_CAPACITY) return;
  }
  DialBackoff& b = dial_backoff[std::move(key)];
  // Failures count up to 32. The wait doubles per failure from DIAL_BACKOFF_BASE_SECS (1 failure
  // waits base, 3 failures base<<2), up to DIAL_BACKOFF_MAX_SECS, and from 7 failures on it is the
  // maximum, which also keeps the shift small.
  b.failures = b.failures < 32 ? b.failures + 1 : b.failures;
  const std::uint64_t wait = b.failures > 6 ? DIAL_BACKOFF_MAX_SECS
                                            : std::min(DIAL_BACKOFF_MAX_SECS, DIAL_BACKOFF_BASE_SECS << (b.failures - 1));
  b.retry_at_secs = now + wait;
  CORVANE_LOG_DEBUG(P2P_LOG_TARGET, "p2p dial failed: address backed off", log::kv_debug("addr", address),
                    log::kv("failures", b.failures), log::kv("retry_in_secs", wait));
}

// Counts a connected unverified peer's messages and returns whether to log this one. Reaching
// MAX_UNVERIFIED_MESSAGES+1 disconnects exactly once, and from then on it returns false. Below
// that, logging happens at most once per UNVERIFIED_LOG_INTERVAL_SECS.
bool P2pNode::note_unverified_message(const PeerId& peer) {
  // Only connected peers are counted: the entry goes with the last connection.
  if (!outbound_peers.contains(peer) && !inbound_peers.contains(peer)) return false;
  UnverifiedTraffic& t = unverified_traffic[peer];
  ++t.messages;
  if (t.messages == MAX_UNVERIFIED_MESSAGES + 1) {
    CORVANE_LOG_WARN(P2P_LOG_TARGET, "p2p: disconnecting peer that keeps sending before its profile is verified",
                     log::kv_debug("peer_id", peer), log::kv("messages", t.messages));
    swarm->disconnect_peer(peer);
  }
  if (t.messages > MAX_UNVERIFIED_MESSAGES) return false;
  const std::uint64_t now = effective_now_secs();
  if (t.logged_at_secs && now < *t.logged_at_secs + UNVERIFIED_LOG_INTERVAL_SECS) return false;
  t.logged_at_secs = now;
  return true;
}

void P2pNode::punish_peer(const PeerId& peer, std::int32_t delta, std::uint64_t now) {
  // A peer with a table record is scored there, any other in transient_scores; a resulting ban is
  // queued as PeerBanned.
  PeerTable& table = peer_table.get(peer.bytes()) ? peer_table : transient_scores;
  if (p2p::punish_peer(table, *swarm, peer, delta, ban_duration_secs, now)) {
    pending_events.push_back(p2p_event::PeerBanned{peer});
  }
}

void P2pNode::do_check_unbans() {
  const std::uint64_t now = effective_now_secs();
  // The table pass gets the node's pending block requests; the transient pass gets an empty set.
  UnbanReport report = p2p::do_check_unbans(peer_table, *swarm, pending_block_requests, ban_duration_secs, now);
  for (auto& peer : report.banned) pending_events.push_back(p2p_event::PeerBanned{std::move(peer)});

  PendingBlockRequests none;
  UnbanReport transient = p2p::do_check_unbans(transient_scores, *swarm, none, ban_duration_secs, now);
  for (auto& peer : transient.banned) pending_events.push_back(p2p_event::PeerBanned{std::move(peer)});
  // A transient score outlives its peer's connections only while banned.
  for (const auto& peer : transient.unblocked) {
    if (!outbound_peers.contains(peer) && !inbound_peers.contains(peer)) transient_scores.erase(peer.bytes());
  }
}

}  // namespace corvane::p2p
