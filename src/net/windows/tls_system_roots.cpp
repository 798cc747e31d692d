#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/tls_detail.h"

namespace net::detail {

// Windows keeps its trusted roots in the ROOT certificate store, not in files; each one is
// copied into OpenSSL's store.
bool AddSystemRoots(x509_store_st* store) {
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return false;
  int added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;  // one the library cannot read is no reason to drop the rest
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ::CertCloseStore(roots, 0);
  ERR_clear_error();  // duplicates are refused with an error that means nothing here
  return added > 0;
}

}  // namespace net::detail
