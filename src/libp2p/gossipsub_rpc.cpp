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
  if (f.type != WireType::Len || slot) return err(DecodeError::Malformed);
  slot = f.bytes;
  return {};
}

DecodeResult<std::string_view> topic_of(const ProtoField& f) {
  if (f.type != WireType::Len) return err(DecodeError::Malformed);
  if (f.bytes.size() > GOSSIP_MAX_TOPIC_LEN) return err(DecodeError::LengthTooLarge);
  return as_text(f.bytes);
}

DecodeResult<RpcSubscription> decode_subscription(ByteView in) {
  RpcSubscription s;
  ProtoReader r(in);
  while (true) {
    auto f = r.next();
    if (!f) return err(f.error());
    if (!*f) break;
    if ((*f)->number == 1 && (*f)->type == WireType::Varint) {
      s.subscribe = (*f)->varint != 0;
    } else if ((*f)->number == 2) {
      auto t = topic_of(**f);
      if (!t) return err(t.error());
      s.topic = *t;
    }
  }
  return s;
}

DecodeResult<RpcMessage> decode_message(ByteView in) {
  RpcMessage m;
  m.raw = in;
  std::optional<ByteView> topic;
  ProtoReader r(in);
  while (true) {
    auto f = r.next();
    if (!f) return err(f.error());
    if (!*f) break;
    const ProtoField& field = **f;
    DecodeResult<void> ok{};
    switch (field.number) {
      case 1: ok = set_once(m.from, field); break;
      case 2: ok = set_once(m.data, field); break;
      case 3: ok = set_once(m.seqno, field); break;
      case 4: ok = set_once(topic, field); break;
      case 5: ok = set_once(m.signature, field); break;
      case 6: ok = set_once(m.key, field); break;
      default: break;
    }
    if (!ok) return err(ok.error());
  }
  if (!topic || topic->size() > GOSSIP_MAX_TOPIC_LEN) return err(DecodeError::Malformed);
  if (m.seqno && m.seqno->size() > GOSSIP_MAX_SEQNO_LEN) return err(DecodeError::LengthTooLarge);
  m.topic = as_text(*topic);
  return m;
}

// Appends ids while the RPC-wide budget lasts; the rest are walked, not kept.
DecodeResult<void> take_id(const ProtoField& f, std::vector<ByteView>& out, std::size_t& budget) {
  if (f.type != WireType::Len) return err(DecodeError::Malformed);
  if (f.bytes.size() > GOSSIP_MAX_MESSAGE_ID_LEN) return err(DecodeError::LengthTooLarge);
  if (budget == 0) return {};
  --budget;
  out.push_back(f.bytes);
  return {};
}

DecodeResult<void> decode_control(ByteView in, DecodedRpc& rpc) {
  std::size_t ihave_budget = GOSSIP_MAX_IDS_PER_RPC;
  std::size_t iwant_budget = GOSSIP_MAX_IDS_PER_RPC;
  ProtoReader r(in);
  while (true) {
    auto f = r.next();
    if (!f) return err(f.error());
    if (!*f) break;
    const ProtoField& field = **f;
    if (field.number < 1 || field.number > 4) continue;
    if (field.type != WireType::Len) return err(DecodeError::Malformed);
    ProtoReader sub(field.bytes);
    RpcIHave ihave;
    RpcPrune prune;
    std::string_view graft_topic;
    bool keep = true;
    while (true) {
      auto g = sub.next();
      if (!g) return err(g.error());
      if (!*g) break;
      const ProtoField& x = **g;
      DecodeResult<void> ok{};
      switch (field.number) {
        case 1:
          if (x.number == 1) {
            auto t = topic_of(x);
            if (!t) return err(t.error());
            ihave.topic = *t;
          } else if (x.number == 2) {
            ok = take_id(x, ihave.ids, ihave_budget);
          }
          break;
        case 2:
          if (x.number == 1) ok = take_id(x, rpc.iwant, iwant_budget);
          break;
        case 3:
        case 4:
          if (x.number == 1) {
            auto t = topic_of(x);
            if (!t) return err(t.error());
            graft_topic = *t;
          } else if (field.number == 4 && x.number == 3 && x.type == WireType::Varint) {
            prune.backoff_secs = x.varint;
          }
          break;
      }
      if (!ok) return err(ok.error());
    }
    switch (field.number) {
      case 1:
        keep = !ihave.ids.empty();
        if (keep) rpc.ihave.push_back(std::move(ihave));
        break;
      case 3:
        if (rpc.graft.size() < GOSSIP_MAX_GRAFT_PRUNE_PER_RPC) rpc.graft.push_back(graft_topic);
        break;
      case 4:
        prune.topic = graft_topic;
        if (rpc.prune.size() < GOSSIP_MAX_GRAFT_PRUNE_PER_RPC) rpc.prune.push_back(prune);
        break;
      default:
        break;
    }
  }
  return {};
}

void put_field(Bytes& out, std::uint32_t number, ByteView value) {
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
  ProtoReader r(in);
  while (true) {
    auto f = r.next();
    if (!f) return err(f.error());
    if (!*f) break;
    const ProtoField& field = **f;
    if (field.number == 1) {
      if (field.type != WireType::Len) return err(DecodeError::Malformed);
      auto s = decode_subscription(field.bytes);
      if (!s) return err(s.error());
      if (rpc.subscriptions.size() < GOSSIP_MAX_SUBSCRIPTIONS_PER_RPC) rpc.subscriptions.push_back(*s);
    } else if (field.number == 2) {
      if (field.type != WireType::Len) return err(DecodeError::Malformed);
      auto m = decode_message(field.bytes);
      if (!m) return err(m.error());
      if (rpc.messages.size() < GOSSIP_MAX_MESSAGES_PER_RPC) rpc.messages.push_back(*m);
    } else if (field.number == 3) {
      if (field.type != WireType::Len || seen_control) return err(DecodeError::Malformed);
      seen_control = true;
      auto c = decode_control(field.bytes, rpc);
      if (!c) return err(c.error());
    }
  }
  return rpc;
}

Bytes signing_input(const RpcMessage& m) {
  Bytes out(SIGNING_PREFIX.begin(), SIGNING_PREFIX.end());
  if (m.from) put_field(out, 1, *m.from);
  if (m.data) put_field(out, 2, *m.data);
  if (m.seqno) put_field(out, 3, *m.seqno);
  put_field(out, 4, as_bytes(m.topic));
  return out;
}

Bytes encode_signed_message(const Ed25519Keypair& key, ByteView our_peer_id, std::string_view topic,
                            ByteView data, std::uint64_t seqno) {
  std::array<std::uint8_t, 8> seq{};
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
  put_field(top_, 1, w.data());
}

void RpcWriter::message(ByteView encoded_message) { put_field(top_, 2, encoded_message); }

void RpcWriter::ihave(std::string_view topic, const std::vector<ByteView>& ids) {
  ProtoWriter w;
  w.bytes(1, as_bytes(topic));
  for (ByteView id : ids) w.bytes(2, id);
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
  if (!control_.empty()) put_field(out, 3, control_);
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
  if (failed_) return err(DecodeError::Malformed);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  auto r = cut();
  if (!r) {
    failed_ = true;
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
      if (len.error() == DecodeError::Truncated) break;
      return err(len.error());
    }
    if (len->value > GOSSIP_MAX_RPC_LEN) return err(DecodeError::LengthTooLarge);
    if (buffer_.size() - pos - len->len < len->value) break;
    const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(pos + len->len);
    ready_.emplace_back(start, start + static_cast<std::ptrdiff_t>(len->value));
    pos += len->len + static_cast<std::size_t>(len->value);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

std::optional<Bytes> RpcFrameReader::next() {
  if (ready_pos_ == ready_.size()) return std::nullopt;
  Bytes out = std::move(ready_[ready_pos_++]);
  if (ready_pos_ == ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
  }
  return out;
}

}  // namespace corvane::libp2p
