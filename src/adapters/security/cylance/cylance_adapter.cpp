// The Cylance adapter: every minute, on a fixed rate, each kind's list is read page by page
// from its since time, each new entry's detail record is fetched, and the poll's records are
// shipped together at its end. A detail that failed in a way that may pass is asked for again
// at the next poll. The adapter closes itself when authentication has failed for good or a
// record cannot be shipped.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/security/cylance/auth.h"
#include "adapters/security/cylance/cylance.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/value_text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/runtime.h"
#include "support/vendorerr/redact.h"

namespace vrx_cylance {
namespace {

using namespace std::chrono_literals;

constexpr char kDefaultBaseURL[] = "https://protectapi.cylance.com";
constexpr int kPageSize = 100;

struct Kind {
  const char* Name;
  const char* ObjectType;
  const char* ListPath;
  const char* IDKey;
  const char* TimeKey;
  const char* SinceParam;
  bool Zoned;            // since written with its zone letter
  bool DetailsSuffix;    // the detail path ends in /details
  const char* KindText;  // of the detail request's messages
};

constexpr Kind kKinds[] = {
    {"detections", "Detection", "/detections/v2", "Id", "ReceivedTime", "start", true, true,
     "detect"},
    {"threats", "Threat", "/threats/v2", "sha256", "last_found", "start_time", false, false,
     "threat"},
    {"memoryProtections", "Memory Protection", "/memoryprotection/v2", "device_image_file_event_id",
     "created", "start_time", false, false, "memoryProtection"},
};

std::string SinceText(const Kind& k, base::SysTime t) {
  std::string s = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  if (!k.Zoned && !s.empty() && s.back() == 'Z') s.pop_back();
  return s;
}

// The vendor writes times with or without a zone; none means UTC.
base::Expected<base::SysTime> ParseTime(std::string_view text) {
  const bool zoned = text.size() > 19 && text.find_first_of("Zz+-", 19) != std::string_view::npos;
  return base::ParseRFC3339(zoned ? std::string(text) : std::string(text) + "Z");
}

// A failed GET, and whether it may pass by the next poll (transport, token, 5xx).
struct Failure {
  base::Error Err;
  bool Retry = false;
};

class CylanceAdapter final : public utils::VRXClient {
 public:
  CylanceAdapter(CylanceConfig conf, std::unique_ptr<utils::Sink> sink, base::Clock& clock)
      : conf_(std::move(conf)),
        http_([] {
          net::HTTPClientOptions o = polling::VendorHTTP();
          o.Timeout = 60s;
          return o;
        }()),
        auth_({conf_.LoggingBaseURL, conf_.TenantID, conf_.AppID, conf_.AppSecret}, http_,
              utils::Logger(conf_.ClientOptions)),
        rt_(conf_.ClientOptions, std::move(sink), clock) {}

  void Start() {
    const base::SysTime hourAgo = rt_.GetClock().Now() - 1h;
    for (State& s : state_) s.Since = hourAgo;
    rt_.Start({[this] {
      rt_.RunPolls({conf_.PollInterval, "fetching of " + conf_.LoggingBaseURL + " events exiting",
                    /*FixedRate=*/true},
                   [this] { return poll(); });
    }});
  }
  std::shared_ptr<base::Signal> Stopped() const { return rt_.Stopped(); }

  base::Expected<void> Close() override {
    rt_.Log().Debug("closing");
    return rt_.Close(closeOrder());
  }

 private:
  struct State {
    base::SysTime Since{};
    polling::IdMap Seen;
    std::vector<base::Object> Pending;  // entries whose detail is still to be fetched
  };

  polling::CloseOrder closeOrder() {
    return {.LogClosing = false, .AfterClose = [this] { http_.CloseIdleConnections(); }};
  }
  // From the collection task itself: it stops and cancels; the host's Close then joins,
  // drains and closes the client, and returns what that gave.
  void closeSelf() {
    rt_.Log().Debug("closing");
    rt_.BeginClose(closeOrder());
  }

  std::optional<base::Duration> poll() {
    std::vector<base::Object> records;
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      const Kind& k = kKinds[i];
      State& s = state_[i];
      if (base::Expected<base::SysTime> newest = newEntries(k, s); !newest) {
        rt_.Log().Error(base::Wrap(newest.error(), base::FormatMoment(s.Since) +
                                                       " fetch failed: " + newest.error().Text()));
      } else {
        s.Since = *newest;
      }
      if (!auth_.LimitMet()) details(k, s, records);
      if (rt_.Stop().IsSet()) return std::nullopt;
    }
    if (!records.empty() && !submit(std::move(records))) return std::nullopt;
    if (auth_.LimitMet()) {
      rt_.Log().Error(base::Error("authentication failed too many times; shutting down"));
      closeSelf();
      return std::nullopt;
    }
    return conf_.PollInterval;
  }

  // Reads every page from the since time; the new entries join the pending ones. The newest
  // entry time, or the list's failure with nothing changed.
  base::Expected<base::SysTime> newEntries(const Kind& k, State& s) {
    std::vector<std::pair<base::Object, int64_t>> taken;
    std::set<std::string> takenIds;
    base::SysTime newest = s.Since;
    for (int64_t page = 1;; ++page) {
      const std::string url =
          fmt::format("{}{}?page={}&page_size={}&{}={}", conf_.LoggingBaseURL, k.ListPath, page,
                      kPageSize, k.SinceParam, SinceText(k, s.Since));
      base::Expected<base::Value> got = get(k.Name, url);
      if (!got) return got.error();
      base::Object& answer = got->get_object();
      // A page of another shape is no page: read past, its entries would be lost once a later
      // page moved the since time beyond them.
      auto misshapen = [&](const char* why) {
        base::Error err = base::Errorf("cylance {} api invalid json: {}", k.Name, why);
        rt_.Log().Error(err);
        return err;
      };
      int64_t number = 0, total = 0;
      for (auto [key, into] : {std::pair{"page_number", &number}, {"total_pages", &total}}) {
        if (const base::Value* v = answer.if_contains(key); v && !v->is_null()) {
          if (!v->is_int64() && !v->is_uint64()) return misshapen("page counts are no integers");
          *into = v->is_int64() ? v->get_int64() : INT64_MAX;
        }
      }
      base::Value* items = answer.if_contains("page_items");
      if (items && !items->is_null()) {
        if (!items->is_array()) return misshapen("page_items is no list");
        for (const base::Value& v : items->get_array()) {
          if (!v.is_object() && !v.is_null()) return misshapen("page_items holds a non-object");
        }
        for (base::Value& v : items->get_array()) {
          if (base::Object* entry = v.if_object()) {
            take(k, s, std::move(*entry), taken, takenIds, newest);
          }
        }
      }
      if (number >= total || page >= total) break;
    }
    s.Seen.Prune(s.Since);
    for (auto& [entry, at] : taken) {
      s.Seen.Add(std::string(entry.at(k.IDKey).get_string()), at);
      s.Pending.push_back(std::move(entry));
    }
    return newest;
  }

  void take(const Kind& k, const State& s, base::Object entry,
            std::vector<std::pair<base::Object, int64_t>>& taken, std::set<std::string>& takenIds,
            base::SysTime& newest) {
    const base::Value* id = entry.if_contains(k.IDKey);
    const base::Value* at = entry.if_contains(k.TimeKey);
    if (!id || !id->is_string()) {
      rt_.Log().Warn("event id not a string: " + base::PlainText(base::Value(entry)));
      return;
    }
    if (!at || !at->is_string()) {
      rt_.Log().Warn("event time not a string: " + base::PlainText(base::Value(entry)));
      return;
    }
    const std::string key(id->get_string());
    if (s.Seen.Contains(key) || takenIds.count(key)) return;
    base::Expected<base::SysTime> t = ParseTime(at->get_string());
    if (!t) {
      rt_.Log().Error(base::Wrap(t.error(), fmt::format("cylance {} api invalid timestamp: {}",
                                                        k.Name, t.error().Text())));
      return;
    }
    // One of the since time's second is new unless it was seen: the list is asked from that
    // second, and an entry that shows up later within it, at an earlier fraction too, would
    // otherwise be lost.
    if (std::chrono::floor<std::chrono::seconds>(*t) <
        std::chrono::floor<std::chrono::seconds>(s.Since)) {
      return;
    }
    takenIds.insert(key);
    newest = std::max(newest, *t);
    taken.emplace_back(std::move(entry), base::UnixSeconds(*t));
  }

  // Fetches the pending entries' details into records; those that failed in a way that may
  // pass stay pending.
  void details(const Kind& k, State& s, std::vector<base::Object>& records) {
    std::vector<base::Object> keep;
    std::vector<base::Object> todo = std::move(s.Pending);
    s.Pending.clear();
    for (size_t i = 0; i < todo.size(); ++i) {
      base::Object& entry = todo[i];
      const base::Value* id = entry.if_contains(k.IDKey);
      if (!id) {
        rt_.Log().Warn(fmt::format("no {} field on {} event: {}", k.IDKey, k.Name,
                                   base::PlainText(base::Value(entry))));
        continue;
      }
      if (!id->is_string()) {
        rt_.Log().Warn(fmt::format("{} field is not a string on {} event: {}", k.IDKey, k.Name,
                                   base::PlainText(base::Value(entry))));
        continue;
      }
      base::Expected<std::string> segment = net::Segment(id->get_string());
      if (!segment) {
        rt_.Log().Warn(fmt::format("{} field is no usable path segment on {} event: {}", k.IDKey,
                                   k.Name, base::PlainText(base::Value(entry))));
        continue;
      }
      const std::string url =
          conf_.LoggingBaseURL + k.ListPath + "/" + *segment + (k.DetailsSuffix ? "/details" : "");
      Failure failure{base::Error("")};
      base::Expected<base::Value> got = get(k.KindText, url, &failure);
      if (got) {
        base::Object& record = got->get_object();
        for (auto [key, value] :
             {std::pair{"ObjectSource", "Cylance"}, {"ObjectType", k.ObjectType}}) {
          if (const base::Value* v = record.if_contains(key); !v || v->is_null())
            record[key] = value;
        }
        records.push_back(std::move(record));
        continue;
      }
      if (auth_.LimitMet() || rt_.Stop().IsSet()) {
        for (; i < todo.size(); ++i) keep.push_back(std::move(todo[i]));
        break;
      }
      rt_.Log().Error(base::Wrap(
          got.error(), fmt::format("{} details fetch failed: {}", k.Name, got.error().Text())));
      if (failure.Retry) keep.push_back(std::move(entry));
    }
    s.Pending = std::move(keep);
  }

  // One GET with its repeats: after a 429 a minute later for as long as it is sent, after a
  // 401 once with a new token. The answer is a JSON object.
  base::Expected<base::Value> get(const std::string& kind, const std::string& url,
                                  Failure* failure = nullptr) {
    auto fail = [&](base::Error err, bool retry) -> base::Expected<base::Value> {
      if (failure) *failure = {err, retry};
      return err;
    };
    bool renewed = false;
    while (true) {
      base::Expected<std::string> token = auth_.Token(rt_.Ctx());
      if (!token) return fail(token.error(), true);
      auto report = [&](base::Error err) {
        rt_.Log().Error(err);
        return err;
      };
      if (base::Expected<net::Url> u = net::Url::Parse(url); !u) {
        return fail(report(base::Wrapf(u.error(), "cylance {1} api request error: {0}", kind)),
                    false);
      }
      net::HTTPRequest req;
      req.URL = url;
      req.Headers.Add("Authorization", "Bearer " + *token);
      req.Headers.Add("Accept", "application/json");
      base::Expected<net::HTTPResponse> resp = http_.Do(rt_.Ctx().WithTimeout(30s), req);
      if (!resp) {
        return fail(report(base::Wrapf(resp.error(), "cylance {1} api do error: {0}", kind)), true);
      }
      if (resp->Status == 429) {
        rt_.Log().Warn("getEventsRequest got 429, sleeping 60s before retry");
        if (base::Expected<void> slept = rt_.Ctx().Sleep(60s); !slept) {
          return fail(slept.error(), true);
        }
        continue;
      }
      if (resp->Status == 401 && !renewed) {
        auth_.Refused(*token);
        renewed = true;
        continue;
      }
      if (resp->Status != 200) {
        base::Error err = base::Errorf("cylance {} api non-200: {}nRESPONSE {}", kind, resp->Status,
                                       redacted(resp->Body, *token))
                              .WithStatus(resp->Status);
        return fail(report(err), resp->Status >= 500 || resp->Status == 401);
      }
      base::Expected<base::Value> doc = base::ParseJSON(resp->Body);
      if (doc && !doc->is_object()) doc = base::Error("the answer is no JSON object");
      if (!doc) {
        return fail(report(base::Wrapf(doc.error(), "cylance {1} api invalid json: {0}", kind)),
                    false);
      }
      return doc;
    }
  }

  // Ships the poll's records in order; a record that cannot be shipped closes the adapter.
  bool submit(std::vector<base::Object> records) {
    polling::Shipper shipper = rt_.MakeShipper();
    for (base::Object& r : records) {
      if (!shipper.ShipJSON(std::move(r))) {
        closeSelf();
        return false;
      }
    }
    return true;
  }

  std::string redacted(const std::string& body, const std::string& token) const {
    const std::string secrets[] = {conf_.AppSecret, token};
    return vendorerr::Redact(body, false, secrets);
  }

  CylanceConfig conf_;
  net::HTTPClient http_;
  Auth auth_;
  State state_[std::size(kKinds)];
  polling::Runtime rt_;  // last: its tasks end before the members above go
};

}  // namespace

base::Expected<void> CylanceConfig::Validate() {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (TenantID.empty()) return base::Error("missing tenant id");
  if (AppID.empty()) return base::Error("missing app id");
  if (AppSecret.empty()) return base::Error("missing app secret");
  if (LoggingBaseURL.empty()) LoggingBaseURL = kDefaultBaseURL;
  if (PollInterval <= base::Duration(0)) PollInterval = std::chrono::seconds(60);
  return {};
}

base::Expected<utils::Started> NewCylanceAdapterWithSink(const base::Context& ctx,
                                                         std::unique_ptr<utils::Sink> sink,
                                                         CylanceConfig conf) {
  TRY(conf.Validate());
  return polling::Launch<CylanceAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewCylanceAdapter(const base::Context& ctx, CylanceConfig conf) {
  return NewCylanceAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_cylance
