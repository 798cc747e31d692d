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

}  // namespace nettest
