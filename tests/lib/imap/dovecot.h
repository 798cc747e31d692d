// A real IMAP server for tests: Dovecot, started on loopback with a configuration of its own
// (its own run directory, one passwd-file user, a maildir in a temporary folder, TLS with a
// certificate from a throwaway authority) and ended by its pid with the object. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "test_pki.h"

namespace imaptest {

class Dovecot {
 public:
  // Null, with the reason in `why`, when Dovecot is not installed or does not come up.
  static std::unique_ptr<Dovecot> Start(const std::string& user, const std::string& password,
                                        std::string& why);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::string PlainAddress() const { return "127.0.0.1:" + std::to_string(plainPort_); }
  // A TLS listener whose certificate names localhost and 127.0.0.1.
  std::string TLSAddress() const { return "localhost:" + std::to_string(tlsPort_); }
  const std::string& CAPEM() const { return ca_.CertPEM(); }

  // Puts a message into the user's INBOX (or into `folder`) with `received` as its internal
  // date.
  void Deliver(const std::string& raw, std::chrono::system_clock::time_point received,
               const std::string& folder = "");
  // The server's log so far.
  std::string Log() const;

 private:
  Dovecot() = default;
  std::filesystem::path dir_, maildir_;
  nettest::TestCA ca_;
  pid_t pid_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  uint16_t plainPort_ = 0, tlsPort_ = 0;
  int delivered_ = 0;
};

}  // namespace imaptest
