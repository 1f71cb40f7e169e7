/*
 * real() builds the production timeline: the steady clock, and a sleep on a steady_timer.
 */
#include "pool/timeline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::pool {

namespace asio = boost::asio;

Timeline Timeline::real() {
  return Timeline{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        // as_tuple keeps cancellation or a timer error from throwing; the sleep then simply ends
        // early.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
  };
}

}  // namespace corvane::pool
