// One certificate authority for every connection test of this executable: the process's
// default TLS trust is built once, from SSL_CERT_FILE, so all stand-ins must share it; one
// that serves other names has its certificate issued by the same authority.
#pragma once

#include "os/env.h"
#include "test_pki.h"

namespace vrxtest {

struct Trust {
  Trust() : Cert(CA.Issue()) { (void)os::Setenv("SSL_CERT_FILE", CA.CertFile()); }
  nettest::TestCA CA;
  nettest::IssuedCert Cert;
};

inline Trust& SharedTrust() {
  static Trust* trust = new Trust();
  return *trust;
}

}  // namespace vrxtest
