#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/tls_detail.h"

namespace net::detail {

// The library's own default locations are the system's: on Debian the bundle and the hashed
// directory that ca-certificates maintains.
bool AddSystemRoots(x509_store_st* store) {
  bool file = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
  bool dir = X509_STORE_load_path(store, X509_get_default_cert_dir()) == 1;
  ERR_clear_error();
  return file || dir;
}

}  // namespace net::detail
