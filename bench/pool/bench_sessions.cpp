// Miner sessions over loopback sockets: a new template delivered to 4096
// authorized sessions (each job built, cached and written, each line read by
// its miner), and the round trip of one valid share.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "consensus/params.hpp"
#include "pool/publication.hpp"
#include "pool/session.hpp"
#include "pool/session_support.hpp"
#include "support_io/log.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace session_test;
namespace asio = boost::asio;
using asio::ip::tcp;

// An all-ones value, passed to make_state and to every session's settings.
constexpr std::uint64_t MAX = ~std::uint64_t{0};

// Everything runs on `io` from the benchmark thread via run_until; `blocking` is a two-thread pool
// whose executor is handed to the shared state.
struct Pool {
  corvane::testkit::TempDir dir{"bench-sessions"};
  asio::io_context io;
  asio::thread_pool blocking{2};
  // Port 0 lets the system choose a free port, which callers read back through local_endpoint.
  // Members initialize in declaration order, and `acceptor` needs `io` while `state` needs `dir`
  // and `blocking`, so this order must hold.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<SharedState> state =
      make_state(dir / "ledger.json", "http://127.0.0.1:9", blocking.get_executor(), MAX);

  Pool() {
    corvane::support_io::log::set_filter("error");
    // This only spawns the accept loop; nothing runs until run_until drives `io`.
    asio::co_spawn(io, accept(), asio::detached);
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop.
      if (ec) co_return;
      // Each accepted socket gets its own detached session coroutine, and all of them share
      // `state`.
      auto task = handle_connection(std::move(s), state, SessionSettings{MAX, {}});
      asio::co_spawn(io, std::move(task), asio::detached);
    }
  }
  // Runs one handler at a time and checks the predicate between handlers. Because everything runs
  // on this thread, flags set by handlers are seen here.
  void run_until(const std::function<bool()>& done) {
    while (!done()) io.run_one();
  }
};

// A miner that authorizes, then counts the job notifications it reads.
struct CountingMiner {
  tcp::socket socket;
  // Holds bytes read past the current line, which are kept for the next read.
  std::string buf;
  // Keeps the first notification line this miner received.
  std::string first_job;
};

asio::awaitable<void> authorize_and_count(CountingMiner& m, tcp::endpoint at, std::atomic<std::size_t>& jobs) {
  co_await m.socket.async_connect(at, asio::use_awaitable);
  const std::string hello = R"({"id":1,"method":"mining.authorize","params":["wallet.rig"]})" "\n";
  co_await asio::async_write(m.socket, asio::buffer(hello), asio::use_awaitable);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(m.socket, asio::dynamic_buffer(m.buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The prefix check and the find bounded by n ensure the "mining.notify" match lies in the
    // current line, not in later bytes already buffered.
    if (m.buf.compare(0, 28, R"({"id":null,"method":"mining.)") == 0 && m.buf.find("mining.notify") < n) {
      if (m.first_job.empty()) m.first_job = m.buf.substr(0, n);
      jobs.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops only the consumed line; the rest stays for the next read_until.
    m.buf.erase(0, n);
  }
}

void BM_TemplateTo4096Sessions(benchmark::State& bench) {
  const auto SESSIONS = static_cast<std::size_t>(bench.range(0));
  Pool pool;
  std::atomic<std::size_t> jobs{0};
  std::vector<std::unique_ptr<CountingMiner>> miners;
  miners.reserve(SESSIONS);
  for (std::size_t i = 0; i < SESSIONS; ++i) {
    miners.push_back(std::make_unique<CountingMiner>(CountingMiner{tcp::socket(pool.io), {}, {}}));
    auto task = authorize_and_count(*miners.back(), pool.acceptor.local_endpoint(), jobs);
    asio::co_spawn(pool.io, std::move(task), asio::detached);
  }
  // Setup ends once every miner has counted at least as many jobs as there are sessions, which
  // happens after all of them are authorized and notified.
  pool.run_until([&] { return jobs.load() >= SESSIONS; });

  // Height and tip change on each iteration, so every published template is new; the first
  // iteration uses height 101 and tip 1.
  std::uint8_t tip = 0;
  std::uint64_t height = 101;
  for (auto _ : bench) {
    // An iteration ends when as many new notifications arrive as there are sessions.
    const std::size_t want = jobs.load() + SESSIONS;
    auto publish = publish_template_update(*pool.state, make_template(height++, ++tip), "bench");
    asio::co_spawn(pool.io, std::move(publish), asio::detached);
    pool.run_until([&] { return jobs.load() >= want; });
  }
  bench.counters["sessions"] = static_cast<double>(SESSIONS);
}
BENCHMARK(BM_TemplateTo4096Sessions)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> submit_loop(Pool& pool, benchmark::State& bench, bool& finished) {
  tcp::socket s(pool.io);
  co_await s.async_connect(pool.acceptor.local_endpoint(), asio::use_awaitable);
  std::string buf;
  auto line = [&]() -> asio::awaitable<std::string> {
    const std::size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    co_return out;
  };
  const std::string hello = R"({"id":1,"method":"mining.authorize","params":["wallet.rig"]})" "\n";
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::string job_id;
  while (job_id.empty()) {
    const std::string l = co_await line();
    // The job id is taken as the 24 characters after `params":["`, so this relies on job ids being
    // exactly that long.
    if (l.find("mining.notify") != std::string::npos) job_id = l.substr(l.find("params\":[\"") + 10, 24);
  }
  const auto job = pool.state->job_cache->get(job_id).job;
  // Shares that are not blocks, mined before the clock runs.
  std::vector<std::string> shares;
  // Collects 4096 shares, skipping nonces whose proof meets BLOCK_TARGET, so no submission is a
  // block.
  for (std::uint64_t n = 0; shares.size() < 4096; ++n) {
    const Mined m = mine(*job, E2{1, 2, 3, 4}, n);
    if (corvane::consensus::hash_meets_target(m.pow, BLOCK_TARGET)) continue;
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(n));
    // The extranonce2 field "01020304" matches the E2{1, 2, 3, 4} used when mining.
    shares.push_back(R"({"id":2,"method":"mining.submit","params":["wallet.rig",")" + job_id +
                     R"(","01020304","6553f164",")" + nonce + R"(",")" + m.mix.to_hex() + "\"]}\n");
  }
  std::size_t i = 0;
  // Each iteration writes one share, then reads lines until one carries "result", skipping any
  // notifications that arrive in between.
  for (auto _ : bench) {
    // The index wraps after 4096, but the 4000 iterations keep every share unique.
    co_await asio::async_write(s, asio::buffer(shares[i++ % shares.size()]), asio::use_awaitable);
    std::string answer;
    do answer = co_await line();
    while (answer.find("\"result\"") == std::string::npos);
  }
  // Setting this flag is what lets run_until in BM_SubmitRoundTrip return.
  finished = true;
}

void BM_SubmitRoundTrip(benchmark::State& bench) {
  Pool pool;
  bool finished = false;
  asio::co_spawn(pool.io, submit_loop(pool, bench, finished), asio::detached);
  // The benchmark's timed loop runs inside submit_loop; this thread only drives `io` until that
  // loop ends.
  pool.run_until([&] { return finished; });
}
// Each share may be sent once; later ones would be duplicates.
BENCHMARK(BM_SubmitRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(4000);

}  // namespace
