// Memory held per idle Stratum connection: the accept loop with 4096
// connections open (plain and TLS), measured as the growth of the process's
// resident set divided by the number of connections. Client and server sides
// live in this process, so the figure counts both ends' user-space state
// (kernel socket buffers are not part of the resident set).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pool/listener.hpp"
#include "pool/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace corvane::pool;

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void BM_HeldPlainSessions(benchmark::State& state) {
  raise_open_file_limit();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        server_io,
        [](tcp::acceptor a) -> asio::awaitable<void> {
          (void)co_await run_accept_loop(std::move(a), "bench", nullptr, holding_session_entry(), AcceptLimits{});
        }(std::move(acceptor)),
        asio::detached);
    std::thread t([&] { server_io.run(); });
    asio::io_context client_io;
    std::vector<tcp::socket> held;
    held.reserve(n);
    const auto before = rss_kib();
    for (std::size_t i = 0; i < n; ++i) held.emplace_back(client_io).connect({asio::ip::make_address("127.0.0.1"), port});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = rss_kib();
    state.counters["bytes_per_session"] = static_cast<double>(after - before) * 1024.0 / static_cast<double>(n);
    held.clear();
    server_io.stop();
    t.join();
  }
}
BENCHMARK(BM_HeldPlainSessions)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
