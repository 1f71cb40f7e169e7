#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "miner/channels.hpp"

namespace {

using namespace corvane::miner;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Channel, BoundedAndClosedOnlyAfterTheQueuedValues) {
  auto channel = make_channel<int>(2);  // named ends: lambdas capture them
  auto& tx = channel.first;
  auto& rx = channel.second;
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);

  // A blocking send waits for room.
  std::thread later([&tx] { EXPECT_TRUE(tx.send(4)); });
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(v, 1);
  later.join();

  { auto gone = std::move(tx); }  // the last sender leaves
  EXPECT_EQ(rx.recv(), std::optional<int>(2));
  EXPECT_EQ(rx.recv(), std::optional<int>(4));
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Closed);
}

TEST(Channel, SendersCountedAndReceiverLoss) {
  auto [tx, rx] = make_channel<int>(1);
  auto copy = tx;
  { auto gone = std::move(tx); }
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, 10ms), RecvStatus::Empty);  // one sender still there
  { auto gone = std::move(rx); }
  EXPECT_EQ(copy.try_send(1), SendStatus::Closed);
  EXPECT_FALSE(copy.send(2));
}

TEST(Channel, AsynchronousReceiveFromAnotherThread) {
  asio::io_context io;
  auto channel = make_channel<int>(4);  // named ends: lambdas capture them
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<int> got;
  boost::system::error_code last;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, v] = co_await rx.async_receive(io.get_executor(), asio::as_tuple(asio::use_awaitable));
          if (ec) {
            last = ec;
            co_return;
          }
          got.push_back(v);
        }
      },
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) {
      while (tx.try_send(i) == SendStatus::Full) std::this_thread::yield();
    }
  });
  io.run();  // returns once the receive loop has ended
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(last, asio::error::eof);
}

TEST(Channel, CancelledReceiveLeavesLaterValuesQueued) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto channel = make_channel<int>(4);  // named ends: lambdas capture them
  auto& tx = channel.first;
  auto& rx = channel.second;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 20ms);
        auto r = co_await (rx.async_receive(io.get_executor(), asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(tx.try_send(7), SendStatus::Sent);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(v, 7);
}

// A handler without an executor of its own (an operation of a parallel
// group, or a plain function) completes on the receive's executor, never on
// the sending worker's thread or a pool of the system's.
TEST(Channel, HandlerWithoutExecutorCompletesOnTheGivenExecutor) {
  asio::io_context io;
  auto channel = make_channel<int>(4);  // named ends: lambdas capture them
  auto& tx = channel.first;
  auto& rx = channel.second;
  int runs = 0;
  bool on_io = true;
  for (int round = 0; round < 3; ++round) {
    rx.async_receive(io.get_executor(), [&](boost::system::error_code ec, int) {
      ++runs;
      on_io = on_io && !ec && io.get_executor().running_in_this_thread();
    });
    std::thread([&tx] { EXPECT_EQ(tx.try_send(1), SendStatus::Sent); }).join();
    io.restart();
    io.run();
  }
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(on_io);
}

}  // namespace
