#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "net/tls_detail.h"

namespace net::detail {
namespace {

// The system's bundle, read once per process and kept encoded: a store decodes a root only when
// a chain asks for its subject, as OpenSSL's hashed-directory lookup does. Decoded, the 140-odd
// roots of a Debian bundle take some 850 KiB in every context that trusts them; encoded, about
// 200 KiB once.
struct Bundle {
  struct Root {
    unsigned long subjectHash;
    std::string encoded;  // with the trust settings of a "TRUSTED CERTIFICATE" block, if any
  };
  std::vector<Root> roots;
};

const Bundle& systemBundle() {
  static const Bundle bundle = [] {
    Bundle b;
    BIO* in = BIO_new_file(X509_get_default_cert_file(), "r");
    if (in == nullptr) return b;
    // One root at a time, so that no more than one is decoded at once: decoding them all first
    // left the freed space of the whole bundle resident between the encoded copies.
    while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
      int ok = 0;
      const unsigned long hash =
          X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
      const int size = ok ? i2d_X509_AUX(cert, nullptr) : -1;
      if (size > 0) {
        std::string encoded(static_cast<size_t>(size), '\0');
        auto* out = reinterpret_cast<unsigned char*>(encoded.data());
        i2d_X509_AUX(cert, &out);
        b.roots.push_back({hash, std::move(encoded)});
      }
      X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the file is how the loop stops
    return b;
  }();
  return bundle;
}

// Adds every root of the bundle whose subject hashes like `name` to the lookup's store, then
// answers with the store's certificate of that subject.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const Bundle::Root& root : systemBundle().roots) {
    if (root.subjectHash != hash) continue;
    const auto* in = reinterpret_cast<const unsigned char*>(root.encoded.data());
    X509* cert = d2i_X509_AUX(nullptr, &in, static_cast<long>(root.encoded.size()));
    if (cert == nullptr) continue;
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  const bool answered = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  // The caller takes a reference of its own to what it is given, so the one set1 took goes.
  if (answered) X509_free(cert);
  return answered ? 1 : 0;
}

X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("system bundle");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, &bySubject);
    return m;
  }();
  return method;
}

}  // namespace

// The library's own default locations are the system's: on Debian the bundle and the hashed
// directory that ca-certificates maintains. The bundle is read when a chain first asks for a
// subject that the store does not hold: a process whose peers chain to roots it was given
// (SSL_CERT_FILE, PEM text) never decodes the system's, which took some 30 ms of its start.
bool AddSystemRoots(x509_store_st* store) {
  BIO* probe = BIO_new_file(X509_get_default_cert_file(), "r");
  const bool readable = probe != nullptr;
  BIO_free(probe);
  bool file = readable && bundleLookup() != nullptr &&
              X509_STORE_add_lookup(store, bundleLookup()) != nullptr;
  bool dir = X509_STORE_load_path(store, X509_get_default_cert_dir()) == 1;
  ERR_clear_error();
  return file || dir;
}

}  // namespace net::detail
