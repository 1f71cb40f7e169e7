#pragma once
// The seam between the node's run sequence and its HTTP API.
//
// The run sequence parses and binds the listener (its failures end the node
// with status 1) and then hands the bound listener to the server that
// `BuildRouter` produced. The server owns the listener from then on, accepts
// connections on the io_context, makes each client's socket address
// available to its handlers, and runs blocking work (validation, dataset
// roots, disk) on the runtime's blocking pool. It runs until its task is
// aborted at shutdown (terminal cancellation of its current wait); should
// serving end by itself, it returns the error text, which is logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node/app/app_state.hpp"
#include "node/app/runtime.hpp"

namespace corvane::node::app {

using HttpServe =
    std::function<boost::asio::awaitable<std::optional<std::string>>(boost::asio::ip::tcp::acceptor listener)>;

// Builds the node's router over one shared handle of the state; cannot fail.
using BuildRouter = std::function<HttpServe(std::shared_ptr<AppState> state, Runtime& runtime)>;

// A server without routes: every request is answered 404. For a node built
// without its HTTP API, and for tests of the program shell.
BuildRouter not_found_router();

}  // namespace corvane::node::app
