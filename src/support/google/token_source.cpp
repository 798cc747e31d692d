#include "support/google/token_source.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "support/google/errors.h"

namespace google {
namespace {

constexpr base::Duration kRenewMargin = std::chrono::minutes(2);
constexpr base::Duration kDefaultLifetime = std::chrono::hours(1);

// Sends the request and tells a request that got no answer from one whose answer was cut
// short: the first is worth another try, the second is not, and their texts differ.
struct Exchange {
  base::Expected<net::HTTPResponse> Response;
  bool Answered = false;  // the status line and headers arrived
};

Exchange Send(const base::Context& ctx, net::HTTPClient& http, const net::HTTPRequest& req) {
  Exchange x{base::Error("no exchange")};
  net::BodyOptions body;
  body.OnResponse = [&x](const net::HTTPResponse&) -> base::Expected<void> {
    x.Answered = true;
    return {};
  };
  x.Response = http.Do(ctx, req, body);
  return x;
}

// The fields of a grant that are credentials (all but its type and the client's public id).
std::vector<std::string> SecretFields(const net::Values& fields) {
  std::vector<std::string> out;
  for (const auto& [key, values] : fields) {
    if (key == "grant_type" || key == "client_id") continue;
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace

TokenSource::TokenSource(std::string name, std::string tokenURL, Grant grant,
                         std::vector<std::string> secrets, net::HTTPClient& http)
    : name_(std::move(name)),
      tokenURL_(std::move(tokenURL)),
      grant_(std::move(grant)),
      secrets_(std::move(secrets)),
      http_(http),
      cache_([this](const base::Context& ctx) { return mint(ctx); }, kRenewMargin,
             kDefaultLifetime) {}

base::Expected<std::string> TokenSource::marked(base::Expected<std::string> token) {
  if (!token) {
    base::Error cause = std::move(token).error();
    return Mark<TokenError>(base::Wrap(cause, "token request failed: " + cause.Text()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (*token != issued_[0]) {
    issued_[1] = std::move(issued_[0]);
    issued_[0] = *token;
  }
  return token;
}

base::Expected<std::string> TokenSource::Token(const base::Context& ctx, bool force) {
  if (!force) return marked(cache_.Get(ctx));
  std::string held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = issued_[0];
  }
  return marked(cache_.Renew(ctx, held));
}

base::Expected<std::string> TokenSource::Renew(const base::Context& ctx, const std::string& stale) {
  return marked(cache_.Renew(ctx, stale));
}

std::vector<std::string> TokenSource::Secrets() const {
  std::vector<std::string> out = secrets_;
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& t : issued_) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

base::Expected<polling::MintedToken> TokenSource::mint(const base::Context& ctx) {
  net::Values fields;
  net::HTTPRequest req;
  req.URL = tokenURL_;
  req.Headers.Add("Accept", "application/json");
  if (grant_) {
    TRY_ASSIGN(fields, grant_(ctx));
    req.Method = "POST";
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Body = net::EncodeQuery(fields);
  } else {
    req.Headers.Add("Metadata-Flavor", "Google");
  }
  Exchange x = Send(ctx, http_, req);
  base::Expected<net::HTTPResponse>& resp = x.Response;
  if (!resp) {
    base::Error err = std::move(resp).error();
    if (err.Is(base::ErrorKind::kInvalid)) {
      return base::Wrapf(std::move(err), "failed to create token request: {}");
    }
    if (x.Answered) return base::Wrapf(std::move(err), "failed to read token response: {}");
    return Mark<TransportError>(
        WrapLast(std::move(err), "failed to execute request {}: {}", base::Quote(tokenURL_)));
  }
  if (resp->Status != 200) {
    // An endpoint may quote the grant it refused: the assertion of this very request too.
    std::vector<std::string> secrets = Secrets();
    const std::vector<std::string> sent = SecretFields(fields);
    secrets.insert(secrets.end(), sent.begin(), sent.end());
    return ParseHTTPError(resp->Status, tokenURL_, std::move(resp->Body), secrets);
  }
  base::Expected<base::Value> doc = base::ParseJSON(base::TrimSpace(resp->Body));
  std::string token;
  int64_t expiresIn = 0;
  std::optional<std::string> bad;
  if (!doc) {
    bad = doc.error().Text();
  } else if (!doc->is_object()) {
    bad = fmt::format("expected an object, got {}", base::KindName(*doc));
  } else {
    const base::Object& o = doc->get_object();
    if (const base::Value* v = o.if_contains("access_token"); v && !v->is_null()) {
      if (!v->is_string()) {
        bad = "access_token is not a string";
      } else {
        token = std::string(v->get_string());
      }
    }
    if (const base::Value* v = o.if_contains("expires_in"); v && !v->is_null() && !bad) {
      if (v->is_int64()) {
        expiresIn = v->get_int64();
      } else if (v->is_uint64()) {
        expiresIn = v->get_uint64() > INT64_MAX ? INT64_MAX : int64_t(v->get_uint64());
      } else {
        bad = "expires_in is not an integer";
      }
    }
  }
  if (bad) return base::Errorf("failed to parse token response: {}", *bad);
  if (token.empty()) return base::Error("token endpoint returned an empty access_token");
  std::optional<base::Duration> life;
  if (expiresIn > 0) life = base::SatMul(std::chrono::seconds(1), expiresIn);
  return polling::MintedToken{std::move(token), life};
}

std::unique_ptr<TokenSource> NewRefreshTokenSource(std::string tokenURL, std::string clientID,
                                                   std::string clientSecret,
                                                   std::string refreshToken,
                                                   net::HTTPClient& http) {
  std::vector<std::string> secrets{clientSecret, refreshToken};
  net::Values fields{{"client_id", {std::move(clientID)}},
                     {"client_secret", {std::move(clientSecret)}},
                     {"grant_type", {"refresh_token"}},
                     {"refresh_token", {std::move(refreshToken)}}};
  return std::make_unique<TokenSource>(
      "oauth-refresh-token", std::move(tokenURL),
      [fields](const base::Context&) -> base::Expected<net::Values> { return fields; },
      std::move(secrets), http);
}

std::unique_ptr<TokenSource> NewMetadataSource(std::string tokenURL, net::HTTPClient& http) {
  return std::make_unique<TokenSource>("metadata-server", std::move(tokenURL), nullptr,
                                       std::vector<std::string>{}, http);
}

std::unique_ptr<TokenSource> NewServiceAccountSource(std::string tokenURL, const ServiceAccount& sa,
                                                     std::string subject,
                                                     std::vector<std::string> scopes,
                                                     std::string audience, net::HTTPClient& http) {
  auto grant = [&sa, subject = std::move(subject), scopes = std::move(scopes),
                audience =
                    std::move(audience)](const base::Context& ctx) -> base::Expected<net::Values> {
    TRY_ASSIGN(std::string assertion,
               SignServiceAccountAssertion(sa, subject, scopes, audience, ctx.GetClock().Now()));
    return net::Values{{"assertion", {std::move(assertion)}},
                       {"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}}};
  };
  return std::make_unique<TokenSource>("service-account-jwt", std::move(tokenURL), std::move(grant),
                                       std::vector<std::string>{}, http);
}

namespace {

base::Expected<std::string> getOnce(const base::Context& ctx, net::HTTPClient& http,
                                    TokenSource& ts, const std::string& url,
                                    const std::string& token) {
  net::HTTPRequest req;
  req.URL = url;
  req.Headers.Add("Authorization", "Bearer " + token);
  req.Headers.Add("Accept", "application/json");
  Exchange x = Send(ctx, http, req);
  base::Expected<net::HTTPResponse>& resp = x.Response;
  if (!resp) {
    base::Error err = std::move(resp).error();
    if (err.Is(net::ErrCrossOriginRedirect)) {
      return WrapLast(std::move(err), "request {} not followed: {}", base::Quote(url));
    }
    if (err.Is(base::ErrorKind::kInvalid)) {
      return WrapLast(std::move(err), "failed to create request {}: {}", base::Quote(url));
    }
    if (x.Answered) {
      return WrapLast(std::move(err), "failed to read response {}: {}", base::Quote(url));
    }
    return Mark<TransportError>(
        WrapLast(std::move(err), "failed to execute request {}: {}", base::Quote(url)));
  }
  if (resp->Status != 200) {
    return ParseHTTPError(resp->Status, url, std::move(resp->Body), ts.Secrets());
  }
  return std::move(resp->Body);
}

}  // namespace

base::Expected<std::string> AuthorizedGet(const base::Context& ctx, net::HTTPClient& http,
                                          TokenSource& ts, const std::string& url) {
  TRY_ASSIGN(const std::string token, ts.Token(ctx, false));
  base::Expected<std::string> body = getOnce(ctx, http, ts, url, token);
  const HTTPError* refused = body ? nullptr : body.error().As<HTTPError>();
  if (!refused || refused->StatusCode != 401) return body;
  TRY_ASSIGN(const std::string renewed, ts.Renew(ctx, token));
  return getOnce(ctx, http, ts, url, renewed);
}

}  // namespace google
