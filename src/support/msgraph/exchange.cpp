#include "support/msgraph/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/errors.h"
#include "support/vendorerr/read_body.h"

namespace msgraph {
namespace {

// Wide enough for any sum or product of two nanosecond counts met here.
__extension__ using i128 = __int128;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t saturate(i128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host:port" as written, lowered, for comparing a link's authority with the collection's.
std::string authority(const net::Url& u) {
  std::string a = lower(u.Host());
  if (!u.PortText().empty()) a += ":" + u.PortText();
  return a;
}

// The value as an error text prints it: a string as it stands, anything else as JSON.
std::string shown(const base::Value* v) {
  if (!v) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  return base::WriteJSON(*v);
}

}  // namespace

int64_t SatAdd(int64_t a, int64_t b) { return saturate(static_cast<i128>(a) + b); }

int64_t FloorTick(int64_t t) {
  int64_t r = t % kTick;
  if (r < 0) r += kTick;
  return t - r;
}

int64_t UnixNanos(base::SysTime t) { return t.time_since_epoch().count(); }

std::optional<int64_t> ParseTime(std::string_view text) {
  const base::Expected<base::CivilTime> c = base::ParseRFC3339Civil(text);
  if (!c) return std::nullopt;
  const i128 days = base::DaysFromCivil(c->Year, c->Month, c->Day);
  const i128 secs = days * 86400 + c->Hour * 3600 + c->Minute * 60 + c->Second - c->OffsetSeconds;
  return saturate(secs * 1'000'000'000 + c->Nanos);
}

std::string FilterTime(int64_t t) {
  const base::CivilTime c = base::ToCivil(base::SysTime(base::Duration(FloorTick(t))));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:07d}Z", c.Year, c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, c.Nanos / kTick);
}

std::string WindowURL(const net::Url& collection, std::string_view timeField, int64_t start,
                      int64_t end, const net::Values& extra) {
  net::Values q = net::ParseQuery(collection.Query()).value_or(net::Values{});
  const std::string field(timeField);
  q["$filter"] = {field + " ge " + FilterTime(start) + " and " + field + " lt " + FilterTime(end)};
  for (const auto& [k, v] : extra) q[k] = v;
  return collection.WithQuery(net::EncodeQuery(q)).String();
}

Split SplitPoint(int64_t a, int64_t end) {
  if (static_cast<i128>(end) - a <= kTick) return {Split::kTooShort};
  const int64_t t = FloorTick(saturate(a + (static_cast<i128>(end) - a) / 2));
  if (t <= a) return {Split::kNoMidpoint};
  return {Split::kAt, t};
}

bool ValidContinuation(const net::Url& collection, std::string_view link) {
  if (link.size() > kMaxLink) return false;
  const base::Expected<net::Url> u = net::Url::Parse(link);
  if (!u || u->HasUserInfo() || !u->Fragment().empty() || link.find('#') != std::string::npos) {
    return false;
  }
  // An opaque URL ("https:host/path") names no authority.
  if (!u->HasAuthority()) return false;
  if (lower(u->Scheme()) != lower(collection.Scheme()) || authority(*u) != authority(collection)) {
    return false;
  }
  if (u->Path() != collection.Path()) return false;
  const base::Expected<net::Values> q = net::ParseQuery(u->Query());
  if (!q) return false;
  static constexpr std::array<std::string_view, 5> kCredentials = {
      "token", "api_key", "access_token", "authorization", "client_secret"};
  for (const auto& [key, values] : *q) {
    const std::string k = lower(key);
    if (std::find(kCredentials.begin(), kCredentials.end(), k) != kCredentials.end()) return false;
  }
  return true;
}

base::Duration RetryAfter(std::string_view value, base::SysTime now) {
  return utils::ParseRetryAfter(
             value, now,
             {.Signed = true, .MaxSeconds = std::numeric_limits<int32_t>::max(), .Saturate = false})
      .value_or(base::Duration(0));
}

base::Duration ConfirmInterval(base::SysTime now) {
  constexpr int64_t kSpread = 3'000'000'000;
  int64_t jitter = UnixNanos(now) % kSpread;
  if (jitter < 0) jitter += kSpread;
  return std::chrono::seconds(30) + base::Duration(jitter);
}

std::optional<std::string> CheckPage(const Page& page, const net::Url& collection,
                                     std::string_view timeField, const PageTexts& texts) {
  if (!page.HasValue || page.Items.size() > kMaxItems || (page.Count && *page.Count < 0) ||
      (!page.Next.empty() && !ValidContinuation(collection, page.Next))) {
    return std::string(texts.Shape);
  }
  for (size_t i = 0; i < page.Items.size(); ++i) {
    const utils::Dict& item = page.Items[i];
    const base::Value* id = item.if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) {
      return fmt::format(fmt::runtime(texts.NoID), i);
    }
    const base::Value* at = item.if_contains(timeField);
    if (!at || !at->is_string() || !ParseTime(at->get_string())) {
      return fmt::format(fmt::runtime(texts.NoTime), std::string_view(id->get_string()), timeField,
                         shown(at));
    }
  }
  return std::nullopt;
}

Exchange::Exchange(Settings settings)
    : settings_(std::move(settings)),
      http_(net::HTTPClientOptions{.Timeout = settings_.RequestTimeout,
                                   .DialTimeout = std::chrono::seconds(10),
                                   .Proxy = net::ProxyMode::kOff,
                                   .Redirects = net::RedirectMode::kReturn}) {}

base::Error Exchange::Fail(const base::ErrorId& kind, std::string_view detail,
                           const std::optional<base::Error>& cause, std::string_view token) const {
  const std::string secrets[] = {settings_.ClientSecret, std::string(token)};
  return vendorerr::Kind(base::Error(kind), detail, cause, secrets);
}

Answer<Exchange::raw> Exchange::doJSON(const base::Context& ctx, const std::string& method,
                                       const std::string& url, std::string body,
                                       std::string_view token) {
  const Kinds& k = settings_.Errors;
  const std::string secrets[] = {settings_.ClientSecret, std::string(token)};
  if (const base::Expected<net::Url> u = net::Url::ParseAbsolute(url); !u) {
    return {Fail(*k.PageInvalid, "building request: " + u.error().Text(), u.error(), token)};
  }
  net::HTTPRequest req{.Method = method, .URL = url, .Body = std::move(body)};
  if (method == "POST") {
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
  } else {
    req.Headers.Add("Accept", "application/json");
  }
  if (!token.empty()) req.Headers.Add("Authorization", "Bearer " + std::string(token));
  int headStatus = 0;
  base::Expected<net::HTTPResponse> resp =
      vendorerr::ReadBody(ctx, http_, req, kMaxBody + 1, &headStatus);
  if (!resp) {
    const base::Error& cause = resp.error();
    const std::string detail =
        headStatus == 200 ? "reading response body: " + cause.Text() : cause.Text();
    return {Fail(*k.Unavailable, detail, cause, token)};
  }
  const base::Duration retryAfter =
      RetryAfter(resp->Headers.Get("Retry-After").value_or(""), ctx.GetClock().Now());
  const int status = resp->Status;
  if (status != 200) {
    const std::string detail = vendorerr::HTTPText(*resp, resp->Body, resp->Truncated, secrets);
    const base::ErrorId* kind = k.PageInvalid;
    if (status == 429 || status >= 500) {
      kind = k.Unavailable;
    } else if (settings_.Refused == Rejection::kAny4xx
                   ? status >= 400
                   : status == 401 || status == 403 || (status == 400 && method == "POST")) {
      kind = k.CredentialsRejected;
    }
    if (status == 429 && k.Throttled) {
      return {Fail(*k.Throttled, detail, base::Error(*k.Unavailable), token), retryAfter};
    }
    return {Fail(*kind, detail, std::nullopt, token), retryAfter};
  }
  if (resp->Truncated || resp->Body.size() > kMaxBody) {
    return {Fail(*k.PageInvalid, "response body exceeds 16 MiB", std::nullopt, token), retryAfter};
  }
  base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
  if (doc && !doc->is_object() && !doc->is_null()) {
    doc = base::Error("cannot decode " + std::string(base::KindName(*doc)) + " into an object");
  }
  if (!doc) {
    return {Fail(*k.PageInvalid,
                 "decoding JSON response: " + doc.error().Text() + "; received " +
                     vendorerr::HTTPText(*resp, resp->Body, false, secrets),
                 std::nullopt, token),
            retryAfter};
  }
  if (doc->is_null()) *doc = base::Object();
  return {raw{std::move(*resp), std::move(*doc)}, retryAfter};
}

Answer<std::string> Exchange::Token(const base::Context& ctx, const std::string& tokenURL,
                                    std::string_view clientID, std::string_view scope) {
  const net::Values form{{"client_id", {std::string(clientID)}},
                         {"client_secret", {settings_.ClientSecret}},
                         {"grant_type", {"client_credentials"}},
                         {"scope", {std::string(scope)}}};
  Answer<raw> a = doJSON(ctx, "POST", tokenURL, net::EncodeQuery(form), {});
  if (!a.Result) return {std::move(a.Result).error(), a.RetryAfter};
  const std::string secrets[] = {settings_.ClientSecret};
  const base::Value* tok = a.Result->Doc.get_object().if_contains("access_token");
  if (tok && !tok->is_string() && !tok->is_null()) {
    return {
        Fail(*settings_.Errors.PageInvalid,
             "decoding JSON response: cannot decode " + std::string(base::KindName(*tok)) +
                 " into access_token; received " +
                 vendorerr::HTTPText(a.Result->Response, a.Result->Response.Body, false, secrets)),
        a.RetryAfter};
  }
  if (!tok || tok->is_null() || tok->get_string().empty()) {
    const base::ErrorId& kind = settings_.Refused == Rejection::kAuthStatuses
                                    ? *settings_.Errors.CredentialsRejected
                                    : *settings_.Errors.PageInvalid;
    return {Fail(kind, std::string(kNoAccessToken) + "; received " +
                           vendorerr::HTTPText(a.Result->Response, a.Result->Response.Body, false,
                                               secrets)),
            a.RetryAfter};
  }
  return {std::string(tok->get_string()), a.RetryAfter};
}

Answer<Page> Exchange::GetPage(const base::Context& ctx, const std::string& url,
                               const std::string& token, const PageCheck& check) {
  Answer<raw> a = doJSON(ctx, "GET", url, {}, token);
  if (!a.Result) return {std::move(a.Result).error(), a.RetryAfter};
  const std::string secrets[] = {settings_.ClientSecret, token};
  const net::HTTPResponse& resp = a.Result->Response;
  auto invalid = [&](const std::string& why) -> Answer<Page> {
    return {Fail(*settings_.Errors.PageInvalid,
                 why + "; received " + vendorerr::HTTPText(resp, resp.Body, false, secrets),
                 std::nullopt, token),
            a.RetryAfter};
  };
  base::Object& doc = a.Result->Doc.get_object();
  Page page;
  if (base::Value* v = doc.if_contains("value"); v && !v->is_null()) {
    if (!v->is_array()) {
      return invalid("decoding JSON response: cannot decode " + std::string(base::KindName(*v)) +
                     " into value");
    }
    page.HasValue = true;
    page.Items.reserve(v->get_array().size());
    for (base::Value& item : v->get_array()) {
      if (!item.is_object()) {
        return invalid("decoding JSON response: cannot decode " +
                       std::string(base::KindName(item)) + " into an item");
      }
      page.Items.emplace_back(std::move(item.get_object()));
    }
  }
  if (const base::Value* n = doc.if_contains("@odata.nextLink"); n && !n->is_null()) {
    if (!n->is_string()) return invalid("decoding JSON response: nextLink is not a string");
    page.Next = std::string(n->get_string());
  }
  if (const base::Value* c = doc.if_contains("@odata.count"); c && !c->is_null()) {
    if (c->is_int64()) {
      page.Count = c->get_int64();
    } else if (c->is_uint64() && c->get_uint64() <= static_cast<uint64_t>(kMax)) {
      page.Count = static_cast<int64_t>(c->get_uint64());
    } else {
      return invalid("decoding JSON response: count is not a 64-bit integer");
    }
  }
  if (check) {
    if (std::optional<std::string> why = check(page)) return invalid(*why);
  }
  return {std::move(page), a.RetryAfter};
}

}  // namespace msgraph
