// Loopback servers for the network tests, written independently of the code under test: a
// TCP or TLS accept loop with one thread per connection, an HTTP/1.1 server on it whose
// handler writes raw responses, and helpers for the websocket server side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_headers.h"
#include "test_pki.h"

namespace nettest {

// One accepted connection, blocking. Every call throws nothing; failures return false/empty.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads until `delim` has been seen; returns everything up to and including it (and keeps
  // what followed for the next read), or "" when the peer went away first.
  virtual std::string ReadUntil(const std::string& delim) = 0;
  // Reads exactly n bytes (fewer when the peer went away).
  virtual std::string ReadExactly(size_t n) = 0;
  virtual bool Write(const std::string& bytes) = 0;
  // Closes at once (no TLS close_notify).
  virtual void Close() = 0;
  // True when the TLS client presented a certificate.
  virtual bool PeerCertified() const { return false; }
  // Starts a TLS 1.3 key update that asks the client to update its keys too; it goes out with
  // the next write. False on plain TCP or an older TLS version.
  virtual bool UpdateKeys() { return false; }
};

class TestServer {
 public:
  struct Options {
    const IssuedCert* TLS = nullptr;  // plain TCP without
    std::string ClientCAFile;         // with TLS: require client certificates
  };
  TestServer(Options opts, std::function<void(Conn&)> serve);
  ~TestServer();
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Closes every open connection (the listener stays).
  void CutAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

struct TestRequest {
  std::string Method, Target;
  net::HeaderList Headers;
  std::string Body;
};

// Serves HTTP/1.1 requests (Content-Length bodies) on each connection, keeping connections
// open. The handler returns the raw response bytes; "" closes the connection instead.
class TestHTTPServer {
 public:
  using Handler = std::function<std::string(const TestRequest&)>;
  explicit TestHTTPServer(Handler handler, const IssuedCert* tls = nullptr);
  std::string URL(const std::string& path = "/") const;
  uint16_t Port() const { return server_->Port(); }
  int Connections() const { return server_->Accepted(); }
  std::vector<TestRequest> Requests() const;

  // A complete response with Content-Length.
  static std::string Response(int status, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& reason = "-");

 private:
  Handler handler_;
  bool tls_;
  mutable std::mutex mu_;
  std::vector<TestRequest> requests_;
  std::unique_ptr<TestServer> server_;
};

// Reads one request head and body from `c`; false when the connection ended.
bool ReadRequest(Conn& c, TestRequest& out);

}  // namespace nettest
