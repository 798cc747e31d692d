// Certificates made on the spot for tests: a throwaway authority and the certificates it
// issues, written as PEM files into a temporary directory that goes away with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nettest {

struct IssuedCert {
  std::string CertFile, KeyFile;  // PEM files
  std::string CertPEM;
};

class TestCA {
 public:
  // `name` becomes the authority's common name.
  explicit TestCA(const std::string& name = "hv test authority");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertPEM() const { return certPEM_; }
  const std::string& CertFile() const { return certFile_; }
  const std::string& Dir() const { return dir_; }

  // A certificate for these DNS names and IP addresses (server and client use both allowed).
  IssuedCert Issue(const std::vector<std::string>& dnsNames = {"localhost"},
                   const std::vector<std::string>& ips = {"127.0.0.1", "::1"});

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string dir_, certPEM_, certFile_;
  int issued_ = 0;
};

// A throwaway RSA key pair for signing tests; making one takes some tens of milliseconds.
class TestRSAKey {
 public:
  TestRSAKey();
  ~TestRSAKey();
  TestRSAKey(const TestRSAKey&) = delete;
  TestRSAKey& operator=(const TestRSAKey&) = delete;

  const std::string& PKCS8PEM() const { return pkcs8_; }  // "PRIVATE KEY"
  const std::string& PKCS1PEM() const { return pkcs1_; }  // "RSA PRIVATE KEY"
  const std::string& PublicPEM() const { return public_; }
  // Whether sig is this key's RS256 signature of data.
  bool Verifies(const std::string& data, const std::string& sig) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string pkcs8_, pkcs1_, public_;
};

// An EC private key in PEM, which RSA readers must refuse.
std::string ECKeyPEM();

}  // namespace nettest
