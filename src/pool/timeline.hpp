#pragma once
// The clock and the sleep of the pool's timed tasks: the start-up wait for
// usable templates, the template poller and the snapshot saver. They are
// injected so that tests drive those tasks on a timeline of their own and
// tell "before" from "after" exactly, however slow the machine; real() is
// the steady clock and a timer on the calling task's executor.
//
// Thread contract: a Timeline is two functions and no state of its own;
// real()'s may be called from any task. A sleep of zero or less completes
// at once, after a pass through the executor.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace corvane::pool {

struct Timeline {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  static Timeline real();
};

}  // namespace corvane::pool
