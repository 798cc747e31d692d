/*
 * Builds the OpenSSL contexts for both ends of a connection and turns OpenSSL's failures into the
 * program's errors. Client contexts verify the peer against the system's roots, the file named by
 * SSL_CERT_FILE and optional extra PEM text. Server contexts take a certificate chain and key, and
 * can be made to demand client certificates. OpenSSL queues errors per thread, so expected ones
 * are cleared along the way lest a later failure report them as its cause.
 */
#include "net/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "net/tls_detail.h"

namespace net {

// Holds one reference to the context. SSL_CTX_free only drops that reference, so a connection that
// took its own keeps the context alive; a null ctx is accepted.
struct TLSClientConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

struct TLSServerConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace detail {

// Empties the thread's queue and describes the newest entry, so a second call in a row finds
// nothing to report.
std::string LastOpenSSLError() {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// The store is borrowed and must not be freed. Default-constructed configs share one context, so a
// root added through one of them is trusted by all.
x509_store_st* TrustStore(const TLSClientConfig& config) {
  return SSL_CTX_get_cert_store(config.Native());
}

bool PrepareClientSession(ssl_st* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is checked against the certificate's IP addresses and gets no SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return true;
  // Drops whatever the failed attempt to read the host as an IP address queued.
  ERR_clear_error();
  // Accepts "*.example.com" in a certificate but not a wildcard within a label, such as
  // "w*.example.com".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The first call tells the server which name is wanted, the second sets the name its certificate
  // must carry; one does not imply the other.
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The verification result is asked first, as it says more than the general handshake failure in
// `fallback`. With a null ssl only the fallback is used.
base::Error HandshakeError(ssl_st* ssl, const std::string& host, std::string_view fallback) {
  long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (result != X509_V_OK) {
    ERR_clear_error();
    std::string why =
        result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH
            ? fmt::format("certificate is not valid for {}", host)
            : X509_verify_cert_error_string(result);
    return base::Error(fmt::format("tls: verifying the certificate of {}: {}", host, why),
                       base::ErrorKind::kCertificate);
  }
  return base::Error(fmt::format("tls: handshake with {}: {}", host, fallback));
}

}  // namespace detail

namespace {

// An empty file gives an empty string rather than an error; errno is read straight after the
// failing step.
base::Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return out.str();
}

// Adds every certificate of a PEM text to `store`; returns how many there were.
base::Expected<int> addPEM(X509_STORE* store, std::string_view pem) {
  // The BIO reads the text in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is not an error worth reporting
    X509_free(cert);
    ++count;
  }
  // Read at once, while the newest entry is still the one that ended the loop; peeking leaves it
  // for LastOpenSSLError.
  unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  // Reaching the end of the text is how the loop stops; anything else is a broken block.
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    // Certificates ahead of the broken block are in the store by now. WithExtraPEM and
    // RequireClientCertificates discard the store on this error.
    return base::Error("tls: bad certificate in PEM text: " + detail::LastOpenSSLError(),
                       base::ErrorKind::kInvalid);
  }
  ERR_clear_error();
  return count;
}

SSL_CTX* newClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  detail::AddSystemRoots(store);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    // An unreadable or broken file is passed over, and the context keeps the roots it has.
    if (auto pem = readFile(file)) (void)addPEM(store, *pem);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

TLSClientConfig::TLSClientConfig() {
  // Built once and shared by default configs, so SSL_CERT_FILE is consulted at the first
  // construction only.
  static const std::shared_ptr<const Impl> kDefault = [] {
    auto impl = std::make_shared<Impl>();
    impl->ctx = newClientContext();
    return impl;
  }();
  impl_ = kDefault;
}

base::Expected<TLSClientConfig> TLSClientConfig::WithExtraPEM(std::string_view pem) {
  auto impl = std::make_shared<Impl>();
  // A new context, so that the extra roots do not reach the shared default one.
  impl->ctx = newClientContext();
  TRY_ASSIGN(int count, addPEM(SSL_CTX_get_cert_store(impl->ctx), pem));
  // Text without any PEM block parses without error, so it has to be caught by the count.
  if (count == 0) {
    return base::Error("tls: no certificate in PEM text", base::ErrorKind::kInvalid);
  }
  return TLSClientConfig(std::move(impl));
}

ssl_ctx_st* TLSClientConfig::Native() const { return impl_->ctx; }

base::Expected<TLSServerConfig> TLSServerConfig::FromFiles(const std::string& certFile,
                                                           const std::string& keyFile) {
  TRY_ASSIGN(std::string certPEM, readFile(certFile));
  TRY_ASSIGN(std::string keyPEM, readFile(keyFile));
  auto impl = std::make_shared<Impl>();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);

  BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(impl->ctx, leaf) == 1;
  // The context took its own reference on success, so this one is released either way.
  X509_free(leaf);
  while (ok) {  // the rest of the file is the chain
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns the certificate; only a refused one is freed here.
    if (SSL_CTX_add0_chain_cert(impl->ctx, extra) != 1) X509_free(extra);
  }
  BIO_free(bio);
  if (!ok)
    return base::Errorf("tls: no usable certificate in {}: {}", certFile,
                        detail::LastOpenSSLError());
  ERR_clear_error();

  bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = key != nullptr && SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok)
    return base::Errorf("tls: no usable private key in {}: {}", keyFile,
                        detail::LastOpenSSLError());
  // Finds a mismatched pair while loading rather than at the first handshake.
  if (SSL_CTX_check_private_key(impl->ctx) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return TLSServerConfig(std::move(impl));
}

// Alters the context in place. The bundle is parsed into a separate store first, so a failure
// leaves the context as it was. Sessions copy the verify mode when created, so call this before
// making any.
base::Expected<void> TLSServerConfig::RequireClientCertificates(const std::string& bundleFile) {
  TRY_ASSIGN(std::string pem, readFile(bundleFile));
  X509_STORE* store = X509_STORE_new();
  auto added = addPEM(store, pem);
  if (!added) {
    X509_STORE_free(store);
    return added.error();
  }
  SSL_CTX_set_cert_store(impl_->ctx, store);  // takes ownership
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      // The list owns its names, hence the copy; the certificate still belongs to the store.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
    }
  }
  // Sent to clients during the handshake so they can pick a matching certificate; the context
  // takes ownership of the list.
  SSL_CTX_set_client_CA_list(impl_->ctx, names);
  // Without the second flag a client that presents no certificate would still be accepted.
  SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

ssl_ctx_st* TLSServerConfig::Native() const { return impl_->ctx; }

}  // namespace net
