#include <gtest/gtest.h>

#include <sys/resource.h>

#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "accounting_support.hpp"
#include "pool/listener.hpp"
#include "pool/server.hpp"
#include "pool/tls.hpp"
#include "test_files.hpp"
#include "testkit/temp_dir.hpp"
#include "tls_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::pool;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using corvane::pool::test::spit;
using pool_test::LogCapture;

std::string text_of(const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); }

TEST(StratumTls, PlaintextGuardAndBothPaths) {
  struct Case {
    std::string chain;
    bool cert, key, allow;
    std::string error;  // empty: accepted
  };
  const std::string both = "config error: Stratum TLS requires both stratum_tls_cert_path and stratum_tls_key_path";
  const std::string mainnet =
      "config error: mainnet refuses plaintext Stratum: enable TLS or set allow_plaintext_stratum=true only for an "
      "explicit emergency override";
  const std::vector<Case> cases = {
      {"corvane-testnet", false, false, false, ""},  {"corvane-mainnet", false, false, false, mainnet},
      {"corvane-mainnet", false, false, true, ""},   {"corvane-mainnet", true, true, false, ""},
      {"corvane-testnet", false, true, false, both}, {"corvane-mainnet", true, false, true, both},
  };
  for (const auto& c : cases) {
    PoolConfig config;
    config.chain_id = c.chain;
    if (c.cert) config.stratum_tls_cert_path = "c.pem";
    if (c.key) config.stratum_tls_key_path = "k.pem";
    config.allow_plaintext_stratum = c.allow;
    const auto r = reject_insecure_mainnet_stratum(config);
    EXPECT_EQ(text_of(r), c.error.empty() ? "ok" : c.error) << c.chain << c.cert << c.key << c.allow;
  }
}

TEST(StratumTls, CertificateAndKeyFilesAreCheckedWithExactTexts) {
  corvane::testkit::TempDir tmp{"pool-tls"};
  const pool_test::TestCa ca;
  const auto server = ca.issue();
  const auto other = ca.issue();
  spit(tmp / "cert.pem", server.cert + ca.ca_pem());
  spit(tmp / "key.pem", server.key);
  spit(tmp / "other_key.pem", other.key);
  spit(tmp / "only_key.pem", server.key);
  spit(tmp / "truncated.pem", server.cert.substr(0, server.cert.size() / 2));
  spit(tmp / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n");
  spit(tmp / "bad_der.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  spit(tmp / "bad_key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string t = tmp.path().string();
  struct Case {
    std::string cert, key, error;  // error: prefix of the text; empty: a context
  };
  const std::vector<Case> cases = {
      {"cert.pem", "key.pem", ""},
      {"missing.pem", "key.pem", "config error: failed to open Stratum TLS certificate " + t + "/missing.pem: "},
      {"truncated.pem", "key.pem",
       "config error: failed to parse Stratum TLS certificate " + t + "/truncated.pem: section CERTIFICATE has no"},
      {"garbage.pem", "key.pem", "config error: failed to parse Stratum TLS certificate " + t + "/garbage.pem: "},
      {"bad_der.pem", "key.pem", "config error: failed to parse Stratum TLS certificate " + t + "/bad_der.pem: "},
      {"only_key.pem", "key.pem", "config error: Stratum TLS certificate " + t + "/only_key.pem contains no certificates"},
      {"cert.pem", "missing.pem", "config error: failed to open Stratum TLS private key " + t + "/missing.pem: "},
      {"cert.pem", "cert.pem", "config error: Stratum TLS private key " + t + "/cert.pem contains no private key"},
      {"cert.pem", "bad_key.pem", "config error: failed to parse Stratum TLS private key " + t + "/bad_key.pem: "},
      {"cert.pem", "other_key.pem", "config error: invalid Stratum TLS certificate/key: "},
  };
  for (const auto& c : cases) {
    PoolConfig config;
    config.stratum_tls_cert_path = tmp / c.cert;
    config.stratum_tls_key_path = tmp / c.key;
    const auto r = load_stratum_tls_acceptor(config);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_NE(*r, nullptr);
    } else {
      ASSERT_FALSE(r.ok()) << c.cert << " " << c.key;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  PoolConfig plain;
  EXPECT_EQ(load_stratum_tls_acceptor(plain).value(), nullptr);
}

// Accept loops on their own threads (one unless asked), with the holding
// sessions.
struct Server {
  asio::io_context io;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::optional<PoolError> ended;
  // Plain sessions that have ended. With one thread, a session's permit is
  // back before an accept can run after the count grows.
  std::shared_ptr<std::atomic<std::size_t>> sessions_ended = std::make_shared<std::atomic<std::size_t>>(0);

  Server(TlsContext tls, AcceptLimits limits, int thread_count = 1) {
    port = listen(std::move(tls), limits, "127.0.0.1:x", ended);
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Another accept loop on the same threads, logged as `bind_text`; its port.
  std::uint16_t listen(TlsContext tls, AcceptLimits limits, std::string bind_text, std::optional<PoolError>& out) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto bound = acceptor.local_endpoint().port();
    SessionEntry entry = holding_session_entry();
    entry.plain = [hold = entry.plain, count = sessions_ended](TcpSocket s, tcp::endpoint p) -> asio::awaitable<void> {
      co_await hold(std::move(s), p);
      ++*count;
    };
    asio::co_spawn(
        io,
        [](tcp::acceptor a, std::string text, TlsContext t, AcceptLimits l, SessionEntry e,
           std::optional<PoolError>& end) -> asio::awaitable<void> {
          end = co_await run_accept_loop(std::move(a), std::move(text), std::move(t), std::move(e), l);
        }(std::move(acceptor), std::move(bind_text), std::move(tls), limits, std::move(entry), out),
        asio::detached);
    return bound;
  }
};

TlsContext server_tls(const corvane::testkit::TempDir& tmp, const pool_test::TestCa& ca) {
  const auto pair = ca.issue();
  spit(tmp / "cert.pem", pair.cert);
  spit(tmp / "key.pem", pair.key);
  PoolConfig config;
  config.stratum_tls_cert_path = tmp / "cert.pem";
  config.stratum_tls_key_path = tmp / "key.pem";
  return load_stratum_tls_acceptor(config).value();
}

// Connects and handshakes with the given protocol version; the error, if any.
boost::system::error_code tls_connect(std::uint16_t port, const std::string& ca_pem, int version) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(ca_pem));
  ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // lets the client offer TLS 1.1
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (!ec) {
    // A TLS 1.3 server may still refuse after the client's finished: one
    // round trip proves the session.
    asio::write(stream, asio::buffer(std::string("{}\n")), ec);
  }
  return ec;
}

TEST(StratumListener, TlsVersionsAndTheHandshakeLimit) {
  corvane::testkit::TempDir tmp{"pool-tls"};
  const pool_test::TestCa ca;
  LogCapture logs;
  const TlsContext tls = server_tls(tmp, ca);
  // Declared before the server, whose threads may write it until they end.
  std::optional<PoolError> versions_ended;
  Server server(tls, AcceptLimits{MAX_STRATUM_SESSIONS, 300ms});
  // Real handshakes go to a listener with the default limit, which a
  // loaded machine cannot exhaust; the short limit is for the silent client.
  const auto versions = server.listen(tls, AcceptLimits{}, "127.0.0.1:v", versions_ended);
  EXPECT_FALSE(tls_connect(versions, ca.ca_pem(), TLS1_2_VERSION)) << "TLS 1.2";
  EXPECT_FALSE(tls_connect(versions, ca.ca_pem(), TLS1_3_VERSION)) << "TLS 1.3";
  EXPECT_TRUE(tls_connect(versions, ca.ca_pem(), TLS1_1_VERSION)) << "TLS 1.1 must be refused";

  // A client that connects and says nothing is cut off at the limit.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  const auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  const std::string failed = "pool::server: Stratum TLS handshake failed";
  for (int i = 0; i < 100 && logs.count(failed) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(logs.count(failed), 2u) << logs.all();
  EXPECT_EQ(logs.count("Stratum server listening addr=127.0.0.1:x tls=true"), 1u);
  EXPECT_FALSE(versions_ended.has_value());
}

TEST(StratumListener, StalledHandshakesAreCutOffOnTheirOwnStrand) {
  // Handshakes that never finish, on a server of several threads: the limit
  // closes each one while its handshake waits, round after round.
  corvane::testkit::TempDir tmp{"pool-tls-storm"};
  const pool_test::TestCa ca;
  LogCapture logs;
  const TlsContext tls = server_tls(tmp, ca);
  // Declared before the server, whose threads may write it until they end.
  std::optional<PoolError> other_ended;
  Server server(tls, AcceptLimits{MAX_STRATUM_SESSIONS, 50ms}, 4);
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00", 12);
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port);
  const auto stall = [&](std::size_t count) {
    std::vector<tcp::socket> stalled;
    for (std::size_t i = 0; i < count; ++i) {
      stalled.emplace_back(io).connect(at);
      asio::write(stalled.back(), asio::buffer(half_hello));
    }
    for (auto& s : stalled) {
      char b;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&b, 1), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
  };
  const auto failures_reach = [&](std::size_t n) {
    for (int i = 0; i < 2000 && logs.count("Stratum TLS handshake failed") < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return logs.count("Stratum TLS handshake failed");
  };
  constexpr std::size_t ROUND = 300;
  for (int round = 0; round < 5; ++round) stall(ROUND);
  EXPECT_EQ(failures_reach(5 * ROUND), 5 * ROUND);

  // Still serving: the stormed listener still accepts and cuts the next
  // stalled handshake, and the same threads and TLS context complete a real
  // one (on a listener whose default limit a loaded machine cannot exhaust,
  // unlike the storm's 50 ms).
  stall(1);
  EXPECT_EQ(failures_reach(5 * ROUND + 1), 5 * ROUND + 1);
  const auto other = server.listen(tls, AcceptLimits{}, "127.0.0.1:y", other_ended);
  EXPECT_FALSE(tls_connect(other, ca.ca_pem(), TLS1_3_VERSION)) << "still serving";
  EXPECT_FALSE(server.ended.has_value());
  EXPECT_FALSE(other_ended.has_value());
}

TEST(StratumListener, HoldsFourThousandSessionsAndRefusesTheNext) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  raise_open_file_limit();
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * MAX_STRATUM_SESSIONS + 64) GTEST_SKIP() << "open-file limit too low: " << lim.rlim_cur;

  LogCapture logs;
  Server server(nullptr, AcceptLimits{});
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port);
  std::vector<tcp::socket> held;
  held.reserve(MAX_STRATUM_SESSIONS);
  for (std::size_t i = 0; i < MAX_STRATUM_SESSIONS; ++i) {
    held.emplace_back(io).connect(at);
  }
  auto closed_soon = [&](tcp::socket& s, std::chrono::milliseconds wait) {
    s.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      char b;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&b, 1), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  tcp::socket extra(io);
  extra.connect(at);
  EXPECT_TRUE(closed_soon(extra, 10s)) << "the 4097th connection is closed";
  EXPECT_EQ(logs.count("max sessions reached, dropping connection peer=127.0.0.1:"), 1u);
  EXPECT_FALSE(closed_soon(held.front(), 100ms)) << "held sessions stay";

  // One session leaves: its permit serves the next miner.
  held.back().close();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.sessions_ended->load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.sessions_ended->load(), 1u) << "the server saw the session leave";
  tcp::socket next(io);
  next.connect(at);
  EXPECT_FALSE(closed_soon(next, 300ms));
  EXPECT_EQ(logs.count("max sessions reached"), 1u);
  EXPECT_FALSE(server.ended.has_value());
}

TEST(StratumListener, PassingAcceptErrorsAreRetried) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO}) {
    EXPECT_TRUE(is_transient_accept_error(boost::system::error_code(e, boost::system::system_category()))) << e;
  }
  EXPECT_FALSE(is_transient_accept_error(boost::system::error_code(EBADF, boost::system::system_category())));
  EXPECT_FALSE(is_transient_accept_error(boost::system::error_code(EINVAL, boost::system::system_category())));
}

}  // namespace
