// One TLS authority for the whole test process. The REST client trusts what SSL_CERT_FILE
// names, read once, when the first TLS connection is made; so every stand-in of a process
// must be issued by the same authority, and it must be named before that first connection.
#pragma once

#include <gtest/gtest.h>

#include "os/env.h"
#include "test_pki.h"

namespace halvora::testing {

inline nettest::TestCA& ProcessAuthority() {
  static nettest::TestCA* ca = [] {
    auto* made = new nettest::TestCA("platform stand-in authority");
    EXPECT_TRUE(os::Setenv("SSL_CERT_FILE", made->CertFile()));
    return made;
  }();
  return *ca;
}

}  // namespace halvora::testing
