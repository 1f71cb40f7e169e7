#pragma once
// The node's HTTP/1.1 server: accepts TCP connections and serves a
// GuardedRouter over each of them with keep-alive.
//
// Threads: every connection is one coroutine on a strand of the program's
// I/O context, where it reads requests and applies the guards. For a plain
// route handler, which takes the chain's locks and may block, the coroutine
// moves to the blocking executor handed in, runs the handler and starts
// writing the answer there; the write's completion returns it to its
// strand. An asynchronous handler is awaited on the strand: it never
// blocks, and decides itself what goes to a pool.
//
// Bounds on what a client can make the server hold: at most
// max_connections connections in all and max_connections_per_address from
// one IP address (a connection beyond either is closed as soon as it is
// accepted, before anything is allocated for it), so that the descriptors
// the node needs for its peers and its database stay free. Clients on
// 127.0.0.1 and ::1 (the pool and miners beside the node; 127.0.0.1 also as
// a dual-stack listener shows it, ::ffff:127.0.0.1) are held to their share
// per address only and stay out of the total, so that other addresses
// filling the total never lock them out (those three addresses add at most
// three shares to the descriptors held). Then a request header of at most
// REQUEST_HEADER_LIMIT bytes, a body of at most REQUEST_BODY_LIMIT (a
// declared length above it is refused before anything is read), and a
// deadline on reading each request and on writing each answer, so that an
// idle or trickling client cannot keep a connection for ever.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node/http/middleware.hpp"

namespace corvane::node::http {

// The request line and header fields together.
inline constexpr std::size_t REQUEST_HEADER_LIMIT = 16 * 1024;
// From the first byte of a request (or the end of the previous answer on a
// kept-alive connection) to its last body byte.
inline constexpr std::chrono::seconds REQUEST_READ_DEADLINE{30};
inline constexpr std::chrono::seconds RESPONSE_WRITE_DEADLINE{30};

// Connections served at once: in all (local clients apart) and from one address.
inline constexpr std::size_t MAX_CONNECTIONS = 1024;
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 128;

struct ServerOptions {
  std::chrono::milliseconds read_deadline = REQUEST_READ_DEADLINE;
  std::chrono::milliseconds write_deadline = RESPONSE_WRITE_DEADLINE;
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_connections_per_address = MAX_CONNECTIONS_PER_ADDRESS;
};

// Accepts on `acceptor` until it is closed or the coroutine is cancelled;
// each connection gets its own coroutine on a new strand.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::shared_ptr<const GuardedRouter> router,
                                        boost::asio::any_io_executor blocking, ServerOptions options = {});

}  // namespace corvane::node::http
