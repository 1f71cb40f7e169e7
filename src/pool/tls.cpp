/*
 * Turns the Stratum TLS settings into a server context, or into none when TLS is off. scan_pem
 * splits PEM text into labelled blocks and rejects malformed headers, unmatched end lines and
 * non-base64 bodies. load_stratum_tls_acceptor reads both files with a size bound, takes every
 * CERTIFICATE block as the chain and the first private-key block as the key, then builds a context
 * limited to TLS 1.2 and 1.3 and checks that key and certificate match.
 * reject_insecure_mainnet_stratum lets mainnet run plaintext only with an explicit override.
 */
#include "pool/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support_io/atomic_file.hpp"

namespace corvane::pool {

using support::err;
namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view BOTH_PATHS = "Stratum TLS requires both stratum_tls_cert_path and stratum_tls_key_path";
constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";
constexpr std::string_view DASHES = "-----";

// '=' is accepted anywhere, not only as padding; whitespace is skipped by the caller.
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The text of the last OpenSSL error, or a fallback; clears the queue.
std::string openssl_error(std::string_view fallback) {
  // ERR_get_error pops the earliest queued error; clearing the rest keeps later calls from
  // reporting stale errors.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
// The BIO reads the text in place, so the string must outlive it; each caller keeps the block
// alive for the BIO's scope.
Bio memory_bio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Unencrypted PKCS#8, RSA and EC keys only; an "ENCRYPTED PRIVATE KEY" block is skipped like any
// other label.
bool is_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

// Text outside blocks is ignored, so empty input gives no blocks. Each block keeps its label, e.g.
// CERTIFICATE for "-----BEGIN CERTIFICATE-----", and its text from BEGIN through the end line plus
// a newline.
support::Result<std::vector<PemBlock>, std::string> scan_pem(std::string_view text) {
  std::vector<PemBlock> out;
  std::size_t pos = 0;
  while ((pos = text.find(BEGIN, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + BEGIN.size();
    const std::size_t label_end = text.find(DASHES, label_start);
    const std::size_t line_end = text.find('\n', label_start);
    // The label must be closed by dashes on the BEGIN line itself.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
      return err(std::string("malformed PEM header"));
    }
    const std::string label(text.substr(label_start, label_end - label_start));
    const std::string end_line = std::string(END) + label + std::string(DASHES);
    const std::size_t body_start = label_end + DASHES.size();
    const std::size_t end_pos = text.find(END, body_start);
    // The first end line after the header must name the same label, so nested or interleaved
    // blocks fail here.
    if (end_pos == std::string_view::npos || text.substr(end_pos, end_line.size()) != end_line) {
      return err("section " + label + " has no matching end line");
    }
    for (std::size_t i = body_start; i < end_pos; ++i) {
      const char c = text[i];
      if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
      // Traditional encrypted keys carry "Proc-Type:" headers: not base64,
      // and not something the pool can use without a passphrase.
      if (!base64_char(c)) return err("section " + label + " is not valid base64");
    }
    out.push_back({label, std::string(text.substr(pos, end_pos + end_line.size() - pos)) + "\n"});
    // Scanning resumes after the end line, so blocks come back in file order.
    pos = end_pos + end_line.size();
  }
  return out;
}

support::Result<void, PoolError> reject_insecure_mainnet_stratum(const PoolConfig& config) {
  const bool cert = config.stratum_tls_cert_path.has_value();
  const bool key = config.stratum_tls_key_path.has_value();
  // One TLS path without the other is refused on every chain.
  if (cert != key) return err(PoolError::config(std::string(BOTH_PATHS)));
  // Only mainnet demands TLS; other chains may run plaintext without the override.
  if (config.chain_id == "corvane-mainnet" && !cert && !config.allow_plaintext_stratum) {
    return err(PoolError::config(
        "mainnet refuses plaintext Stratum: enable TLS or set allow_plaintext_stratum=true only for an explicit "
        "emergency override"));
  }
  return {};
}

support::Result<TlsContext, PoolError> load_stratum_tls_acceptor(const PoolConfig& config) {
  const bool cert_set = config.stratum_tls_cert_path.has_value();
  const bool key_set = config.stratum_tls_key_path.has_value();
  // A null context means plaintext Stratum.
  if (!cert_set && !key_set) return TlsContext{};
  if (cert_set != key_set) return err(PoolError::config(std::string(BOTH_PATHS)));
  const std::string cert_path = config.stratum_tls_cert_path->string();
  const std::string key_path = config.stratum_tls_key_path->string();

  auto cert_text = support_io::read_file_bounded(cert_path, MAX_TLS_FILE_BYTES);
  if (!cert_text) {
    return err(PoolError::config("failed to open Stratum TLS certificate " + cert_path + ": " + cert_text.error()));
  }
  auto cert_blocks = scan_pem(*cert_text);
  if (!cert_blocks) {
    return err(PoolError::config("failed to parse Stratum TLS certificate " + cert_path + ": " + cert_blocks.error()));
  }
  std::vector<X509*> chain;
  // Frees every parsed certificate on each return, success included. The context holds its own
  // references, taken by SSL_CTX_use_certificate and SSL_CTX_add1_chain_cert.
  struct ChainFree {
    std::vector<X509*>& c;
    ~ChainFree() {
      for (X509* x : c) X509_free(x);
    }
  } chain_free{chain};
  for (const auto& block : *cert_blocks) {
    // Other blocks are skipped and file order is kept, so the first certificate is the leaf and
    // the rest form its chain.
    if (block.label != "CERTIFICATE") continue;
    Bio bio = memory_bio(block.text);
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) {
      return err(PoolError::config("failed to parse Stratum TLS certificate " + cert_path + ": " +
                                   openssl_error("invalid certificate")));
    }
    chain.push_back(x);
  }
  if (chain.empty()) {
    return err(PoolError::config("Stratum TLS certificate " + cert_path + " contains no certificates"));
  }

  auto key_text = support_io::read_file_bounded(key_path, MAX_TLS_FILE_BYTES);
  if (!key_text) {
    return err(PoolError::config("failed to open Stratum TLS private key " + key_path + ": " + key_text.error()));
  }
  auto key_blocks = scan_pem(*key_text);
  if (!key_blocks) {
    return err(PoolError::config("failed to parse Stratum TLS private key " + key_path + ": " + key_blocks.error()));
  }
  const PemBlock* key_block = nullptr;
  // The first key block wins; any later ones are ignored.
  for (const auto& block : *key_blocks) {
    if (is_key_label(block.label)) {
      key_block = &block;
      break;
    }
  }
  if (key_block == nullptr) {
    return err(PoolError::config("Stratum TLS private key " + key_path + " contains no private key"));
  }
  Bio key_bio = memory_bio(key_block->text);
  // Freed on return; SSL_CTX_use_PrivateKey keeps its own reference.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey) {
    return err(PoolError::config("failed to parse Stratum TLS private key " + key_path + ": " +
                                 openssl_error("invalid private key")));
  }

  TlsContext ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return err(PoolError::config(std::string("invalid Stratum TLS protocol versions: ") + e.what()));
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return err(PoolError::config("invalid Stratum TLS protocol versions: " + openssl_error("refused")));
  }
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Clients are not asked for certificates.
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(raw, chain.front()) != 1) {
    return err(PoolError::config("invalid Stratum TLS certificate/key: " + openssl_error("certificate refused")));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(raw, chain[i]) != 1) {
      return err(PoolError::config("invalid Stratum TLS certificate/key: " + openssl_error("chain refused")));
    }
  }
  // check_private_key confirms the key belongs to the leaf certificate set above, so a mismatched
  // pair fails here rather than at the first handshake.
  if (SSL_CTX_use_PrivateKey(raw, pkey.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    return err(PoolError::config("invalid Stratum TLS certificate/key: " +
                                 openssl_error("private key does not match the certificate")));
  }
  return ctx;
}

}  // namespace corvane::pool
