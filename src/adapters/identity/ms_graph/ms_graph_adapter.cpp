// The Graph watermark poller. Every poll interval it asks for the items at or after the
// watermark, follows the continuation links on the collection's own origin, and ships what it
// has not shipped before. The ids seen at the watermark instant carry over to the next cycle,
// and the keys shipped in a cycle survive a failed cycle, so a repeated cycle ships nothing
// twice. One token serves a cycle; a page refused with 401 renews it once.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/identity/ms_graph/ms_graph.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "net/http_client.h"
#include "net/oauth.h"
#include "net/url.h"
#include "support/mscloud/clouds.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/utils/retry_after.h"
#include "support/vendorerr/errors.h"
#include "support/vendorerr/read_body.h"

namespace vrx_ms_graph {
namespace {

inline constexpr base::ErrorId errGraphRetryable{"retryable Graph failure"};
inline constexpr base::ErrorId errGraphConfig{"Graph authentication or configuration failure"};
inline constexpr base::ErrorId errGraphFailureInterval{"Graph request failure interval exceeded"};

constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(30);
constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
constexpr base::Duration kMaxRetryAfter = std::chrono::seconds(900);
constexpr base::Duration kFailureInterval = std::chrono::hours(1);
constexpr std::string_view kDefaultTimestampField = "createdDateTime";

// A refused Graph answer: its status and when the service allows the next try.
struct GraphHTTPError : base::ErrorDetail {
  int Status = 0;
  base::SysTime RetryAt{};
};

base::Error kindError(const base::ErrorId& kind, std::string_view detail,
                      const std::optional<base::Error>& cause = std::nullopt,
                      vendorerr::Secrets secrets = {}) {
  return vendorerr::Kind(base::Error(kind), detail, cause, secrets);
}

base::SysTime to100ns(base::SysTime t) {
  return std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(t);
}

// "2024-03-05T14:07:09.1234567Z": the form Graph compares its timestamps in.
std::string watermarkText(base::SysTime t) {
  const base::CivilTime c = base::ToCivil(to100ns(t));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:07d}Z", c.Year, c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, c.Nanos / 100);
}

std::string trimSlash(std::string s, bool leading) {
  if (leading && !s.empty() && s.front() == '/') s.erase(0, 1);
  if (!leading && !s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool usableURL(const net::Url& u) {
  return !u.Host().empty() && !u.HasUserInfo() && (u.Scheme() == "https" || u.Scheme() == "http");
}

class MsGraphAdapter final : public utils::VRXClient {
 public:
  MsGraphAdapter(MsGraphConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        loginOrigin_(trimSlash(conf_.LoginEndpoint, false)),
        pollInterval_(conf_.PollInterval > base::Duration(0) ? conf_.PollInterval
                                                             : kDefaultPollInterval),
        timestampField_(conf_.TimestampField.empty() ? std::string(kDefaultTimestampField)
                                                     : conf_.TimestampField),
        http_(net::HTTPClientOptions{.Timeout = kRequestTimeout,
                                     .DialTimeout = kRequestTimeout,
                                     .Proxy = net::ProxyMode::kOff,
                                     .Redirects = net::RedirectMode::kReturn}),
        lastSuccess_(clock.Now()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {
    if (loginOrigin_.empty()) loginOrigin_ = mscloud::kPublicLoginOrigin;
    std::string root =
        conf_.GraphEndpoint.empty() ? std::string(mscloud::kPublicGraphRoot) : conf_.GraphEndpoint;
    if (root.back() != '/') root += '/';
    collectionURL_ = root + trimSlash(conf_.URL, true);
    scope_ = mscloud::GraphScope(conf_.GraphEndpoint);
  }

  void Start() {
    rt_.Log().Debug("starting to fetch alerts from " + collectionURL_);
    rt_.Start({[this] { fetchEvents(); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  struct Key {
    std::string ID;
    base::SysTime At;
    auto operator<=>(const Key&) const = default;
  };
  struct Cycle {
    base::SysTime Watermark;
    std::set<std::string> SeenAtWatermark;
  };

  const base::Context& ctx() const { return rt_.Ctx(); }
  base::SysTime now() const { return rt_.GetClock().Now(); }

  void fetchEvents() {
    Cycle state{to100ns(now()), {}};
    std::set<Key> shipped;  // this cycle's, kept across its failed tries
    base::Duration delay = pollInterval_;
    for (;;) {
      if (!ctx().Sleep(delay)) return;
      base::Expected<Cycle> next = poll(state, shipped);
      if (next) {
        state = std::move(*next);
        shipped.clear();
        delay = pollInterval_;
        continue;
      }
      const base::Error& err = next.error();
      if (ctx().Done() || err.Is(vrxclient::ErrClientClosed)) return;
      if (!err.Is(errGraphRetryable)) {
        rt_.Log().Error(err);
        return;
      }
      rt_.Log().Warn(err.Text());
      delay = pollInterval_;
      if (const auto* refused = err.As<GraphHTTPError>()) {
        delay = std::max(delay, refused->RetryAt - now());
      }
    }
  }

  base::Expected<Cycle> poll(const Cycle& state, std::set<Key>& shipped) {
    // The query is read apart from the rest: people write OData filters unescaped, spaces and
    // quotes included, and the page URL carries it escaped.
    const size_t mark = collectionURL_.find('?');
    const base::Expected<net::Url> collection = net::Url::Parse(collectionURL_.substr(0, mark));
    if (!collection || !usableURL(*collection) || !collection->Fragment().empty()) {
      return base::Error("invalid Graph endpoint");
    }
    base::Expected<net::Values> query =
        net::ParseQuery(mark == std::string::npos ? "" : collectionURL_.substr(mark + 1));
    if (!query) return base::Error("invalid Graph query");
    const std::string clause = timestampField_ + " ge " + watermarkText(state.Watermark);
    std::vector<std::string>& filter = (*query)["$filter"];
    if (!filter.empty() && !filter.front().empty()) {
      filter = {"(" + filter.front() + ") and (" + clause + ")"};
    } else {
      filter = {clause};
    }

    std::string token;
    std::set<std::string> visited;
    Cycle next = state;
    int malformed = 0;
    std::string pageURL = collection->WithQuery(net::EncodeQuery(*query)).String();
    base::Expected<Cycle> result = [&]() -> base::Expected<Cycle> {
      for (;;) {
        if (ctx().Done()) return *ctx().Err();
        if (!visited.insert(pageURL).second) {
          return kindError(errGraphRetryable, "Graph continuation cycle");
        }
        TRY_ASSIGN(const std::string body, requestPage(pageURL, token));
        const base::Expected<base::Value> doc = base::ParseJSON(body);
        if (!doc || !doc->is_object()) {
          return kindError(errGraphRetryable, "invalid Graph page JSON");
        }
        const base::Object& page = doc->get_object();
        const base::Value* items = page.if_contains("value");
        if (!items || items->is_null()) {
          return kindError(errGraphRetryable, "missing Graph value array");
        }
        if (!items->is_array()) return kindError(errGraphRetryable, "invalid Graph value array");
        for (const base::Value& item : items->get_array()) {
          TRY(handleItem(item, state, next, shipped, malformed));
        }
        const base::Value* link = page.if_contains("@odata.nextLink");
        if (!link || !link->is_string() || link->get_string().empty()) return next;
        TRY_ASSIGN(pageURL, continuation(*collection, pageURL, link->get_string()));
      }
    }();
    if (malformed > 0) {
      rt_.Log().Warn(fmt::format("skipped {} malformed Graph record(s)", malformed));
    }
    return result;
  }

  // The next page's URL, which must stay on the collection's origin: the token goes with it.
  base::Expected<std::string> continuation(const net::Url& collection, const std::string& current,
                                           std::string_view link) {
    const base::Expected<net::Url> base = net::Url::Parse(current);
    base::Expected<net::Url> next =
        base ? base->Resolve(link) : base::Expected<net::Url>(base.error());
    if (!net::Url::Parse(link) || !next) {
      return kindError(errGraphRetryable, "invalid Graph continuation");
    }
    if (!base::EqualFold(next->Scheme(), collection.Scheme()) ||
        !base::EqualFold(next->HostPort(), collection.HostPort()) || next->HasUserInfo() ||
        next->String().find('#') != std::string::npos) {
      return base::Error("Graph continuation must use the configured origin");
    }
    return next->String();
  }

  base::Expected<void> handleItem(const base::Value& item, const Cycle& state, Cycle& next,
                                  std::set<Key>& shipped, int& malformed) {
    // Numbers stay as the reader gave them: an integer that fits 64 bits ships exactly.
    if (!item.is_object()) {
      ++malformed;
      return {};
    }
    const base::Object& obj = item.get_object();
    const base::Value* id = obj.if_contains("id");
    const base::Value* stamp = obj.if_contains(timestampField_);
    if (!id || !id->is_string() || !stamp || !stamp->is_string() ||
        base::TrimSpace(std::string_view(id->get_string())).empty()) {
      ++malformed;
      return {};
    }
    const base::Expected<base::SysTime> at = base::ParseRFC3339(stamp->get_string());
    if (!at) {
      ++malformed;
      return {};
    }
    if (*at < state.Watermark) return {};
    Key key{std::string(id->get_string()), *at};
    const bool seen = *at == state.Watermark && state.SeenAtWatermark.contains(key.ID);
    if (!seen && !shipped.contains(key)) {
      if (ctx().Done()) return *ctx().Err();
      base::Expected<void> ok = rt_.MakeShipper({.First = std::chrono::seconds(10),
                                                 .Then = std::chrono::seconds(60),
                                                 .Report = false})
                                    .ShipJSON(obj);
      if (!ok) {
        const std::string secrets[] = {conf_.ClientSecret, token_};
        return kindError(errGraphRetryable, "shipping record: " + ok.error().Text(), ok.error(),
                         secrets);
      }
      shipped.insert(key);
    }
    if (*at > next.Watermark) {
      next.Watermark = *at;
      next.SeenAtWatermark.clear();
    }
    if (*at == next.Watermark) next.SeenAtWatermark.insert(key.ID);
    return {};
  }

  base::Expected<std::string> requestPage(const std::string& url, std::string& token) {
    bool renewed = false;
    for (int n = 1; n <= 3;) {
      std::optional<base::Error> err;
      bool pageRefused = false;
      if (token.empty()) {
        base::Expected<std::string> t = fetchToken();
        if (t) {
          token = std::move(*t);
          token_ = token;
        } else {
          err = std::move(t).error();
        }
      }
      if (!err) {
        base::Expected<std::string> body = request("GET", url, "", token);
        if (body) return body;
        err = std::move(body).error();
        pageRefused = true;
      }
      const auto* refused = err->As<GraphHTTPError>();
      if (pageRefused && refused && refused->Status == 401 && !renewed) {
        renewed = true;
        token.clear();
        continue;
      }
      if (ctx().Done()) return *ctx().Err();
      if (!err->Is(errGraphRetryable) || n == 3) return *err;
      rt_.Log().Warn(err->Text());
      base::Duration wait = std::chrono::seconds(n);
      if (refused) wait = std::max(wait, refused->RetryAt - now());
      TRY(ctx().Sleep(wait));
      ++n;
    }
    return base::Error("unreachable");  // the loop returns on its third try
  }

  // One Graph request; every error text is redacted of the client secret and the token.
  base::Expected<std::string> request(const std::string& method, const std::string& url,
                                      std::string body, const std::string& token) {
    const std::string secrets[] = {conf_.ClientSecret, token};
    const base::Expected<net::Url> u = net::Url::Parse(url);
    if (!u || !usableURL(*u) || url.find('#') != std::string::npos) {
      return kindError(errGraphConfig, "invalid request endpoint");
    }
    net::HTTPRequest req{.Method = method, .URL = url, .Body = std::move(body)};
    req.Headers.Add("Content-Type",
                    method == "POST" ? "application/x-www-form-urlencoded" : "application/json");
    if (!token.empty()) req.Headers.Add("Authorization", "Bearer " + token);
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(ctx(), http_, req);
    if (!resp) {
      const base::Error& cause = resp.error();
      if (ctx().Done()) return *ctx().Err();
      return requestFailure(
          kindError(cause.Is(base::ErrorKind::kCertificate) ? errGraphConfig : errGraphRetryable,
                    cause.Text(), cause, secrets));
    }
    if (resp->Status == 200) {
      if (method == "GET") lastSuccess_ = now();
      return std::move(resp->Body);
    }
    const base::SysTime at = now();
    const int status = resp->Status;
    const bool retryable = status == 408 || status == 429 || status >= 500;
    base::Error err = kindError(retryable ? errGraphRetryable : errGraphConfig,
                                vendorerr::HTTPText(*resp, resp->Body, resp->Truncated, secrets),
                                std::nullopt, secrets);
    auto detail = std::make_shared<GraphHTTPError>();
    detail->Status = status;
    const std::string retryAfter(resp->Headers.Get("Retry-After").value_or(""));
    detail->RetryAt = base::SysTime(base::SatAdd(
        at.time_since_epoch(), utils::ParseRetryAfter(retryAfter, at, {.Cap = kMaxRetryAfter})
                                   .value_or(base::Duration(0))));
    return requestFailure(err.WithDetail(std::move(detail)));
  }

  base::Error requestFailure(base::Error err) {
    if (err.Is(errGraphRetryable) && now() - lastSuccess_ > kFailureInterval) {
      return kindError(errGraphFailureInterval,
                       "request failed more than one hour after the last successful Graph "
                       "fetch: " +
                           err.Text());
    }
    return err;
  }

  base::Expected<std::string> fetchToken() {
    const std::string secrets[] = {conf_.ClientSecret};
    base::Expected<std::string> tokenURL = mscloud::TokenURL(loginOrigin_, conf_.TenantID);
    if (!tokenURL) {
      return vendorerr::Wrap("fetching token", kindError(errGraphConfig, tokenURL.error().Text()));
    }
    const net::Values form{{"client_id", {conf_.ClientID}},
                           {"client_secret", {conf_.ClientSecret}},
                           {"grant_type", {"client_credentials"}},
                           {"scope", {scope_}}};
    base::Expected<std::string> body = request("POST", *tokenURL, net::EncodeQuery(form), "");
    if (!body) return vendorerr::Wrap("fetching token", body.error(), secrets);
    const base::Expected<base::Value> doc = base::ParseJSON(*body);
    const base::Value* tok =
        doc && doc->is_object() ? doc->get_object().if_contains("access_token") : nullptr;
    if (!tok || !tok->is_string() || tok->get_string().empty()) {
      return kindError(errGraphRetryable, "token endpoint returned no usable access token");
    }
    return std::string(tok->get_string());
  }

  MsGraphConfig conf_;
  std::string loginOrigin_;
  std::string collectionURL_;
  std::string scope_;
  const base::Duration pollInterval_;
  const std::string timestampField_;
  net::HTTPClient http_;
  std::string token_;          // the cycle's, for redacting a shipping error
  base::SysTime lastSuccess_;  // the fetch task's own
  polling::Runtime rt_;        // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> MsGraphConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (TenantID.empty()) return base::Error("missing tenant_id");
  if (ClientID.empty()) return base::Error("missing client_id");
  if (ClientSecret.empty()) return base::Error("missing client_secret");
  if (URL.empty()) return base::Error("missing url");
  return {};
}

base::Expected<utils::Started> NewMsGraphAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         MsGraphConfig conf) {
  return polling::Launch<MsGraphAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewMsGraphAdapter(const base::Context& ctx, MsGraphConfig conf) {
  return NewMsGraphAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_ms_graph
