/*
 * Runs the gossipsub router as a state machine. Inputs are peer changes, inbound RPC bodies,
 * verdicts, publish, subscribe and heartbeat; they update per-peer state and shared tables, and
 * outputs pile up in per-peer byte queues and an event queue that the owner drains. An inbound
 * message goes from handle_rpc to handle_message, which checks its signature and duplicates, marks
 * it seen and holds it until report_verdict; an accepted message is forwarded to the topic's mesh
 * and cached for IHAVE/IWANT. GRAFT, PRUNE, IHAVE, IWANT and unsubscribe entries collect in each
 * peer's RpcWriter, and flush_control turns them into one queued RPC per peer at the end of
 * handle_rpc, unsubscribe and heartbeat.
 */
#include "libp2p/gossipsub.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>

namespace corvane::libp2p {
namespace {

// A MessageId holds the raw id bytes in a std::string, so these two only reinterpret the same
// bytes; nothing is encoded or decoded.
MessageId id_text(ByteView b) { return MessageId(reinterpret_cast<const char*>(b.data()), b.size()); }
ByteView id_bytes(const MessageId& id) { return as_bytes(id); }

// The RPC that carries one encoded Message.
Bytes publish_rpc(ByteView raw) {
  // With no control entries added, take() yields just the top-level field 2 around the message.
  RpcWriter w;
  w.message(raw);
  return w.take();
}

}  // namespace

std::string publish_error_text(const PublishError& e) {
  if (std::holds_alternative<PublishNoPeers>(e)) return "no peer is subscribed to the topic";
  if (std::holds_alternative<PublishDuplicate>(e)) return "duplicate message";
  // Only PublishTooLarge is left once the two checks above fail, so std::get cannot throw here.
  const auto& t = std::get<PublishTooLarge>(e);
  return "message too large: " + std::to_string(t.actual) + " bytes, limit " + std::to_string(t.limit);
}

GossipsubRouter::GossipsubRouter(Ed25519Keypair key, MessageIdFn message_id, GossipsubConfig config,
                                 Instant now)
    : key_(std::move(key)),
      local_id_(PeerId::from_public_key(key_.public_key())),
      message_id_(std::move(message_id)),
      cfg_(config),
      next_heartbeat_(now + config.heartbeat) {
  // Seeding and the seqno start below both draw from libsodium's randombytes, which needs the
  // library initialised first.
  ensure_sodium();
  std::uint64_t seed = cfg_.rng_seed;
  // A zero seed means "use the OS": it is replaced by random bytes, so only a nonzero rng_seed
  // gives repeatable shuffles.
  if (seed == 0) randombytes_buf(&seed, sizeof seed);
  rng_.seed(seed);
  // Seqnos must not repeat across restarts of the same identity: start at a random point.
  randombytes_buf(&next_seqno_, sizeof next_seqno_);
  // At least one window is kept so windows_.front() in cache() and windows_.back() in heartbeat()
  // always exist, even with mcache_windows set to 0.
  windows_.resize(std::max<std::size_t>(cfg_.mcache_windows, 1));
}

// ---- peers -----------------------------------------------------------------

void GossipsubRouter::add_peer(const PeerId& peer, std::string_view protocol, bool outbound) {
  // Our own id never enters peers_, so it is never grafted or sent to.
  if (peer == local_id_) return;
  // operator[] keeps an existing entry's topics and queue when the peer is added again; only the
  // two flags below are overwritten.
  PeerState& st = peers_[peer];
  st.outbound = outbound;
  // Any protocol string other than MESHSUB_V10 counts as v1.1.
  st.v11 = protocol != MESHSUB_V10;
  // With no topics there is nothing to announce, and an empty RPC would be ignored by enqueue
  // anyway.
  if (topics_.empty()) return;
  RpcWriter w;
  for (const auto& t : topics_) w.subscription(t, true);
  enqueue(st, w.take());
}

void GossipsubRouter::remove_peer(const PeerId& peer) {
  // The peer's queued output goes with its state; its backoff entries stay until the heartbeat
  // expires them.
  peers_.erase(peer);
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
}

std::vector<PeerId> GossipsubRouter::topic_peers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [id, st] : peers_)
    if (st.topics.contains(topic)) out.push_back(id);
  return out;
}

std::vector<PeerId> GossipsubRouter::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::size_t GossipsubRouter::outbound_bytes(const PeerId& peer) const {
  auto it = peers_.find(peer);
  // An unknown peer reports 0 rather than failing.
  return it == peers_.end() ? 0 : it->second.queued_bytes;
}

// ---- output ----------------------------------------------------------------

void GossipsubRouter::enqueue(PeerState& peer, Bytes rpc) {
  // An empty body means nothing was written, as when RpcWriter::take ran with no entries.
  if (rpc.empty()) return;
  // The whole RPC is dropped when either cap would be crossed; for example, 100 bytes below
  // max_outbound_bytes already queued plus a 200-byte RPC is dropped, while a 100-byte one still
  // fits.
  if (peer.queue.size() >= cfg_.max_outbound_rpcs || peer.queued_bytes + rpc.size() > cfg_.max_outbound_bytes) {
    ++stats_.outbound_dropped;
    return;
  }
  peer.queued_bytes += rpc.size();
  peer.queue.push_back(std::move(rpc));
}

void GossipsubRouter::flush_control() {
  for (auto& [id, st] : peers_)
    if (!st.control.empty()) enqueue(st, st.control.take());
}

std::optional<Bytes> GossipsubRouter::pop_outbound(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.queue.empty()) return std::nullopt;
  Bytes out = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  // Keeps queued_bytes equal to the sum of the queue's sizes, which the enqueue cap depends on.
  it->second.queued_bytes -= out.size();
  return out;
}

std::vector<PeerId> GossipsubRouter::peers_with_output() const {
  std::vector<PeerId> out;
  for (const auto& [id, st] : peers_)
    if (!st.queue.empty()) out.push_back(id);
  return out;
}

void GossipsubRouter::push_event(GossipsubEvent e) {
  // When full, the newest event is dropped and counted, and older ones stay.
  if (events_.size() >= cfg_.max_events) {
    ++stats_.events_dropped;
    return;
  }
  events_.push_back(std::move(e));
}

std::optional<GossipsubEvent> GossipsubRouter::next_event() {
  if (events_.empty()) return std::nullopt;
  GossipsubEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---- caches ----------------------------------------------------------------

void GossipsubRouter::mark_seen(const MessageId& id, Instant now) {
  // A repeated id keeps its first expiry and adds no second order entry.
  if (!seen_.emplace(id, now + cfg_.seen_ttl).second) return;
  seen_order_.emplace_back(now + cfg_.seen_ttl, id);
  // Past max_seen the ids inserted earliest are evicted first, whatever their expiry.
  while (seen_.size() > cfg_.max_seen && !seen_order_.empty()) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

// Entries made here are removed only when their window leaves in heartbeat().
void GossipsubRouter::cache(const MessageId& id, const std::string& topic, Bytes raw) {
  // Past either cap a message is still forwarded, only no longer offered by gossip.
  if (mcache_.size() >= cfg_.max_cached_messages || cached_bytes_ + raw.size() > cfg_.max_cached_bytes ||
      mcache_.contains(id))
    return;
  cached_bytes_ += raw.size();
  mcache_.emplace(id, Cached{topic, std::move(raw), {}});
  // windows_.front() is the newest window; gossip reads from the front.
  windows_.front().push_back(id);
}

bool GossipsubRouter::in_backoff(const std::string& topic, const PeerId& peer, Instant now) const {
  auto it = backoff_.find({topic, peer});
  // A backoff ending exactly at now no longer applies.
  return it != backoff_.end() && it->second > now;
}

void GossipsubRouter::set_backoff(const std::string& topic, const PeerId& peer, Instant until) {
  auto [it, fresh] = backoff_.try_emplace({topic, peer}, until);
  // An existing backoff is only ever lengthened: the later of the two ends is kept.
  if (!fresh) it->second = std::max(it->second, until);
}

// ---- inbound ---------------------------------------------------------------

bool GossipsubRouter::handle_rpc(const PeerId& peer, ByteView bytes, Instant now) {
  auto pit = peers_.find(peer);
  if (pit == peers_.end()) return false;
  // An RPC that fails to decode is dropped whole, including any valid parts.
  auto decoded = decode_rpc(bytes);
  if (!decoded) {
    ++stats_.rpcs_malformed;
    return false;
  }
  const DecodedRpc& rpc = *decoded;

  for (const auto& s : rpc.subscriptions) {
    // Subscriptions past max_topics_per_peer are silently ignored, and a repeated subscribe raises
    // no second event.
    PeerState& st = peers_.at(peer);
    std::string topic(s.topic);
    if (s.subscribe) {
      if (st.topics.size() >= cfg_.max_topics_per_peer || !st.topics.insert(topic).second) continue;
      push_event(GossipPeerSubscribed{peer, topic});
    } else if (st.topics.erase(topic) != 0) {
      // A peer leaving a topic also leaves our mesh for it at once, without waiting for the
      // heartbeat.
      if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(peer);
      push_event(GossipPeerUnsubscribed{peer, topic});
    }
  }

  // Messages are handled before control, so the peer's subscriptions from this same RPC already
  // count.
  for (const auto& m : rpc.messages) handle_message(peer, m, now);

  PeerState& st = peers_.at(peer);
  for (std::string_view t : rpc.graft) {
    std::string topic(t);
    auto mesh = mesh_.find(topic);
    // A GRAFT is refused when we have not joined the topic or the peer is still within its
    // backoff.
    if (mesh == mesh_.end() || in_backoff(topic, peer, now)) {
      // Refused: the peer keeps away for a full backoff, and so do we.
      set_backoff(topic, peer, now + cfg_.prune_backoff);
      if (mesh != mesh_.end()) mesh->second.erase(peer);
      st.control.prune(topic, static_cast<std::uint64_t>(cfg_.prune_backoff.count()));
      continue;
    }
    mesh->second.insert(peer);
  }
  for (const auto& p : rpc.prune) {
    std::string topic(p.topic);
    if (auto mesh = mesh_.find(topic); mesh != mesh_.end()) mesh->second.erase(peer);
    std::chrono::seconds backoff = cfg_.prune_backoff;
    if (p.backoff_secs)
      backoff = std::chrono::seconds(std::min<std::uint64_t>(*p.backoff_secs, cfg_.max_backoff.count()));
    set_backoff(topic, peer, now + backoff);
  }

  std::vector<ByteView> want;
  for (const auto& ih : rpc.ihave) {
    if (!mesh_.contains(std::string(ih.topic))) continue;
    // The cap counts IHAVE entries from this peer per heartbeat, not ids.
    if (st.ihave_this_heartbeat >= cfg_.max_ihave_per_heartbeat) {
      ++stats_.ihave_ignored;
      continue;
    }
    ++st.ihave_this_heartbeat;
    for (ByteView id : ih.ids) {
      // Across a heartbeat at most max_ihave_len ids are asked of one peer; the rest of this and
      // later IHAVEs is skipped.
      if (st.iwant_asked_this_heartbeat >= cfg_.max_ihave_len) break;
      const MessageId mid = id_text(id);
      // Ids already seen or awaiting a verdict are not asked for again.
      if (seen(mid) || held_.contains(mid)) continue;
      want.push_back(id);
      ++st.iwant_asked_this_heartbeat;
    }
  }
  // All wanted ids from this RPC go into one IWANT entry.
  if (!want.empty()) st.control.iwant(want);

  for (ByteView id : rpc.iwant) {
    auto it = mcache_.find(id_text(id));
    if (it == mcache_.end()) continue;
    std::size_t& n = it->second.sent[peer];
    // Each peer gets a cached message at most gossip_retransmission times; with 3, the fourth
    // request for the same id is ignored.
    if (n >= cfg_.gossip_retransmission) continue;
    ++n;
    enqueue(st, publish_rpc(it->second.raw));
  }

  // Sends the PRUNE and IWANT entries gathered above as one RPC per peer.
  flush_control();
  return true;
}

void GossipsubRouter::handle_message(const PeerId& source, const RpcMessage& m, Instant now) {
  // Messages without author, seqno or signature are dropped before any id or seen bookkeeping.
  if (!m.from || !m.seqno || !m.signature) {
    ++stats_.messages_unsigned;
    return;
  }
  // Only topics we joined are accepted; forwarding for other topics never happens.
  if (!topics_.contains(std::string(m.topic))) {
    ++stats_.messages_unsubscribed;
    return;
  }
  // A message with no data field is identified and delivered as if its data were empty.
  const ByteView data = m.data.value_or(ByteView{});
  const MessageId id = message_id_(m.topic, data);
  // Checked before the signature so repeats cost no verification, but marked
  // seen only after it: a forged copy must not shadow the genuine message.
  if (seen(id) || held_.contains(id)) {
    ++stats_.messages_duplicate;
    return;
  }
  auto author = PeerId::from_bytes(*m.from);
  std::optional<Ed25519PublicKey> pk;
  if (author) pk = author->ed25519_public_key();
  bool valid = pk.has_value() && m.signature->size() == ED25519_SIGNATURE_LEN;
  // An embedded key, when present, must decode to the same key as the one taken from `from`.
  if (valid && m.key) {
    auto k = Ed25519PublicKey::from_protobuf(*m.key);
    valid = k && *k == *pk;
  }
  if (valid) valid = pk->verify(signing_input(m), *m.signature);
  if (!valid) {
    ++stats_.messages_bad_signature;
    return;
  }
  mark_seen(id, now);

  // Evicts the oldest held messages, by arrival order, until both the count and the byte caps
  // leave room; evicted ones get no verdict and are never forwarded.
  while (!held_order_.empty() &&
         (held_.size() >= cfg_.max_held || held_bytes_ + m.raw.size() > cfg_.max_held_bytes)) {
    auto oldest = held_order_.begin();
    auto h = held_.find(oldest->second);
    held_bytes_ -= h->second.raw.size();
    held_.erase(h);
    held_order_.erase(oldest);
    ++stats_.held_evicted;
  }
  held_bytes_ += m.raw.size();
  // held_counter_ only increases, so held_order_ keys are unique and sorted by arrival.
  const std::uint64_t order = held_counter_++;
  held_.emplace(id, Held{source, std::string(m.topic), Bytes(m.raw.begin(), m.raw.end()), *author, order});
  held_order_.emplace(order, id);
  push_event(GossipMessageReceived{source, id, std::string(m.topic), Bytes(data.begin(), data.end()), *author});
}

void GossipsubRouter::report_verdict(const MessageId& id, Verdict verdict) {
  auto it = held_.find(id);
  // Ids already decided or evicted are ignored.
  if (it == held_.end()) return;
  Held h = std::move(it->second);
  held_.erase(it);
  held_bytes_ -= h.raw.size();
  held_order_.erase(h.order);
  // Reject and Ignore both simply drop the message here.
  if (verdict != Verdict::Accept) return;
  // The peer that delivered it and its author are both skipped, since each already has it.
  forward(id, h.topic, h.raw, &h.source, &h.author);
  cache(id, h.topic, std::move(h.raw));
}

void GossipsubRouter::forward(const MessageId&, const std::string& topic, ByteView raw, const PeerId* skip1,
                              const PeerId* skip2) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  // One encoded RPC is built and a copy queued to each mesh peer.
  Bytes rpc = publish_rpc(raw);
  for (const PeerId& p : mesh->second) {
    if ((skip1 && p == *skip1) || (skip2 && p == *skip2)) continue;
    auto it = peers_.find(p);
    // Mesh members that are no longer peers are skipped.
    if (it != peers_.end()) enqueue(it->second, rpc);
  }
}

// ---- local operations ------------------------------------------------------

void GossipsubRouter::subscribe(const std::string& topic) {
  if (!topics_.insert(topic).second) return;
  // The new mesh starts empty.
  mesh_.emplace(topic, std::set<PeerId>{});
  for (auto& [id, st] : peers_) {
    RpcWriter w;
    w.subscription(topic, true);
    enqueue(st, w.take());
  }
  // The mesh is filled by the next heartbeat, which honours backoffs.
}

void GossipsubRouter::unsubscribe(const std::string& topic, Instant now) {
  if (topics_.erase(topic) == 0) return;
  // topics_ and mesh_ have the same keys, so the entry is present here.
  auto mesh = mesh_.find(topic);
  for (const PeerId& p : mesh->second) {
    auto it = peers_.find(p);
    if (it == peers_.end()) continue;
    // Each mesh peer is pruned with unsubscribe_backoff and is kept out by the same backoff on our
    // side if we rejoin.
    it->second.control.prune(topic, static_cast<std::uint64_t>(cfg_.unsubscribe_backoff.count()));
    set_backoff(topic, p, now + cfg_.unsubscribe_backoff);
  }
  mesh_.erase(mesh);
  // The unsubscribe announcement rides in the control writer, so each peer gets it in the same RPC
  // as its PRUNE.
  for (auto& [id, st] : peers_) st.control.subscription(topic, false);
  flush_control();
}

support::Result<MessageId, PublishError> GossipsubRouter::publish(const std::string& topic, ByteView data,
                                                                  Instant now) {
  // Envelope: the message's own fields (ids, seqno, signature, topic) stay well under 512 bytes.
  constexpr std::size_t ENVELOPE = 512;
  // For example, 1000 bytes of data on a 10-byte topic need 1522 bytes within GOSSIP_MAX_RPC_LEN;
  // the error reports the largest data size that would fit.
  if (data.size() + topic.size() + ENVELOPE > GOSSIP_MAX_RPC_LEN)
    return support::err(PublishError{PublishTooLarge{data.size(), GOSSIP_MAX_RPC_LEN - ENVELOPE - topic.size()}});
  const MessageId id = message_id_(topic, data);
  // A repeat of an id seen within seen_ttl is refused before anything is signed or sent.
  if (seen(id)) return support::err(PublishError{PublishDuplicate{}});
  // Publishing floods every connected peer subscribed to the topic, not only the mesh, and also
  // works for topics we have not joined.
  const std::vector<PeerId> targets = topic_peers(topic);
  if (targets.empty()) return support::err(PublishError{PublishNoPeers{}});
  Bytes raw = encode_signed_message(key_, local_id_.bytes(), topic, data, next_seqno_++);
  // Marking the id seen before sending makes an echo from a peer count as a duplicate.
  mark_seen(id, now);
  const Bytes rpc = publish_rpc(raw);
  for (const PeerId& p : targets) enqueue(peers_.at(p), rpc);
  // Only topics we joined are cached, because emit_gossip and the mesh exist only for those.
  if (topics_.contains(topic)) cache(id, topic, std::move(raw));
  return id;
}

// ---- heartbeat -------------------------------------------------------------

void GossipsubRouter::maintain_mesh(const std::string& topic, Instant now) {
  std::set<PeerId>& mesh = mesh_.at(topic);
  // Drops mesh members that disconnected or no longer subscribe to the topic.
  for (auto it = mesh.begin(); it != mesh.end();) {
    auto p = peers_.find(*it);
    it = (p == peers_.end() || !p->second.topics.contains(topic)) ? mesh.erase(it) : std::next(it);
  }

  auto candidates = [&](bool outbound_only) {
    std::vector<PeerId> out;
    // Candidates subscribe to the topic, are not already in the mesh and are not in backoff; the
    // shuffle makes the choice random.
    for (const auto& [id, st] : peers_)
      if (st.topics.contains(topic) && !mesh.contains(id) && !in_backoff(topic, id, now) &&
          (!outbound_only || st.outbound))
        out.push_back(id);
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  };
  auto graft = [&](const PeerId& p) {
    mesh.insert(p);
    peers_.at(p).control.graft(topic);
  };

  // Below d_lo the mesh is filled back up to d; for example, with 3 members and d 6 at most 3
  // peers are grafted, fewer if candidates run out.
  if (mesh.size() < cfg_.d_lo) {
    auto c = candidates(false);
    for (std::size_t i = 0; i < c.size() && mesh.size() < cfg_.d; ++i) graft(c[i]);
  }

  if (mesh.size() > cfg_.d_hi) {
    // Keep d peers, at least d_out of them outbound; the rest are pruned.
    std::vector<PeerId> members(mesh.begin(), mesh.end());
    std::shuffle(members.begin(), members.end(), rng_);
    // After the shuffle, stable_partition puts outbound peers first in random order, so the first
    // keep_out entries are random outbound peers.
    std::stable_partition(members.begin(), members.end(),
                          [&](const PeerId& p) { return peers_.at(p).outbound; });
    const std::size_t outbound = static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [&](const PeerId& p) { return peers_.at(p).outbound; }));
    const std::size_t keep_out = std::min(outbound, cfg_.d_out);
    std::vector<PeerId> keep(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(keep_out));
    std::vector<PeerId> rest(members.begin() + static_cast<std::ptrdiff_t>(keep_out), members.end());
    std::shuffle(rest.begin(), rest.end(), rng_);
    // For example, 14 members with 3 outbound and d_out 2: keep holds 2 outbound peers, then 4 of
    // the other 12 join it to reach d = 6, and the remaining 8 are pruned with a backoff.
    for (const PeerId& p : rest) {
      if (keep.size() < cfg_.d) {
        keep.push_back(p);
        continue;
      }
      mesh.erase(p);
      set_backoff(topic, p, now + cfg_.prune_backoff);
      peers_.at(p).control.prune(topic, static_cast<std::uint64_t>(cfg_.prune_backoff.count()));
    }
  }

  const std::size_t outbound_in_mesh = static_cast<std::size_t>(
      std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound; }));
  // The guard keeps d_out - outbound_in_mesh from underflowing; the outbound top-up runs only once
  // the mesh is at least d_lo.
  if (mesh.size() >= cfg_.d_lo && outbound_in_mesh < cfg_.d_out) {
    auto c = candidates(true);
    for (std::size_t i = 0; i < c.size() && i < cfg_.d_out - outbound_in_mesh; ++i) graft(c[i]);
  }
}

void GossipsubRouter::emit_gossip(const std::string& topic) {
  std::vector<ByteView> ids;
  // Only the newest mcache_gossip windows are offered.
  for (std::size_t w = 0; w < windows_.size() && w < cfg_.mcache_gossip; ++w)
    for (const MessageId& id : windows_[w]) {
      auto it = mcache_.find(id);
      if (it != mcache_.end() && it->second.topic == topic) ids.push_back(id_bytes(id));
    }
  if (ids.empty()) return;
  std::shuffle(ids.begin(), ids.end(), rng_);
  // The ids are shuffled before the cut, so a random subset is offered when there are more than
  // max_ihave_len.
  if (ids.size() > cfg_.max_ihave_len) ids.resize(cfg_.max_ihave_len);

  const std::set<PeerId>& mesh = mesh_.at(topic);
  std::vector<PeerId> others;
  for (const auto& [id, st] : peers_)
    if (st.topics.contains(topic) && !mesh.contains(id)) others.push_back(id);
  // For example, 10 non-mesh subscribers with gossip_factor 0.25 give ceil(2.5) = 3; with d_lazy
  // 6, min(10, max(6, 3)) = 6 peers get the IHAVE.
  const auto factor = static_cast<std::size_t>(std::ceil(cfg_.gossip_factor * static_cast<double>(others.size())));
  const std::size_t n = std::min(others.size(), std::max(cfg_.d_lazy, factor));
  std::shuffle(others.begin(), others.end(), rng_);
  for (std::size_t i = 0; i < n; ++i) peers_.at(others[i]).control.ihave(topic, ids);
}

void GossipsubRouter::heartbeat(Instant now) {
  next_heartbeat_ = now + cfg_.heartbeat;
  // The per-heartbeat IHAVE and IWANT budgets start over.
  for (auto& [id, st] : peers_) {
    st.ihave_this_heartbeat = 0;
    st.iwant_asked_this_heartbeat = 0;
  }
  for (auto it = backoff_.begin(); it != backoff_.end();) it = it->second <= now ? backoff_.erase(it) : std::next(it);
  // seen_order_ is appended in time order, so expiry stops at the first entry still in the future.
  while (!seen_order_.empty() && seen_order_.front().first <= now) {
    // An id evicted by the count cap and seen again has a later entry; only that one removes it.
    auto it = seen_.find(seen_order_.front().second);
    if (it != seen_.end() && it->second <= now) seen_.erase(it);
    seen_order_.pop_front();
  }

  // The mesh is repaired before gossip, so gossip goes to the non-mesh peers as they stand after
  // this heartbeat's grafts and prunes.
  for (const auto& topic : topics_) maintain_mesh(topic, now);
  for (const auto& topic : topics_) emit_gossip(topic);

  // Shift the cache: the oldest window's messages can no longer be asked for.
  for (const MessageId& id : windows_.back()) {
    auto it = mcache_.find(id);
    if (it == mcache_.end()) continue;
    cached_bytes_ -= it->second.raw.size();
    mcache_.erase(it);
  }
  // The newest window is always at the front, so cache() starts filling the empty window pushed
  // here.
  windows_.pop_back();
  windows_.emplace_front();

  // Sends the GRAFT, PRUNE and IHAVE entries built in this heartbeat.
  flush_control();
}

}  // namespace corvane::libp2p
