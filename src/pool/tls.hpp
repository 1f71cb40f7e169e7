#pragma once
// Transport security of the Stratum listener: which transport the pool
// offers (plain TCP or TLS), the refusal of plaintext Stratum on the main
// chain, and the TLS server context built from the configured PEM files.
//
// The PEM files are read with a bound and scanned by our own reader, so the
// operator gets exact texts for "no certificate" and "no key"; OpenSSL then
// parses each block. The context accepts TLS 1.2 and 1.3 only, refuses
// renegotiation and compression, asks no client certificate, and checks the
// key against the certificate. Built once at start-up, then shared read-only
// by every connection (OpenSSL contexts are safe to share once configured).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "pool/config.hpp"
#include "pool/error.hpp"
#include "support/result.hpp"

namespace corvane::pool {

// A certificate chain or a key file is a few kilobytes.
inline constexpr std::size_t MAX_TLS_FILE_BYTES = std::size_t{1} << 20;
// A handshake not finished by then is dropped: half-open handshakes would
// otherwise hold connection permits for ever.
inline constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{10};

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Config "Stratum TLS requires both …" when one path is set without the
// other; Config "mainnet refuses plaintext Stratum: …" on "corvane-mainnet"
// without TLS unless allow_plaintext_stratum.
support::Result<void, PoolError> reject_insecure_mainnet_stratum(const PoolConfig& config);

// Nothing (plain Stratum) when neither path is set; the context, or a
// Config error with the configured path in its text.
support::Result<TlsContext, PoolError> load_stratum_tls_acceptor(const PoolConfig& config);

// One "-----BEGIN <label>-----" … "-----END <label>-----" block of a PEM
// text, with its armour.
struct PemBlock {
  std::string label;
  std::string text;
};
// Every block in order; an error text for a block without its end line, a
// mismatched end label or a body that is not base64.
support::Result<std::vector<PemBlock>, std::string> scan_pem(std::string_view text);

}  // namespace corvane::pool
