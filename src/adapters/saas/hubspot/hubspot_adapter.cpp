// The HubSpot adapter: each poll works on a scan, a fixed window of the audit log read to its
// last page with the vendor's `after` cursor. A scan's entries ship together once it is
// complete; a failed page leaves the scan open, and the next poll resumes at its cursor.
// Scans overlap by 30 minutes, so ids shipped by recent scans are remembered with their
// entry's time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/hubspot/hubspot.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/records.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"
#include "support/vendorerr/read_body.h"
#include "support/vendorerr/redact.h"

namespace vrx_hubspot {
namespace {

constexpr std::string_view kDefaultURL =
    "https://api.hubapi.com/account-info/v3/activity/audit-logs";
constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr base::Duration kOverlap = std::chrono::minutes(30);
// Failed polls in a row, with a cursor held, after which the scan starts over at its first page.
constexpr int kCursorFailures = 8;
// What an entry whose occurredAt does not parse is remembered at: year 1, long pruned.
constexpr int64_t kZeroTime = -62135596800;

struct Page {
  std::vector<utils::Dict> Results;
  std::string After;
};

// A member of the expected kind, or none when absent or null.
base::Expected<const base::Value*> Member(const base::Object& o, std::string_view key,
                                          bool (base::Value::*is)() const noexcept,
                                          std::string_view what) {
  const base::Value* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!(v->*is)()) return base::Errorf("{} is not {}", key, what);
  return v;
}

base::Expected<Page> Decode(std::string_view body) {
  TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  base::CleanNumbers(doc);
  base::Object& o = doc.get_object();
  Page page;
  TRY_ASSIGN(const base::Value* results, Member(o, "results", &base::Value::is_array, "a list"));
  if (results) {
    for (const base::Value& v : results->get_array()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return base::Error("results holds an element that is not an object");
      page.Results.emplace_back(v.get_object());
    }
  }
  TRY_ASSIGN(const base::Value* paging, Member(o, "paging", &base::Value::is_object, "an object"));
  if (!paging) return page;
  TRY_ASSIGN(const base::Value* next,
             Member(paging->get_object(), "next", &base::Value::is_object, "an object"));
  if (!next) return page;
  TRY_ASSIGN(const base::Value* after,
             Member(next->get_object(), "after", &base::Value::is_string, "a text"));
  if (after) page.After = std::string(after->get_string());
  return page;
}

class HubSpotAdapter final : public utils::VRXClient {
 public:
  HubSpotAdapter(HubSpotConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        apiURL_(conf_.URL.empty() ? std::string(kDefaultURL) : conf_.URL),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kDefaultInterval),
        secrets_{conf_.AccessToken},
        http_(polling::VendorHTTP()),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    taskStart_ = rt_.GetClock().Now();
    rt_.Start({[this] {
      rt_.RunPolls({interval_, "fetching of " + apiURL_ + " events exiting"}, [this] {
        std::optional<std::vector<utils::Dict>> entries = poll();
        // A scan that completed as the stop came still ships: its ids are already remembered,
        // and the client admits until the tasks have ended, so they would be lost otherwise.
        if (entries) {
          polling::Shipper shipper = rt_.MakeShipper();
          for (utils::Dict& entry : *entries) {
            if (!shipper.ShipJSON(std::move(entry))) return std::optional<base::Duration>();
          }
        }
        return std::optional<base::Duration>(interval_);
      });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    return rt_.Close({.AfterClose = [this] { http_.CloseIdleConnections(); }});
  }

 private:
  struct Scan {
    base::SysTime Start, Until;
    std::string After;
    std::vector<std::pair<std::string, utils::Dict>> Items;  // with their keys
    std::set<std::string, std::less<>> Seen;
    int CursorFailures = 0;
  };

  // One poll of the current scan: its entries once it completed, else none.
  std::optional<std::vector<utils::Dict>> poll() {
    if (!scan_) openScan();
    std::optional<std::vector<utils::Dict>> done = readPages();
    if (!done && scan_ && !scan_->After.empty() && ++scan_->CursorFailures >= kCursorFailures) {
      scan_->After.clear();
      scan_->CursorFailures = 0;
    }
    return done;
  }

  // A scan reaches 30 minutes back, and also back to where the last one ended, so that a scan
  // that stalled for longer leaves no gap; never before the adapter started.
  void openScan() {
    const base::SysTime now = rt_.GetClock().Now();
    base::SysTime start = now - kOverlap;
    if (lastUntil_ && *lastUntil_ < start) start = *lastUntil_;
    if (start < taskStart_) start = taskStart_;
    dedupe_.Prune(start);
    scan_.emplace();
    scan_->Start = start;
    scan_->Until = now;
  }

  base::Expected<std::string> pageURL() const {
    TRY_ASSIGN(const net::Url url, net::Url::ParseAbsolute(apiURL_));
    if (url.Scheme() != "http" && url.Scheme() != "https") {
      return base::Errorf("url scheme {} is not http or https", base::Quote(url.Scheme()));
    }
    TRY_ASSIGN(net::Values query, net::ParseQuery(url.Query()));
    query["occurredAfter"] = {base::FormatRFC3339(scan_->Start)};
    query["occurredBefore"] = {base::FormatRFC3339(scan_->Until)};
    if (!scan_->After.empty()) query["after"] = {scan_->After};
    return url.WithQuery(net::EncodeQuery(query)).String();
  }

  // Reads the scan's pages from its cursor on; its entries when the last page was read.
  std::optional<std::vector<utils::Dict>> readPages() {
    for (;;) {
      base::Expected<std::string> url = pageURL();
      rt_.Log().Debug("requesting from " + apiURL_ + " starting at " +
                      base::FormatRFC3339(scan_->Start) + " until " +
                      base::FormatRFC3339(scan_->Until));
      if (!url) {
        // Nothing will ever mend the configuration: say why collection ends.
        rt_.Log().Error(base::Wrapf(std::move(url).error(), "unusable url: {}"));
        rt_.Stop().Set();
        return std::nullopt;
      }
      base::Expected<Page> page = fetch(*url);
      if (!page) {
        if (!rt_.Stop().IsSet()) rt_.Log().Error(page.error());
        return std::nullopt;
      }
      scan_->CursorFailures = 0;
      for (utils::Dict& entry : page->Results) {
        std::string id = polling::RecordKey(entry, "id");
        if (dedupe_.Contains(id) || scan_->Seen.count(id)) continue;
        scan_->Seen.insert(id);
        scan_->Items.emplace_back(std::move(id), std::move(entry));
      }
      if (!page->After.empty()) {
        scan_->After = std::move(page->After);
        continue;
      }
      return complete();
    }
  }

  std::vector<utils::Dict> complete() {
    std::vector<utils::Dict> out;
    out.reserve(scan_->Items.size());
    for (auto& [id, entry] : scan_->Items) {
      base::Expected<base::SysTime> at = base::ParseRFC3339(entry.GetString("occurredAt").first);
      dedupe_.Add(std::move(id), at ? base::UnixSeconds(*at) : kZeroTime);
      out.push_back(std::move(entry));
    }
    lastUntil_ = scan_->Until;
    scan_.reset();
    return out;
  }

  base::Expected<Page> fetch(const std::string& url) {
    net::HTTPRequest req;
    req.URL = url;
    req.Headers.Add("Content-Type", "application/json");
    req.Headers.Add("Authorization", "Bearer " + conf_.AccessToken);
    int headStatus = 0;
    base::Expected<net::HTTPResponse> resp =
        vendorerr::ReadBody(rt_.Ctx(), http_, req, SIZE_MAX, &headStatus);
    if (!resp) {
      // An answer whose body broke off is told apart from no answer at all.
      if (headStatus != 0) return base::Wrapf(std::move(resp).error(), "error: {}");
      return base::Wrapf(std::move(resp).error(), "http.Client.Do(): {}");
    }
    if (resp->Status != 200) {
      const std::string body = vendorerr::Redact(resp->Body, false, secrets_);
      return base::Errorf("hubspot api non-200: {}\nREQUEST: {}\nRESPONSE: {}", resp->StatusLine,
                          body, body)
          .WithStatus(resp->Status);
    }
    base::Expected<Page> page = Decode(resp->Body);
    if (!page) return base::Wrapf(std::move(page).error(), "hubspot api invalid json: {}");
    return page;
  }

  HubSpotConfig conf_;
  std::string apiURL_;
  base::Duration interval_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  // The collection task's own.
  base::SysTime taskStart_{};
  std::optional<Scan> scan_;
  std::optional<base::SysTime> lastUntil_;
  polling::IdMap dedupe_;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> HubSpotConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (AccessToken.empty()) return base::Error("missing access token");
  return {};
}

base::Expected<utils::Started> NewHubSpotAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         HubSpotConfig conf) {
  return polling::Launch<HubSpotAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewHubSpotAdapter(const base::Context& ctx, HubSpotConfig conf) {
  return NewHubSpotAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_hubspot
