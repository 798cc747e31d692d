/*
 * Obtains and caches the access token that API requests carry. Token asks the cache, which calls
 * refresh when it needs a new one; refresh signs a short-lived JWT, posts it to the token endpoint
 * and reads the lifetime out of the token that comes back. Failed attempts go through failed,
 * which logs, pauses and counts, and which sets limitMet_ once the count passes the limit. From
 * then on Token returns an error without touching the cache. Refresh blocks its caller during
 * every pause, so the context is what cuts a long wait short.
 */
#include "adapters/security/cylance/auth.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/durations.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/jwt.h"
#include "net/url.h"
#include "support/vendorerr/redact.h"

namespace vrx_cylance {
namespace {

using namespace std::chrono_literals;

// The issuer the vendor requires of an application's token.
constexpr char kIssuer[] = "http://cylance.com";
// Failures are tolerated up to and including this count; the one after it sets limitMet_.
constexpr int kMaxFailures = 10;
constexpr base::Duration kMargin = 60s;

}  // namespace

Auth::Auth(AuthSettings s, net::HTTPClient& http, utils::Logger log)
    : s_(std::move(s)),
      http_(http),
      log_(log),
      // The mint gives the lifetime already cut by the minute's margin; an access token whose
      // end cannot be read serves one request.
      tokens_([this](const base::Context& ctx) { return refresh(ctx); }, 0s, 0s) {}

base::Expected<std::string> Auth::Token(const base::Context& ctx) {
  // Checked before the cache, so a token that is still cached is no longer handed out once the
  // limit is met.
  if (limitMet_) return base::Error("AuthFailLimit met");
  return tokens_.Get(ctx);
}

base::Expected<std::string> Auth::sign(const base::Context& ctx) const {
  // Each call makes a new id and new times, so a retry never sends an earlier attempt's JWT again.
  // The JWT lives 30 minutes from the context clock's present second.
  TRY_ASSIGN(std::string jti, base::NewUUID());
  const int64_t now = base::UnixSeconds(ctx.GetClock().Now());
  base::Array scopes;
  for (const char* s :
       {"opticsdetect:list", "opticsdetect:read", "device:list", "device:read", "threat:list",
        "threat:read", "memoryprotection:list", "memoryprotection:read"}) {
    scopes.emplace_back(s);
  }
  base::Object claims{
      {"exp", now + 30 * 60},     {"iat", now},      {"iss", kIssuer},    {"jti", jti},
      {"scp", std::move(scopes)}, {"sub", s_.AppID}, {"tid", s_.TenantID}};
  return net::SignJWTHS256(base::Object{{"typ", "JWT"}}, claims, s_.AppSecret);
}

// The caller must store the returned count, as nothing here keeps it. A pause that is cut short is
// only logged, because refresh checks the context itself before its next attempt.
int Auth::failed(const base::Context& ctx, const base::Error& err, int failures,
                 base::Duration pause) {
  log_.Error(err);
  // The eleventh failure in a row ends refreshing for good, without a pause.
  if (failures + 1 > kMaxFailures) {
    limitMet_ = true;
    return failures + 1;
  }
  log_.Debug("attempting to refresh token in " + base::FormatDuration(pause));
  if (base::Expected<void> slept = ctx.Sleep(pause); !slept) {
    log_.Error(base::Wrapf(slept.error(), "could not sleep: {}"));
  }
  return failures + 1;
}

// The count is local, so every call starts from zero and only failures within one call can meet
// the limit. A context that has ended returns its own error and leaves limitMet_ as it was, so a
// shutdown is not taken for failed authentication.
base::Expected<polling::MintedToken> Auth::refresh(const base::Context& ctx) {
  int failures = 0;
  while (!limitMet_) {
    if (std::optional<base::Error> err = ctx.Err()) return *err;
    // Comes on top of the pause already made in failed. With 6 to 9 failures behind it an attempt
    // waits five more minutes; with 10 it logs and goes straight to the last attempt.
    if (failures >= 6 && failures <= kMaxFailures) {
      log_.Error(base::Error("high failure rate to refresh token"));
      if (failures < kMaxFailures) {
        log_.Debug("attempting to refresh token in 5m0s");
        if (base::Expected<void> slept = ctx.Sleep(5min); !slept) {
          log_.Error(base::Wrapf(slept.error(), "could not sleep: {}"));
        }
      }
      if (std::optional<base::Error> err = ctx.Err()) return *err;
    }
    base::Expected<std::string> jwt = sign(ctx);
    if (!jwt) {
      failures =
          failed(ctx, base::Wrapf(jwt.error(), "could not sign jwt token: {}"), failures, 10s);
      continue;
    }
    // The JWT is a credential like the secret that signed it, so both are masked if the server's
    // answer echoes them into an error text.
    const std::string secrets[] = {s_.AppSecret, *jwt};
    auto redacted = [&](const std::string& text) {
      return vendorerr::Redact(text, false, secrets);
    };
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = s_.BaseURL + "/auth/v2/token";
    req.Headers.Add("Content-Type", "application/json; charset=utf-8");
    req.Body = base::WriteJSON(base::Value(base::Object{{"auth_token", *jwt}}));
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
      failures =
          failed(ctx,
                 base::Wrapf(u.error(),
                             "error while creating new http post request for token refresh: {}"),
                 failures, 60s);
      continue;
    }
    base::Expected<net::HTTPResponse> resp = http_.Do(ctx.WithTimeout(10s), req);
    if (!resp) {
      // Tells the caller's context ending, which stops the refresh, from this request's own 10
      // second timeout, which counts as a failure.
      if (std::optional<base::Error> err = ctx.Err()) return *err;
      failures = failed(ctx, base::Wrapf(resp.error(), "cylance auth api request error: {}"),
                        failures, 60s);
      continue;
    }
    // Rate limiting is not counted as a failure, so it alone can never meet the limit; the loop
    // goes on for as long as 429 is answered and the context lasts.
    if (resp->Status == 429) {
      log_.Warn("refreshToken got 429, sleeping 60s before retry");
      if (base::Expected<void> slept = ctx.Sleep(60s); !slept) {
        log_.Warn("failed to sleep during refresh");
        return slept.error();
      }
      continue;
    }
    if (resp->Status != 200) {
      failures = failed(ctx,
                        base::Errorf("cylance auth api non-200: {}nRESPONSE {}", resp->Status,
                                     redacted(resp->Body))
                            .WithStatus(resp->Status),
                        failures, 60s);
      continue;
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (doc && !doc->is_object()) doc = base::Error("the answer is no JSON object");
    if (!doc) {
      failures =
          failed(ctx, base::Wrapf(doc.error(), "cylance auth api invalid json: {}"), failures, 10s);
      continue;
    }
    const base::Value* token = doc->get_object().if_contains("access_token");
    // An empty token would be sent as the bearer of every request until it expired.
    if (!token || !token->is_string() || token->get_string().empty()) {
      failures =
          failed(ctx, base::Error("cylance auth api returned no access_token"), failures, 10s);
      continue;
    }
    polling::MintedToken minted{std::string(token->get_string()), base::Duration(0)};
    if (base::Expected<base::Object> claims = net::UnverifiedClaims(minted.Value)) {
      if (const base::Value* exp = claims->if_contains("exp"); exp && exp->is_number()) {
        const double at = exp->to_number<double>();
        // With exp 1800 seconds ahead the lifetime is 1740. With 45 seconds left the result is
        // negative and the lifetime stays zero. The cap keeps a huge exp within what the cast to
        // an integer can hold.
        const double left = at - static_cast<double>(base::UnixSeconds(ctx.GetClock().Now())) -
                            std::chrono::duration<double>(kMargin).count();
        if (left > 0) minted.Lifetime = base::Seconds(static_cast<uint64_t>(std::min(left, 1e12)));
      }
    }
    return minted;
  }
  return base::Error("token refresh failure limit met");
}

}  // namespace vrx_cylance
