/*
 * Exercises the node runtime: an io_context for coroutines and a separate pool for blocking work,
 * with run_blocking moving work to the pool and back, a shutdown flag whose subscribers are all
 * woken by one set, and task handles whose abort ends a suspended coroutine. Results cross from
 * the io thread to the test thread through promises, each waited on for at most ten seconds.
 */
#include "node/app/runtime.hpp"

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace corvane::node::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheIoContext) {
  Runtime rt(2, 2);
  rt.start();
  std::promise<std::pair<bool, bool>> where;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        // The work returns -1 if it finds itself on the io context, so v == 41 shows it ran on the
        // pool, and the check after co_await shows the coroutine resumed on io.
        const int v = co_await run_blocking(rt.blocking(), [&] { return rt.io().get_executor().running_in_this_thread() ? -1 : 41; });
        where.set_value({v == 41, rt.io().get_executor().running_in_this_thread()});
      },
      asio::detached);
  auto fut = where.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const auto [off_io, back_on_io] = fut.get();
  EXPECT_TRUE(off_io);
  EXPECT_TRUE(back_on_io);
}

TEST(Runtime, FlagWakesEveryReceiverAndAbortEndsAWaitingTask) {
  Runtime rt(2, 1);
  rt.start();
  auto flag = ShutdownFlag::create();
  std::promise<bool> woke1;
  std::promise<bool> woke2;
  auto waiter = [](ShutdownFlag::Receiver r, std::promise<bool>& p) -> asio::awaitable<void> {
    co_await r.changed();
    p.set_value(r.get());
  };
  TaskHandle a = TaskHandle::spawn(rt.io(), waiter(flag->subscribe(rt.io()), woke1));
  TaskHandle b = TaskHandle::spawn(rt.io(), waiter(flag->subscribe(rt.io()), woke2));
  flag->set(true);
  auto f1 = woke1.get_future();
  auto f2 = woke2.get_future();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());

  // A task waiting on a timer that would take an hour ends when aborted.
  TaskHandle sleeper = TaskHandle::spawn(rt.io(), []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  }());
  sleeper.abort();
  // Abort completes asynchronously, so finished is polled for up to ten seconds.
  for (int i = 0; i < 1000 && !sleeper.finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sleeper.finished());
}

}  // namespace
}  // namespace corvane::node::app
