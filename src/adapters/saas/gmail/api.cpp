#include "adapters/saas/gmail/api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vrx_gmail {
namespace {

constexpr base::Duration kRenewMargin = std::chrono::minutes(2);
constexpr base::Duration kDefaultLifetime = std::chrono::hours(1);
constexpr size_t kShownBody = 512;

template <class D>
base::Error Mark(base::Error err) {
  return err.WithDetail(std::make_shared<D>());
}

std::string StringMember(const base::Object& o, std::string_view key) {
  const base::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool IsStatus(const base::Error& err, int status) {
  const HTTPError* h = err.As<HTTPError>();
  return h && h->StatusCode == status;
}

// The grant fields of a token request, or of an answer, as one form.
std::string Form(const net::Values& fields) { return net::EncodeQuery(fields); }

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

}  // namespace

base::Error ParseHTTPError(int status, std::string url, std::string body) {
  auto detail = std::make_shared<HTTPError>();
  detail->StatusCode = status;
  detail->URL = std::move(url);
  detail->Body = std::move(body);
  if (base::Expected<base::Value> doc = base::ParseJSON(detail->Body); doc && doc->is_object()) {
    if (const base::Value* e = doc->get_object().if_contains("error"); e && e->is_object()) {
      const base::Object& env = e->get_object();
      if (const base::Value* list = env.if_contains("errors"); list && list->is_array() &&
                                                               !list->get_array().empty() &&
                                                               list->get_array()[0].is_object()) {
        detail->Reason = StringMember(list->get_array()[0].get_object(), "reason");
      }
      if (detail->Reason.empty()) detail->Reason = StringMember(env, "status");
    }
  }
  std::string shown =
      detail->Body.size() <= kShownBody ? detail->Body : detail->Body.substr(0, kShownBody) + "...";
  std::string text = detail->Reason.empty()
                         ? fmt::format("unexpected status code {} for {}: {}", status,
                                       base::Quote(detail->URL), shown)
                         : fmt::format("unexpected status code {} ({}) for {}: {}", status,
                                       detail->Reason, base::Quote(detail->URL), shown);
  return base::Error(std::move(text)).WithStatus(status).WithDetail(std::move(detail));
}

bool IsCancellation(const base::Error& err) { return err.Is(base::ErrorKind::kCancelled); }

bool IsTransientError(const base::Error& err) {
  if (const HTTPError* h = err.As<HTTPError>()) {
    if (h->StatusCode == 403) {
      return h->Reason == "rateLimitExceeded" || h->Reason == "userRateLimitExceeded" ||
             h->Reason == "backendError";
    }
    return h->StatusCode == 429 || (h->StatusCode >= 500 && h->StatusCode <= 599);
  }
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
  return err.As<TransportError>() != nullptr;
}

bool IsCredentialRefusal(const base::Error& err) {
  if (!err.As<TokenError>()) return false;
  if (err.As<SigningError>()) return true;
  const HTTPError* h = err.As<HTTPError>();
  return h && h->StatusCode >= 400 && h->StatusCode <= 499 && h->StatusCode != 408 &&
         !IsTransientError(err);
}

base::Expected<ServiceAccount> ParseServiceAccountKey(std::string_view json) {
  base::Expected<base::Value> doc = base::ParseJSON(json);
  if (!doc) return base::Errorf("invalid service account JSON: {}", doc.error().Text());
  if (!doc->is_object()) {
    return base::Errorf("invalid service account JSON: expected an object, got {}",
                        base::KindName(*doc));
  }
  const base::Object& o = doc->get_object();
  ServiceAccountKey k;
  for (auto [key, member] : {std::pair{"type", &k.Type},
                             {"project_id", &k.ProjectID},
                             {"private_key_id", &k.PrivateKeyID},
                             {"private_key", &k.PrivateKey},
                             {"client_email", &k.ClientEmail},
                             {"client_id", &k.ClientID},
                             {"token_uri", &k.TokenURI}}) {
    const base::Value* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Errorf("invalid service account JSON: {} is {}, not a string", key,
                          base::KindName(*v));
    }
    *member = std::string(v->get_string());
  }
  if (k.ClientEmail.empty()) return base::Error("service account JSON is missing client_email");
  if (k.PrivateKey.empty()) return base::Error("service account JSON is missing private_key");
  base::Expected<net::RSAPrivateKey> rsa = net::RSAPrivateKey::FromPEM(k.PrivateKey);
  if (!rsa) {
    return base::Errorf("service account private_key is not a valid RSA PEM key: {}",
                        rsa.error().Text());
  }
  return ServiceAccount{std::move(k), std::move(*rsa)};
}

base::Expected<std::string> SignServiceAccountAssertion(const ServiceAccount& sa,
                                                        const std::string& subject,
                                                        const std::vector<std::string>& scopes,
                                                        const std::string& audience,
                                                        base::SysTime now) {
  const int64_t iat = base::UnixSeconds(now);
  base::Object claims{{"iss", sa.Key.ClientEmail},
                      {"scope", fmt::format("{}", fmt::join(scopes, " "))},
                      {"aud", audience},
                      {"iat", iat},
                      {"exp", iat + 3600}};
  if (!subject.empty()) claims["sub"] = subject;
  base::Object header{{"typ", "JWT"}};
  if (!sa.Key.PrivateKeyID.empty()) header["kid"] = sa.Key.PrivateKeyID;
  base::Expected<std::string> signed_ = net::SignJWTRS256(std::move(header), claims, sa.RSA);
  if (!signed_) {
    return Mark<SigningError>(
        base::Wrapf(std::move(signed_).error(), "failed to sign service account assertion: {}"));
  }
  return signed_;
}

base::Expected<std::string> TokenSource::Token(const base::Context& ctx, bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!force && !token_.empty() && ctx.GetClock().Now() < expiry_ - kRenewMargin) return token_;
  if (base::Expected<void> minted = mint(ctx); !minted) {
    base::Error cause = std::move(minted).error();
    return Mark<TokenError>(base::Wrap(cause, "token request failed: " + cause.Text()));
  }
  return token_;
}

base::Expected<void> TokenSource::mint(const base::Context& ctx) {
  TRY_ASSIGN(net::Values fields, grant_(ctx));
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = tokenURL_;
  req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Add("Accept", "application/json");
  req.Body = Form(fields);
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
  if (resp->Status != 200) return ParseHTTPError(resp->Status, tokenURL_, std::move(resp->Body));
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
  token_ = std::move(token);
  const base::Duration life =
      expiresIn > 0 ? base::SatMul(std::chrono::seconds(1), expiresIn) : kDefaultLifetime;
  expiry_ = base::SysTime(base::SatAdd(ctx.GetClock().Now().time_since_epoch(), life));
  return {};
}

std::unique_ptr<TokenSource> NewRefreshTokenSource(std::string tokenURL, std::string clientID,
                                                   std::string clientSecret,
                                                   std::string refreshToken,
                                                   net::HTTPClient& http) {
  net::Values fields{{"client_id", {std::move(clientID)}},
                     {"client_secret", {std::move(clientSecret)}},
                     {"grant_type", {"refresh_token"}},
                     {"refresh_token", {std::move(refreshToken)}}};
  return std::make_unique<TokenSource>(
      "oauth-refresh-token", std::move(tokenURL),
      [fields](const base::Context&) -> base::Expected<net::Values> { return fields; }, http);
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
                                       http);
}

namespace {

base::Expected<std::string> getOnce(const base::Context& ctx, net::HTTPClient& http,
                                    TokenSource& ts, const std::string& url, bool force) {
  TRY_ASSIGN(std::string token, ts.Token(ctx, force));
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
  if (resp->Status != 200) return ParseHTTPError(resp->Status, url, std::move(resp->Body));
  return std::move(resp->Body);
}

}  // namespace

base::Expected<std::string> AuthorizedGet(const base::Context& ctx, net::HTTPClient& http,
                                          TokenSource& ts, const std::string& url) {
  base::Expected<std::string> body = getOnce(ctx, http, ts, url, false);
  if (!body && IsStatus(body.error(), 401)) return getOnce(ctx, http, ts, url, true);
  return body;
}

base::Expected<ListMessagesResponse> ParseListMessages(std::string_view body) {
  body = base::TrimSpace(body);
  ListMessagesResponse page;
  if (body.empty()) return page;
  base::Expected<base::Value> doc = base::ParseJSON(body);
  if (!doc) return base::Errorf("invalid list JSON: {}", doc.error().Text());
  if (doc->is_null()) return page;
  if (!doc->is_object()) {
    return base::Errorf("invalid list JSON: expected an object, got {}", base::KindName(*doc));
  }
  const base::Object& o = doc->get_object();
  if (const base::Value* next = o.if_contains("nextPageToken"); next && !next->is_null()) {
    if (!next->is_string()) return base::Error("invalid list JSON: nextPageToken is no string");
    page.NextPageToken = std::string(next->get_string());
  }
  const base::Value* list = o.if_contains("messages");
  if (!list || list->is_null()) return page;
  if (!list->is_array()) return base::Error("invalid list JSON: messages is no list");
  for (const base::Value& m : list->get_array()) {
    if (!m.is_object()) return base::Error("invalid list JSON: a message is no object");
    const base::Object& ref = m.get_object();
    for (const char* key : {"id", "threadId"}) {
      const base::Value* v = ref.if_contains(key);
      if (v && !v->is_null() && !v->is_string()) {
        return base::Errorf("invalid list JSON: message {} is no string", key);
      }
    }
    page.Messages.push_back({StringMember(ref, "id"), StringMember(ref, "threadId")});
  }
  return page;
}

base::Expected<std::string> GmailClient::userURL(
    std::initializer_list<std::string_view> rest) const {
  std::vector<std::string> segments{"gmail", "v1", "users", userID_};
  for (std::string_view s : rest) segments.emplace_back(s);
  base::Expected<std::string> path = net::JoinSegments(segments);
  if (!path) {
    return WrapLast(std::move(path).error(), "failed to create request {}: {}",
                    base::Quote(baseURL_ + "/gmail/v1/users/" + userID_));
  }
  return baseURL_ + "/" + *path;
}

base::Expected<std::string> GmailClient::get(const base::Context& ctx,
                                             std::initializer_list<std::string_view> rest,
                                             const net::Values& query) {
  TRY_ASSIGN(std::string url, userURL(rest));
  if (std::string q = net::EncodeQuery(query); !q.empty()) url += "?" + q;
  return AuthorizedGet(ctx, http_, ts_, url);
}

base::Expected<std::string> GmailClient::ListMessages(const base::Context& ctx,
                                                      const ListMessagesParams& p) {
  net::Values q;
  if (!p.Query.empty()) q["q"] = {p.Query};
  if (p.MaxResults > 0) q["maxResults"] = {std::to_string(p.MaxResults)};
  if (!p.PageToken.empty()) q["pageToken"] = {p.PageToken};
  if (p.IncludeSpamTrash) q["includeSpamTrash"] = {"true"};
  if (!p.LabelIDs.empty()) q["labelIds"] = p.LabelIDs;
  return get(ctx, {"messages"}, q);
}

base::Expected<std::string> GmailClient::GetMessage(
    const base::Context& ctx, const std::string& id, const std::string& format,
    const std::vector<std::string>& metadataHeaders) {
  net::Values q;
  if (!format.empty()) q["format"] = {format};
  if (!metadataHeaders.empty()) q["metadataHeaders"] = metadataHeaders;
  return get(ctx, {"messages", id}, q);
}

base::Expected<std::string> GmailClient::GetProfile(const base::Context& ctx) {
  return get(ctx, {"profile"});
}

base::Expected<std::string> GmailClient::ListHistory(const base::Context& ctx,
                                                     const ListHistoryParams& p) {
  net::Values q;
  if (!p.StartHistoryID.empty()) q["startHistoryId"] = {p.StartHistoryID};
  if (!p.PageToken.empty()) q["pageToken"] = {p.PageToken};
  if (p.MaxResults > 0) q["maxResults"] = {std::to_string(p.MaxResults)};
  if (!p.HistoryTypes.empty()) q["historyTypes"] = p.HistoryTypes;
  if (!p.LabelID.empty()) q["labelId"] = {p.LabelID};
  return get(ctx, {"history"}, q);
}

base::Expected<std::string> GmailClient::ListFilters(const base::Context& ctx) {
  return get(ctx, {"settings", "filters"});
}
base::Expected<std::string> GmailClient::ListForwardingAddresses(const base::Context& ctx) {
  return get(ctx, {"settings", "forwardingAddresses"});
}
base::Expected<std::string> GmailClient::GetAutoForwarding(const base::Context& ctx) {
  return get(ctx, {"settings", "autoForwarding"});
}
base::Expected<std::string> GmailClient::ListSendAs(const base::Context& ctx) {
  return get(ctx, {"settings", "sendAs"});
}
base::Expected<std::string> GmailClient::ListDelegates(const base::Context& ctx) {
  return get(ctx, {"settings", "delegates"});
}
base::Expected<std::string> GmailClient::GetImap(const base::Context& ctx) {
  return get(ctx, {"settings", "imap"});
}
base::Expected<std::string> GmailClient::GetPop(const base::Context& ctx) {
  return get(ctx, {"settings", "pop"});
}
base::Expected<std::string> GmailClient::GetVacation(const base::Context& ctx) {
  return get(ctx, {"settings", "vacation"});
}

}  // namespace vrx_gmail
