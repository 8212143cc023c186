/*
 * Builds a throwaway certificate hierarchy with OpenSSL: a self-signed CA in the constructor, and
 * server leaves signed with that CA's key in Issue. Both paths make a key, fill in a certificate,
 * add extensions and sign last, because the signature covers everything set before it. The CA's
 * key and certificate stay in Impl for later issuing, while results leave as PEM text, which the
 * context functions load into Asio TLS contexts.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace zindle::fakewa {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "keygen");
  return k;
}

// The memory BIO owns the bytes that data points to, so they are copied out before BIO_free.
std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so ServerContext can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives OpenSSL the certificates that values such as "hash" are computed from; the subject's
  // public key must be set by then.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result and must still set the issuer, add extensions and sign. The serial
// counter is shared by all CAs in the process.
X509* newCert(EVP_PKEY* key, const std::string& cn) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so a constructor that throws halfway still cleans up.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(impl_->key, "QuillMate Test CA");
  // Issuer equal to subject makes this the self-signed root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign CA");
  certPem_ = pemOf(impl_->cert);
  // Issue reads the CA's key and subject, so this has to follow their setup.
  defaultLeaf_ = Issue({"localhost"}, {"127.0.0.1"});
}

TestCA::~TestCA() = default;

TestCA& TestCA::Shared() {
  static TestCA ca;
  return ca;
}

TestCA::Leaf TestCA::Issue(const std::vector<std::string>& dnsNames,
                           const std::vector<std::string>& ips) const {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, dnsNames.empty() ? "test server" : dnsNames.front());
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(cert, impl_->cert, NID_subject_alt_name, san);
  addExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign leaf");
  Leaf leaf{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

std::shared_ptr<asio::ssl::context> TestCA::ClientContext() const {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(certPem_));
  return ctx;
}

std::shared_ptr<asio::ssl::context> TestCA::ServerContext() const { return ServerContext(defaultLeaf_); }

std::shared_ptr<asio::ssl::context> TestCA::ServerContext(const Leaf& leaf) const {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(leaf.certPem));
  ctx->use_private_key(asio::buffer(leaf.keyPem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace zindle::fakewa
