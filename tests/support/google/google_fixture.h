// What tests of Google credentials share: a scripted API with a numbering token endpoint and
// a refresh-token source on it, a service-account key document for a test RSA key, and the
// check of an RS256 assertion signed with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "support/google/token_source.h"
#include "test_pki.h"
#include "vendor_server.h"

namespace googletest {

using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

// POST /token mints "tok-1", "tok-2", ...; every other path is the test's `api`.
struct TokenAPI {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-10T10:00:00Z")};
  base::Context ctx{clock};
  std::atomic<int> mints{0};
  std::function<Reply(const Seen&)> api;
  std::function<Reply(const Seen&, int)> token = [](const Seen&, int n) {
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","expires_in":3600})");
  };
  pollingtest::VendorServer server{clock, [this](const Seen& s) {
                                     if (s.Path == "/token") return token(s, ++mints);
                                     return api(s);
                                   }};
  net::HTTPClient http;
  std::unique_ptr<google::TokenSource> ts =
      google::NewRefreshTokenSource(server.URL("/token"), "cid", "csecret", "rtok", http);
};

inline std::string ServiceAccountJSON(
    const nettest::TestRSAKey& key, bool withKeyID = true,
    const std::string& tokenURI = "https://elsewhere.invalid/token") {
  base::Object o{{"type", "service_account"},     {"project_id", "proj"},
                 {"private_key", key.PKCS8PEM()}, {"client_email", "collector@proj.iam.example"},
                 {"client_id", "1234"},           {"token_uri", tokenURI}};
  if (withKeyID) o["private_key_id"] = "kid-1";
  return base::WriteJSON(base::Value(o));
}

// A checked service-account assertion: its claims, or why it was refused.
struct Assertion {
  base::Object Header, Claims;
  std::string Refused;
};

inline Assertion CheckAssertion(const nettest::TestRSAKey& key, const std::string& jwt) {
  Assertion a;
  std::vector<std::string_view> parts = base::Split(jwt, ".");
  if (parts.size() != 3) return {{}, {}, "not three parts"};
  auto h = base::Base64URLDecode(parts[0]), c = base::Base64URLDecode(parts[1]),
       s = base::Base64URLDecode(parts[2]);
  if (!h || !c || !s) return {{}, {}, "not base64url"};
  if (!key.Verifies(std::string(parts[0]) + "." + std::string(parts[1]), *s)) {
    return {{}, {}, "bad signature"};
  }
  auto hv = base::ParseJSON(*h), cv = base::ParseJSON(*c);
  if (!hv || !cv || !hv->is_object() || !cv->is_object()) return {{}, {}, "not JSON objects"};
  a.Header = hv->get_object();
  a.Claims = cv->get_object();
  return a;
}

inline std::string Text(const base::Value& v) { return base::WriteJSON(v); }

}  // namespace googletest
