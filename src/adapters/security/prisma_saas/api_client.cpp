/*
 * Turns one request for log events into a list of decoded events or a classified error.
 * FetchEvents takes a token from the cache, which calls requestToken when it needs a new one; both
 * requests go through send, and a 200 answer to the events request ends in ParseEvents. Failures
 * carry a detail type that IsTransientError reads to choose between retry and stop, so a new kind
 * of failure needs a detail of its own or it counts as permanent.
 */
#include "adapters/security/prisma_saas/api_client.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "net/http_headers.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_prisma_saas {
namespace {

using namespace std::chrono_literals;

constexpr char kTokenPath[] = "/oauth/token";
// 32 MiB, the limit send hands to ReadBody for token and event answers alike.
constexpr size_t kBodyLimit = 32 << 20;
constexpr size_t kBodyQuote = 512;

// A failed exchange, as distinct from an answer that came back.
struct ExchangeFailed : base::ErrorDetail {};

// The ParseFailure detail makes IsTransientError answer true, so a reader asks again after an
// unreadable answer.
base::Error ParseError(std::string_view path, const base::Error& cause) {
  return base::Wrap(cause, fmt::format("failed to parse response from {}: {}", base::Quote(path),
                                       cause.Text()))
      .WithDetail(std::make_shared<ParseFailure>());
}

// The detail marks the error as permanent whatever status its cause holds. Readers also test for
// it to tell a 404 of the token endpoint from a 404 of the bulk endpoint.
base::Error AuthError(base::Error cause, std::string_view why) {
  return base::Wrap(cause, fmt::format("{}: {}", why, cause.Text()))
      .WithDetail(std::make_shared<AuthFailure>());
}

// A decoded element of the answer, or none when it is unusable.
std::optional<utils::Dict> Event(base::Value& v) {
  // An empty object is unusable too: a single-event answer of {} gives no event and Skipped = 1.
  if (!v.is_object() || v.get_object().empty()) return std::nullopt;
  base::CleanNumbers(v);
  return utils::Dict(std::move(v.get_object()));
}

}  // namespace

base::Expected<Events> ParseEvents(std::string_view body, bool bulk) {
  // Taken before the trim, so the messages below give the size as received. They report only that
  // size and leave the body's content out.
  const size_t size = body.size();
  body = base::TrimSpace(body);
  Events out;
  // A blank body is an answer without events, not an error.
  if (body.empty()) return out;
  // Numbers that no 64-bit integer holds (1e5, or beyond 64 bits) read as doubles, so such an
  // event still ships.
  base::Expected<base::Value> doc = base::ParseJSON(body);
  if (!doc) return base::Errorf("response body is not valid JSON ({} bytes)", size);
  // Pointers into doc, so doc must stay alive and unchanged until the last loop has moved the
  // events out.
  std::vector<base::Value*> elements;
  // An array is taken as a list of events in both modes; the bulk flag matters only for an object.
  if (body.front() == '[') {
    if (!doc->is_array())
      return base::Errorf("response is not a JSON array of events ({} bytes)", size);
    for (base::Value& v : doc->get_array()) elements.push_back(&v);
  } else if (body.front() != '{' || !doc->is_object()) {
    return base::Errorf("response is neither a JSON object nor a JSON array ({} bytes)", size);
  } else if (!bulk) {
    elements.push_back(&*doc);
  } else {
    // The "events" field decides first, then "log_type", then whether there is any field at all. A
    // bulk answer of {} matches no case and gives an empty result with Skipped = 0.
    base::Object& o = doc->get_object();
    if (base::Value* events = o.if_contains("events")) {
      if (events->is_null()) return out;
      if (events->is_array()) {
        for (base::Value& v : events->get_array()) elements.push_back(&v);
      } else {
        // The whole object ships as one event, so unexpected content still reaches the sink; the
        // note lets the reader warn about it.
        out.Note = R"(an "events" field that is not an array)";
        elements.push_back(&*doc);
      }
    } else if (o.contains("log_type")) {
      out.Note = R"(an event object instead of an "events" envelope)";
      elements.push_back(&*doc);
    } else if (!o.empty()) {
      out.Note = R"(an object without an "events" array)";
      elements.push_back(&*doc);
    }
  }
  for (base::Value* v : elements) {
    if (std::optional<utils::Dict> e = Event(*v)) {
      out.List.push_back(std::move(*e));
    } else {
      ++out.Skipped;
    }
  }
  return out;
}

// A missing or unreadable value gives 0, which leaves the wait to the caller's own backoff.
base::Duration ParseRetryAfter(std::string_view value, base::SysTime now) {
  return utils::ParseRetryAfter(value, now, {.Signed = true, .Fractions = true})
      .value_or(base::Duration(0));
}

// The token callback holds this, so the client must stay at one address for as long as it is used.
APIClient::APIClient(std::string baseURL, std::string clientID, std::string clientSecret)
    : baseURL_(std::move(baseURL)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      http_([] {
        // The standard proxy variables are honoured; redirects stay within the API's origin,
        // since the credentials go with every request.
        net::HTTPClientOptions o = polling::VendorHTTP();
        o.Timeout = 60s;
        o.Proxy = net::ProxyMode::kEnvironment;
        return o;
      }()),
      tokens_([this](const base::Context& ctx) { return requestToken(ctx); }, base::Duration(0),
              base::kMaxDuration) {}

// Any status comes back as an Answer for the caller to judge; an error here means that the
// exchange itself failed.
base::Expected<APIClient::Answer> APIClient::send(const base::Context& ctx,
                                                  const net::HTTPRequest& req,
                                                  std::string_view path) {
  int head = 0;
  base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx, http_, req, kBodyLimit, &head);
  if (!resp) {
    // A nonzero head means that an answer had begun and its body failed; both cases get the same
    // detail and so the same retry decision.
    if (head != 0) {
      return base::Wrapf(std::move(resp).error(),
                         "failed to execute request {1}: failed reading "
                         "body: {0}",
                         base::Quote(path))
          .WithDetail(std::make_shared<ExchangeFailed>());
    }
    return base::Wrapf(std::move(resp).error(), "failed to execute request {1}: {0}",
                       base::Quote(path))
        .WithDetail(std::make_shared<ExchangeFailed>());
  }
  return Answer{resp->Status, std::move(resp->Body), std::move(resp->Headers)};
}

base::Error APIClient::httpError(const Answer& a, std::string_view path, base::SysTime now) const {
  const std::vector<std::string> secrets{clientSecret_};
  // Redaction comes before the cut: a secret split at byte 512 would no longer match as a whole.
  const std::string body = vendorerr::Redact(base::TrimSpace(a.Body), false, secrets);
  std::string quoted = body.substr(0, kBodyQuote);
  if (body.size() > kBodyQuote) quoted += "...";
  auto detail = std::make_shared<HTTPFailure>();
  detail->Status = a.Status;
  detail->Path = std::string(path);
  // Read here because the headers do not travel with the error; Backoff later takes the wait from
  // this detail.
  detail->RetryAfter = ParseRetryAfter(a.Headers.Get("Retry-After").value_or(""), now);
  return base::Errorf("unexpected status code {} for {}: {}", a.Status, base::Quote(path), quoted)
      .WithStatus(a.Status)
      .WithDetail(std::move(detail));
}

base::Expected<polling::MintedToken> APIClient::requestToken(const base::Context& ctx) {
  net::HTTPRequest req;
  req.Method = "POST";
  req.URL = baseURL_ + kTokenPath;
  if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
    return base::Wrapf(std::move(u).error(), "failed to create token request: {}");
  }
  req.Body = net::EncodeQuery({{"grant_type", {"client_credentials"}}, {"scope", {"api_access"}}});
  req.Headers.Add("Authorization", net::BasicCredentials(clientID_, clientSecret_));
  req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Add("Accept", "application/json");
  TRY_ASSIGN(Answer a, send(ctx, req, kTokenPath));
  // Throttling and server errors stay plain HTTP failures, which are retried. Any other status but
  // 200 becomes an AuthFailure, which stops the adapter.
  if (a.Status == 429 || a.Status >= 500) return httpError(a, kTokenPath, ctx.GetClock().Now());
  if (a.Status != 200) {
    return AuthError(httpError(a, kTokenPath, ctx.GetClock().Now()),
                     "token request rejected (check client_id, client_secret, region and "
                     "base_url)");
  }
  base::Expected<base::Value> doc = base::ParseJSON(a.Body);
  if (!doc || !doc->is_object()) {
    return ParseError(kTokenPath, doc ? base::Error("the answer is no JSON object") : doc.error());
  }
  const base::Object& o = doc->get_object();
  const base::Value* token = o.if_contains("access_token");
  if (!token || !token->is_string() || token->get_string().empty()) {
    return ParseError(kTokenPath, base::Error("no access_token in token response"));
  }
  // Stays 0 when "expires_in" is absent or not a number, and the token then keeps kMaxDuration.
  double life = 0;
  if (const base::Value* in = o.if_contains("expires_in"); in && in->is_number()) {
    life = in->to_number<double>();
  }
  polling::MintedToken minted{std::string(token->get_string()), base::kMaxDuration};
  // Used for half its life up to two minutes, else until a minute before its end; without a
  // lifetime, until the API refuses it.
  if (std::isfinite(life) && life > 0) {
    // The bound keeps a huge lifetime from overflowing the conversion to base::Duration.
    const base::Duration l =
        life >= 9e9
            ? base::kMaxDuration
            : std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(life));
    // 90 s gives 45 s and 3600 s gives 3540 s; at 120 s both formulas give 60 s, so there is no
    // jump.
    minted.Lifetime = l <= 120s ? l - l / 2 : l - 60s;
  }
  return minted;
}

base::Expected<Events> APIClient::FetchEvents(const base::Context& ctx, std::string_view path,
                                              bool bulk) {
  // At most two passes: the first 401 drops the token and repeats the request, the second is
  // returned as an AuthFailure.
  for (bool repeated = false;; repeated = true) {
    TRY_ASSIGN(const std::string token, tokens_.Get(ctx));
    net::HTTPRequest req;
    req.URL = baseURL_ + std::string(path) + (bulk ? "?size=100" : "");
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u) {
      return base::Wrapf(std::move(u).error(), "failed to create request {1}: {0}",
                         base::Quote(path));
    }
    req.Headers.Add("Authorization", "Bearer " + token);
    req.Headers.Add("Accept", "application/json");
    TRY_ASSIGN(Answer a, send(ctx, req, path));
    if (a.Status == 204) return Events{};
    if (a.Status == 200) {
      base::Expected<Events> events = ParseEvents(a.Body, bulk);
      if (!events) return ParseError(path, events.error());
      return events;
    }
    if (a.Status == 401 && !repeated) {
      // A token that another reader renewed meanwhile stays.
      tokens_.Invalidate(token);
      continue;
    }
    if (a.Status == 401 || a.Status == 403) {
      return AuthError(httpError(a, path, ctx.GetClock().Now()),
                       "events request rejected (check the API client still exists and has the "
                       "Log File Access scope)");
    }
    // A 404 leaves here without AuthFailure, which is what lets a reader fall back from the bulk
    // endpoint.
    return httpError(a, path, ctx.GetClock().Now());
  }
}

// The order counts. AuthFailure wraps an HTTP failure and must win over it, and cancellation and
// timeout are tested before ExchangeFailed because send puts that detail on them as well.
bool IsTransientError(const base::Error& err) {
  if (err.As<AuthFailure>()) return false;
  if (const HTTPFailure* h = err.As<HTTPFailure>()) return h->Status == 429 || h->Status >= 500;
  if (err.Is(base::ErrorKind::kCancelled) || err.Is(base::ErrorKind::kTimeout)) return false;
  if (err.As<ParseFailure>()) return true;
  return err.As<ExchangeFailed>() != nullptr;
}

}  // namespace vrx_prisma_saas
