// The indexed routes' two steps against the store's lock: the read runs
// under the read lock, the answer is made after it is released, so block
// application never waits for an encoding. Both ways in are covered: inline
// when readers enter at once, and through the blocking pool when a writer
// holds the lock first.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "node/http/handlers.hpp"

namespace corvane::node::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Store = support_io::Locked<std::string>;

// A writer that tries for the lock now; its future is ready once it got
// (and dropped) it. Kept by the caller: dropping it waits for the writer.
std::future<void> writer_tries(Store& store) {
  return std::async(std::launch::async, [&store] { (void)store.write(); });
}

TEST(IndexedRead, AnswerIsMadeAfterTheReadLockIsReleased) {
  for (const bool writer_first : {false, true}) {
    SCOPED_TRACE(writer_first ? "a writer holds the lock first" : "readers enter at once");
    Store store(std::string("block"));
    asio::io_context io;
    asio::thread_pool pool(1);
    std::future<void> during_read;
    std::future<void> during_render;
    bool writer_kept_out_of_read = false;
    bool writer_let_into_render = false;

    std::optional<Store::WriteGuard> first;
    if (writer_first) first.emplace(store.write());
    auto answer = asio::co_spawn(
        io,
        read_then_render(
            store, pool,
            [&](const std::string& value) -> StoreRead<std::string> {
              // The probe itself: a writer cannot get in while we read.
              during_read = writer_tries(store);
              writer_kept_out_of_read = during_read.wait_for(200ms) == std::future_status::timeout;
              return value;
            },
            [&](const std::string& value) {
              during_render = writer_tries(store);
              writer_let_into_render = during_render.wait_for(5s) == std::future_status::ready;
              Response r;
              r.body = value;
              return r;
            }),
        asio::use_future);
    std::thread runner([&] { io.run(); });
    if (writer_first) {
      // Long enough for the read to find the lock taken and move to the pool.
      std::this_thread::sleep_for(100ms);
      first.reset();
    }
    EXPECT_EQ(answer.get().body, "block");
    runner.join();
    pool.join();
    EXPECT_TRUE(writer_kept_out_of_read);
    EXPECT_TRUE(writer_let_into_render);
  }
}

}  // namespace
}  // namespace corvane::node::http
