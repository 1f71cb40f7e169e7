#pragma once
// Miner sessions: one task per accepted Stratum connection. It reads
// newline-delimited requests, answers each one exactly once and in order
// (subscribe, authorize, submit), and between requests pushes the
// connection's share target and a fresh job whenever the template sequence
// moves. Accepted shares adjust the share target and enter the registry and
// the PPLNS window; a share that wins a block takes the found-block road:
// reward split, journal file, post to the node, ledger credit or job
// invalidation by the node's verdict.
//
// Threading: each connection runs on its own strand; its reader, loop and
// handlers never run at the same time. Share validation and every file
// operation of a found block run on the shared state's blocking pool. Locks
// of the shared state are taken inside plain helpers and released before any
// co_await (see shared_state.hpp).
//
// Bounds: a line is never buffered past 65,537 bytes (a longer one closes the
// connection), a line that is not UTF-8 closes it, a worker name is at most
// 128 bytes. One connection holds at most 8 registry entries (a ninth name
// retires its oldest; closing retires them all) and puts shares of at most
// 16 distinct worker names into the PPLNS window at once (a share of a 17th
// name while 16 of its names still have shares in the window is refused with
// code 24; a name whose shares from it have all left the window no longer
// counts): worker names are payees, and every found block copies one ledger
// entry per payee of the window. Time limits: subscribe and authorize within
// 60 s of the accept (a TLS handshake included), an authorized connection
// silent for 30 minutes is closed, a write that cannot finish in 30 s closes
// it.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "pool/shared_state.hpp"
#include "stratum/messages.hpp"
#include "support/result.hpp"

namespace corvane::pool {

// Longest request line, line feed and one carriage return not counted.
inline constexpr std::size_t MAX_LINE_BYTES = 65'536;
// Worker names become PPLNS, registry and ledger keys.
inline constexpr std::size_t MAX_WORKER_NAME_BYTES = 128;
// Registry entries one connection holds at once.
inline constexpr std::size_t MAX_REGISTERED_NAMES = 8;
// Distinct worker names whose shares one connection puts into the window.
inline constexpr std::size_t MAX_PAYEE_NAMES = 16;
// The one chain whose sessions must present the pool's own profile.
inline constexpr std::string_view STRICT_CHAIN_ID = "corvane-v1";

struct SessionLimits {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(60);  // from accept to authorized
  std::chrono::steady_clock::duration idle = std::chrono::minutes(30);       // authorized, no line
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);      // one line out
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);        // job re-check and limits
};

struct SessionSettings {
  std::uint64_t initial_share_target = 0;
  SessionLimits limits{};
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_secs();

struct Session {
  std::optional<std::string> worker_name;
  std::string peer;  // "address:port"
  std::uint64_t share_target = 0;
  std::uint64_t last_share_at = 0;
  std::uint64_t low_difficulty_count = 0;
  std::uint64_t low_difficulty_window_start = 0;
  std::uint64_t accepted_in_window = 0;
  std::uint64_t rejected_in_window = 0;
  std::uint64_t summary_window_start = 0;
  std::uint32_t extranonce1 = 0;
  bool authorized = false;
  bool profile_verified = false;
  // Names the registry holds for this connection, oldest first; their
  // entries carry connection_id (0: a session outside the connection loop).
  std::uint64_t connection_id = 0;
  std::deque<std::pair<std::string, std::string>> registered;  // (wallet, worker)
  // Worker names of this connection's shares, each with the PPLNS sequence
  // number of its latest share; a name whose number is below the window's
  // first sequence has no share of this connection left in the window. At
  // most MAX_PAYEE_NAMES entries.
  std::unordered_map<std::string, std::uint64_t> payee_names;

  static Session create(std::string peer, std::uint32_t extranonce1, std::uint64_t share_target);
};

// The four bytes of extranonce1 little-endian, as 8 lower-case hex digits.
std::string extranonce1_text(std::uint32_t extranonce1);
// 16 hex digits of the height, then the extranonce1 text.
std::string job_id_for(std::uint64_t height, std::uint32_t extranonce1);

// Writes one line (a line feed is appended); true when all of it went out.
using LineWriter = std::function<boost::asio::awaitable<bool>(const std::string& line)>;

boost::asio::awaitable<bool> send_set_difficulty(const LineWriter& writer, const Session& session,
                                                 std::uint64_t share_target);
// The job pushed for the current template: (height, previous hash); none
// without a template.
boost::asio::awaitable<std::optional<std::pair<std::uint64_t, Hash>>> send_current_job(const LineWriter& writer,
                                                                                       const Session& session,
                                                                                       SharedState& state);

stratum::StratumResponse handle_subscribe(const stratum::RawRequest& request, Session& session,
                                          const SharedState& state);
stratum::StratumResponse handle_authorize(const stratum::RawRequest& request, Session& session, SharedState& state);
boost::asio::awaitable<stratum::StratumResponse> handle_submit(const stratum::RawRequest& request, Session& session,
                                                               const LineWriter& writer, SharedState& state);
// The connection end's registry step: the last authorized name leaves as
// the registry's deregister says, and so does every entry this connection made.
void leave_registry(const Session& session, SharedState& state);
// Every accepted share, blocks included: share-target step, registry, PPLNS.
boost::asio::awaitable<void> on_valid_share(Session& session, const LineWriter& writer, SharedState& state,
                                            const std::string& worker_name, const std::string& wallet,
                                            const std::string& worker);

// The fields of "mining.submit"; the error is the text the miner gets.
namespace submit_fields {
support::Result<std::array<std::uint8_t, 4>, std::string> parse_4_bytes_hex(std::string_view text);
support::Result<Hash, std::string> parse_hash_hex(std::string_view text);
support::Result<std::uint32_t, std::string> parse_u32_hex(std::string_view text);
support::Result<std::uint64_t, std::string> parse_u64_hex(std::string_view text);
}  // namespace submit_fields

// Session entry points: serve one accepted connection to its end. The caller
// holds the session permit for as long as the returned task runs. The TLS
// form completes the handshake first, within the handshake limit.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<SharedState> state, SessionSettings settings);
boost::asio::awaitable<void> handle_tls_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                   std::shared_ptr<SharedState> state, SessionSettings settings);
// The TLS form for a stream whose handshake the accept loop has already
// completed within its own limit; the time to subscribe and authorize runs
// from here.
boost::asio::awaitable<void> handle_established_tls_connection(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, boost::asio::ip::tcp::endpoint peer,
    std::shared_ptr<SharedState> state, SessionSettings settings);

}  // namespace corvane::pool
