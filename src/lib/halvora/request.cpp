// The one path of every REST call: one attempt (request) and the retry loop around it
// (reliableRequest), plus the service and extension calls built on it.
#include <cstdio>

#include "base/encoding.h"
#include "base/strings.h"
#include "lib/halvora/client.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/http_transport.h"
#include "net/url.h"

namespace halvora {

namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kAPIKeysHelp = "https://docs.halvora.example/api-keys";

// Decides whether request puts baseURL_ in front: the default root "/v1/" gets it, a root that
// starts with a scheme is used alone.
bool hasAbsoluteRoot(const std::string& root) {
  return root.rfind("http://", 0) == 0 || root.rfind("https://", 0) == 0;
}

// Sets a header, replacing one of the same name whatever its case.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (base::EqualFold(h.first, name)) {
      h = {name, value};
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Tells reliableRequest whether the caller's own credential was sent, because refreshing the
// client's JWT would not change that one.
bool setsAuthorization(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (base::EqualFold(name, "Authorization") && !value.empty()) return true;
  }
  return false;
}

// The result carries a failed Sleep back, so that TRY in reliableRequest ends the loop instead of
// sending again.
base::Expected<void> waitForRetry(const base::Context& ctx, base::Duration d) {
  return ctx.Sleep(d);
}

}  // namespace

// Makes one attempt and returns the HTTP status with an optional error. Status 0 means no answer
// came: the values could not be encoded, the context had ended or the transport failed. Status 200
// can still carry an error when the response target rejects the body, so the caller has to test
// both.
Client::Attempt Client::request(const base::Context& ctx, const std::string& method,
                                const std::string& path, const restRequest& req) {
  std::optional<std::string> body;
  std::string contentType;
  // The tests ask whether an optional is set, not whether it holds anything, so an empty rawBody
  // is still sent as a body.
  if (req.rawBody) {
    body = *req.rawBody;
    contentType = req.contentType.empty() ? "application/json" : req.contentType;
  } else if (req.urlValues) {
    body = net::EncodeQuery(*req.urlValues);
    contentType = kFormType;
  } else if (req.formData) {
    auto kv = getStringKV(*req.formData);
    if (!kv) return {0, std::move(kv).error()};
    // Null or an object without members gives no values; body then stays unset and no Content-Type
    // is added.
    if (*kv) {
      body = net::EncodeQuery(**kv);
      contentType = kFormType;
    }
  }

  std::string query;
  if (req.queryData) {
    auto kv = getStringKV(*req.queryData);
    if (!kv) return {0, std::move(kv).error()};
    if (*kv) query = net::EncodeQuery(**kv);
  }

  std::string url =
      hasAbsoluteRoot(req.urlRoot) ? req.urlRoot + path : baseURL_ + req.urlRoot + path;
  if (!query.empty()) {
    // A new query replaces one already in the URL: "a/b?x=1" with y=2 becomes "a/b?y=2". Without a
    // new query the URL keeps its own.
    if (const size_t q = url.find('?'); q != std::string::npos) url.resize(q);
    url += '?';
    url += query;
  }

  HeaderList headers;
  setHeader(headers, "User-Agent", "halvora-sdk");
  // Read anew on each attempt, which is how a retry picks up the JWT that reliableRequest has just
  // refreshed.
  setHeader(headers, "Authorization", "bearer " + GetCurrentJWT());
  if (!req.idempotentKey.empty()) setHeader(headers, "x-idempotent-key", req.idempotentKey);
  if (body) setHeader(headers, "Content-Type", contentType);
  for (const auto& [name, value] : req.extraHeaders) setHeader(headers, name, value);

  // A pooled connection would carry the request out before the transport looked at the
  // context, so a caller already cancelled sends nothing.
  if (auto err = ctx.Err()) return {0, std::move(*err)};
  // The limit covers this attempt alone, so a retry starts with the full time again.
  const base::Context attemptCtx = ctx.WithTimeout(req.timeout);
  auto answer = http_->Do(attemptCtx, method, url, headers, body ? &*body : nullptr);
  if (!answer) return {0, std::move(answer).error()};

  if (answer->Status != 200) {
    return {answer->Status, NewRESTError(answer->StatusLine + ": " + answer->Body, answer->Status)};
  }
  const std::string quota = answer->Header("X-RateLimit-Quota");
  const std::string period = answer->Header("X-RateLimit-Period");
  if (!quota.empty() && !period.empty()) {
    const std::string warning = "Warning: Rate limit hit, quota limit: " + quota +
                                ", quota period: " + period + " seconds, see " + kAPIKeysHelp +
                                "\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  // An empty body skips the target and leaves the caller's result as it was.
  if (req.response && !answer->Body.empty()) {
    if (auto decoded = req.response(answer->Body); !decoded) {
      return {200, base::Errorf("error parsing response: {}", decoded.error())};
    }
  }
  return {200, std::nullopt};
}

// Runs request up to nRetries + 1 times, so the default of 3 allows four attempts. It waits only
// after 429 and 504; a status 0, a 500 or a body the target refused leads straight to the next
// attempt. The target may therefore run more than once in a call.
base::Expected<void> Client::reliableRequest(const base::Context& ctx, const std::string& method,
                                             const std::string& path, restRequest req) {
  bool refreshed = false;
  // With no token yet, one is fetched up front. This counts as the call's one refresh, so a 401 on
  // the new token is final.
  if (GetCurrentJWT().empty() && hasAPIKey()) {
    TRY(RefreshJWT(options_.JWTExpiryTime));
    refreshed = true;
  }

  std::optional<base::Error> last;
  for (int attempt = 0; attempt <= req.nRetries; ++attempt) {
    Attempt a = request(ctx, method, path, req);
    if (a.status == 200 && !a.err) return {};
    last = a.err;
    // Status 0 may also be the attempt's own timeout, which is retried; the loop stops here only
    // when the caller's context has ended.
    if (a.status == 0 && ctx.Done()) return *ctx.Err();

    if (a.status == 401) {
      if (!hasAPIKey() || refreshed || setsAuthorization(req.extraHeaders)) return *a.err;
      auto token = RefreshJWT(options_.JWTExpiryTime);
      if (!token) {
        return base::Wrap(*a.err,
                          fmt::format("{} (JWT refresh also failed: {})", *a.err, token.error()));
      }
      refreshed = true;
    } else if (a.status == 429) {
      TRY(waitForRetry(ctx, std::chrono::seconds(10)));
    } else if (a.status == 504) {
      TRY(waitForRetry(ctx, std::chrono::seconds(5)));
    } else if (a.status >= 400 && a.status < 500) {
      // 401 and 429 were handled above, so this ends the loop for the other 4xx codes, such as
      // 404.
      return *a.err;
    }
  }
  return *last;
}

// The request travels as Base64 of its JSON inside one form field. The 600 seconds apply to each
// attempt, so four attempts can take 40 minutes, and the fresh context gives the caller no way to
// cancel.
base::Expected<void> Client::serviceRequest(ResponseTarget response, const std::string& serviceName,
                                            const Dict& request, bool isAsync) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"service", oid_, serviceName}));
  URLValues form;
  form["request_data"] = {base::Base64Encode(base::WriteJSON(request.ToValue()))};
  form["is_async"] = {isAsync ? "true" : "false"};
  return reliableRequest(base::Context(), "POST", path,
                         makeDefaultRequest(std::move(response))
                             .withURLValues(std::move(form))
                             .withTimeout(std::chrono::seconds(600)));
}

// Here the data goes into the form as plain JSON text, without the Base64 step of serviceRequest.
base::Expected<void> Client::extensionRequest(ResponseTarget response, const std::string& extension,
                                              const std::string& action, const Dict& data,
                                              bool impersonate) {
  TRY_ASSIGN(const std::string path, net::JoinSegments({"extension", "request", extension}));
  // Impersonation hands the extension our own token, so a fresh client needs one first.
  if (impersonate && GetCurrentJWT().empty() && hasAPIKey()) {
    TRY(RefreshJWT(options_.JWTExpiryTime));
  }
  URLValues form;
  form["oid"] = {oid_};
  form["data"] = {base::WriteJSON(data.ToValue())};
  form["action"] = {action};
  if (impersonate) form["impersonator_jwt"] = {GetCurrentJWT()};
  return reliableRequest(base::Context(), "POST", path,
                         makeDefaultRequest(std::move(response))
                             .withURLValues(std::move(form))
                             .withTimeout(std::chrono::seconds(600)));
}

}  // namespace halvora
