// Throughput of one Yamux stream over Noise on loopback, both ends on one
// thread (one core): the sender writes, the receiver reads and discards,
// then acknowledges the end of the stream with one byte.

#include <benchmark/benchmark.h>

#include "libp2p/transport.hpp"

namespace corvane::libp2p {
namespace {

using namespace std::chrono_literals;
// Protocol id that both the listener and the opened stream use.
constexpr std::string_view SINK = "/bench/sink/1.0.0";

// Serves one connection: for each incoming stream it reads until end of stream or error, then
// writes a one-byte ack and closes; it returns when the connection yields no more streams.
asio::awaitable<void> sink(Listener& listener, TransportConfig config) {
  auto socket = co_await listener.accept();
  if (!socket) co_return;
  auto conn = co_await upgrade(std::move(*socket), config, false, std::nullopt);
  if (!conn) co_return;
  for (;;) {
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) co_return;
    // A 256 KiB buffer per stream; the data read into it is discarded.
    Bytes buf(256 * 1024);
    for (;;) {
      auto n = co_await (*stream)->read_some(buf);
      // A read error or a 0-byte read (the sender's close) ends the stream's read loop.
      if (!n || *n == 0) break;
    }
    const Bytes ack(1, 1);
    (void)co_await (*stream)->write_all(ack);
    co_await (*stream)->close();
  }
}

// ok is set only after the whole payload was written, the write side closed and exactly one ack
// byte read back; any earlier failure leaves it false.
asio::awaitable<void> send_once(Connection& conn, const Bytes& payload, bool& ok) {
  std::vector<std::string> protocol(1, std::string(SINK));
  auto stream = co_await conn.open_stream(std::move(protocol));
  if (!stream) co_return;
  if (!co_await (*stream)->write_all(payload)) co_return;
  // Closing signals end of data, which the sink waits for before acking, so the ack marks the full
  // payload received.
  co_await (*stream)->close();
  Bytes ack(1);
  auto n = co_await (*stream)->read_some(ack);
  ok = n && *n == 1;
}

void BM_YamuxOverNoiseLoopback(benchmark::State& state) {
  asio::io_context io;
  // Port 0 lets the system choose a free port; the real address is read back through listen_addrs.
  auto listener = Listener::bind(io.get_executor(), *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  std::vector<std::string> protocols(1, std::string(SINK));
  asio::co_spawn(io, sink(**listener, TransportConfig{Ed25519Keypair::generate(), 10s, protocols}), asio::detached);
  std::shared_ptr<Connection> conn;
  auto connect = [](asio::any_io_executor ex, Multiaddr addr, std::shared_ptr<Connection>& out) -> asio::awaitable<void> {
    auto c = co_await dial(ex, TransportConfig{Ed25519Keypair::generate(), 10s, {}}, addr);
    if (c) out = *c;
  };
  asio::co_spawn(io, connect(io.get_executor(), (*listener)->listen_addrs().at(0), conn), asio::detached);
  // Runs io one handler at a time on this thread until the dial sets conn or no work remains.
  while (!conn && io.run_one()) {
  }
  if (!conn) {
    state.SkipWithError("connection failed");
    return;
  }
  // range(0) is in MiB: 64 << 20 is 67,108,864 bytes.
  const Bytes payload(static_cast<std::size_t>(state.range(0)) << 20, 0x5a);
  for (auto _ : state) {
    bool ok = false;
    bool finished = false;
    // The completion handler runs on success or on an exception, so the loop below ends either
    // way.
    asio::co_spawn(io, send_once(*conn, payload, ok), [&](std::exception_ptr) { finished = true; });
    while (!finished && io.run_one()) {
    }
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
}
// Real time is measured because both ends share this one thread, and wall time is what a transfer
// takes.
BENCHMARK(BM_YamuxOverNoiseLoopback)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::libp2p
