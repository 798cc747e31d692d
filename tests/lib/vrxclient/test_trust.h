// One certificate authority for every connection test of this executable: the process's
// default TLS trust is built once, from SSL_CERT_FILE, so all stand-ins must share it.
#pragma once

#include "os/env.h"
#include "test_pki.h"

namespace vrxtest {

struct Trust {
  Trust() : Cert(CA.Issue()) { (void)os::Setenv("SSL_CERT_FILE", CA.CertFile()); }
  nettest::TestCA CA;
  nettest::IssuedCert Cert;
};

inline const Trust& SharedTrust() {
  static const Trust* trust = new Trust();
  return *trust;
}

}  // namespace vrxtest
