/*
 * Each connection gets a slot in lines_ under the mutex as soon as it is accepted, and the slot's
 * index is fixed before a PoolPeer is made for it. A TLS peer must complete its handshake before
 * the script runs. A failed handshake only raises tls_failures and leaves an empty slot. The
 * constructor sets up the TLS context, spawns accept_loop and starts the thread, in that order.
 * The destructor stops the io_context and joins the thread. make_tls_identity builds the
 * certificates in memory with OpenSSL and returns them only as PEM text.
 */
#pragma once
// A scripted Stratum pool for the miner's tests: listens on a loopback port,
// plain or TLS (with a throwaway CA and server certificate made at test
// time), and runs the test's script for every connection on its own thread.
// Every line received is recorded per connection; the test thread reads the
// records through the thread-safe accessors.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace miner_test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// PEM text of the CA certificate a client should trust, of the server certificate, and of the
// server's private key. ScriptedPool loads only cert_pem and key_pem.
struct TlsIdentity {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Runs the given PEM writer against a memory BIO and copies out all the bytes it wrote. The
// unique_ptr frees the BIO after the copy is made.
inline std::string pem_of(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds one v3 extension from its text form, with issuer and cert as the context, so a value such
// as "keyid" can be taken from the issuer's key identifier. The extension is then appended to cert
// and freed.
inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA certificate signed by key. Otherwise the result is a
// server-authentication leaf signed by issuer_key, with sans as its subject alternative names.
// Validity starts an hour in the past, so a small clock difference cannot make it not yet valid,
// and ends a day ahead. The caller owns the returned certificate.
inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       const std::string& sans) {
  X509* x = X509_new();
  // Version value 2 denotes an X.509 v3 certificate, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : x;
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    // Copies the signer's subject key identifier, which the CA branch added to the CA, so a client
    // can link the leaf to its CA.
    add_ext(x, signer, NID_authority_key_identifier, "keyid");
    add_ext(x, signer, NID_subject_alt_name, sans);
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace detail

// A fresh CA and a server certificate it signs for `sans` ("DNS:a,IP:b").
inline TlsIdentity make_tls_identity(const std::string& sans) {
  // Both keys are P-256 EC keys. The CA is serial 1 and the server certificate serial 2. Every
  // OpenSSL object is freed before returning, so only the PEM strings remain.
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = detail::make_cert(ca_key, "test pool CA", nullptr, nullptr, 1, "");
  X509* cert = detail::make_cert(key, "test pool", ca, ca_key, 2, sans);
  TlsIdentity id;
  id.ca_pem = detail::pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
  id.cert_pem = detail::pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  id.key_pem = detail::pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return id;
}

class ScriptedPool;

// One accepted connection, as the script sees it (on the pool's thread).
class PoolPeer {
 public:
  // A non-null ctx wraps the socket in an ssl::stream, and a null one keeps it plain. Exactly one
  // of tls_ and plain_ is set, and every method picks its stream by testing tls_. Holding the
  // shared_ptr keeps the context alive as long as the stream that uses it.
  PoolPeer(ScriptedPool& pool, std::size_t index, tcp::socket s, std::shared_ptr<ssl::context> ctx)
      : pool_(pool), index_(index), ctx_(std::move(ctx)) {
    if (ctx_) {
      tls_.emplace(std::move(s), *ctx_);
    } else {
      plain_.emplace(std::move(s));
    }
  }
  std::size_t index() const { return index_; }

  // Plain connections succeed at once. For TLS the server handshake races a 10-second timer, and
  // the || operator cancels whichever loses. The result is true only if the handshake finished
  // first and without error.
  asio::awaitable<bool> tls_handshake() {
    if (!tls_) co_return true;
    asio::steady_timer t(tls_->get_executor(), 10s);
    auto r = co_await (tls_->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                       t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
  }

  // The next line without its line feed (recorded); nothing on end, error or
  // timeout. (No default arguments on coroutines: GCC 12 miscompiles them.)
  asio::awaitable<std::optional<std::string>> read_line(std::chrono::milliseconds timeout);

  // Writes all of text to the stream in use and reports whether the write ended without error. No
  // timeout applies. text is taken by value, so the buffer outlives the suspension.
  asio::awaitable<bool> send(std::string text) {
    auto write = [&]() -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      if (tls_) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(*plain_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      }
      co_return ec;
    };
    co_return !(co_await write());
  }

  // Gives the stream's executor, which read_line uses for its timer.
  asio::any_io_executor executor() {
    if (tls_) return tls_->get_executor();
    return plain_->get_executor();
  }

  // Acts on the TCP socket beneath any TLS layer, so no TLS close_notify is sent. Errors are
  // discarded, so closing an already closed peer does nothing harmful.
  void close() {
    boost::system::error_code ignored;
    auto& s = tls_ ? tls_->next_layer() : *plain_;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

 private:
  ScriptedPool& pool_;
  std::size_t index_;
  std::shared_ptr<ssl::context> ctx_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  // Keeps bytes read past the last line feed, so the next read_line starts with them.
  asio::streambuf buf_;
};

class ScriptedPool {
 public:
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<PoolPeer>)>;

  // Members initialise before the body runs, so the acceptor is already bound and port() is valid
  // when the constructor returns. The TLS context is built before accept_loop is spawned, so every
  // peer of a TLS pool receives it.
  explicit ScriptedPool(Script script, std::optional<TlsIdentity> tls = std::nullopt) : script_(std::move(script)) {
    if (tls) {
      ctx_ = std::make_shared<ssl::context>(ssl::context::tls_server);
      ctx_->use_certificate_chain(asio::buffer(tls->cert_pem));
      ctx_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes io_.run() return, so scripts still in progress are not run to their end before
  // the join.
  ~ScriptedPool() {
    io_.stop();
    thread_.join();
  }
  ScriptedPool(const ScriptedPool&) = delete;
  ScriptedPool& operator=(const ScriptedPool&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Also counts connections that failed the TLS handshake, since each slot is reserved at accept
  // time.
  std::size_t connections() const {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  // Returns a copy made under the lock. An index out of range gives an empty vector.
  std::vector<std::string> lines(std::size_t connection) const {
    std::lock_guard l(mu_);
    return connection < lines_.size() ? lines_[connection] : std::vector<std::string>{};
  }
  std::size_t tls_failures() const {
    std::lock_guard l(mu_);
    return tls_failures_;
  }
  // Called from read_line on the pool's thread. connection must be an index that accept_loop has
  // already reserved.
  void record(std::size_t connection, std::string line) {
    std::lock_guard l(mu_);
    lines_[connection].push_back(std::move(line));
  }

 private:
  // Ends on the first accept error. The slot is reserved under the lock before the peer exists, so
  // record never sees an index beyond lines_.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index = 0;
      {
        std::lock_guard l(mu_);
        index = lines_.size();
        lines_.emplace_back();
      }
      asio::co_spawn(io_, serve(std::make_shared<PoolPeer>(*this, index, std::move(s), ctx_)), asio::detached);
    }
  }
  // A failed or timed-out handshake only counts toward tls_failures and skips the script. The
  // shared_ptr passed to the script keeps the peer alive while the script runs.
  asio::awaitable<void> serve(std::shared_ptr<PoolPeer> peer) {
    if (!co_await peer->tls_handshake()) {
      std::lock_guard l(mu_);
      ++tls_failures_;
      co_return;
    }
      co_await script_(peer);
  }

  Script script_;
  asio::io_context io_;
  // Port 0 lets the system pick a free port. port_ is read from acceptor_ because it is declared
  // after it.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::shared_ptr<ssl::context> ctx_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> lines_;
  std::size_t tls_failures_ = 0;
};

// Races a read up to a line feed against the timeout, and a timeout, end of stream or error all
// give nullopt. async_read_until may read past the line feed, so n (which counts the line feed)
// fixes how much to copy and consume. The rest stays in buf_. For a buffer holding "ab\ncd", n is
// 3: "ab" is returned and "cd" is kept.
inline asio::awaitable<std::optional<std::string>> PoolPeer::read_line(std::chrono::milliseconds timeout) {
  asio::steady_timer t(executor(), timeout);
  auto read = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    if (tls_) co_return co_await asio::async_read_until(*tls_, buf_, '\n', asio::as_tuple(asio::use_awaitable));
    co_return co_await asio::async_read_until(*plain_, buf_, '\n', asio::as_tuple(asio::use_awaitable));
  };
  auto r = co_await (read() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  const auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<std::ptrdiff_t>(n - 1));
  buf_.consume(n);
  pool_.record(index_, line);
  co_return line;
}

}  // namespace miner_test
