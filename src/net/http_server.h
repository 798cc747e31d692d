// A small HTTP/1.1 server: one handler answers every method and path. It listens as soon as
// it is made (so a port in use fails Start), serves on one thread of its own and stops with
// Stop or its destructor. Meant for endpoints such as the health check, not for load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/expected.h"
#include "net/http_headers.h"

namespace net {

struct HTTPServerRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  HeaderList Headers;
  std::string Body;
};

struct HTTPServerResponse {
  int Status = 200;
  HeaderList Headers;  // Content-Length is added
  std::string Body;
};

struct HTTPServerOptions {
  // "host:port", "[::1]:port" or ":port" (every interface). Port 0 picks a free port.
  std::string Address;
  // Called on the server's thread, one request at a time.
  std::function<HTTPServerResponse(const HTTPServerRequest&)> Handler;
  // Told about answers that could not be written (a client gone away, say).
  std::function<void(const base::Error&)> OnWriteError;
};

class HTTPServer {
 public:
  // Binds and listens, then serves on its own thread. Fails with the bind's error.
  static base::Expected<std::unique_ptr<HTTPServer>> Start(HTTPServerOptions options);
  ~HTTPServer();  // Stop
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // The port bound (useful with port 0).
  uint16_t Port() const;
  // Closes the listener and every connection and joins the thread. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
