// Messages per second through one gossipsub router: decode, verify the
// signature, hold for the verdict, accept, forward to six mesh peers and take
// the six RPCs out; beside it, the Ed25519 verification alone.

#include <benchmark/benchmark.h>

#include <array>

#include "crypto/blake3.hpp"
#include "libp2p/gossipsub.hpp"

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;
const std::string TOPIC = "corvane/corvane-testnet/txs/1";
constexpr std::size_t PAYLOAD = 200;
constexpr std::size_t MESSAGES = 100'000;

// The node's message id: the first 20 bytes of BLAKE3(topic || data).
MessageId first20(std::string_view topic, ByteView data) {
  const auto h = crypto::Blake3().update(topic.data(), topic.size()).update(data).finalize();
  // Keeps the first 20 of the digest's 32 bytes.
  return MessageId(reinterpret_cast<const char*>(h.data()), 20);
}

// Deterministic: the same n always gives the same keypair, and different n differ in the seed's
// first byte.
Ed25519Keypair key_for(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return Ed25519Keypair::from_seed(seed);
}

// Distinct signed publish RPCs from one author, made once.
const std::vector<Bytes>& messages() {
  // Built on first call as a function-local static and shared by both benchmarks, so signing stays
  // outside the timing.
  static const std::vector<Bytes> all = [] {
    const auto author = key_for(200);
    const PeerId from = PeerId::from_public_key(author.public_key());
    std::vector<Bytes> out;
    out.reserve(MESSAGES);
    Bytes data(PAYLOAD, 0x42);
    for (std::size_t i = 0; i < MESSAGES; ++i) {
      // The first 8 payload bytes hold i little-endian, so every message's data and id differ; the
      // other bytes stay 0x42.
      for (int b = 0; b < 8; ++b) data[b] = static_cast<std::uint8_t>(i >> (8 * b));
      RpcWriter w;
      w.message(encode_signed_message(author, from.bytes(), TOPIC, data, i));
      out.push_back(w.take());
    }
    return out;
  }();
  return all;
}

void BM_RouterVerifyValidateForward6(benchmark::State& state) {
  const auto& msgs = messages();
  GossipsubConfig cfg;
  cfg.d = cfg.d_lo = 7;  // the source and six others all in the mesh
  cfg.rng_seed = 1;
  Instant now{};
  GossipsubRouter router(key_for(1), first20, cfg, now);
  router.subscribe(TOPIC);
  std::vector<PeerId> peers;
  for (std::uint8_t i = 0; i < 7; ++i) {
    peers.push_back(PeerId::from_public_key(key_for(10 + i).public_key()));
    router.add_peer(peers.back(), MESHSUB_V11, i % 2 == 0);
    RpcWriter sub;
    sub.subscription(TOPIC, true);
    // Each peer announces its subscription so the heartbeat can graft it into the mesh.
    router.handle_rpc(peers.back(), sub.take(), now);
  }
  // Advancing the clock a second lets the heartbeat run and form the mesh.
  now += 1s;
  router.heartbeat(now);
  // Setup events and outbound RPCs are drained so the timed loop counts only forwards of published
  // messages.
  while (router.next_event()) {
  }
  for (const auto& p : peers)
    while (router.pop_outbound(p)) {
    }
  // With d set to 7, all seven peers must be in the mesh or the forward count would not be six.
  if (router.mesh_peers(TOPIC).size() != 7) state.SkipWithError("mesh not formed");

  std::size_t i = 0, forwarded = 0;
  for (auto _ : state) {
    if (i == msgs.size()) state.SkipWithError("ran out of prepared messages");
    // Every message arrives from peers[0], the one peer never forwarded to.
    router.handle_rpc(peers[0], msgs[i++], now);
    while (auto e = router.next_event())
      if (auto* m = std::get_if<GossipMessageReceived>(&*e)) router.report_verdict(m->id, Verdict::Accept);
    // p starts at 1 because peers[0] is the source.
    for (std::size_t p = 1; p < peers.size(); ++p)
      while (auto rpc = router.pop_outbound(peers[p])) {
        benchmark::DoNotOptimize(rpc->data());
        ++forwarded;
      }
    // Every 1000 messages a heartbeat runs and its control traffic is drained uncounted, keeping
    // forwards_per_msg close to six.
    if (i % 1000 == 0) {
      now += 1s;
      router.heartbeat(now);
      for (const auto& p : peers)
        while (router.pop_outbound(p)) {
        }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.counters["forwards_per_msg"] = static_cast<double>(forwarded) / static_cast<double>(i);
}
// The iteration count equals the number of prepared messages, so each iteration publishes a fresh
// one.
BENCHMARK(BM_RouterVerifyValidateForward6)->Iterations(MESSAGES);

void BM_Ed25519VerifyOnly(benchmark::State& state) {
  const auto& msgs = messages();
  auto d = decode_rpc(msgs[0]);
  // The first decoded message is copied once; the loop verifies its signature repeatedly, timing
  // verification without decoding.
  const RpcMessage m = d->messages[0];
  const auto key = key_for(200).public_key();
  for (auto _ : state) {
    bool ok = key.verify(signing_input(m), *m.signature);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOnly);

}  // namespace
}  // namespace corvane::libp2p
