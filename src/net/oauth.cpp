/*
 * Builds a form-encoded token request, sends it through the caller's HTTP client and turns the
 * JSON answer into a token or a detailed error. The body is parsed before the status is looked at,
 * because a refusal may carry JSON too. A lifetime in the answer becomes an absolute expiry on the
 * context's clock, which the validity check later compares with the time it is given. Nothing is
 * cached here.
 */
#include "net/oauth.h"

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "net/url.h"

namespace net {
namespace {

void AddForm(std::string& form, std::string_view key, std::string_view value) {
  if (!form.empty()) form += '&';
  form += QueryEscape(key);
  form += '=';
  form += QueryEscape(value);
}

// A missing member and one of another type both give an empty string, so callers test only for
// emptiness.
std::string StringMember(const base::Object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Seconds of lifetime from a number or a numeric text; 0 when absent or unreadable.
int64_t ExpiresIn(const base::Object& o) {
  const auto it = o.find("expires_in");
  if (it == o.end()) return 0;
  const base::Value& v = it->value();
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64())
    return v.as_uint64() > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v.as_uint64());
  if (v.is_double()) {
    const double d = v.as_double();
    // The bound 9e18 lies just under INT64_MAX, so the cast stays in range; 3599.9 becomes 3599.
    return std::isfinite(d) && d > 0 ? (d > 9e18 ? INT64_MAX : static_cast<int64_t>(d)) : 0;
  }
  if (v.is_string()) {
    const std::string_view s = v.as_string();
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be a number: "3600" gives 3600, while "3600s" or a value too big for
    // int64_t gives 0.
    return ec == std::errc() && end == s.data() + s.size() ? n : 0;
  }
  return 0;
}

}  // namespace

bool OAuthToken::Valid(base::SysTime now) const {
  if (AccessToken.empty()) return false;
  if (Expiry == base::SysTime{}) return true;
  // With an expiry of 12:00:00 the token stops counting as valid at 11:59:50 exactly, since the
  // comparison is strict.
  return now + std::chrono::seconds(10) < Expiry;
}

base::Expected<OAuthToken> FetchClientCredentialsToken(const base::Context& ctx, HTTPClient& client,
                                                       const ClientCredentials& creds) {
  HTTPRequest req;
  req.Method = "POST";
  req.URL = creds.TokenURL;
  req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Add("Accept", "application/json");
  AddForm(req.Body, "grant_type", "client_credentials");
  AddForm(req.Body, "client_id", creds.ClientID);
  AddForm(req.Body, "client_secret", creds.ClientSecret);
  if (!creds.Scopes.empty()) {
    std::string scope;
    for (const std::string& s : creds.Scopes) scope += (scope.empty() ? "" : " ") + s;
    AddForm(req.Body, "scope", scope);
  }
  for (const auto& [k, v] : creds.Params) AddForm(req.Body, k, v);
  TRY_ASSIGN(const HTTPResponse resp, client.Do(ctx, req));

  const base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
  // Points into doc, which must therefore outlive each use of obj; null when the body is not a
  // JSON object.
  const base::Object* obj = doc && doc->is_object() ? &doc->as_object() : nullptr;
  if (resp.Status < 200 || resp.Status > 299) {
    auto detail = std::make_shared<OAuthError>();
    detail->Status = resp.Status;
    detail->StatusLine = resp.StatusLine;
    detail->RetryAfter = std::string(resp.Headers.Get("Retry-After").value_or(""));
    std::string text = "oauth2: cannot fetch token: " + resp.StatusLine;
    if (obj) {
      detail->Code = StringMember(*obj, "error");
      const std::string description = StringMember(*obj, "error_description");
      if (!detail->Code.empty()) text += " (" + detail->Code + ")";
      if (!description.empty()) text += ": " + description;
    }
    return base::Error(std::move(text)).WithStatus(resp.Status).WithDetail(std::move(detail));
  }
  if (!obj) return base::Error("oauth2: the token endpoint answered no JSON object");
  OAuthToken token;
  token.AccessToken = StringMember(*obj, "access_token");
  token.TokenType = StringMember(*obj, "token_type");
  if (token.AccessToken.empty()) return base::Error("oauth2: server response missing access_token");
  if (const int64_t secs = ExpiresIn(*obj); secs > 0) {
    // ExpiresIn can return INT64_MAX, so plain arithmetic could overflow here. Without a lifetime
    // Expiry stays zero, which Valid takes as no expiry.
    const base::Duration life = base::SatMul(std::chrono::seconds(1), secs);
    token.Expiry = base::SysTime(base::SatAdd(ctx.GetClock().Now().time_since_epoch(), life));
  }
  return token;
}

}  // namespace net
