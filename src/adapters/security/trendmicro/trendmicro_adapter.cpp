// The Trend Micro adapter: every poll reads the workbench alerts of one window, from the end
// of the last complete window up to now, following the answer's nextLink through every page,
// and ships them only once the whole window has been read. A failed page leaves the window
// where it was, so the next poll asks for the same span again, grown to the new present.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/trendmicro/trendmicro.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/records.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_trendmicro {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultPollInterval = 60s;
constexpr base::Duration kFirstLookBack = 24h;

// The vendor's documented API hosts per data centre.
const std::map<std::string, std::string>& Regions() {
  static const std::map<std::string, std::string> regions = {
      {"us", "https://api.xdr.trendmicro.com"},    {"eu", "https://api.eu.xdr.trendmicro.com"},
      {"sg", "https://api.sg.xdr.trendmicro.com"}, {"jp", "https://api.xdr.trendmicro.co.jp"},
      {"in", "https://api.in.xdr.trendmicro.com"}, {"au", "https://api.au.xdr.trendmicro.com"},
  };
  return regions;
}

std::string BaseURL(const TrendMicroConfig& c) {
  if (c.URL.empty()) return Regions().at(c.Region);
  std::string url = c.URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

struct Page {
  std::vector<utils::Dict> Alerts;
  std::string Next;
};

class TrendMicroAdapter final : public utils::VRXClient {
 public:
  TrendMicroAdapter(TrendMicroConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        baseURL_(BaseURL(conf_)),
        http_(polling::VendorHTTP()),
        lastFetch_(clock.Now() - kFirstLookBack),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    rt_.Start({[this] {
      rt_.RunPolls({conf_.PollInterval, "Trend Micro alert collection stopping"}, [this] {
        if (!poll()) return std::optional<base::Duration>();
        return std::optional<base::Duration>(conf_.PollInterval);
      });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    // A request in flight is cancelled: an unanswered window is asked again after a restart.
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  // One window; false when shipping failed and collection ends.
  bool poll() {
    const base::SysTime end = rt_.GetClock().Now();
    base::Expected<std::vector<utils::Dict>> alerts = fetchAllPages(end);
    if (!alerts) {
      if (!rt_.Stop().IsSet()) {
        rt_.Log().Error(base::Wrapf(std::move(alerts).error(), "failed to fetch alerts: {}"));
      }
      return true;
    }
    polling::Shipper shipper = rt_.MakeShipper();
    for (utils::Dict& alert : *alerts) {
      if (!shipper.ShipJSON(std::move(alert))) return false;
    }
    // Cut short by a stop, the window is not complete; the position dies with the adapter.
    if (!rt_.Stop().IsSet()) lastFetch_ = end;
    return true;
  }

  base::Expected<std::vector<utils::Dict>> fetchAllPages(base::SysTime end) {
    const net::Values query{{"endDateTime", {base::FormatRFC3339(end)}},
                            {"startDateTime", {base::FormatRFC3339(lastFetch_)}}};
    std::string url = baseURL_ + "/v3.0/workbench/alerts?" + net::EncodeQuery(query);
    std::vector<utils::Dict> alerts;
    while (true) {
      TRY_ASSIGN(Page page, makeOneRequest(url));
      for (utils::Dict& alert : page.Alerts) alerts.push_back(std::move(alert));
      if (page.Next.empty() || rt_.Stop().IsSet()) return alerts;
      // The link carries the API token wherever it points: only the API's own origin gets it.
      if (!polling::SameOriginLink(baseURL_, page.Next)) {
        return base::Errorf("nextLink {} is not on the API's origin", page.Next);
      }
      // Sent as checked: bytes that a query may not hold raw are escaped, the rest as given.
      url = polling::EscapeQuery(page.Next);
    }
  }

  base::Expected<Page> makeOneRequest(const std::string& url) {
    net::HTTPRequest req;
    req.URL = url;
    req.Headers.Add("Authorization", "Bearer " + conf_.APIToken);
    req.Headers.Add("Content-Type", "application/json");
    TRY_ASSIGN(net::HTTPResponse resp, vendorerr::ReadBody(rt_.Ctx(), http_, req));
    if (resp.Status == 429) {
      rt_.Log().Warn("rate limit exceeded, will retry");
      return base::Error("rate limit exceeded (429)").WithStatus(429);
    }
    if (resp.Status == 401) {
      return base::Error("authentication failed (401) - check your API token").WithStatus(401);
    }
    if (resp.Status != 200) {
      return base::Errorf("API returned status {}: {}", resp.Status, redacted(resp.Body))
          .WithStatus(resp.Status);
    }
    base::Expected<base::Value> doc = base::ParseJSON(resp.Body);
    if (!doc || !doc->is_object()) {
      return base::Errorf("failed to parse response: {}",
                          doc ? std::string("not a JSON object") : doc.error().Text());
    }
    base::Object& answer = doc->get_object();
    Page page;
    if (const base::Value* next = answer.if_contains("nextLink"); next && next->is_string()) {
      page.Next = std::string(next->get_string());
    }
    base::Value* items = answer.if_contains("items");
    if (!items || items->is_null()) {
      // Nothing on this page, but a link onward still counts: later pages may hold alerts.
      if (!resp.Body.empty()) {
        rt_.Log().Debug("response does not contain 'items' array: " + redacted(resp.Body));
      }
      return page;
    }
    // Taking another shape for an empty page would complete the window over alerts never read.
    if (!items->is_array()) return base::Error("response 'items' is not an array");
    page.Alerts.reserve(items->get_array().size());
    for (base::Value& v : items->get_array()) {
      if (v.is_object()) page.Alerts.emplace_back(std::move(v.get_object()));
    }
    rt_.Log().Debug("fetched " + std::to_string(page.Alerts.size()) +
                    " alerts, nextLink=" + (page.Next.empty() ? "false" : "true"));
    return page;
  }

  std::string redacted(const std::string& body) const {
    const std::string secrets[] = {conf_.APIToken};
    return vendorerr::Redact(body, false, secrets);
  }

  TrendMicroConfig conf_;
  std::string baseURL_;
  net::HTTPClient http_;
  base::SysTime lastFetch_;  // the collection task's own
  polling::Runtime rt_;      // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> TrendMicroConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (APIToken.empty()) return base::Error("missing api_token");
  if (Region.empty()) Region = "us";
  if (!Regions().contains(Region)) {
    return base::Errorf("invalid region: {} (must be one of: us, eu, sg, jp, in, au)", Region);
  }
  if (PollInterval <= base::Duration{0}) PollInterval = kDefaultPollInterval;
  return {};
}

base::Expected<utils::Started> NewTrendMicroAdapterWithSink(const base::Context& ctx,
                                                            std::unique_ptr<utils::Sink> sink,
                                                            TrendMicroConfig conf) {
  TRY(conf.Validate());
  return polling::Launch<TrendMicroAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewTrendMicroAdapter(const base::Context& ctx,
                                                    TrendMicroConfig conf) {
  return NewTrendMicroAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_trendmicro
