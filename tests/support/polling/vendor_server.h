// A scripted vendor API on loopback for the polling adapters' tests: every request is recorded
// with the fake time at which it came, and answered by the test's handler with raw bytes, after
// which the connection may be cut (a body shorter than announced, a reset).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "net/http_headers.h"
#include "net/url.h"
#include "test_server.h"

namespace pollingtest {

struct Reply {
  std::string Raw;
  bool Cut = false;  // close the connection after writing Raw
};

inline Reply JSON(int status, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {nettest::TestHTTPServer::Response(status, body, headers)};
}

struct Seen {
  nettest::TestRequest Req;
  base::SysTime At;
  std::string Path;
  net::Values Query;
};

class VendorServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;
  // With a certificate (for "localhost") it serves HTTPS.
  VendorServer(base::Clock& clock, Handler h, const nettest::IssuedCert* tls = nullptr)
      : clock_(clock), handler_(std::move(h)), tls_(tls != nullptr) {
    nettest::TestServer::Options options;
    options.TLS = tls;
    server_ =
        std::make_unique<nettest::TestServer>(options, [this](nettest::Conn& c) { serve(c); });
  }
  // "127.0.0.1:port", or "localhost:port" over TLS, where the certificate names it.
  std::string HostPort() const {
    return fmt::format("{}:{}", tls_ ? "localhost" : "127.0.0.1", server_->Port());
  }
  std::string URL(const std::string& path = "") const {
    return fmt::format("{}://{}{}", tls_ ? "https" : "http", HostPort(), path);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Requests whose path is path.
  std::vector<Seen> To(const std::string& path) const {
    std::vector<Seen> out;
    for (const Seen& s : Requests()) {
      if (s.Path == path) out.push_back(s);
    }
    return out;
  }
  size_t Count(const std::string& path) const { return To(path).size(); }

 private:
  void serve(nettest::Conn& c) {
    nettest::TestRequest req;
    while (nettest::ReadRequest(c, req)) {
      Seen s{req, clock_.Now(), req.Target, {}};
      if (size_t q = req.Target.find('?'); q != std::string::npos) {
        s.Path = req.Target.substr(0, q);
        s.Query = net::ParseQuery(req.Target.substr(q + 1)).value_or(net::Values{});
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
      }
      Reply r = handler_(s);
      if (r.Raw.empty() || !c.Write(r.Raw) || r.Cut) {
        c.Close();
        return;
      }
    }
  }

  base::Clock& clock_;
  Handler handler_;
  bool tls_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<nettest::TestServer> server_;  // last: stops before the rest goes
};

}  // namespace pollingtest
