// The Sublime Security adapter: each poll reads the audit log from where the last one ended up
// to the present as the API's clock sees it, in windows paged 500 events at a time. The API
// lists newest first, so a window is read whole before anything of it ships, oldest first. A
// window that holds more than 100 full pages is halved until it does not, and windows reach 30
// seconds back so that events that became visible late are still met; their keys keep them
// from being shipped twice.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapters/saas/sublime/sublime.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"
#include "support/utils/retry_after.h"

namespace vrx_sublime {
namespace {

constexpr std::string_view kDefaultBaseURL = "https://platform.sublime.security";
constexpr std::string_view kPath = "/v0/audit-log/events";
constexpr base::Duration kDefaultInterval = std::chrono::seconds(30);
constexpr base::Duration kOverlap = std::chrono::seconds(30);
constexpr base::Duration kSkewWarning = std::chrono::seconds(10);
constexpr base::Duration kShortestHalving = std::chrono::seconds(1);
constexpr int kPageSize = 500;
constexpr int kMaxOverlapPages = 10;
constexpr int kMaxWindowPages = 100;

using Micros = std::chrono::microseconds;

base::SysTime ToMicros(base::SysTime t) { return std::chrono::floor<Micros>(t); }

// RFC 3339 in UTC with as many fraction digits as the time needs, query-escaped.
std::string QueryTime(base::SysTime t) { return net::QueryEscape(base::FormatRFC3339Nano(t)); }

std::string EventKey(const utils::Dict& event) {
  if (std::string id = event.GetString("id").first; !id.empty()) return id;
  return "raw:" + base::WriteJSON(event.ToValue(), base::KeyOrder::kSorted);
}

std::optional<base::SysTime> CreatedAt(const utils::Dict& event) {
  auto [text, ok] = event.GetString("created_at");
  if (!ok) return std::nullopt;
  base::Expected<base::SysTime> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string Defaulted(std::string base) {
  if (base.empty()) base = kDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A window's events as read, newest first, and whether its paging was cut at the page limit.
struct WindowRead {
  std::vector<utils::Dict> Events;
  bool Cut = false;
};

class SublimeAdapter final : public utils::VRXClient {
 public:
  SublimeAdapter(SublimeConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        baseURL_(Defaulted(conf_.BaseURL)),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kDefaultInterval),
        secrets_{conf_.APIKey},
        http_(polling::VendorHTTP()),
        start_(ToMicros(clock.Now())),
        cursor_(start_),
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
  base::SysTime now() const { return rt_.GetClock().Now(); }

  // The collection task: one poll an interval, the first one interval after the start. A
  // poll's failure only ends that poll.
  void fetchEvents() {
    rt_.RunPolls({interval_, "fetching of " + baseURL_ + std::string(kPath) + " events exiting"},
                 [this]() -> std::optional<base::Duration> {
                   poll();
                   return interval_;
                 });
  }

  // A failure ends the poll with the cursor where it is; it has been reported already.
  void poll() {
    skew_ = base::Duration{0};
    const std::string probe =
        fmt::format("{}{}?limit=1&created_at[gte]={}", baseURL_, kPath, QueryTime(cursor_));
    if (!fetchPage(probe)) return;
    if (!started_) {
      // Events count from the start as the API's clock saw it.
      started_ = true;
      start_ = ToMicros(start_ + skew_);
      cursor_ = start_;
    }
    const base::SysTime end = ToMicros(now() + skew_);
    while (cursor_ < end) {
      base::SysTime to = end;
      base::Expected<WindowRead> read = fetchWindow(cursor_, to);
      while (read && read->Cut) {
        if (to - cursor_ <= kShortestHalving) {
          rt_.Log().Warn(fmt::format(
              "sublime: more than {} audit events between {} and {}, some may be skipped",
              kPageSize * kMaxWindowPages, base::FormatRFC3339Nano(cursor_),
              base::FormatRFC3339Nano(to)));
          break;
        }
        to = ToMicros(cursor_ + (to - cursor_) / 2);
        read = fetchWindow(cursor_, to);
      }
      if (!read) return;
      std::vector<utils::Dict> kept = keepNew(std::move(read->Events), to);
      cursor_ = to;
      dedupe_.Prune(to - kOverlap);
      if (!kept.empty() && !ship(kept)) return;
    }
  }

  // The window's events oldest first, less those already shipped and those created before the
  // start; each kept key is remembered with its event's time.
  std::vector<utils::Dict> keepNew(std::vector<utils::Dict> newestFirst, base::SysTime to) {
    std::vector<utils::Dict> kept;
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      std::string key = EventKey(*it);
      if (dedupe_.Contains(key)) continue;
      std::optional<base::SysTime> at = CreatedAt(*it);
      if (!at) {
        rt_.Log().Warn("sublime: audit event with unparseable created_at " +
                       base::Quote(it->GetString("created_at").first) + " shipped as-is");
        at = to;
      } else if (*at < start_) {
        continue;
      }
      dedupe_.Add(std::move(key), base::UnixSeconds(*at));
      kept.push_back(std::move(*it));
    }
    return kept;
  }

  base::Expected<WindowRead> fetchWindow(base::SysTime from, base::SysTime to) {
    WindowRead out;
    std::unordered_set<std::string> met;
    int overlapPages = 0, windowPages = 0;
    for (int offset = 0;; offset += kPageSize) {
      if (rt_.Stop().IsSet()) return base::Error("adapter stopping", base::ErrorKind::kCancelled);
      TRY_ASSIGN(std::vector<utils::Dict> page,
                 fetchPage(fmt::format(
                     "{}{}?limit={}&offset={}&created_at[gte]={}&created_at[lt]={}", baseURL_,
                     kPath, kPageSize, offset, QueryTime(from - kOverlap), QueryTime(to))));
      const size_t n = page.size();
      std::optional<base::SysTime> oldest = n ? CreatedAt(page.back()) : std::nullopt;
      // Events that moved to a later page while new ones arrived are met twice.
      for (utils::Dict& event : page) {
        if (met.insert(EventKey(event)).second) out.Events.push_back(std::move(event));
      }
      if (n < static_cast<size_t>(kPageSize)) return out;
      if (oldest && *oldest < from) {
        if (++overlapPages == kMaxOverlapPages) return out;
      } else if (++windowPages == kMaxWindowPages) {
        out.Cut = true;
        return out;
      }
    }
  }

  // The page's events; failures are reported here as well as returned.
  base::Expected<std::vector<utils::Dict>> fetchPage(const std::string& url) {
    base::Expected<std::vector<utils::Dict>> got = requestPage(url);
    if (!got && !(rt_.Stop().IsSet() && got.error().Is(base::ErrorKind::kCancelled))) {
      rt_.Log().Error(got.error());
    }
    return got;
  }

  base::Expected<std::vector<utils::Dict>> requestPage(const std::string& url) {
    rt_.Log().Debug("requesting from " + url);
    net::HTTPRequest req;
    req.URL = polling::EscapeQuery(url);  // the brackets of the filter keys
    base::Expected<net::Url> parsed = net::Url::Parse(req.URL);
    if (!parsed || parsed->Scheme().empty() || parsed->Host().empty()) {
      return base::Wrapf(parsed ? base::Error("not an absolute URL", base::ErrorKind::kInvalid)
                                : std::move(parsed).error(),
                         "http.NewRequest(): {}");
    }
    req.Headers.Add("Authorization", "Bearer " + conf_.APIKey);
    req.Headers.Add("Accept", "application/json");
    TRY_ASSIGN(const net::HTTPResponse resp, polling::Exchange(rt_.Ctx(), http_, req));
    if (resp.Status != 200) return polling::NonOK("sublime api", resp, secrets_);
    measureSkew(resp.Headers.Get("Date").value_or(""));
    base::Expected<std::vector<utils::Dict>> events = decode(resp.Body);
    if (!events) return base::Wrapf(std::move(events).error(), "sublime api invalid json: {}");
    return events;
  }

  static base::Expected<std::vector<utils::Dict>> decode(std::string_view body) {
    TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
    if (!doc.is_object()) {
      return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
    }
    std::vector<utils::Dict> out;
    base::Value* events = doc.get_object().if_contains("events");
    if (!events || events->is_null()) return out;
    if (!events->is_array()) return base::Error("events is not a list");
    for (base::Value& v : events->get_array()) {
      if (!v.is_object()) return base::Error("events holds an element that is not an object");
      out.emplace_back(std::move(v.get_object()));
    }
    return out;
  }

  void measureSkew(std::string_view date) {
    std::optional<int64_t> api = utils::ParseHTTPDate(date);
    if (!api) return;
    skew_ = base::FromUnixSeconds(*api) - now();
    if (!skewWarned_ && (skew_ > kSkewWarning || skew_ < -kSkewWarning)) {
      skewWarned_ = true;
      rt_.Log().Warn("sublime: host clock differs from the Sublime API clock by " +
                     base::FormatDuration(-skew_) + "; compensating");
    }
  }

  bool ship(std::vector<utils::Dict>& events) {
    polling::Shipper shipper = rt_.MakeShipper();
    for (utils::Dict& event : events) {
      if (!shipper.ShipJSON(std::move(event))) return false;
    }
    return true;
  }

  SublimeConfig conf_;
  std::string baseURL_;
  base::Duration interval_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  // The collection task's own: the earliest creation time collected, where the next window
  // begins, the keys shipped within the last 30 seconds of creation time, and the API's clock
  // less the host's as the poll's last answer with a Date showed it.
  base::SysTime start_, cursor_;
  polling::IdMap dedupe_;
  base::Duration skew_{0};
  bool started_ = false;
  bool skewWarned_ = false;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> SublimeConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (APIKey.empty()) return base::Error("missing api key");
  BaseURL = Defaulted(std::move(BaseURL));
  if (PollInterval <= base::Duration{0}) PollInterval = kDefaultInterval;
  return {};
}

base::Expected<utils::Started> NewSublimeAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         SublimeConfig conf) {
  return polling::Launch<SublimeAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewSublimeAdapter(const base::Context& ctx, SublimeConfig conf) {
  return NewSublimeAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_sublime
