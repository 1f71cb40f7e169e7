/*
 * Encodes and decodes protobuf gossipsub RPCs. decode_rpc walks the top-level fields with
 * each_field and passes subscriptions, messages and the single control field to their own
 * decoders, which return views into the input buffer, so a DecodedRpc is valid only while those
 * bytes live. The decoders bound what they keep, including topic, id and seqno lengths and per-RPC
 * counts, and fail the whole RPC on a wrong wire type or a repeated message field. On the writing
 * side, signing_input builds the signed bytes, which encode_signed_message reuses as the wire
 * form, and RpcWriter gathers entries into a body. frame_rpc and RpcFrameReader add and strip the
 * varint length prefix on a stream.
 */
#include "libp2p/gossipsub_rpc.hpp"

#include "libp2p/protobuf.hpp"
#include "libp2p/varint.hpp"

namespace corvane::libp2p {
namespace {

using support::err;

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A length-delimited field read exactly once; repeats are malformed because
// signatures and ids would otherwise depend on which copy a decoder keeps.
DecodeResult<void> set_once(std::optional<ByteView>& slot, const ProtoField& f) {
  // A wrong wire type and a second copy of the field both fail the whole message.
  if (f.type != WireType::Len || slot) return err(DecodeError::Malformed);
  slot = f.bytes;
  return {};
}

DecodeResult<std::string_view> topic_of(const ProtoField& f) {
  if (f.type != WireType::Len) return err(DecodeError::Malformed);
  // An oversized topic fails the enclosing entry, and with it the whole RPC.
  if (f.bytes.size() > GOSSIP_MAX_TOPIC_LEN) return err(DecodeError::LengthTooLarge);
  return as_text(f.bytes);
}

// Calls `visit` on every field of a message in order; the first error ends the walk.
template <class Visit>
DecodeResult<void> each_field(ByteView message, Visit&& visit) {
  ProtoReader r(message);
  while (true) {
    auto f = r.next();
    if (!f) return err(f.error());
    // A read that returns no field marks the end of the input.
    if (!*f) return {};
    auto ok = visit(**f);
    if (!ok) return ok;
  }
}

DecodeResult<RpcSubscription> decode_subscription(ByteView in) {
  RpcSubscription s;
  auto ok = each_field(in, [&](const ProtoField& f) -> DecodeResult<void> {
    // Field 1 is read only as a varint; a missing field 1 leaves subscribe at its default, and a
    // repeated field 2 overwrites the topic.
    if (f.number == 1 && f.type == WireType::Varint) s.subscribe = f.varint != 0;
    if (f.number != 2) return {};
    auto t = topic_of(f);
    if (!t) return err(t.error());
    s.topic = *t;
    return {};
  });
  if (!ok) return err(ok.error());
  return s;
}

DecodeResult<RpcMessage> decode_message(ByteView in) {
  RpcMessage m;
  // raw keeps the whole encoded message, which is what gets held, forwarded and cached.
  m.raw = in;
  std::optional<ByteView> topic;
  auto ok = each_field(in, [&](const ProtoField& f) -> DecodeResult<void> {
    switch (f.number) {
      case 1: return set_once(m.from, f);
      case 2: return set_once(m.data, f);
      case 3: return set_once(m.seqno, f);
      case 4: return set_once(topic, f);
      case 5: return set_once(m.signature, f);
      case 6: return set_once(m.key, f);
      default: return {};
    }
  });
  if (!ok) return err(ok.error());
  // A message without a topic is malformed, as the topic is needed for its id and signing input.
  if (!topic || topic->size() > GOSSIP_MAX_TOPIC_LEN) return err(DecodeError::Malformed);
  if (m.seqno && m.seqno->size() > GOSSIP_MAX_SEQNO_LEN) return err(DecodeError::LengthTooLarge);
  m.topic = as_text(*topic);
  return m;
}

// Appends ids while the RPC-wide budget lasts; the rest are walked, not kept.
DecodeResult<void> take_id(const ProtoField& f, std::vector<ByteView>& out, std::size_t& budget) {
  if (f.type != WireType::Len) return err(DecodeError::Malformed);
  if (f.bytes.size() > GOSSIP_MAX_MESSAGE_ID_LEN) return err(DecodeError::LengthTooLarge);
  // Ids past the budget are still checked for type and length, so a bad id fails the RPC even when
  // it would not be kept.
  if (budget == 0) return {};
  --budget;
  out.push_back(f.bytes);
  return {};
}

// The topic of a GRAFT or PRUNE entry, and the PRUNE backoff; peer lists are skipped.
DecodeResult<RpcPrune> decode_graft_or_prune(ByteView in) {
  RpcPrune p;
  auto ok = each_field(in, [&](const ProtoField& f) -> DecodeResult<void> {
    // A PRUNE's backoff is taken only when sent as a varint; otherwise backoff_secs stays empty
    // and the router uses its default.
    if (f.number == 3 && f.type == WireType::Varint) p.backoff_secs = f.varint;
    if (f.number != 1) return {};
    auto t = topic_of(f);
    if (!t) return err(t.error());
    p.topic = *t;
    return {};
  });
  if (!ok) return err(ok.error());
  return p;
}

DecodeResult<void> decode_control(ByteView in, DecodedRpc& rpc) {
  // The budgets are shared by all IHAVE and by all IWANT entries in the RPC, not counted per
  // entry.
  std::size_t ihave_budget = GOSSIP_MAX_IDS_PER_RPC;
  std::size_t iwant_budget = GOSSIP_MAX_IDS_PER_RPC;
  return each_field(in, [&](const ProtoField& entry) -> DecodeResult<void> {
    // Control fields other than 1 to 4 are skipped.
    if (entry.number < 1 || entry.number > 4) return {};
    if (entry.type != WireType::Len) return err(DecodeError::Malformed);
    switch (entry.number) {
      case 1: {
        RpcIHave ihave;
        auto ok = each_field(entry.bytes, [&](const ProtoField& f) -> DecodeResult<void> {
          if (f.number == 2) return take_id(f, ihave.ids, ihave_budget);
          if (f.number != 1) return {};
          auto t = topic_of(f);
          if (!t) return err(t.error());
          ihave.topic = *t;
          return {};
        });
        if (!ok) return ok;
        // An IHAVE whose ids were all over budget, or that had none, is dropped.
        if (!ihave.ids.empty()) rpc.ihave.push_back(std::move(ihave));
        return {};
      }
      case 2:
        return each_field(entry.bytes, [&](const ProtoField& f) -> DecodeResult<void> {
          return f.number == 1 ? take_id(f, rpc.iwant, iwant_budget) : DecodeResult<void>{};
        });
      default: {
        auto p = decode_graft_or_prune(entry.bytes);
        if (!p) return err(p.error());
        // Entries past the per-RPC cap are still decoded, so they must be well formed, but are not
        // kept.
        if (entry.number == 3 && rpc.graft.size() < GOSSIP_MAX_GRAFT_PRUNE_PER_RPC) rpc.graft.push_back(p->topic);
        if (entry.number == 4 && rpc.prune.size() < GOSSIP_MAX_GRAFT_PRUNE_PER_RPC) rpc.prune.push_back(*p);
        return {};
      }
    }
  });
}

void put_field(Bytes& out, std::uint32_t number, ByteView value) {
  // Tag is field number shifted by 3 with wire type 2 (length-delimited); for example, field 5
  // gives 42.
  put_uvarint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  put_uvarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

constexpr std::string_view SIGNING_PREFIX = "libp2p-pubsub:";

}  // namespace

DecodeResult<DecodedRpc> decode_rpc(ByteView in) {
  if (in.size() > GOSSIP_MAX_RPC_LEN) return err(DecodeError::LengthTooLarge);
  DecodedRpc rpc;
  bool seen_control = false;
  auto ok = each_field(in, [&](const ProtoField& f) -> DecodeResult<void> {
    // Unknown top-level fields are skipped for compatibility.
    if (f.number < 1 || f.number > 3) return {};
    if (f.type != WireType::Len) return err(DecodeError::Malformed);
    if (f.number == 1) {
      auto s = decode_subscription(f.bytes);
      if (!s) return err(s.error());
      // Subscriptions and messages past their caps are decoded and checked but dropped.
      if (rpc.subscriptions.size() < GOSSIP_MAX_SUBSCRIPTIONS_PER_RPC) rpc.subscriptions.push_back(*s);
    } else if (f.number == 2) {
      auto m = decode_message(f.bytes);
      if (!m) return err(m.error());
      if (rpc.messages.size() < GOSSIP_MAX_MESSAGES_PER_RPC) rpc.messages.push_back(*m);
    } else {
      // A second control field fails the RPC; RpcWriter::take only ever writes one.
      if (seen_control) return err(DecodeError::Malformed);
      seen_control = true;
      return decode_control(f.bytes, rpc);
    }
    return {};
  });
  if (!ok) return err(ok.error());
  return rpc;
}

Bytes signing_input(const RpcMessage& m) {
  Bytes out(SIGNING_PREFIX.begin(), SIGNING_PREFIX.end());
  // Fields go in number order, so the bytes after the prefix equal the message's own encoding
  // minus its signature, field 5.
  if (m.from) put_field(out, 1, *m.from);
  if (m.data) put_field(out, 2, *m.data);
  if (m.seqno) put_field(out, 3, *m.seqno);
  put_field(out, 4, as_bytes(m.topic));
  return out;
}

Bytes encode_signed_message(const Ed25519Keypair& key, ByteView our_peer_id, std::string_view topic,
                            ByteView data, std::uint64_t seqno) {
  std::array<std::uint8_t, 8> seq{};
  // The seqno is written big-endian in 8 bytes; for example, seqno 1 is seven zero bytes and then
  // 0x01.
  for (std::size_t i = 0; i < 8; ++i) seq[i] = static_cast<std::uint8_t>(seqno >> (56 - 8 * i));
  RpcMessage m;
  m.from = our_peer_id;
  m.data = data;
  m.seqno = ByteView(seq);
  m.topic = topic;
  const Bytes signed_bytes = signing_input(m);
  const auto sig = key.sign(signed_bytes);
  // The signed bytes after the prefix are the message itself minus its signature.
  Bytes out(signed_bytes.begin() + static_cast<std::ptrdiff_t>(SIGNING_PREFIX.size()), signed_bytes.end());
  put_field(out, 5, sig);
  return out;
}

void RpcWriter::subscription(std::string_view topic, bool subscribe) {
  ProtoWriter w;
  w.varint(1, subscribe ? 1 : 0);
  w.bytes(2, as_bytes(topic));
  // Each call adds one top-level subscription field; several can collect before take().
  put_field(top_, 1, w.data());
}

void RpcWriter::message(ByteView encoded_message) { put_field(top_, 2, encoded_message); }

void RpcWriter::ihave(std::string_view topic, const std::vector<ByteView>& ids) {
  ProtoWriter w;
  w.bytes(1, as_bytes(topic));
  for (ByteView id : ids) w.bytes(2, id);
  // IHAVE, IWANT, GRAFT and PRUNE entries collect in control_ and are wrapped as one field 3 only
  // by take().
  put_field(control_, 1, w.data());
}

void RpcWriter::iwant(const std::vector<ByteView>& ids) {
  ProtoWriter w;
  for (ByteView id : ids) w.bytes(1, id);
  put_field(control_, 2, w.data());
}

void RpcWriter::graft(std::string_view topic) {
  ProtoWriter w;
  w.bytes(1, as_bytes(topic));
  put_field(control_, 3, w.data());
}

void RpcWriter::prune(std::string_view topic, std::uint64_t backoff_secs) {
  ProtoWriter w;
  w.bytes(1, as_bytes(topic));
  w.varint(3, backoff_secs);
  put_field(control_, 4, w.data());
}

Bytes RpcWriter::take() {
  Bytes out = std::move(top_);
  // The single control field is written last, after subscriptions and messages.
  if (!control_.empty()) put_field(out, 3, control_);
  // Both buffers are cleared, so the writer can be reused and a second take() yields an empty
  // body.
  top_.clear();
  control_.clear();
  return out;
}

Bytes frame_rpc(ByteView body) {
  Bytes out;
  out.reserve(body.size() + MAX_UVARINT_LEN);
  put_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DecodeResult<void> RpcFrameReader::feed(ByteView bytes) {
  // Once failed, the reader stays failed and refuses all further input.
  if (failed_) return err(DecodeError::Malformed);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  auto r = cut();
  if (!r) {
    failed_ = true;
    // The rest of the stream is discarded and its memory released.
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return r;
}

DecodeResult<void> RpcFrameReader::cut() {
  std::size_t pos = 0;
  while (pos < buffer_.size()) {
    auto len = read_uvarint(ByteView(buffer_).subspan(pos));
    if (!len) {
      // A length prefix cut short means the rest has not arrived yet; other varint errors fail the
      // stream.
      if (len.error() == DecodeError::Truncated) break;
      return err(len.error());
    }
    // An announced length over GOSSIP_MAX_RPC_LEN fails at once, before its body is buffered.
    if (len->value > GOSSIP_MAX_RPC_LEN) return err(DecodeError::LengthTooLarge);
    // An incomplete body waits for more input; for example, prefix 3 with only 2 bytes after it
    // stops the loop.
    if (buffer_.size() - pos - len->len < len->value) break;
    const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(pos + len->len);
    ready_.emplace_back(start, start + static_cast<std::ptrdiff_t>(len->value));
    pos += len->len + static_cast<std::size_t>(len->value);
  }
  // Only the bytes of complete frames are removed; a partial frame stays at the start of the
  // buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

std::optional<Bytes> RpcFrameReader::next() {
  if (ready_pos_ == ready_.size()) return std::nullopt;
  Bytes out = std::move(ready_[ready_pos_++]);
  // ready_ is cleared only once drained, so taking the head of the queue never shifts the vector.
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  }
  return out;
}

}  // namespace corvane::libp2p
