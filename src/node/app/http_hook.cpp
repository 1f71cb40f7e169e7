/*
 * Serves a listener that answers every request with 404 and then closes the connection.
 * serve_not_found accepts in a loop and spawns a detached answer_404 for each client, so a slow
 * client never holds up accepting. answer_404 waits for either the end of the request head or a
 * ten-second deadline and replies only if the head arrived first.
 */
#include "node/app/http_hook.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace corvane::node::app {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A request head larger than this is not read further.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
constexpr auto READ_DEADLINE = std::chrono::seconds(10);
constexpr std::string_view NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

asio::awaitable<void> answer_404(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::streambuf head(MAX_HEAD_BYTES);
  asio::steady_timer deadline(socket.get_executor(), READ_DEADLINE);
  boost::system::error_code ec;
  // The || operator cancels whichever operation loses, and index 0 means the read finished first.
  // A head larger than MAX_HEAD_BYTES makes the read end with an error, so that client, like one
  // that timed out, is dropped without a reply.
  auto which = co_await (asio::async_read_until(socket, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec)) ||
                         deadline.async_wait(asio::use_awaitable));
  if (which.index() != 0 || ec) co_return;
  co_await asio::async_write(socket, asio::buffer(NOT_FOUND), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<std::optional<std::string>> serve_not_found(tcp::acceptor listener) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An accept aborted at shutdown ends serving normally, with no error text.
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) continue;  // a failed accept (a client gone, descriptors short) ends only that client
    asio::co_spawn(listener.get_executor(), answer_404(std::move(socket)), asio::detached);
  }
}

}  // namespace

BuildRouter not_found_router() {
  return [](std::shared_ptr<AppState>, Runtime&) -> HttpServe {
    return [](tcp::acceptor listener) { return serve_not_found(std::move(listener)); };
  };
}

}  // namespace corvane::node::app
