// The 1Password adapter: the mode its credentials choose, and in legacy mode three feeds, each
// following the vendor's cursor from a start time fixed at its first request. The v3 mode's
// task is the poller of events_v3.
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/onepassword/endpoints.h"
#include "adapters/security/onepassword/events_v3.h"
#include "adapters/security/onepassword/onepassword.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "os/localtime.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_onepassword {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPollInterval = 30s;
constexpr const char* kFeeds[] = {"/api/v1/auditevents", "/api/v1/itemusages",
                                  "/api/v1/signinattempts"};

bool LettersAndDigits(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// Legacy mode when no credential at all is set, so that an empty configuration still starts.
base::Expected<APIMode> LaunchMode(const OnePasswordConfig& c) {
  if (c.Token.empty() && c.ClientID.empty() && c.ClientSecret.empty() && c.Account.empty()) {
    return APIMode::kLegacy;
  }
  return c.Mode();
}

net::HTTPClientOptions ClientOptions(APIMode mode) {
  // Proxies come from the standard variables; a redirect is followed only within its origin,
  // and in v3 mode not at all: it reaches the poller as an answer.
  return net::HTTPClientOptions{
      .Timeout = 30s,
      .DialTimeout = 10s,
      .Proxy = net::ProxyMode::kEnvironment,
      .Redirects = mode == APIMode::kV3 ? net::RedirectMode::kReturn : net::RedirectMode::kVet,
      .HTTP11Only = true};
}

// The configuration with what the constructor resolved from it.
struct Resolved : OnePasswordConfig {
  APIMode Mode = APIMode::kLegacy;
  std::string BaseURL;
};

struct Feed {
  std::string Path;
  std::string Cursor;
  // Fixed at the feed's first request and sent until a cursor arrives, so that a failed first
  // request or an answer without a cursor loses no event.
  std::string StartTime;
};

struct LegacyPage {
  std::vector<base::Object> Events;
  std::string Cursor;
  bool HasMore = false;
};

class OnePasswordAdapter final : public utils::VRXClient {
 public:
  OnePasswordAdapter(Resolved conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        mode_(conf_.Mode),
        endpoint_(conf_.BaseURL),
        http_(ClientOptions(mode_)),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    std::vector<std::function<void()>> tasks;
    if (mode_ == APIMode::kV3) {
      tasks.emplace_back([this] {
        V3Poller poller(conf_, endpoint_, http_, rt_);
        rt_.Log().Debug("requesting v3 audit events from " + endpoint_ + " starting now");
        rt_.RunPolls({kPollInterval, "fetching of v3 audit events exiting"}, [&poller] {
          if (!poller.PollOnce()) return std::optional<base::Duration>();
          return std::optional<base::Duration>(kPollInterval);
        });
      });
    } else {
      for (const char* path : kFeeds) {
        tasks.emplace_back([this, path] {
          Feed feed{path};
          rt_.RunPolls({kPollInterval, std::string("fetching of ") + path + " events exiting"},
                       [this, &feed] {
                         if (!poll(feed)) return std::optional<base::Duration>();
                         return std::optional<base::Duration>(kPollInterval);
                       });
        });
      }
    }
    rt_.Start(std::move(tasks));
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // Requests in flight are cancelled: a feed's cursor is asked for again after a restart.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // One poll of a legacy feed: its pages while the answer says more follow; false when
  // collection ends.
  bool poll(Feed& feed) {
    polling::Shipper shipper = rt_.MakeShipper();
    while (true) {
      const std::string sent = feed.Cursor;
      std::optional<LegacyPage> page = request(feed);
      if (!page) return false;
      if (!page->Cursor.empty()) feed.Cursor = page->Cursor;
      for (base::Object& event : page->Events) {
        std::optional<uint64_t> ms;
        if (const base::Value* ts = event.if_contains("timestamp"); ts && ts->is_string()) {
          if (base::Expected<base::SysTime> t = base::ParseRFC3339(ts->get_string());
              t && base::UnixMillis(*t) >= 0) {
            ms = static_cast<uint64_t>(base::UnixMillis(*t));
          }
        }
        if (!shipper.ShipJSON(std::move(event), "", ms)) return false;
      }
      if (!page->HasMore || rt_.Stop().IsSet() || page->Cursor.empty() || page->Cursor == sent) {
        return true;
      }
    }
  }

  // One page; no page when the request cannot be built, which ends every feed.
  std::optional<LegacyPage> request(Feed& feed) {
    base::Object body;
    if (!feed.Cursor.empty()) {
      body["cursor"] = feed.Cursor;
    } else {
      rt_.Log().Debug("requesting from " + feed.Path + " starting now");
      if (feed.StartTime.empty()) {
        feed.StartTime = base::FormatRFC3339(os::ToLocal(rt_.GetClock().Now()), false);
      }
      body["limit"] = 1000;
      body["start_time"] = feed.StartTime;
    }
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = endpoint_ + feed.Path;
    if (base::Expected<net::Url> u = net::Url::Parse(req.URL); !u || u->Host().empty()) {
      rt_.Log().Error(u ? base::Errorf("http.NewRequest(): missing host in {}", req.URL)
                        : base::Wrapf(std::move(u).error(), "http.NewRequest(): {}"));
      rt_.Stop().Set();
      return std::nullopt;
    }
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("Authorization", "Bearer " + conf_.Token);
    req.Body = base::WriteJSON(body);
    LegacyPage page;
    base::Expected<net::HTTPResponse> resp = vendorerr::ReadBody(rt_.Ctx(), http_, req);
    if (!resp) {
      if (!rt_.Stop().IsSet()) {
        rt_.Log().Error(base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}"));
      }
      return page;
    }
    if (resp->Status != 200) {
      const std::string secrets[] = {conf_.Token};
      rt_.Log().Warn("1password api non-200: " + resp->StatusLine + "\nREQUEST: " + req.Body +
                     "\nRESPONSE: " + vendorerr::Redact(resp->Body, false, secrets));
      return page;
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
    if (!doc || !doc->is_object()) {
      rt_.Log().Error(base::Errorf("1password api invalid json: {}",
                                   doc ? std::string("not a JSON object") : doc.error().Text()));
      return page;
    }
    base::Object& answer = doc->get_object();
    if (base::Value* items = answer.if_contains("items"); items && items->is_array()) {
      // An element of another kind is skipped; the events after it still ship.
      for (base::Value& v : items->get_array()) {
        if (v.is_object()) page.Events.push_back(std::move(v.get_object()));
      }
    }
    if (const base::Value* c = answer.if_contains("cursor"); c && c->is_string()) {
      page.Cursor = std::string(c->get_string());
    }
    const base::Value* more = answer.if_contains("has_more");
    page.HasMore = more && more->is_bool() && more->get_bool();
    return page;
  }

  Resolved conf_;
  APIMode mode_;
  std::string endpoint_;
  net::HTTPClient http_;
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<APIMode> OnePasswordConfig::Mode() const {
  if (!ClientID.empty() || !ClientSecret.empty()) {
    if (!Token.empty()) {
      return base::Error(
          "set either token (legacy Events API) or client_id/client_secret (Events API v3), not "
          "both");
    }
    if (ClientID.empty()) {
      return base::Error("missing client_id (required with client_secret for the Events API v3)");
    }
    if (ClientSecret.empty()) {
      return base::Error("missing client_secret (required with client_id for the Events API v3)");
    }
    if (!Account.empty() && Account != "-" && !LettersAndDigits(Account)) {
      return base::Error(
          "invalid account: must be \"-\" or a 1Password account ID (letters and digits only)");
    }
    return APIMode::kV3;
  }
  if (!Account.empty()) {
    return base::Error("account is only used with client_id/client_secret (Events API v3)");
  }
  if (!Token.empty()) return APIMode::kLegacy;
  return base::Error(
      "missing credentials: set client_id and client_secret (Events API v3) or token (legacy "
      "Events API)");
}

base::Expected<void> OnePasswordConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  TRY_ASSIGN(const APIMode mode, Mode());
  if (Endpoint.empty()) return base::Error("missing endpoint");
  if (!Endpoint.starts_with("https://") && !LegacyRegions().contains(Endpoint)) {
    std::string table = "map[";
    for (const auto& [key, url] : LegacyRegions()) {
      table += (table.size() > 4 ? " " : "") + key + ":" + url;
    }
    return base::Errorf("invalid endpoint, not https or in {}]", table);
  }
  if (mode == APIMode::kV3) TRY(V3BaseURL(Endpoint));
  return {};
}

base::Expected<utils::Started> NewOnePasswordAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             OnePasswordConfig conf) {
  Resolved r;
  TRY_ASSIGN(r.Mode, LaunchMode(conf));
  TRY_ASSIGN(r.BaseURL, ResolveEndpoint(conf.Endpoint, r.Mode));
  static_cast<OnePasswordConfig&>(r) = std::move(conf);
  return polling::Launch<OnePasswordAdapter>(ctx, std::move(sink), std::move(r));
}

base::Expected<utils::Started> NewOnePasswordAdapter(const base::Context& ctx,
                                                     OnePasswordConfig conf) {
  return NewOnePasswordAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_onepassword
