#include "support/mscloud/client_credentials.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "net/url.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/errors.h"

namespace mscloud {

static net::HTTPClientOptions tokenClientOptions() {
  net::HTTPClientOptions o;
  o.Timeout = std::chrono::seconds(120);
  o.DialTimeout = std::chrono::seconds(10);
  o.Redirects = net::RedirectMode::kReturn;
  return o;
}

ClientCredentialsTransport::ClientCredentialsTransport(net::ClientCredentials creds,
                                                       std::string commercialAudience,
                                                       std::string gccHost, bool gcc,
                                                       base::Duration maxRetryAfter,
                                                       std::function<void()> onFallBack)
    : creds_(std::move(creds)),
      commercialAudience_(std::move(commercialAudience)),
      gccHost_(std::move(gccHost)),
      maxRetryAfter_(maxRetryAfter),
      onFallBack_(std::move(onFallBack)),
      tokenClient_(tokenClientOptions()) {
  if (gcc) gccAudience_.store(kGCCTrying);
}

static bool isCredentialStatus(int status) {
  return status >= 400 && status <= 499 && status != 429;
}

bool ClientCredentialsTransport::tryCommercialResource() {
  uint32_t want = kGCCTrying;
  if (!gccAudience_.compare_exchange_strong(want, kGCCFellBack)) return false;
  for (auto& [k, v] : creds_.Params) {
    if (k == "resource") v = commercialAudience_;
  }
  token_.reset();
  return true;
}

base::Expected<net::OAuthToken> ClientCredentialsTransport::requestToken(const base::Context& ctx) {
  // The endpoint's pause is waited out with the lock held, so that the other feeds wait for
  // this one fetch instead of asking again.
  const base::SysTime now = ctx.GetClock().Now();
  if (notBefore_ > now) TRY(ctx.Sleep(notBefore_ - now));
  notBefore_ = {};
  lastFailure_.reset();
  base::Expected<net::OAuthToken> tok = net::FetchClientCredentialsToken(ctx, tokenClient_, creds_);
  if (tok) return tok;
  if (const auto* refused = tok.error().As<net::OAuthError>()) {
    if (refused->Status >= 400) lastFailure_ = {refused->StatusLine, refused->Status};
    if (refused->Status == 429 || refused->Status >= 500) {
      const base::SysTime at = ctx.GetClock().Now();
      // Signed seconds or a date, as Microsoft's services send it; a negative count asks for no
      // wait.
      const base::Duration d =
          utils::ParseRetryAfter(refused->RetryAfter, at, {.Signed = true, .Cap = maxRetryAfter_})
              .value_or(base::Duration(0));
      if (d > base::Duration(0)) notBefore_ = at + d;
    }
  }
  return tok;
}

base::Expected<ClientCredentialsTransport::token> ClientCredentialsTransport::tokenForLocked(
    const base::Context& ctx, bool failed, bool& fellBack) {
  if (ctx.Done()) return *ctx.Err();
  if (failed) {
    fellBack = tryCommercialResource();
    if (!fellBack && gccAudience_.load() != kGCCFellBack) return token{};
  }
  const base::SysTime now = ctx.GetClock().Now();
  if (token_ && token_->Valid(now)) return token{token_->AccessToken, gccAudience_ == kGCCTrying};
  base::Expected<net::OAuthToken> tok = requestToken(ctx);
  if (!tok && !ctx.Done()) {
    const auto* refused = tok.error().As<net::OAuthError>();
    if (refused && isCredentialStatus(refused->Status) && refused->Code == "invalid_resource" &&
        tryCommercialResource()) {
      fellBack = true;
      tok = requestToken(ctx);
    }
  }
  if (!tok) {
    const auto* refused = tok.error().As<net::OAuthError>();
    const bool permanent = lastFailure_ ? isCredentialStatus(lastFailure_->second)
                                        : (refused && isCredentialStatus(refused->Status));
    // The endpoint's description of a refusal may quote the request, secret included.
    const std::string secret[] = {creds_.ClientSecret};
    base::Error err = vendorerr::Wrap(lastFailure_ ? "token endpoint " + lastFailure_->first : "",
                                      std::move(tok).error(), secret);
    auto failure = std::make_shared<TokenFailure>();
    failure->Transient = !permanent;
    const base::SysTime after = ctx.GetClock().Now();
    if (notBefore_ > after) failure->RetryAfter = notBefore_ - after;
    return err.WithDetail(std::move(failure));
  }
  token_ = std::move(*tok);
  return token{token_->AccessToken, gccAudience_ == kGCCTrying};
}

base::Expected<ClientCredentialsTransport::token> ClientCredentialsTransport::tokenFor(
    const base::Context& ctx, bool failed) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return !held_; })) return *ctx.Err();
    held_ = true;
  }
  bool fellBack = false;
  base::Expected<token> result = tokenForLocked(ctx, failed, fellBack);
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    if (result && result->value && *result->value != issued_[0]) {
      issued_[1] = std::move(issued_[0]);
      issued_[0] = *result->value;
    }
  }
  cv_.notify_one();
  if (fellBack && onFallBack_) onFallBack_();
  return result;
}

std::vector<std::string> ClientCredentialsTransport::Secrets() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out{creds_.ClientSecret};
  for (const std::string& t : issued_) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

base::Expected<net::HTTPResponse> ClientCredentialsTransport::RoundTrip(
    const base::Context& ctx, net::HTTPClient& api, const net::HTTPRequest& req,
    const net::BodyOptions& body) {
  TRY_ASSIGN(const token first, tokenFor(ctx, false));
  net::HTTPRequest withToken = req;
  withToken.Headers.Add("Authorization", "Bearer " + first.value.value_or(""));
  TRY_ASSIGN(net::HTTPResponse resp, api.Do(ctx, withToken, body));
  if (!first.onGCC) return resp;
  const base::Expected<net::Url> u = net::Url::Parse(req.URL);
  if (!u || u->Scheme() != "https" || !base::EqualFold(u->Host(), gccHost_)) return resp;
  if (resp.Status >= 200 && resp.Status <= 299) {
    uint32_t want = kGCCTrying;
    gccAudience_.compare_exchange_strong(want, kGCCProven);
    return resp;
  }
  if (resp.Status != 401 && resp.Status != 403) return resp;
  TRY_ASSIGN(const token second, tokenFor(ctx, true));
  if (!second.value) return resp;
  net::HTTPRequest retry = req;
  retry.Headers.Add("Authorization", "Bearer " + *second.value);
  return api.Do(ctx, retry, body);
}

}  // namespace mscloud
