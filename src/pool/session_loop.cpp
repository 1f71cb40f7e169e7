// The connection task: reader, loop and time limits, generic over the plain
// and the TLS stream.

#include <array>
#include <atomic>
#include <exception>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pool/session.hpp"
#include "pool/stream_watchdog.hpp"
#include "serialization/encoding.hpp"
#include "support_io/log.hpp"

namespace corvane::pool {

namespace asio = boost::asio;
namespace log = support_io::log;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Log target for this file's session messages; tls_main logs its handshake failure under
// "pool::server" instead.
constexpr const char* TARGET = "pool::session";
// The reader's buffer; lines are put together from it up to the line cap.
constexpr std::size_t READ_CHUNK = 8192;
// Names the registry entries of one connection; never 0.
std::atomic<std::uint64_t> next_connection_id{1};

// One reader event: a complete line with its line feed and at most one trailing carriage return
// removed, a line over the cap, or the end of input (read error, end of stream, or a line that is
// not UTF-8); text is filled only for Line.
struct LineEvent {
  enum class Kind : std::uint8_t { Line, TooLong, End };
  Kind kind = Kind::End;
  std::string text;
};
// One line ahead of the loop; the reader waits for room.
using LineChannel = asio::experimental::concurrent_channel<void(error_code, LineEvent)>;

// Ends the channel for both sides. close() alone wakes only a waiting
// receiver: a reader waiting for room for its next line would wait for
// ever, and the connection would keep its permit, its extranonce1 and its
// registry entry.
void end_lines(LineChannel& lines) {
  // cancel() completes pending sends and receives with channel_cancelled, and close() then makes
  // any later send or receive fail at once, so neither side can suspend on the channel again.
  lines.cancel();
  lines.close();
}

template <class Stream>
asio::awaitable<void> read_lines(const std::shared_ptr<Stream>& stream, LineChannel& out) {
  // The send is awaited through as_tuple, so a cancelled or closed channel comes back as an error
  // code instead of an exception.
  auto deliver = [&out](LineEvent::Kind kind, std::string text) {
    LineEvent event{kind, std::move(text)};
    return out.async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
  };
  std::array<char, READ_CHUNK> buf{};
  std::string line;
  for (;;) {
    // A read error or end of stream delivers End; a partial line still in the buffer is dropped.
    const auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await deliver(LineEvent::Kind::End, {});
      co_return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c != '\n') {
        line.push_back(c);
        // One carriage return may still follow the longest line; anything
        // else past it can only make the line longer.
        if (line.size() > MAX_LINE_BYTES + 1 || (line.size() == MAX_LINE_BYTES + 1 && c != '\r')) {
          // With MAX_LINE_BYTES = 65,536, a 65,537th byte is kept only if it is '\r', and a
          // 65,538th byte of any kind ends the read at once, without waiting for the line feed.
          co_await deliver(LineEvent::Kind::TooLong, {});
          co_return;
        }
        continue;
      }
      // Only one carriage return is removed: "abc\r\r\n" yields "abc\r".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > MAX_LINE_BYTES) {
        co_await deliver(LineEvent::Kind::TooLong, {});
        co_return;
      }
      // The bytes are viewed as unsigned for the UTF-8 check; a failing line ends the session as
      // End, which the loop does not log, unlike TooLong.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
      if (!serialization::valid_utf8(std::span(bytes, line.size()))) {
        co_await deliver(LineEvent::Kind::End, {});
        co_return;
      }
      // std::exchange hands the text to the event and leaves line empty for the next one; with
      // channel capacity 1, the reader suspends here until the loop has taken the previous event.
      auto sending = deliver(LineEvent::Kind::Line, std::exchange(line, std::string()));
      const auto [send_ec] = co_await std::move(sending);
      // The send fails only after end_lines has cancelled or closed the channel.
      if (send_ec) co_return;  // the loop has ended
    }
  }
}

// Each write arms a Watchdog on the shared stream for the write limit and disarms it once the
// write completes.
template <class Stream>
LineWriter make_writer(std::shared_ptr<Stream> stream, Clock::duration limit) {
  return [stream = std::move(stream), limit](const std::string& text) -> asio::awaitable<bool> {
    // The line is a local copy with the line feed appended, so the buffer lives in this coroutine
    // frame for the whole write.
    std::string line = text + '\n';
    Watchdog<Stream> watchdog(co_await asio::this_coro::executor, stream, limit);
    const auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    watchdog.disarm();
    // True only without an error and with every byte written, the line feed included.
    co_return !ec && n == line.size();
  };
}

// The last job pushed: height and previous hash as send_current_job reported them, plus the
// template sequence read just before that push.
struct Memo {
  std::uint64_t height;
  Hash prev_hash;
  std::uint64_t seq;
};

// Pushes a job unless the memo already names the current template and
// sequence.
asio::awaitable<void> job_check(const LineWriter& writer, const Session& session, SharedState& state,
                                std::optional<Memo>& memo) {
  // Without a template nothing is pushed and the memo is kept as it is.
  const auto work = state.template_snapshot();
  if (!work) co_return;
  const std::uint64_t seq = state.template_seq.current();
  // Any difference resends: with memo {100, H, 7} and the sequence now 8 at the same height and
  // hash, a new job goes out and the memo becomes {100, H, 8}.
  if (memo && memo->height == work->tmpl.height && memo->prev_hash == work->tmpl.prev_hash && memo->seq == seq) {
    co_return;
  }
  const auto sent = co_await send_current_job(writer, session, state);
  // An empty result clears the memo, so the next check tries the push again.
  memo = sent ? std::optional<Memo>(Memo{sent->first, sent->second, seq}) : std::nullopt;
}

// Dispatches one request and writes its response; false ends the session.
asio::awaitable<bool> handle_line(const std::string& line, Session& session, SharedState& state,
                                  const LineWriter& writer, std::optional<Memo>& memo) {
  // Unparseable JSON closes the connection after a debug log, with no error response written.
  auto request = stratum::parse_request(line);
  if (!request) {
    CORVANE_LOG_DEBUG(TARGET, "malformed JSON: " + request.error(), log::kv("peer", session.peer));
    co_return false;
  }
  stratum::StratumResponse response;
  if (request->method == "mining.subscribe") {
    response = handle_subscribe(*request, session, state);
  } else if (request->method == "mining.authorize") {
    response = handle_authorize(*request, session, state);
  } else if (request->method == "mining.submit") {
    response = co_await handle_submit(*request, session, writer, state);
  } else {
    // An unknown method gets an error response, and the connection stays open.
    response = stratum::StratumResponse::err(*request, stratum::CODE_BAD_REQUEST, "unknown method");
  }
  const std::string reply = response.to_json();
  if (!co_await writer(reply)) co_return false;
  // After a successful authorize the miner gets the reply first, then the share target, then the
  // first job; the sequence is read before the push, as in job_check.
  if (request->method == "mining.authorize" && session.authorized) {
    if (!co_await send_set_difficulty(writer, session, session.share_target)) co_return false;
    const std::uint64_t seq = state.template_seq.current();
    const auto sent = co_await send_current_job(writer, session, state);
    memo = sent ? std::optional<Memo>(Memo{sent->first, sent->second, seq}) : std::nullopt;
  }
  co_return true;
}

// Waits on three sources at once (the next line, a template-sequence notification and the tick
// timer) and, after each wakeup, applies the time limits and re-checks the job.
template <class Stream>
asio::awaitable<void> session_loop(const std::shared_ptr<Stream>& stream, LineChannel& lines, Session& session,
                                   SharedState& state, const SessionLimits& limits, Clock::time_point accepted_at) {
  const auto ex = co_await asio::this_coro::executor;
  // Taken now: the sequence current at the start counts as seen.
  auto seq = state.template_seq.subscribe(ex);
  const LineWriter writer = make_writer(stream, limits.write);
  std::optional<Memo> memo;
  asio::steady_timer ticker(ex);
  Clock::time_point next_tick = Clock::now();  // the first tick fires at once
  Clock::time_point last_line = accepted_at;

  for (;;) {
    // Re-armed on every pass to the same next_tick when no tick fired, so incoming lines never
    // push the tick later.
    ticker.expires_at(next_tick);
    // Every branch that completed is handled, so a line that arrives as the
    // others fire is never lost, and none of them starves the others.
    auto [order, line_ec, event, seq_ec, tick_ec] =
        co_await asio::experimental::make_parallel_group(lines.async_receive(asio::deferred),
                                                         seq.slot().async_receive(asio::deferred),
                                                         ticker.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)seq_ec;
    // wait_for_one cancels the branches still pending, so they complete with operation_aborted or
    // channel_cancelled.
    const auto now = Clock::now();
    if (!tick_ec) {
      // Missed ticks are skipped, not made up in a burst.
      next_tick += limits.tick;
      // Example with a 1 s tick: next_tick was T and a slow request returns at T+3.5 s; T+1 is
      // already past, so the next tick is set to T+4.5 s.
      if (next_tick <= now) next_tick = now + limits.tick;
    }
    if (!line_ec) {
      // Any event, End included, resets the idle clock.
      last_line = now;
      if (event.kind == LineEvent::Kind::End) co_return;
      if (event.kind == LineEvent::Kind::TooLong) {
        CORVANE_LOG_WARN(TARGET, "message too large, dropping connection", log::kv("peer", session.peer));
        co_return;
      }
      if (!co_await handle_line(event.text, session, state, writer, memo)) co_return;
    } else if (line_ec != asio::error::operation_aborted && line_ec != asio::experimental::error::channel_cancelled) {
      co_return;
    }
    if (!tick_ec) {
      // Both limits are checked only on a tick, so they take effect up to about one tick late.
      if (!session.authorized && now - accepted_at >= limits.handshake) {
        CORVANE_LOG_WARN(TARGET, "no subscribe and authorize in time, dropping connection",
                         log::kv("peer", session.peer));
        co_return;
      }
      if (session.authorized && now - last_line >= limits.idle) {
        CORVANE_LOG_WARN(TARGET, "idle connection, dropping", log::kv("peer", session.peer));
        co_return;
      }
    }
    // Runs after every wakeup, including a sequence notification, so a new template reaches the
    // miner on the same pass; the memo prevents duplicate pushes.
    if (session.authorized) co_await job_check(writer, session, state, memo);
  }
}

// Formats the endpoint through operator<<.
std::string peer_text(const tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

template <class Stream>
asio::awaitable<void> run_session(const std::shared_ptr<Stream>& stream, const std::string& peer, SharedState& state,
                                  const SessionSettings& settings, Clock::time_point accepted_at) {
  // Each connection holds one extranonce1 lease; when none is free the stream is closed before any
  // Session exists, and the lease is held until run_session returns.
  auto lease = state.extranonces.acquire();
  if (!lease) {
    close_stream(*stream);
    co_return;
  }
  error_code ignored;
  // A failure to enable TCP keep-alive is ignored.
  stream->lowest_layer().set_option(tcp::socket::keep_alive(true), ignored);
  Session session = Session::create(peer, lease->value(), settings.initial_share_target);
  // Relaxed ordering is enough, because only distinct values are needed; the counter starts at 1,
  // so a session from this loop never gets 0.
  session.connection_id = next_connection_id.fetch_add(1, std::memory_order_relaxed);
  CORVANE_LOG_INFO(TARGET, "worker connected", log::kv("peer", session.peer));

  // Capacity 1: at most one event waits between the reader and the loop.
  LineChannel lines(co_await asio::this_coro::executor, 1);
  // Captures run_session's locals by reference; they live until the && below completes.
  auto loop = [&]() -> asio::awaitable<void> {
    try {
      co_await session_loop(stream, lines, session, state, settings.limits, accepted_at);
    } catch (const std::exception& e) {
      CORVANE_LOG_ERROR(TARGET, "session failed", log::kv("peer", session.peer), log::kv("error", e.what()));
    }
    // Wakes the reader wherever it waits: for room in the channel, or (once
    // the stream is closed) for bytes.
    end_lines(lines);
    // Closing the stream completes a reader that is blocked in async_read_some.
    close_stream(*stream);
  };
  using namespace asio::experimental::awaitable_operators;
  // && runs the reader and the loop concurrently and resumes only when both have finished.
  co_await (read_lines(stream, lines) && loop());

  // Runs only after both tasks have ended, so no share can still be handled when this connection's
  // entries leave.
  leave_registry(session, state);
  CORVANE_LOG_INFO(TARGET, "worker disconnected", log::kv("peer", session.peer));
}

asio::awaitable<void> plain_main(tcp::socket socket, std::shared_ptr<SharedState> state, SessionSettings settings) {
  const auto accepted_at = Clock::now();
  error_code ec;
  // The endpoint is read before the socket is moved; a socket with no remote endpoint is closed
  // without a session.
  const auto ep = socket.remote_endpoint(ec);
  auto stream = std::make_shared<tcp::socket>(std::move(socket));
  if (ec) {
    close_stream(*stream);
    co_return;
  }
  const std::string peer = peer_text(ep);
  co_await run_session(stream, peer, *state, settings, accepted_at);
}

asio::awaitable<void> tls_main(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                               std::shared_ptr<SharedState> state, SessionSettings settings) {
  const auto accepted_at = Clock::now();
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  // A failed endpoint lookup does not stop the handshake, but it aborts the session afterwards
  // through the check below.
  const std::string peer = ec ? std::string("unknown") : peer_text(ep);
  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
  {
    // The handshake counts against the time to subscribe and authorize.
    Watchdog<asio::ssl::stream<tcp::socket>> watchdog(co_await asio::this_coro::executor, stream,
                                                      settings.limits.handshake);
    // accepted_at was taken before the handshake, so handshake time counts toward the
    // subscribe-and-authorize limit.
    const auto [hs] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                       asio::as_tuple(asio::use_awaitable));
    watchdog.disarm();
    if (hs || ec) {
      CORVANE_LOG_WARN("pool::server", "Stratum TLS handshake failed", log::kv("peer", peer),
                       log::kv("error", (hs ? hs : ec).message()));
      close_stream(*stream);
      co_return;
    }
  }
  co_await run_session(stream, peer, *state, settings, accepted_at);
}

asio::awaitable<void> established_tls_main(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream, tcp::endpoint ep,
                                          std::shared_ptr<SharedState> state, SessionSettings settings) {
  // The limit runs from this call, because the accept loop timed the handshake itself.
  co_await run_session(stream, peer_text(ep), *state, settings, Clock::now());
}

// Exceptions never leave a connection task.
asio::awaitable<void> guarded(asio::awaitable<void> task) {
  // Catches exceptions from the setup steps and from run_session outside the loop's own try.
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    CORVANE_LOG_ERROR(TARGET, "session failed", log::kv("error", e.what()));
  }
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<SharedState> state,
                                        SessionSettings settings) {
  // Each connection gets its own strand on the socket's executor; the coroutines started inside
  // inherit it, so the reader, the loop and the handlers run one at a time.
  auto strand = asio::make_strand(socket.get_executor());
  // Built outside the co_await: GCC mishandles class-type temporaries that
  // live across a suspension.
  auto task = guarded(plain_main(std::move(socket), std::move(state), settings));
  // The caller resumes only when the session has ended.
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> handle_tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                            std::shared_ptr<SharedState> state, SessionSettings settings) {
  auto strand = asio::make_strand(socket.get_executor());
  auto task = guarded(tls_main(std::move(socket), std::move(tls), std::move(state), settings));
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> handle_established_tls_connection(asio::ssl::stream<tcp::socket> stream, tcp::endpoint peer,
                                                       std::shared_ptr<SharedState> state, SessionSettings settings) {
  auto strand = asio::make_strand(stream.get_executor());
  // Moved into a shared_ptr because the reader, the writer and the watchdogs all hold the stream.
  auto shared = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(stream));
  auto task = guarded(established_tls_main(std::move(shared), peer, std::move(state), settings));
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace corvane::pool
