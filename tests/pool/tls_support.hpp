/*
 * TestCa holds one EC key and a self-signed CA certificate for its whole life and frees both on
 * destruction. issue makes a fresh key and a localhost certificate signed with the CA key, turns
 * both into PEM text and frees its OpenSSL objects before returning. make builds both kinds of
 * certificate; ca_pem gives the CA certificate for a client to trust.
 */
#pragma once
// A test certificate authority: an EC key pair per certificate, a
// self-signed CA and server certificates it signs, written as PEM files.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pool_test {

struct PemPair {
  std::string cert;
  std::string key;
};

namespace detail {
// The BIO's memory is read in place, so the text is copied into the string before the caller frees
// the BIO.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}
inline EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }
}  // namespace detail

class TestCa {
 public:
  // cert_'s initializer uses key_, which works only because key_ is declared first.
  TestCa() : key_(detail::new_key()), cert_(make("Test CA", key_, nullptr, nullptr, true)) {}
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  // Copying is deleted because the destructor frees raw pointers, and a copy would free them
  // twice.
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_pem() const { return cert_pem(cert_); }
  // A server certificate for "localhost" / 127.0.0.1 signed by this CA.
  PemPair issue() const {
    EVP_PKEY* key = detail::new_key();
    X509* cert = make("localhost", key, cert_, key_, false);
    PemPair out{cert_pem(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static std::string cert_pem(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    std::string out = detail::bio_text(bio);
    BIO_free(bio);
    return out;
  }
  static std::string key_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::string out = detail::bio_text(bio);
    BIO_free(bio);
    return out;
  }
  static X509* make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    // The counter is shared by every call in the process, so each certificate gets its own serial.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Valid from an hour in the past to 30 days ahead, so small clock differences do not reject
    // it.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    // The extension context takes the CA as issuer, or the certificate itself when self-signed.
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The alternative names let a client verify the server as localhost or as 127.0.0.1.
    if (!ca) add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signed with the CA key, or with its own key for the CA itself.
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
  }

  EVP_PKEY* key_;
  X509* cert_;
};

}  // namespace pool_test
