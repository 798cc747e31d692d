// The IT Glue adapter: each poll asks the activity log for the entries created since the last
// poll that was read to its end began (the first poll: since 30 seconds before it), and follows
// the answer's next-page links at once. The API key goes only to the configured base URL's
// scheme, host and port: a next link or a redirect anywhere else is refused before anything is
// sent there.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/saas/itglue/itglue.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"
#include "support/vendorerr/redact.h"

namespace vrx_itglue {
namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.itglue.com";
constexpr std::string_view kPath = "/logs";
constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr base::Duration kFirstReach = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

// RFC 3339 in UTC with exactly six fraction digits, as the created_at filter takes it.
std::string CreatedSince(base::SysTime t) {
  const base::CivilTime c = base::ToCivil(std::chrono::floor<std::chrono::microseconds>(t));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", c.Year, c.Month, c.Day,
                     c.Hour, c.Minute, c.Second, c.Nanos / 1000);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the key may go: the base URL's origin, and no URL that carries user information.
bool MayReceiveKey(const net::Url& base, const net::Url& target) {
  return net::SameOrigin(base, target) && !target.HasUserInfo();
}

// What one request brought: the entries when a list of them came back, and the URL to request
// next at once (a next page, or the request to repeat), empty when the poll is over.
struct Outcome {
  std::optional<std::vector<utils::Dict>> Entries;
  std::string Next;
};

class ITGlueAdapter final : public utils::VRXClient {
 public:
  ITGlueAdapter(ITGlueConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        baseURL_(conf_.BaseURL.empty() ? std::string(kDefaultBaseURL) : conf_.BaseURL),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kDefaultInterval),
        secrets_{conf_.Token},
        http_(clientOptions()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] { fetchEvents(); }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled, so an interrupt does not wait out a hung answer.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // Redirects come back to the adapter, which follows them itself within the base URL's
  // origin.
  static net::HTTPClientOptions clientOptions() {
    net::HTTPClientOptions o = polling::VendorHTTP();
    o.Redirects = net::RedirectMode::kReturn;
    return o;
  }

  void fetchEvents() {
    utils::Event& stop = rt_.Stop();
    std::string next;
    polling::Shipper shipper = rt_.MakeShipper();
    while (!stop.IsSet()) {
      if (next.empty() && stop.WaitFor(interval_)) break;
      Outcome got = makeOneRequest(next);
      next = std::move(got.Next);
      if (got.Entries) {
        bool shipped = true;
        for (utils::Dict& entry : *got.Entries) {
          if (!(shipped = shipper.ShipJSON(std::move(entry)).has_value())) break;
        }
        if (!shipped) break;
      } else if (stop.WaitFor(interval_)) {
        break;
      }
    }
    rt_.Log().Debug("fetching of " + std::string(kPath) + " events exiting");
  }

  Outcome makeOneRequest(const std::string& continuation) {
    const base::SysTime now = rt_.GetClock().Now();
    std::string target = continuation;
    if (target.empty()) {
      pollStart_ = now;
      target = baseURL_ + std::string(kPath) +
               "?filter[created_at]=" + CreatedSince(since_.value_or(now - kFirstReach)) +
               "&sort=created_at&page[size]=1000";
    }
    auto fatal = [&](base::Error err, std::string next) {
      rt_.Log().Error(err);
      rt_.Stop().Set();
      return Outcome{std::nullopt, std::move(next)};
    };
    base::Expected<net::Url> requested = net::Url::Parse(polling::EscapeQuery(target));
    if (!requested) {
      return fatal(base::Wrapf(std::move(requested).error(), "itglue: invalid request URL: {}"),
                   "");
    }
    base::Expected<net::Url> root = net::Url::Parse(baseURL_);
    if (!root || root->Scheme().empty() || root->Host().empty()) {
      return fatal(base::Error("itglue: invalid configured base URL"), continuation);
    }
    base::Expected<net::Url> url = root->Resolve(requested->String());
    if (!url || !MayReceiveKey(*root, *url)) {
      return fatal(base::Error("itglue: refusing continuation outside configured scheme and host"),
                   continuation);
    }

    base::Expected<net::HTTPResponse> resp = send(*root, std::move(*url));
    if (!resp) {
      if (!(rt_.Stop().IsSet() && resp.error().Is(base::ErrorKind::kCancelled))) {
        rt_.Log().Error(std::move(resp).error());
      }
      return {std::nullopt, target};
    }
    if (resp->Status != 200) {
      // The request object is always empty: it only keeps the report's form.
      rt_.Log().Warn(fmt::format("itglue api non-200: {}\nREQUEST: {{}}\nRESPONSE: {}",
                                 resp->StatusLine, vendorerr::Redact(resp->Body, false, secrets_)));
      return {std::nullopt, target};
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (doc && !doc->is_object()) {
      doc = base::Errorf("answer is a JSON {}, not an object", base::KindName(*doc));
    }
    if (!doc) {
      rt_.Log().Error(base::Wrapf(std::move(doc).error(), "itglue api invalid json: {}"));
      return {std::nullopt, target};
    }
    const utils::Dict answer(std::move(doc->get_object()));
    Outcome out;
    if (auto [entries, ok] = answer.GetListOfDict("data"); ok) out.Entries = std::move(entries);
    out.Next = answer.FindOneString("links/next");
    // Read to its end: the next poll asks from where this one began, so that entries created
    // while it was answered are not lost.
    if (out.Next.empty()) since_ = pollStart_;
    return out;
  }

  // Sends the request, following at most ten redirects within the base URL's origin.
  base::Expected<net::HTTPResponse> send(const net::Url& root, net::Url url) {
    for (int hops = 0;; ++hops) {
      net::HTTPRequest req;
      req.URL = url.String();
      req.Headers.Add("Content-Type", "application/vnd.api+json");
      req.Headers.Add("x-api-key", conf_.Token);
      TRY_ASSIGN(net::HTTPResponse resp, polling::Exchange(rt_.Ctx(), http_, req));
      std::optional<std::string_view> location = resp.Headers.Get("Location");
      if (!IsRedirect(resp.Status) || !location) return resp;
      base::Expected<net::Url> next = url.Resolve(*location);
      if (!next || !MayReceiveKey(root, *next)) {
        return base::Error(
            "http.Client.Do(): itglue: refusing redirect outside configured scheme and host");
      }
      if (hops == kMaxRedirects) {
        return base::Error("http.Client.Do(): itglue: stopped after 10 redirects");
      }
      url = std::move(*next);
    }
  }

  ITGlueConfig conf_;
  std::string baseURL_;
  base::Duration interval_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  // The collection task's own: when the present poll sent its first request, and when the last
  // poll read to its end did (none before the first).
  base::SysTime pollStart_{};
  std::optional<base::SysTime> since_;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> ITGlueConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Token.empty()) return base::Error("missing token");
  return {};
}

base::Expected<utils::Started> NewITGlueAdapterWithSink(const base::Context& ctx,
                                                        std::unique_ptr<utils::Sink> sink,
                                                        ITGlueConfig conf) {
  return polling::Launch<ITGlueAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewITGlueAdapter(const base::Context& ctx, ITGlueConfig conf) {
  return NewITGlueAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_itglue
