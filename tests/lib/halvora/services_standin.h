// The platform's REST API and its search, AI session and cases services on one loopback TLS
// host. The organization's site URLs name that host under "search" and "ai" (without a scheme
// and with a trailing slash, as the platform sometimes gives them) and under "cases"; every
// other request goes to the test's handler, and every request is logged.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/halvora/organization.h"
#include "lib/halvora/test_authority.h"
#include "net/url.h"
#include "test_server.h"

namespace halvora::testing {

struct Reply {
  int Status = 200;  // 0 drops the connection without an answer
  std::string Body = "{}";
};

class ServicesStandIn {
 public:
  static constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";
  static constexpr const char* kToken = "tok-1";

  using Handler = std::function<Reply(const nettest::TestRequest&)>;

  ServicesStandIn() : server_([this](const nettest::TestRequest& r) { return serve(r); }, &cert_) {}

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_.Port()); }
  void On(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  // Site URLs without these keys, from the next lookup on.
  void DropSites() {
    std::lock_guard lk(mu_);
    sites_ = false;
  }

  // Every request but the site-URL lookups, in order.
  std::vector<nettest::TestRequest> Requests() const {
    std::vector<nettest::TestRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Target != fmt::format("/v1/orgs/{}/url", kOID)) out.push_back(r);
    }
    return out;
  }
  // Every request, site-URL lookups included.
  size_t Total() const { return server_.Requests().size(); }
  static std::string PathOf(const nettest::TestRequest& r) {
    return r.Target.substr(0, r.Target.find('?'));
  }
  // The query values of a request.
  static net::Values QueryOf(const nettest::TestRequest& r) {
    const size_t q = r.Target.find('?');
    if (q == std::string::npos) return {};
    auto v = net::ParseQuery(r.Target.substr(q + 1));
    EXPECT_TRUE(v) << r.Target;
    return v ? *v : net::Values();
  }

  // An organization on this host, holding a token and, when given, an API key and a user id.
  std::shared_ptr<Organization> Org(const std::string& apiKey = "", const std::string& uid = "") {
    ClientOptions o;
    o.OID = kOID;
    o.URL = URL();
    o.UID = uid;
    o.APIKey = apiKey;
    o.JWT = kToken;
    auto made = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }

 private:
  static std::string json(const Reply& r) {
    return r.Status == 0 ? std::string()
                         : nettest::TestHTTPServer::Response(
                               r.Status, r.Body, {{"Content-Type", "application/json"}});
  }

  std::string serve(const nettest::TestRequest& r) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      if (r.Method == "GET" && r.Target == fmt::format("/v1/orgs/{}/url", kOID)) {
        if (!sites_) return json({200, R"({"url":{"hv":"x"}})"});
        return json({200, fmt::format(R"({{"url":{{"search":"127.0.0.1:{0}/","ai":"127.0.0.1:{0}",)"
                                      R"("cases":"https://127.0.0.1:{0}//"}}}})",
                                      server_.Port())});
      }
      h = handler_;
    }
    return h ? json(h(r)) : json({404, R"({"error":"no handler"})"});
  }

  nettest::IssuedCert cert_ = ProcessAuthority().Issue();
  mutable std::mutex mu_;
  Handler handler_;
  bool sites_ = true;
  nettest::TestHTTPServer server_;
};

}  // namespace halvora::testing
