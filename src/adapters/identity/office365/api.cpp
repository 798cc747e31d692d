// The request path: one GET with the token, its classification, and retries with back-off
// that honour Retry-After and escalate failures that last.
#include <algorithm>
#include <random>

#include "adapters/identity/office365/office365_adapter.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"
#include "support/mscloud/clouds.h"
#include "support/utils/persistent_failure.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/redact.h"

namespace vrx_o365 {

std::string Office365Adapter::redacted(std::string_view body) const {
  // Kept on its lines as the vendor wrote it; only what may be a credential goes.
  return vendorerr::Redact(body, false, transport_->Secrets());
}

base::Error makeAPIError(base::Error err, const apiError& kind) {
  return err.WithDetail(std::make_shared<apiError>(kind));
}

const apiError* findAPIError(const base::Error& err) { return err.As<apiError>(); }

base::Duration retryAfter(std::string_view text, base::SysTime now, base::Duration cap) {
  return utils::ParseRetryAfter(text, now, {.Signed = true, .Cap = cap})
      .value_or(base::Duration(0));
}

bool isContentGone(int status, std::string_view body) {
  if (status == 404 || status == 410) return true;
  if (status != 400) return false;
  const std::string code = jetpath::GetBytes(body, "error.code").String();
  return code == "AF20050" || code == "AF20051" || code == "AF20052";
}

// The token goes only to the configured API root's origin, or over https to a management
// host of one of the four clouds: a link in an answer must not carry it anywhere else.
bool Office365Adapter::allowedURL(const std::string& url) const {
  const base::Expected<net::Url> u = net::Url::Parse(url);
  if (!u) return false;
  if (const base::Expected<net::Url> root = net::Url::Parse(endpoint_);
      root && net::SameOrigin(*u, *root)) {
    return true;
  }
  if (u->Scheme() != "https" || u->Port() != 443 || u->HasUserInfo()) return false;
  for (const mscloud::Cloud& c : mscloud::kClouds) {
    if (base::EqualFold(u->Host(), c.ManagementHost)) return true;
  }
  return false;
}

static std::string originOf(const std::string& url) {
  const base::Expected<net::Url> u = net::Url::Parse(url);
  if (!u) return "an unreadable URL";
  return u->Scheme() + "://" + u->HostPort();
}

base::Expected<std::string> Office365Adapter::get(const base::Context& ctx, const std::string& url,
                                                  net::HeaderList* headers) {
  if (!allowedURL(url)) {
    return base::Errorf("refusing to send the access token to {}", originOf(url));
  }
  net::HTTPRequest req;
  req.URL = url;
  req.Headers.Add("Content-Type", "application/json");
  // Set once an answer's head has arrived, so that a failure after it is one of reading the
  // body, which may carry the server's Retry-After.
  std::optional<std::string> headRetryAfter;
  net::BodyOptions body;
  body.OnResponse = [&](const net::HTTPResponse& head) -> base::Expected<void> {
    headRetryAfter = std::string(head.Headers.Get("Retry-After").value_or(""));
    return {};
  };
  base::Expected<net::HTTPResponse> resp = transport_->RoundTrip(ctx, *httpClient_, req, body);
  if (!resp) {
    if (doStop_.IsSet()) return base::Error(errStopping);
    if (findAPIError(resp.error())) return std::move(resp).error();
    if (const auto* token = resp.error().As<mscloud::TokenFailure>()) {
      apiError kind;
      kind.transient = token->Transient;
      kind.retryAfter = token->RetryAfter;
      return makeAPIError(std::move(resp).error(), kind);
    }
    // Asking again would be redirected again: refused for good, as a listed contentUri on
    // another origin is.
    if (resp.error().Is(net::ErrCrossOriginRedirect)) return std::move(resp).error();
    apiError kind;
    kind.transient = true;
    if (headRetryAfter) {
      kind.retryAfter = retryAfter(*headRetryAfter, clock_.Now(), conf_.MaxRetryAfter);
      return makeAPIError(base::Wrapf(std::move(resp).error(), "failed to read response body: {}"),
                          kind);
    }
    return makeAPIError(base::Wrapf(std::move(resp).error(), "sending the request: {}"), kind);
  }
  if (resp->Status == 200) {
    if (headers) *headers = resp->Headers;
    return std::move(resp->Body);
  }
  apiError kind;
  kind.transient = resp->Status == 429 || resp->Status >= 500;
  kind.retryAfter =
      retryAfter(resp->Headers.Get("Retry-After").value_or(""), clock_.Now(), conf_.MaxRetryAfter);
  kind.gone = isContentGone(resp->Status, resp->Body);
  base::Error err(resp->StatusLine + "\nREQUEST: " + url + "\nRESPONSE: " + redacted(resp->Body),
                  base::ErrorKind::kStatus);
  return makeAPIError(err.WithStatus(resp->Status), kind);
}

base::Duration Office365Adapter::backoff(int attempt, base::Duration retryAfter) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  base::Duration d = conf_.RetryBaseDelay;
  while (attempt > 1 && d < conf_.RetryMaxDelay) {
    d = base::SatMul(d, 2);
    --attempt;
  }
  d = std::min(d, conf_.RetryMaxDelay);
  const base::Duration half = d / 2;
  int64_t jitter;
  {
    std::lock_guard<std::mutex> lock(mu);
    jitter = std::uniform_int_distribution<int64_t>(0, half.count())(rng);
  }
  const base::Duration delay = half + base::Duration(jitter);
  return std::max(delay, std::min(retryAfter, conf_.MaxRetryAfter));
}

static std::string roundedSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

base::Expected<std::string> Office365Adapter::getWithRetry(const std::string& url,
                                                           std::string_view what,
                                                           failureState& state,
                                                           base::Duration limit,
                                                           net::HeaderList* headers) {
  const bool bounded = limit > base::Duration(0);
  const base::Instant deadline = bounded ? base::SatAdd(clock_.Steady(), limit) : base::kForever;
  const base::Context ctx =
      bounded ? stopCtx_.GetContext().WithDeadline(deadline) : stopCtx_.GetContext();
  std::optional<base::Error> last;
  for (int attempt = 1;; ++attempt) {
    if (doStop_.IsSet()) return base::Error(errStopping);
    if (bounded && clock_.Steady() >= deadline) {
      if (last) return *last;
      apiError kind;
      kind.transient = true;
      return makeAPIError(base::Error(base::ErrDeadlineExceeded), kind);
    }
    base::Expected<std::string> body = get(ctx, url, headers);
    if (body) return body;
    const apiError* failed = findAPIError(body.error());
    if (!failed || !failed->transient) return body;
    const base::Duration e = backoff(attempt, failed->retryAfter);
    apiError kind = *failed;
    const base::SysTime now = clock_.Now();
    kind.notBefore = base::SysTime(base::SatAdd(now.time_since_epoch(), e));
    last = makeAPIError(std::move(body).error(), kind);
    const base::Duration f = state.failingFor(now);
    if (f >= conf_.FailureEscalation) {
      error(utils::PersistentVendorFailure(base::Wrap(
          *last,
          fmt::format("office365 {} failing for {}: {}", what, roundedSeconds(f), last->Text()))));
      state.restart(now);
    }
    base::Duration h = e;
    if (bounded) {
      const base::Duration left = deadline - clock_.Steady();
      if (left <= base::Duration(0)) return *last;
      h = std::min(h, left);
    }
    if (f < conf_.FailureEscalation) {
      warn(fmt::format("office365 {} failed, retrying in {}: {}", what,
                       base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(e)),
                       last->Text()));
    }
    if (doStop_.WaitFor(h)) return base::Error(errStopping);
  }
}

// Go's %+v of a decoded object: map[key:value ...] in key order.
static std::string printObject(const base::Object& o) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& m : o) {
    const base::Value& v = m.value();
    members.emplace_back(std::string(m.key()),
                         v.is_string() ? std::string(v.as_string()) : base::WriteJSON(v));
  }
  std::sort(members.begin(), members.end());
  std::string out = "map[";
  for (size_t i = 0; i < members.size(); ++i) {
    out += (i ? " " : "") + members[i].first + ":" + members[i].second;
  }
  return out + "]";
}

base::Expected<void> Office365Adapter::makeOneRegistrationRequest(const std::string& url) {
  if (!allowedURL(url)) {
    base::Error err = base::Errorf("refusing to send the access token to {}", originOf(url));
    error(err);
    return err;
  }
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = url;
  req.SendEmptyBody = true;
  req.Headers.Add("Content-Type", "application/json");
  base::Expected<net::HTTPResponse> resp =
      transport_->RoundTrip(stopCtx_.GetContext(), *httpClient_, req);
  if (!resp) {
    base::Error err = base::Wrapf(std::move(resp).error(), "sending the request: {}");
    error(err);
    return err;
  }
  if (resp->Status == 400 && resp->Body.find("already enabled") != std::string::npos) return {};
  if (resp->Status == 200) {
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      const std::string why = doc ? "the answer is no JSON object" : doc.error().Text();
      base::Error err =
          base::Errorf("office365 start api invalid json: {} ({})", why, redacted(resp->Body));
      error(err);
      return err;
    }
    if (!doc->as_object().empty()) {
      debug("subscription created: " + redacted(printObject(doc->as_object())));
    }
    return {};
  }
  error(base::Errorf("office365 start api non-200: {}\nREQUEST: {}\nRESPONSE: {}", resp->StatusLine,
                     url, redacted(resp->Body)));
  return base::Error(resp->StatusLine, base::ErrorKind::kStatus).WithStatus(resp->Status);
}

}  // namespace vrx_o365
