#pragma once
// The node program's entry and its life after start-up: runtime, command
// line, logging, start-up, the HTTP listener, the signal watcher, the
// resource monitor, the serving loop and the ordered shutdown.
//
// Shutdown begins when SIGINT sets the shutdown flag; from then on no block
// application begins, and the shutdown sequence first waits for those under
// way, so that the short grace at the very end only ever cuts validations
// and dataset generations. Only SIGINT is handled: its handler stays
// installed until the process ends, so a second interrupt during shutdown
// does nothing. A failure before serving ends the program with "Error: "
// and the debug rendering of NodeError on standard error and status 1.

#include <memory>
#include <string>
#include <vector>

#include "node/app/app_state.hpp"
#include "node/app/http_hook.hpp"
#include "node/app/runtime.hpp"
#include "support/result.hpp"

namespace corvane::node::app {

// The whole program: `args` excludes the program name. Returns the exit status.
int node_main(const std::vector<std::string>& args, const BuildRouter& build_router);

// Binds the HTTP listener, spawns the signal watcher, the resource monitor
// and the HTTP server, serves until shutdown and then shuts down in order.
boost::asio::awaitable<support::Result<void, NodeError>> run(std::shared_ptr<AppState> state, Runtime& runtime,
                                                             const BuildRouter& build_router);

// Parses an HTTP bind address: an IPv4 address and port, or a bracketed
// IPv6 address and port; host names are not resolved. The error is the
// parse error's text.
support::Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);

}  // namespace corvane::node::app
