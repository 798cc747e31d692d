// A platform on loopback for the REST client's tests: it records every request and answers
// through a handler that each test sets; over TLS when given a certificate.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/url.h"
#include "test_server.h"

namespace halvora::testing {

using Request = nettest::TestRequest;

struct Reply {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

class FakePlatform {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit FakePlatform(const nettest::IssuedCert* tls = nullptr)
      : tls_(tls != nullptr),
        server_(
            [this](const Request& r) {
              Handler h;
              {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(r);
                h = handler_;
              }
              const Reply reply = h ? h(r) : Reply{404, "no handler", {}};
              return nettest::TestHTTPServer::Response(reply.Status, reply.Body, reply.Headers);
            },
            tls) {}

  void On(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }

  std::string URL() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.Port());
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

  static Reply JSON(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Reply{status, std::move(body), std::move(headers)};
  }

  // The form values of a request body.
  static net::Values Form(const Request& r) {
    auto v = net::ParseQuery(r.Body);
    EXPECT_TRUE(v) << r.Body;
    return v ? *v : net::Values{};
  }
  // The path of a request, without its query.
  static std::string Path(const Request& r) { return r.Target.substr(0, r.Target.find('?')); }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  bool tls_;
  nettest::TestHTTPServer server_;
};

}  // namespace halvora::testing
