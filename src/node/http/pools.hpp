#pragma once
// The runtime's thread pools as the routes see them: where a route hands
// work that blocks (the blocking pool) and where a template's dataset is
// generated (one thread, so generations never run side by side and never
// take the threads other requests need). Plain pointers to pools that
// outlive the router.

#include <boost/asio/thread_pool.hpp>

namespace corvane::node::http {

struct RoutePools {
  boost::asio::thread_pool* blocking = nullptr;
  boost::asio::thread_pool* generation = nullptr;
};

}  // namespace corvane::node::http
