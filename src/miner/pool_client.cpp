/*
 * Runs the miner's side of a Stratum pool connection. It connects over TCP or verified TLS,
 * subscribes and authorizes, feeds pool jobs to the JobSubmitter and sends found shares back,
 * reconnecting with backoff when the connection is lost. For each connection, a detached
 * read_lines task splits the stream into lines and queues them in a shared Connection. The client
 * task takes them through next_event or message_loop, woken by the Connection's wake timer.
 * message_loop interleaves queued lines (line_step), shares (share_step) and the ShutdownWatch.
 * Session holds one connection's state and Client what outlives reconnects; run_pool_client
 * repeats connect, handshake, message_loop.
 */
#include "miner/pool_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "consensus/params.hpp"
#include "crypto/hash.hpp"
#include "crypto/merkle.hpp"
#include "serialization/encoding.hpp"
#include "stratum/messages.hpp"
#include "support/hex.hpp"
#include "support_io/log.hpp"

namespace corvane::miner {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace log = support_io::log;
using asio::ip::tcp;
using support::err;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "miner::pool_client";
// Hands errors back as tuple elements instead of throwing, so every await below checks an
// error_code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Example: attempt 0 waits 1000 ms plus up to 500 ms of jitter. Attempt 5 would be 32000 ms and is
// capped at 30000 ms before the jitter is added.
constexpr std::uint64_t BACKOFF_BASE_MS = 1000;
constexpr std::uint64_t BACKOFF_MAX_MS = 30000;
constexpr std::uint64_t BACKOFF_JITTER_MS = 500;
// Why a pool that overflowed the line queue was dropped.
constexpr const char* FLOODED = "pool sent more lines than the client could queue";
// The buffered reader's chunk.
constexpr std::size_t READ_CHUNK = 8192;
// A line may end in a carriage return before its line feed.
constexpr std::size_t MAX_BUFFERED_LINE = MAX_POOL_LINE_BYTES + 1;
// Wire bytes of the TLS CA file read at most; far above any real bundle.
constexpr std::size_t MAX_CA_FILE_BYTES = 16u << 20;

// Every connection-level failure becomes a Pool error carrying text. run_pool_client later
// searches that text to tell an authorize failure apart.
support::Err<MinerError> pool_error(std::string text) { return err(MinerError{miner_error::Pool{std::move(text)}}); }

// Takes the oldest queued OpenSSL error and then clears the whole queue, so a later call does not
// report this one again. An empty queue gives "unknown error".
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

bool valid_utf8(std::string_view s) {
  // Reinterprets the characters as bytes so the serialization validator can check them.
  return serialization::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool valid_dns_name(std::string_view name) {
  // Checks hostname syntax only: at most 253 characters, one trailing dot dropped, and labels of 1
  // to 63 letters, digits, '-', '_' or '*' that do not start or end with '-'. Example: "a.b."
  // passes as "a.b", "a..b" fails on its empty label, and "-a.b" fails.
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  while (start <= name.size()) {
    // dot is clamped to the end, so the last label is taken without a dot. The break after it ends
    // the loop, since start would then point past the end.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '*';
      if (!ok) return false;
    }
    start = dot + 1;
    if (dot == name.size()) break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The byte stream: TCP, or TLS over TCP, behind one face.

class StratumStream {
 public:
  explicit StratumStream(tcp::socket socket) : plain_(std::move(socket)) {}
  // The TLS form also keeps the SSL context shared with the connector alive.
  StratumStream(tcp::socket socket, std::shared_ptr<ssl::context> ctx)
      : context_(std::move(ctx)), tls_(std::in_place, std::move(socket), *context_) {}

  // Gives nullptr on a plain stream; upgrade_stratum_tls calls it only on a stream built with a
  // context.
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  // The TCP socket underneath either form, used for closing.
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, use_tuple);
    co_return co_await plain_->async_read_some(b, use_tuple);
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(asio::const_buffer b) {
    if (tls_) co_return co_await asio::async_write(*tls_, b, use_tuple);
    co_return co_await asio::async_write(*plain_, b, use_tuple);
  }
  // Errors are ignored because close also runs on sockets that have already failed or closed.
  // Shutting down first makes a pending read in read_lines complete.
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  // context_ is declared before tls_, so it is built first and the reference tls_ takes to
  // *context_ is valid. Members are destroyed in reverse order, so the stream goes before its
  // context.
  std::shared_ptr<ssl::context> context_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

// What the line reader hands over, in order.
struct LineEvent {
  // Only Line carries a pool message. Every other kind is the last event of its connection, and
  // line_step ends the loop on it.
  enum class Kind : std::uint8_t { Line, Closed, ReadError, TooLarge, Flooded };
  Kind kind = Kind::Line;
  std::string text;  // the line without its line feed, or the read error
  // False for a final line cut off by the close, and for non-Line events. read_line counts the
  // feed against the size limit.
  bool had_line_feed = true;
};

// What a queued event costs, so that a flood of empty lines counts too.
std::size_t queued_size(const LineEvent& e) { return sizeof(LineEvent) + e.text.size(); }

// One connection: the stream and the queue its reader task fills.
struct Connection {
  // wake expires at the far future, so a wait on it lasts until push cancels it.
  explicit Connection(StratumStream s, const asio::any_io_executor& ex) : stream(std::move(s)), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  StratumStream stream;
  std::deque<LineEvent> inbox;
  std::size_t inbox_bytes = 0;  // the queued lines, each with its queue entry
  asio::steady_timer wake;  // cancelled whenever the reader adds to the inbox
  bool reader_done = false;

  // False once the queue is over its bounds: its lines are dropped and one
  // Flooded event stands in their place, so the loop ends the connection as
  // soon as it looks again, without working through a backlog first.
  bool push(LineEvent e) {
    inbox_bytes += queued_size(e);
    inbox.push_back(std::move(e));
    // The new event is counted before the check, so the event that crosses MAX_QUEUED_POOL_BYTES
    // is dropped together with everything queued before it.
    const bool within = inbox_bytes <= MAX_QUEUED_POOL_BYTES;
    if (!within) {
      inbox.clear();
      inbox_bytes = 0;
      inbox.push_back({LineEvent::Kind::Flooded, {}, false});
    }
    // cancel only ends a wait already in progress. Both consumers check inbox before they wait, so
    // an event pushed while nobody waits is still seen.
    wake.cancel();
    return within;
  }
  // Requires a non-empty inbox; both callers check that first.
  LineEvent pop() {
    LineEvent e = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= queued_size(e);
    return e;
  }
};

// Reads until the stream ends, fails or a line grows too long, keeping at
// most one line (its terminator included) and one chunk in memory.
asio::awaitable<void> read_lines(std::shared_ptr<Connection> c) {
  // The reader holds its own shared_ptr, so the Connection lives until the reader returns even
  // after the client's pass has ended.
  std::array<char, READ_CHUNK> chunk;
  std::string partial;
  for (;;) {
    // The bytes are handled before ec is looked at, since one read can deliver data together with
    // an error.
    auto [ec, n] = co_await c->stream.read_some(asio::buffer(chunk));
    std::string_view fresh(chunk.data(), n);
    while (!fresh.empty()) {
      const std::size_t lf = fresh.find('\n');
      const std::size_t take = lf == std::string_view::npos ? fresh.size() : lf;
      // Example: with 100 bytes buffered, a chunk whose feed sits at offset 20 adds 20 bytes. The
      // limit counts the line without its feed and leaves one byte for a '\r'.
      if (partial.size() + take > MAX_BUFFERED_LINE) {
        c->push({LineEvent::Kind::TooLarge, {}, false});
        c->reader_done = true;
        co_return;
      }
      partial.append(fresh.substr(0, take));
      if (lf == std::string_view::npos) break;
      fresh.remove_prefix(lf + 1);
      // UTF-8 is checked per complete line, so a multi-byte character split across two reads is
      // judged only once its line ends.
      if (!valid_utf8(partial)) {
        c->push({LineEvent::Kind::ReadError, "read: stream did not contain valid UTF-8", true});
        c->reader_done = true;
        co_return;
      }
      // When push reports a flood, the reader stops. The Flooded event that push queued is what
      // the consumer sees next.
      if (!c->push({LineEvent::Kind::Line, std::move(partial), true})) {
        c->reader_done = true;
        co_return;
      }
      partial.clear();
    }
    if (!ec) continue;
    // A TLS peer that closes without close_notify (stream_truncated) counts as a normal close,
    // like TCP end of file.
    const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated;
    // A last line without a feed is still delivered, before Closed, with had_line_feed false.
    if (closed && !partial.empty()) {
      if (valid_utf8(partial)) {
        c->push({LineEvent::Kind::Line, std::move(partial), false});
      } else {
        c->push({LineEvent::Kind::ReadError, "read: stream did not contain valid UTF-8", false});
        c->reader_done = true;
        co_return;
      }
    }
    if (closed) {
      c->push({LineEvent::Kind::Closed, {}, false});
    } else {
      c->push({LineEvent::Kind::ReadError, "read: " + ec.message(), false});
    }
    c->reader_done = true;
    co_return;
  }
}

// The next event of the reader; a ReadError "read: timed out" once the
// deadline passes first.
asio::awaitable<LineEvent> next_event(Connection& c, std::chrono::steady_clock::duration deadline) {
  // The deadline is fixed on entry, so wake-ups that find the inbox still empty do not extend it.
  const auto end = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (c.inbox.empty()) {
    if (std::chrono::steady_clock::now() >= end) co_return LineEvent{LineEvent::Kind::ReadError, "read: timed out", false};
    timer.expires_at(end);
    // The await ends on whichever comes first, wake being cancelled by push or the deadline timer;
    // the loop then checks the inbox again.
    co_await (c.wake.async_wait(use_tuple) || timer.async_wait(use_tuple));
    // Re-arms wake for the next wait, in this loop or in message_loop.
    c.wake.expires_at(asio::steady_timer::time_point::max());
  }
  co_return c.pop();
}

support::Result<std::string, MinerError> serialize(const nlohmann::json& value) {
  // dump throws on strings that are not valid UTF-8 under its default handler; that throw becomes
  // a Pool error instead of escaping.
  try {
    std::string out;
    out.reserve(128);
    out = value.dump();
    // The line feed terminates the Stratum message on the wire.
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return pool_error(std::string("json serialize: ") + e.what());
  }
}

// Writes one line (its line feed included); the Pool error "write: {}".
asio::awaitable<support::Result<void, MinerError>> send_line(Connection& c, std::string line) {
  // The timer starts with the write, so WRITE_TIMEOUT bounds the whole line. When the timer
  // finishes first, index 1 is set and the write is cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, WRITE_TIMEOUT);
  auto done = co_await (c.stream.write_all(asio::buffer(line)) || timer.async_wait(use_tuple));
  if (done.index() == 1) co_return pool_error("write: timed out");
  const auto [ec, n] = std::get<0>(done);
  if (ec) co_return pool_error("write: " + ec.message());
  co_return support::Result<void, MinerError>{};
}

asio::awaitable<support::Result<void, MinerError>> send_message(Connection& c, const nlohmann::json& value) {
  auto line = serialize(value);
  if (!line) co_return err(line.error());
  co_return co_await send_line(c, std::move(line).value());
}

// A handshake reply: the reader's next line as one JSON value.
asio::awaitable<support::Result<PoolJson, MinerError>> read_line(Connection& c) {
  // Only the handshake uses this, before message_loop takes over the queue. Each reply may take up
  // to HANDSHAKE_REPLY_TIMEOUT.
  const LineEvent e = co_await next_event(c, HANDSHAKE_REPLY_TIMEOUT);
  switch (e.kind) {
    case LineEvent::Kind::Closed:
      co_return pool_error("connection closed");
    case LineEvent::Kind::ReadError:
      co_return pool_error(e.text);
    case LineEvent::Kind::TooLarge:
      co_return pool_error("message too large");
    case LineEvent::Kind::Flooded:
      co_return pool_error(FLOODED);
    case LineEvent::Kind::Line:
      break;
  }
  // Example: a 10-byte line with its feed counts 11 against MAX_POOL_LINE_BYTES. A '\r' is not
  // stripped here.
  if (e.text.size() + (e.had_line_feed ? 1 : 0) > MAX_POOL_LINE_BYTES) co_return pool_error("message too large");
  co_return parse_pool_line(e.text);
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view pool) {
  // rfind takes the last colon, so "[::1]:3333" gives "::1" and "3333". A missing colon, a leading
  // colon or an empty port gives nothing.
  const std::size_t colon = pool.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == pool.size()) return std::nullopt;
  std::string_view host = pool.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(pool.substr(colon + 1))};
}

void enable_keepalive(tcp::socket& s) {
  boost::system::error_code ignored;
  // Every option error is ignored, so keepalive stays best effort and never fails a connect.
  s.set_option(tcp::socket::keep_alive(true), ignored);
  // A vanished pool is noticed in about a minute: 30 s idle, then 3 probes 10 s apart.
  const int idle = 30;
  const int interval = 10;
  const int count = 3;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<support::Result<StratumStream, MinerError>> upgrade_stratum_tls(const PoolMinerConfig& config,
                                                                                tcp::socket socket) {
  // The CA file is read and parsed again for each TLS connection. On failure the socket is closed
  // here, because no stream owns it yet.
  auto connector = stratum_tls_connector(config);
  if (!connector) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return err(connector.error());
  }
  StratumStream stream(std::move(socket), connector->context);
  SSL* native = stream.tls()->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  // A wildcard may only stand for a whole label, so "*.b" can match "a.b" but "x*.b" matches
  // nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string& name = connector->server_name;
  // An IP name is checked against the certificate's IP entries and sends no SNI. A DNS name
  // becomes both the verified host and the SNI name, and both steps must succeed.
  const bool named = connector->server_name_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                                                  : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1 &&
                                                        SSL_set_tlsext_host_name(native, name.c_str()) == 1;
  if (!named) co_return pool_error("invalid TLS server name: " + name);
  stream.tls()->set_verify_mode(ssl::verify_peer);
  // The certificate is checked during the handshake against the store built in
  // stratum_tls_connector.
  auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) {
    stream.close();
    std::string text = ec.message();
    // For failures in the SSL layer, the verify result is appended, e.g. an untrusted or expired
    // certificate, which the bare error text does not name.
    if (ec.category() == asio::error::get_ssl_category()) {
      const long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    co_return pool_error("TLS handshake: " + text);
  }
  co_return std::move(stream);
}

asio::awaitable<support::Result<StratumStream, MinerError>> connect_stratum_stream_unbounded(
    const PoolMinerConfig& config) {
  const auto ex = co_await asio::this_coro::executor;
  const auto hp = split_host_port(config.pool);
  if (!hp) co_return pool_error("tcp connect: invalid pool address " + config.pool);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hp->first, hp->second, use_tuple);
  if (rec) co_return pool_error("tcp connect: " + rec.message());
  // A resolve that succeeds but yields no address is reported on its own.
  if (endpoints.empty()) co_return pool_error("tcp connect: could not resolve to any address");
  tcp::socket socket(ex);
  boost::system::error_code last;
  // Tries each resolved address in order. The socket is closed before every try so a failed
  // attempt leaves nothing behind, and the first success clears last and stops the loop.
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      last = {};
      break;
    }
    last = cec;
  }
  if (last) co_return pool_error("tcp connect: " + last.message());
  enable_keepalive(socket);
  boost::system::error_code ignored;
  // Disables Nagle's algorithm so each short Stratum line is sent at once.
  socket.set_option(tcp::no_delay(true), ignored);
  if (!config.pool_tls) co_return StratumStream(std::move(socket));
  co_return co_await upgrade_stratum_tls(config, std::move(socket));
}

asio::awaitable<support::Result<StratumStream, MinerError>> connect_stratum_stream(const PoolMinerConfig& config) {
  // CONNECT_TIMEOUT covers resolving, every connect try and the TLS handshake together. When the
  // timer wins, the connect coroutine is cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, CONNECT_TIMEOUT);
  auto done = co_await (connect_stratum_stream_unbounded(config) || timer.async_wait(use_tuple));
  if (done.index() == 1) co_return pool_error("tcp connect: timed out");
  co_return std::move(std::get<0>(done));
}

// ---------------------------------------------------------------------------
// The handshake.

asio::awaitable<support::Result<std::array<std::uint8_t, 4>, MinerError>> handshake(Connection& c,
                                                                                    const PoolMinerConfig& config,
                                                                                    const std::string& worker_name) {
  // Subscribe is request id 1 and authorize is id 2. The third parameter carries the chain's
  // profile from subscribe_profile_payload.
  nlohmann::json subscribe = {{"id", 1},
                              {"method", "mining.subscribe"},
                              {"params", {"corvane-miner/1.0", nullptr, subscribe_profile_payload(config.chain_id)}}};
  if (auto sent = co_await send_message(c, subscribe); !sent) co_return err(sent.error());
  auto reply = co_await read_line(c);
  if (!reply) co_return err(reply.error());
  const auto result = reply->find("result");
  // The reply must be an object whose result array holds a string at index 1, and hex_to_4bytes
  // must turn that string into exactly four bytes.
  if (!reply->is_object() || result == reply->end() || !result->is_array() || result->size() < 2 ||
      !(*result)[1].is_string()) {
    co_return pool_error("subscribe: missing extra_nonce_1");
  }
  const std::string en1_text = (*result)[1].get<std::string>();
  const auto en1 = hex_to_4bytes(en1_text);
  if (!en1) co_return pool_error("subscribe: invalid extra_nonce_1 hex: " + en1_text);
  CORVANE_LOG_INFO(TARGET, "subscribed", log::kv("extra_nonce_1", en1_text));

  // Authorizes as "wallet.worker" with an empty password.
  nlohmann::json authorize = {{"id", 2}, {"method", "mining.authorize"}, {"params", {worker_name, ""}}};
  if (auto sent = co_await send_message(c, authorize); !sent) co_return err(sent.error());
  auto answer = co_await read_line(c);
  if (!answer) co_return err(answer.error());
  const auto ok = answer->is_object() ? answer->find("result") : answer->end();
  // Only a boolean true result counts as success. Anything else, including a missing result, falls
  // through to the failure path.
  if (answer->is_object() && ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
    CORVANE_LOG_INFO(TARGET, "authorized", log::kv("worker", worker_name));
    CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "AUTHORIZED"), log::kv("worker", worker_name));
    co_return *en1;
  }
  PoolJson error;
  if (answer->is_object()) {
    const auto e = answer->find("error");
    if (e != answer->end()) error = *e;
  }
  // The "authorize failed" text is what run_pool_client looks for to stop for good instead of
  // reconnecting.
  co_return pool_error("authorize failed: " + stratum::write_json(error));
}

// ---------------------------------------------------------------------------
// One connection's message loop.

struct Session {
  // Set from the handshake; build_mining_job compares it with the bytes embedded in coinbase part
  // 1.
  std::array<std::uint8_t, 4> extra_nonce_1{};
  // Starts at the largest target. Every job built on this connection holds the same atomic, and
  // set_difficulty updates it in place.
  std::shared_ptr<std::atomic<std::uint64_t>> share_target =
      std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0});
  // Read and written only on the client's task, so no lock guards it.
  std::string job_id;
  // Submit ids start at 100, above the handshake's ids 1 and 2.
  std::uint64_t next_id = 100;
  std::map<std::uint64_t, std::uint64_t> in_flight;  // request id -> job generation; at most MAX_IN_FLIGHT_SUBMITS
  // Non-stale rejections since the last warning.
  std::uint64_t rejected_count = 0;
  // Rate-limits the rejection warning.
  std::chrono::steady_clock::time_point last_warning = std::chrono::steady_clock::now();
  // The notify behind the running job of this connection.
  std::optional<NotifyParams> running;
};

struct Client {
  // Client outlives reconnects. Its dataset may be replaced by notify_intake.
  PoolMinerConfig config;
  std::shared_ptr<JobSubmitter> submitter;
  MinerDatasetCache dataset;
  ShareReceiver shares;
  std::string worker_name;
};

// How a connection's loop ended.
struct LoopEnd {
  // Only Lost makes run_pool_client reconnect; Shutdown and SharesClosed end it.
  enum class Kind : std::uint8_t { Shutdown, SharesClosed, Lost };
  Kind kind = Kind::Lost;
  std::string reason;
};

// Same parameters as the running job, whatever the clean flag says.
bool same_work(const NotifyParams& a, const NotifyParams& b) {
  // Copies a and takes b's clean flag, so a re-sent job that differs only in clean=true compares
  // equal.
  NotifyParams x = a;
  x.clean = b.clean;
  return x == b;
}

bool handle_notify(Client& cl, Session& s, NotifyParams notify) {
  CORVANE_LOG_DEBUG(TARGET, "notify received", log::kv_debug("job", notify.job_id), log::kv("clean", notify.clean));
  // The profile check runs only for CHAIN_V1; other chain ids skip it.
  if (cl.config.chain_id == consensus::CHAIN_V1) {
    if (auto mismatch = validate_notify_profile(notify, cl.config.chain_id)) {
      CORVANE_LOG_WARN(TARGET, "mining.notify rejected: incompatible profile", log::kv_debug("job", notify.job_id),
                       log::kv("error", *mismatch));
      return false;
    }
  }
  // The job gets the shared share_target pointer, so later difficulty changes reach workers
  // already running it.
  auto job = build_mining_job(notify, s.extra_nonce_1, cl.config.chain_id, s.share_target, cl.dataset.dataset);
  if (!job) {
    CORVANE_LOG_WARN(TARGET, "failed to build MiningJob from notify", log::kv_debug("job", notify.job_id));
    return false;
  }
  cl.config.stats->current_height().store(job->height);
  s.job_id = notify.job_id;
  const std::uint64_t height = job->height;
  cl.submitter->submit_job(std::move(*job));
  CORVANE_LOG_INFO(TARGET, "new job dispatched", log::kv_debug("job", notify.job_id), log::kv("height", height));
  // running is set only after a job was dispatched, so same_work compares against the job the
  // workers actually run.
  s.running = std::move(notify);
  return true;
}

// False when the shutdown came during a dataset regeneration.
asio::awaitable<bool> notify_intake(Client& cl, Session& s, NotifyParams notify, ShutdownWatch& shutdown) {
  // A pool re-sends the running job under its id after a job invalidation;
  // starting the nonce streams again would only re-mine covered ground and
  // come back as duplicate shares.
  if (s.running && same_work(*s.running, notify)) {
    s.job_id = notify.job_id;
    CORVANE_LOG_DEBUG(TARGET, "notify repeats the running job — workers kept", log::kv_debug("job", notify.job_id));
    co_return true;
  }
  // All three of params id, tier and epoch seed must match, or the dataset is built again.
  const bool fits = notify.vporam_params_id == cl.dataset.params_id && notify.vporam_tier == cl.dataset.tier &&
                    notify.vporam_epoch_seed == cl.dataset.epoch_seed;
  if (!fits) {
    CORVANE_LOG_WARN(TARGET, "vporam dataset mismatch — regenerating (may take minutes for mainnet)",
                     log::kv("current_params_id", cl.dataset.params_id),
                     log::kv("required_params_id", notify.vporam_params_id));
    // Lines arriving meanwhile wait in the connection's bounded queue.
    auto generated = co_await (generate_in_background(notify.vporam_epoch_seed, notify.vporam_params_id,
                                                      notify.vporam_tier, cl.config.experimental_tier_dataset_size) ||
                               shutdown.async_wait(use_tuple));
    // Index 1 is the shutdown. An empty result from generate_in_background is treated the same
    // way.
    if (generated.index() == 1 || !std::get<0>(generated)) co_return false;
    auto& built = *std::get<0>(generated);
    if (!built) {
      CORVANE_LOG_ERROR(TARGET, "dataset regeneration failed — not dispatching job",
                        log::kv("error", display(built.error())));
      // The connection stays, but no job is submitted and running still names the earlier notify.
      co_return true;
    }
    CORVANE_LOG_INFO(TARGET, "dataset regenerated", log::kv("params_id", notify.vporam_params_id),
                     log::kv("leaves", built->item_count()));
    cl.dataset = std::move(built).value();
  }
  if (!handle_notify(cl, s, std::move(notify))) co_return true;
  // The generation is read after submit_job, so it is the one the new job's shares will carry.
  const std::uint64_t g = cl.submitter->generation();
  CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "JOB_RECEIVED"), log::kv("generation", g));
  if (g >= 2) CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "NEW_JOB_RECEIVED"), log::kv("generation", g));
  // Shares still queued were found for the previous generation, so they are dropped here rather
  // than sent.
  if (const std::size_t drained = drain_queued_shares(cl.shares); drained > 0) {
    CORVANE_LOG_DEBUG(TARGET, "discarded queued shares after new job", log::kv("drained", drained));
  }
  co_return true;
}

// The share step; a lost connection's reason when the submit could not be written.
asio::awaitable<std::optional<std::string>> share_step(Client& cl, Session& s, Connection& c, const ShareFound& share) {
  // A share from an earlier generation belongs to a replaced job; it is dropped without a submit.
  if (share.generation != cl.submitter->generation()) {
    CORVANE_LOG_DEBUG(TARGET, "discarding stale share", log::kv("gen", share.generation));
    co_return std::nullopt;
  }
  const std::string job_id = s.job_id;
  // job_id is empty before the first notify, or after reply_step cleared it on a stale error.
  // Queued shares are dropped as well.
  if (job_id.empty()) {
    if (const std::size_t drained = drain_queued_shares(cl.shares); drained > 0) {
      CORVANE_LOG_DEBUG(TARGET, "discarded queued shares while waiting for notify", log::kv("drained", drained));
    }
    co_return std::nullopt;
  }
  // Once MAX_IN_FLIGHT_SUBMITS submits are unanswered, this share and every queued one are
  // dropped, not held.
  if (s.in_flight.size() >= MAX_IN_FLIGHT_SUBMITS) {
    const std::size_t drained = drain_queued_shares(cl.shares);
    CORVANE_LOG_DEBUG(TARGET, "submit backpressure: dropping local shares until pool responses arrive",
                      log::kv("in_flight", s.in_flight.size()), log::kv("drained", drained));
    co_return std::nullopt;
  }
  const std::uint64_t id = s.next_id++;
  if (share.is_block) {
    CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "BLOCK_FOUND"), log::kv("nonce", share.nonce),
                     log::kv("generation", share.generation));
  }
  // submit_line adds no feed, so one is appended here. A failed write ends the connection with
  // this reason.
  if (auto sent = co_await send_line(c, submit_line(id, cl.worker_name, job_id, share) + "\n"); !sent) {
    const std::string shown = display(sent.error());
    CORVANE_LOG_WARN(TARGET, "submit send error: " + shown);
    cl.config.stats->rejected().fetch_add(1);
    co_return "write error: " + shown;
  }
  s.in_flight.emplace(id, share.generation);
  CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "SUBMIT_SENT"), log::kv("id", id),
                   log::kv("nonce", share.nonce), log::kv("is_block", share.is_block),
                   log::kv("generation", share.generation));
  CORVANE_LOG_DEBUG(TARGET, "share submitted", log::kv("nonce", share.nonce), log::kv("is_block", share.is_block));
  // accepted_shares counts when the submit is written, before any reply; rejections are counted
  // later in reply_step.
  cl.config.stats->accepted_shares().fetch_add(1);
  co_return std::nullopt;
}

// Handles every pool line that is not a method call as a reply to an earlier request.
void reply_step(Client& cl, Session& s, const PoolJson& v) {
  // id stays 0 when it is absent or not unsigned. That matches no in-flight entry, since submit
  // ids start at 100.
  std::uint64_t id = 0;
  if (v.is_object()) {
    const auto it = v.find("id");
    if (it != v.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
  }
  std::optional<std::uint64_t> g;
  // The entry is removed whatever the answer, which frees a slot for share_step's backpressure
  // check.
  if (const auto it = s.in_flight.find(id); it != s.in_flight.end()) {
    g = it->second;
    s.in_flight.erase(it);
  }
  const PoolJson null_value;
  const auto member = [&](const char* key) -> const PoolJson& {
    if (!v.is_object()) return null_value;
    const auto it = v.find(key);
    return it == v.end() ? null_value : *it;
  };
  const PoolJson& error = member("error");
  // The lifecycle line is written only for replies to this connection's own submits. Acceptance
  // needs a null error and a result of true.
  if (g) {
    const PoolJson& result = member("result");
    const bool accepted = error.is_null() && result.is_boolean() && result.get<bool>();
    CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "SUBMIT_RESPONSE"), log::kv("id", id),
                     log::kv("accepted", accepted), log::kv("generation", *g));
  }
  if (error.is_null()) return;
  // Every non-null error counts as rejected in the stats, including replies that match no submit.
  cl.config.stats->rejected().fetch_add(1);
  if (is_stale_share_error(error)) {
    CORVANE_LOG_DEBUG(TARGET, "submit rejected", log::kv("id", id), log::kv("pool_error", stratum::write_json(error)));
    const std::uint64_t current = cl.submitter->generation();
    // A stale error for a share from an older generation says nothing about the current job, so it
    // changes nothing.
    if (g && *g != current) {
      CORVANE_LOG_DEBUG(TARGET, "late stale response for old generation ignored", log::kv("id", id),
                        log::kv("response_generation", *g), log::kv("current_generation", current));
      return;
    }
    // Clearing job_id makes share_step drop shares until the next notify sets it again.
    s.job_id.clear();
    if (const std::size_t drained = drain_queued_shares(cl.shares); drained > 0) {
      if (g) {
        CORVANE_LOG_WARN(TARGET, "stale response from current job — discarded queued shares and waiting for next notify",
                         log::kv("id", id), log::kv("response_generation", *g), log::kv("current_generation", current),
                         log::kv("drained", drained));
      } else {
        CORVANE_LOG_WARN(TARGET, "stale response from current job — discarded queued shares and waiting for next notify",
                         log::kv("id", id), log::kv("current_generation", current), log::kv("drained", drained));
      }
    }
    return;
  }
  // The increment stops at the largest value instead of wrapping.
  if (s.rejected_count < ~std::uint64_t{0}) ++s.rejected_count;
  const auto now = std::chrono::steady_clock::now();
  // Warns at most once per REJECTION_WARNING_INTERVAL, reporting how many rejections came since
  // the previous warning; those in between are only counted.
  if (now - s.last_warning >= REJECTION_WARNING_INTERVAL) {
    CORVANE_LOG_WARN(TARGET, "submit rejected by pool", log::kv("rejected_count", s.rejected_count),
                     log::kv("last_pool_error", stratum::write_json(error)));
    s.rejected_count = 0;
    s.last_warning = now;
  }
}

// One pool line; how the connection ends when it does.
asio::awaitable<std::optional<LoopEnd>> line_step(Client& cl, Session& s, const LineEvent& e, ShutdownWatch& shutdown) {
  const auto lost = [](std::string reason) { return LoopEnd{LoopEnd::Kind::Lost, std::move(reason)}; };
  switch (e.kind) {
    case LineEvent::Kind::Closed:
      co_return lost("connection closed");
    case LineEvent::Kind::ReadError:
      co_return lost(e.text);
    case LineEvent::Kind::TooLarge:
      co_return lost(display(MinerError{miner_error::Pool{"message too large"}}));
    case LineEvent::Kind::Flooded:
      co_return lost(display(MinerError{miner_error::Pool{FLOODED}}));
    case LineEvent::Kind::Line:
      break;
  }
  std::string_view line = e.text;
  // A '\r' before the feed is stripped here; read_lines leaves it in the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto value = parse_pool_line(line);
  // A line that does not parse ends the connection.
  if (!value) co_return lost(display(value.error()));
  const auto method = value->is_object() ? value->find("method") : value->end();
  // Non-objects and objects without a string method are treated as replies.
  if (!value->is_object() || method == value->end() || !method->is_string()) {
    reply_step(cl, s, *value);
    co_return std::nullopt;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "mining.notify") {
    const auto params = value->find("params");
    // Missing params are passed as a null value for parse_notify_params to judge. A malformed
    // notify is skipped without dropping the connection.
    auto notify = parse_notify_params(params == value->end() ? PoolJson() : *params);
    if (!notify) {
      CORVANE_LOG_WARN(TARGET, "malformed mining.notify — skipping");
      co_return std::nullopt;
    }
    // Only a shutdown during a dataset rebuild ends the loop here.
    if (!co_await notify_intake(cl, s, std::move(*notify), shutdown)) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown signal received");
      co_return LoopEnd{LoopEnd::Kind::Shutdown, {}};
    }
  } else if (name == "mining.set_difficulty") {
    // Updates the shared atomic that running jobs read as their live share target.
    handle_set_difficulty(*value, *s.share_target);
  } else {
    CORVANE_LOG_DEBUG(TARGET, "unhandled pool message", log::kv_debug("method", name));
  }
  co_return std::nullopt;
}

asio::awaitable<LoopEnd> message_loop(Client& cl, Session& s, Connection& c, ShutdownWatch& shutdown) {
  std::optional<ShareFound> held;  // a share taken while waiting, handled after ready lines
  for (;;) {
    // Pool lines are drained first, so a new notify takes effect before further shares are sent.
    if (!c.inbox.empty()) {
      LineEvent e = c.pop();
      if (auto end = co_await line_step(cl, s, e, shutdown)) co_return std::move(*end);
      continue;
    }
    ShareFound share;
    RecvStatus status = RecvStatus::Empty;
    // A share caught during the last wait is handled before the channel is polled again.
    if (held) {
      share = *held;
      held.reset();
      status = RecvStatus::Received;
    } else {
      status = cl.shares.try_recv(share);
    }
    if (status == RecvStatus::Received) {
      if (auto lost = co_await share_step(cl, s, c, share)) co_return LoopEnd{LoopEnd::Kind::Lost, std::move(*lost)};
      continue;
    }
    if (status == RecvStatus::Closed) {
      CORVANE_LOG_INFO(TARGET, "shares channel closed — exiting stratum client");
      co_return LoopEnd{LoopEnd::Kind::SharesClosed, {}};
    }
    // Shutdown is checked only once no line and no share is ready.
    if (shutdown.fired()) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown signal received");
      co_return LoopEnd{LoopEnd::Kind::Shutdown, {}};
    }
    // Nothing ready: wait for any of the three. Every operation reports,
    // also the ones cancelled after the first: a share taken in that instant
    // is held, never dropped.
    auto [order, wake_ec, share_ec, received, shutdown_ec] =
        co_await asio::experimental::make_parallel_group(c.wake.async_wait(asio::deferred),
                                                         cl.shares.async_receive(c.wake.get_executor(), asio::deferred),
                                                         shutdown.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)wake_ec;
    (void)shutdown_ec;
    // Re-arms wake, which push may have cancelled, for the next wait.
    c.wake.expires_at(asio::steady_timer::time_point::max());
    // Only a successful receive is kept. A closed channel leaves nothing here, and try_recv
    // reports Closed on the next pass.
    if (!share_ec) held = received;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

ShutdownWatch::State::State(asio::any_io_executor ex) : timer(std::move(ex)) {
  // The timer never expires until fire, so waits on it last until shutdown.
  timer.expires_at(asio::steady_timer::time_point::max());
}

ShutdownWatch::ShutdownWatch(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

void ShutdownWatch::fire() {
  // fired lets code that polls instead of waiting, such as message_loop, see the shutdown.
  st_->fired = true;
  // Waits in progress complete now; later ones at once.
  st_->timer.expires_at(asio::steady_timer::time_point::min());
}

std::uint64_t backoff_wait_ms(std::uint32_t attempt, std::uint64_t base, std::uint64_t maximum, std::uint64_t jitter) {
  // The exponent is capped at 30 so the shift stays in range. Example: attempt 2 with base 1000
  // gives 4000 ms before the cap.
  const unsigned e = std::min<std::uint32_t>(attempt, 30);
  const std::uint64_t factor = std::uint64_t{1} << e;
  // The multiplication saturates at the largest value instead of overflowing.
  const std::uint64_t scaled = base > ~std::uint64_t{0} / factor ? ~std::uint64_t{0} : base * factor;
  std::uint64_t extra = 0;
  if (jitter != 0) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A wall clock set before the epoch gives no jitter.
    if (since.count() >= 0) {
      const auto nanos = static_cast<std::uint64_t>(
          (std::chrono::duration_cast<std::chrono::nanoseconds>(since) % std::chrono::seconds(1)).count());
      // The sub-second nanoseconds modulo jitter+1 give a value from 0 to jitter. A jitter of the
      // largest value takes the raw nanoseconds, since jitter+1 would wrap to 0.
      extra = jitter == ~std::uint64_t{0} ? nanos : nanos % (jitter + 1);
    }
  }
  const std::uint64_t capped = std::min(scaled, maximum);
  // The cap is applied before the jitter, so the result may exceed maximum by up to jitter; the
  // sum saturates.
  return capped > ~std::uint64_t{0} - extra ? ~std::uint64_t{0} : capped + extra;
}

std::optional<MiningJob> build_mining_job(const NotifyParams& notify, const std::array<std::uint8_t, 4>& extra_nonce_1,
                                          std::string_view chain_id,
                                          std::shared_ptr<const std::atomic<std::uint64_t>> share_target,
                                          std::shared_ptr<const vporam::Dataset> dataset) {
  const auto& p1 = notify.coinbase_part1;
  const auto& p2 = notify.coinbase_part2;
  core_types::Bytes coinbase;
  // The coinbase is part 1, then four zero bytes, then part 2; submit_line sends "00000000" as its
  // third parameter.
  coinbase.reserve(p1.size() + p2.size() + 4);
  coinbase.insert(coinbase.end(), p1.begin(), p1.end());
  coinbase.insert(coinbase.end(), 4, 0);
  coinbase.insert(coinbase.end(), p2.begin(), p2.end());
  // Only when part 1 is exactly 64 bytes are its last four bytes compared with the subscribed
  // extra_nonce_1, and a mismatch is only logged.
  if (p1.size() == 64 && !std::equal(extra_nonce_1.begin(), extra_nonce_1.end(), p1.begin() + 60)) {
    CORVANE_LOG_WARN(TARGET, "extra_nonce_1 mismatch: embedded=" + support::to_hex(std::span(p1).subspan(60, 4)) +
                                 ", expected=" + support::to_hex(extra_nonce_1));
  }
  auto tx = serialization::decode<core_types::Transaction>(coinbase);
  // A coinbase that does not decode as a transaction yields no job; handle_notify logs that and
  // skips the notify.
  if (!tx) return std::nullopt;
  const Hash txid = crypto::tx_id(*tx);

  MiningJob job;
  job.challenge_context.assign(chain_id.begin(), chain_id.end());
  job.dataset = std::move(dataset);
  job.prev_hash = notify.prev_hash;
  job.merkle_root = crypto::reconstruct_merkle_root(txid, notify.merkle_branches);
  job.timestamp = notify.timestamp;
  // The height is the little-endian 32-bit value at part 1 bytes 56 to 59, e.g. 10 27 00 00 gives
  // 10000. A shorter part 1 gives 0.
  job.height = p1.size() >= 60 ? std::uint64_t{p1[56]} | std::uint64_t{p1[57]} << 8 | std::uint64_t{p1[58]} << 16 |
                                     std::uint64_t{p1[59]} << 24
                               : 0;
  job.difficulty_target = notify.difficulty_target;
  job.vporam_epoch = notify.vporam_epoch;
  job.vporam_dataset_root = notify.vporam_dataset_root;
  // A snapshot of the current share target, with the largest target when no atomic is given; the
  // atomic itself stays reachable as live_share_target.
  job.share_target = share_target ? share_target->load() : ~std::uint64_t{0};
  job.live_share_target = std::move(share_target);
  job.block_target = notify.difficulty_target;
  job.version = notify.version;
  job.vporam_params_id = notify.vporam_params_id;
  job.vporam_tier = notify.vporam_tier;
  return job;
}

bool is_stale_share_error(const PoolJson& error) {
  // Example: [21, "Job not found"] is stale by its code, and [23, "Stale Share"] by its text. An
  // empty array or a non-array error is not stale.
  if (!error.is_array() || error.empty()) return false;
  const PoolJson& code = error[0];
  if ((code.is_number_unsigned() && code.get<std::uint64_t>() == 21) ||
      (code.is_number_integer() && code.get<std::int64_t>() == 21)) {
    return true;
  }
  if (error.size() < 2 || !error[1].is_string()) return false;
  std::string text = error[1].get<std::string>();
  // Lower-cases ASCII letters only, enough for the "stale" search.
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text.find("stale") != std::string::npos;
}

// Empties the channel without blocking and returns how many shares were dropped. It stops at the
// first non-Received status, Empty or Closed.
std::size_t drain_queued_shares(ShareReceiver& shares) {
  std::size_t n = 0;
  ShareFound ignored;
  while (shares.try_recv(ignored) == RecvStatus::Received) ++n;
  return n;
}

std::string submit_line(std::uint64_t id, std::string_view worker_name, std::string_view job_id,
                        const ShareFound& share) {
  char time[9];
  // Example: the low 32 bits of the timestamp as 8 hex digits, and the nonce as 16 zero-padded
  // digits, so nonce 255 becomes "00000000000000ff".
  std::snprintf(time, sizeof time, "%08x", static_cast<unsigned>(share.timestamp & 0xffff'ffffu));
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(share.nonce));
  const nlohmann::json request = {
      {"id", id},
      {"method", "mining.submit"},
      {"params", {std::string(worker_name), std::string(job_id), "00000000", time, nonce, share.vporam_final_mix.to_hex()}}};
  // The replace handler turns invalid UTF-8 in the worker or job id into replacement characters
  // instead of throwing.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

support::Result<TlsConnector, MinerError> stratum_tls_connector(const PoolMinerConfig& config) {
  // Both settings are required; nothing falls back to the system trust store or to the pool
  // address.
  if (!config.pool_tls_server_name) return pool_error("TLS enabled without pool_tls_server_name");
  if (!config.pool_tls_ca_cert_path) return pool_error("TLS enabled without pool_tls_ca_cert_path");
  std::FILE* file = std::fopen(config.pool_tls_ca_cert_path->c_str(), "rb");
  if (file == nullptr) return pool_error(std::string("open TLS CA bundle: ") + std::strerror(errno));
  std::string pem;
  std::array<char, 8192> buf;
  bool too_large = false;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
    if (n == 0) break;
    // Reads in 8 KiB chunks and stops as soon as the next chunk would pass 16 MiB.
    if (pem.size() + n > MAX_CA_FILE_BYTES) {
      too_large = true;
      break;
    }
    pem.append(buf.data(), n);
  }
  const bool read_failed = std::ferror(file) != 0;
  std::fclose(file);
  if (read_failed) return pool_error("open TLS CA bundle: read error");
  if (too_large) return pool_error("parse TLS CA bundle: file larger than 16 MiB");

  // Clearing the queue first means the peek below sees only errors from this parse.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return pool_error("parse TLS CA bundle: " + openssl_error_text());
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> certs;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert, &X509_free);
  }
  const unsigned long last = ERR_peek_last_error();
  // Reading ends with a PEM "no start line" error after the last certificate, which is the normal
  // end of a bundle. Any other last error means the bundle did not parse.
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return pool_error("parse TLS CA bundle: " + openssl_error_text());
  }
  ERR_clear_error();
  if (certs.empty()) return pool_error("TLS CA bundle is empty");

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return pool_error("invalid TLS CA certificate: " + openssl_error_text());
  for (const auto& cert : certs) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return pool_error("invalid TLS CA certificate: " + openssl_error_text());
    }
  }
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return pool_error(std::string("TLS protocol versions: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return pool_error("TLS protocol versions: " + openssl_error_text());
  }
  // The context takes the store over; the system's trust store is never loaded.
  SSL_CTX_set_cert_store(native, store.release());
  // Peer verification is required on the context, and upgrade_stratum_tls also sets it on each
  // stream.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  TlsConnector out;
  out.context = std::move(ctx);
  out.server_name = *config.pool_tls_server_name;
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(out.server_name, ip_ec);
  out.server_name_is_ip = !ip_ec;
  if (!out.server_name_is_ip && !valid_dns_name(out.server_name)) {
    return pool_error("invalid TLS server name: " + out.server_name);
  }
  return out;
}

asio::awaitable<support::Result<void, MinerError>> run_pool_client(PoolMinerConfig config,
                                                                   std::shared_ptr<JobSubmitter> submitter,
                                                                   MinerDatasetCache dataset, ShareReceiver shares,
                                                                   ShutdownWatch shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  Client cl{std::move(config), std::move(submitter), std::move(dataset), std::move(shares), {}};
  cl.worker_name = cl.config.wallet + "." + cl.config.worker;
  std::uint32_t attempt = 0;

  // Waits out the backoff; false when the shutdown came first.
  const auto back_off = [&](std::uint64_t wait_ms) -> asio::awaitable<bool> {
    asio::steady_timer timer(ex, std::chrono::milliseconds(wait_ms));
    auto done = co_await (timer.async_wait(use_tuple) || shutdown.async_wait(use_tuple));
    // fired is also checked in case the shutdown came just as the timer ended.
    if (done.index() == 1 || shutdown.fired()) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown during reconnect backoff");
      co_return false;
    }
    if (attempt < ~std::uint32_t{0}) ++attempt;
    co_return true;
  };
  const auto wait_ms = [&] { return backoff_wait_ms(attempt, BACKOFF_BASE_MS, BACKOFF_MAX_MS, BACKOFF_JITTER_MS); };
  // Attempts are shown counting from 1.
  const auto shown_attempt = [&] { return std::uint64_t{attempt} + 1; };

  for (;;) {
    if (shutdown.fired()) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown before connect");
      co_return support::Result<void, MinerError>{};
    }
    // A shutdown during connecting abandons the attempt and returns without error.
    auto connected = co_await (connect_stratum_stream(cl.config) || shutdown.async_wait(use_tuple));
    if (connected.index() == 1) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown during connect");
      co_return support::Result<void, MinerError>{};
    }
    auto stream = std::move(std::get<0>(connected));
    if (!stream) {
      const std::uint64_t w = wait_ms();
      const std::string reason = display(stream.error());
      CORVANE_LOG_WARN(TARGET,
                       "stratum connection failed — reconnecting in " + std::to_string(w) + "ms (attempt " +
                           std::to_string(shown_attempt()) + ")",
                       log::kv("reason", reason), log::kv("wait_ms", w), log::kv("attempt", shown_attempt()));
      if (!co_await back_off(w)) co_return support::Result<void, MinerError>{};
      continue;
    }
    CORVANE_LOG_INFO(TARGET, "miner lifecycle", log::kv("event", "STRATUM_CONNECTED"), log::kv("pool", cl.config.pool),
                     log::kv("worker", cl.worker_name));
    auto conn = std::make_shared<Connection>(std::move(stream).value(), ex);
    // The detached reader shares ownership of conn and ends once the stream is closed.
    asio::co_spawn(ex, read_lines(conn), asio::detached);
    // The stream is closed whichever way this pass ends, so the reader ends too.
    struct Closer {
      std::shared_ptr<Connection> c;
      ~Closer() { c->stream.close(); }
    } closer{conn};

    auto shook = co_await (handshake(*conn, cl.config, cl.worker_name) || shutdown.async_wait(use_tuple));
    if (shook.index() == 1) {
      CORVANE_LOG_INFO(TARGET, "stratum client: shutdown signal received");
      co_return support::Result<void, MinerError>{};
    }
    auto en1 = std::move(std::get<0>(shook));
    if (!en1) {
      const std::string text = display(en1.error());
      // A rejected authorize is recognised by its text from handshake. The pool did answer, so
      // retrying is not attempted.
      if (text.find("authorize failed") != std::string::npos) {
        CORVANE_LOG_ERROR(TARGET, "stratum authorize rejected — fatal, not reconnecting", log::kv("error", text));
        co_return err(en1.error());
      }
      const std::uint64_t w = wait_ms();
      CORVANE_LOG_WARN(TARGET,
                       "stratum handshake failed — reconnecting in " + std::to_string(w) + "ms (attempt " +
                           std::to_string(shown_attempt()) + ")",
                       log::kv("reason", text), log::kv("wait_ms", w), log::kv("attempt", shown_attempt()));
      if (!co_await back_off(w)) co_return support::Result<void, MinerError>{};
      continue;
    }
    if (attempt != 0) {
      CORVANE_LOG_INFO(TARGET, "stratum reconnected after " + std::to_string(attempt) + " attempt(s)",
                       log::kv("attempt", attempt));
    } else {
      CORVANE_LOG_INFO(TARGET, "stratum connected", log::kv("pool", cl.config.pool));
    }
    // attempt resets only after a full handshake, so repeated handshake failures keep lengthening
    // the backoff.
    attempt = 0;
    // Each connection gets a fresh Session: job id, in-flight submits and share target all start
    // over.
    Session session;
    session.extra_nonce_1 = *en1;
    session.last_warning = std::chrono::steady_clock::now();

    const LoopEnd end = co_await message_loop(cl, session, *conn, shutdown);
    if (end.kind != LoopEnd::Kind::Lost) co_return support::Result<void, MinerError>{};
    CORVANE_LOG_WARN(TARGET, "miner lifecycle",
                     log::kv("event", end.reason == "connection closed" ? "STRATUM_EOF" : "STRATUM_ERROR"),
                     log::kv("reason", end.reason));
    const std::uint64_t w = wait_ms();
    CORVANE_LOG_WARN(TARGET,
                     "stratum connection lost: " + end.reason + " — reconnecting in " + std::to_string(w) +
                         "ms (attempt " + std::to_string(shown_attempt()) + ")",
                     log::kv("reason", end.reason), log::kv("wait_ms", w), log::kv("attempt", shown_attempt()));
    if (!co_await back_off(w)) co_return support::Result<void, MinerError>{};
  }
}

}  // namespace corvane::miner
