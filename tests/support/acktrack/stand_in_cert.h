// One test CA per process: the process's TLS trust is built on first use from SSL_CERT_FILE,
// so every stand-in of the executable must present a certificate of the same CA.
#pragma once

#include "os/env.h"
#include "test_pki.h"

namespace acktrack {

inline const nettest::IssuedCert& StandInCert() {
  static nettest::TestCA* ca = [] {
    auto* c = new nettest::TestCA();
    (void)os::Setenv("SSL_CERT_FILE", c->CertFile());
    return c;
  }();
  static nettest::IssuedCert* cert = new nettest::IssuedCert(ca->Issue());
  return *cert;
}

}  // namespace acktrack
