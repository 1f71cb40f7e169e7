// The node shell's side of the P2P node: one log line per event, with its
// level, message and fields as the operator reads them; and the mutex that
// lets HTTP handlers in between two passes of the main loop, in arrival order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/app/p2p_event_log.hpp"
#include "node/app/p2p_handle.hpp"
#include "support_io/log.hpp"

namespace corvane::node::app {
namespace {

namespace asio = boost::asio;
namespace log = support_io::log;
namespace ev = p2p::p2p_event;
using namespace std::chrono_literals;

// A fixed seed makes the local peer id the same on every run, so the expected full_addr in the
// listening-address line can be built from it.
libp2p::PeerId local_id() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  return libp2p::PeerId::from_public_key(libp2p::Ed25519Keypair::from_seed(seed).public_key());
}

// Pads the two header bytes out to 34 with copies of n, so each n gives its own peer id; value()
// assumes from_bytes accepts that layout.
libp2p::PeerId peer(std::uint8_t n) {
  libp2p::Bytes mh{0x12, 0x20};
  mh.resize(34, n);
  return libp2p::PeerId::from_bytes(mh).value();
}

// Sends every log line written while it lives into lines, through the given level filter; the
// destructor puts back the default sink and the info filter so one test's setting does not reach
// the next.
struct Captured {
  std::vector<std::string> lines;
  explicit Captured(const char* filter) {
    log::set_filter(filter);
    log::set_sink([this](std::string_view l) {
      // Without the time stamp: "LEVEL target: message fields".
      l.remove_prefix(std::min(l.size(), l.find(' ')));
      // Levels are padded to five characters, so a short one leaves extra spaces after the time
      // stamp: "ts  INFO x" loses "ts" on the line above, then both spaces here, leaving "INFO x";
      // a line with no space at all ends up empty.
      l.remove_prefix(std::min(l.size(), l.find_first_not_of(' ')));
      lines.emplace_back(l);
    });
  }
  ~Captured() {
    log::reset_sink();
    log::set_filter("info");
  }
};

// Logs one event while a capture lives only for this call, then returns the lines it caught;
// standalone changes only which message BootstrapNoNodes gives, as the cases below show.
std::vector<std::string> logged(p2p::P2pEvent event, bool standalone = false, const char* filter = "debug") {
  Captured c(filter);
  log_p2p_event(std::move(event), standalone, local_id());
  return c.lines;
}

// A value holding a line break is written quoted with the break escaped as \n, while plain values
// such as timeout "x" are written as they are.
TEST(P2pEventLog, EachEventIsOneLineWithItsLevelMessageAndFields) {
  const std::string id = local_id().to_base58();
  const std::string p = "PeerId(\"" + peer(9).to_base58() + "\")";
  const struct {
    p2p::P2pEvent event;
    bool standalone;
    std::string line;
  } cases[] = {
      {ev::PeerConnected{peer(9)}, false, " INFO corvane_node::app: peer connected peer_id=" + p},
      {ev::PeerDisconnected{peer(9)}, false, " INFO corvane_node::app: peer disconnected peer_id=" + p},
      {ev::ListenAddressAdded{libp2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/30335").value()}, false,
       " INFO corvane_node::app: p2p listening — use full_addr in bootstrap_nodes.toml addr=/ip4/0.0.0.0/tcp/30335 "
       "full_addr=/ip4/0.0.0.0/tcp/30335/p2p/" + id},
      {ev::PeerBanned{peer(9)}, false, " WARN corvane_node::app: peer banned peer_id=" + p},
      {ev::BootstrapStarted{3}, false, " INFO corvane_node::app: bootstrap: dialing 3 bootstrap node(s) count=3"},
      {ev::BootstrapNoNodes{}, true, " INFO corvane_node::app: bootstrap: standalone mode — peer discovery disabled"},
      {ev::BootstrapNoNodes{}, false,
       " WARN corvane_node::app: node isolated: no bootstrap nodes configured — node will not discover peers. Add "
       "bootstrap_nodes.toml to data_dir/p2p/<profile>/ or use --standalone for local dev."},
      {ev::RateLimited{peer(9)}, false,
       " WARN corvane_node::app: p2p rate limited: gossip from peer throttled peer_id=" + p},
      {ev::SyncProgress{10, 40, 25}, false,
       " INFO corvane_node::app: sync progress local_tip=10 target_tip=40 percent=25"},
      {ev::SyncComplete{40}, false, " INFO corvane_node::app: sync complete, entering Running mode tip=40"},
      {ev::SyncWindowFailed{peer(9), {100, 611}, "timeout \"x\""}, false,
       " WARN corvane_node::app: sync window failed peer_id=" + p + " window=(100, 611) reason=timeout \"x\""},
      // A line break from a peer cannot start a line of its own.
      {ev::SyncWindowFailed{peer(9), {1, 2}, "bad\nERROR forged"}, false,
       " WARN corvane_node::app: sync window failed peer_id=" + p + " window=(1, 2) reason=\"bad\\nERROR forged\""},
      {ev::ReorgTooDeep{peer(9), 50, 200, 150}, false,
       "ERROR corvane_node::app: reorg too deep: fork 150 blocos abaixo do tip — cadeia local preservada; re-sync "
       "manual necessário (R6d) peer_id=" + p + " fork_point=50 local_tip=200 depth=150"},
      {ev::PingSuccess{peer(9), 1500us}, false,
       "DEBUG corvane_node::app: p2p event other=PingSuccess { peer_id: " + p + ", rtt: 1.5ms }"},
      {ev::PeerRejectedProfileMismatch{peer(9), "a", "b\nINFO forged"}, false,
       "DEBUG corvane_node::app: p2p event other=PeerRejectedProfileMismatch { peer_id: " + p +
           ", expected: \"a\", received: \"b\\nINFO forged\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto lines = logged(c.event, c.standalone);
    ASSERT_EQ(lines.size(), 1u);
    // The expected lines carry a leading space before four-letter levels so they line up with
    // ERROR and DEBUG; it is stripped here to match the padding the sink removed.
    EXPECT_EQ(lines[0], c.line.substr(c.line.find_first_not_of(' ')));
  }
}

// The filter is a minimum level: DEBUG events vanish under info, an INFO event vanishes under
// warn, and an ERROR event still passes under error.
TEST(P2pEventLog, LinesBelowTheFilterAreNotWritten) {
  EXPECT_TRUE(logged(ev::PingSuccess{peer(1), 5ms}, false, "info").empty());
  EXPECT_TRUE(logged(ev::GossipSubscribed{peer(1), "t"}, false, "info").empty());
  EXPECT_TRUE(logged(ev::PeerConnected{peer(1)}, false, "warn").empty());
  EXPECT_EQ(logged(ev::ReorgTooDeep{peer(1), 1, 2, 3}, false, "error").size(), 1u);
}

// ---- the fair mutex

TEST(FairMutex, WaitersGetItInArrivalOrderWhetherTasksOrThreads) {
  asio::io_context io;
  FairMutex mutex;
  std::vector<std::string> order;
  std::mutex order_mu;
  const auto note = [&](std::string who) {
    std::lock_guard l(order_mu);
    order.push_back(std::move(who));
  };

  // Held by the test so every later caller has to queue behind it.
  auto first = mutex.lock();
  // A thread queues, then a task, then another thread.
  std::thread t1([&] {
    auto g = mutex.lock();
    note("thread 1");
  });
  // Gives thread 1 time to reach lock() and queue before the task does; the expected order rests
  // on these sleeps.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> task_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.async_lock();
        note("task");
        task_done = true;
      },
      asio::detached);
  io.poll();  // the task is now in line
  std::thread t2([&] {
    std::this_thread::sleep_for(20ms);
    auto g = mutex.lock();
    note("thread 2");
  });
  std::this_thread::sleep_for(60ms);
  // Sixty milliseconds in, nobody has run yet, because first still holds the mutex.
  EXPECT_TRUE(order.empty());
  first.release();
  // When thread 1 leaves its scope the mutex passes to the task, which runs only while this thread
  // drives io, hence the loop below.
  t1.join();
  while (!task_done) io.run_one_for(10ms);
  t2.join();
  EXPECT_EQ(order, (std::vector<std::string>{"thread 1", "task", "thread 2"}));
  // Free again.
  EXPECT_TRUE(mutex.lock().owns());
}

// Cancelling a task while it is queued has to take it out of the line, which the immediate lock()
// after the release shows.
TEST(FairMutex, ATaskThatLeavesTheLinePassesTheMutexOn) {
  asio::io_context io;
  FairMutex mutex;
  auto held = mutex.lock();
  asio::cancellation_signal cancel;
  bool gave_up = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto g = co_await mutex.async_lock();
        } catch (const boost::system::system_error&) {
          gave_up = true;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  // Terminal cancellation makes async_lock fail, and the error reaches the coroutine as the
  // system_error caught above once the next poll runs it.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(gave_up);
  held.release();
  // Nobody is left in line: a thread gets it at once.
  EXPECT_TRUE(mutex.lock().owns());
}

}  // namespace
}  // namespace corvane::node::app
