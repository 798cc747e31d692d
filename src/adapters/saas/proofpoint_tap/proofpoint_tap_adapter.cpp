// The Proofpoint TAP adapter: each poll asks the SIEM API for the interval from two minutes
// before the end of the last one read up to now (at most 59 minutes, so that a position far
// behind catches up one such interval a poll), and ships every event not yet seen, tagged with
// its kind. A failed poll leaves the position where it was, so the next one asks again.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/saas/proofpoint_tap/proofpoint_tap.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/polling/id_map.h"
#include "support/polling/launch.h"
#include "support/polling/log_request.h"
#include "support/polling/records.h"
#include "support/polling/runtime.h"
#include "support/utils/dict.h"

namespace vrx_proofpoint_tap {
namespace {

constexpr std::string_view kDefaultURL = "https://tap-api-v2.proofpoint.com/v2/siem/all";
constexpr base::Duration kDefaultInterval = std::chrono::seconds(60);
constexpr base::Duration kReach = std::chrono::minutes(2);
constexpr base::Duration kLongestInterval = std::chrono::hours(1);
constexpr base::Duration kCatchUpStep = std::chrono::minutes(59);
constexpr size_t kMapWarnSize = 100'000;

// The answer's lists in the order they are taken; a message delivered and blocked both is
// shipped once, as the kind met first.
struct Kind {
  std::string_view List, Key, EventType;
  bool Click;
};
constexpr Kind kKinds[] = {
    {"messagesDelivered", "GUID", "message_delivered", false},
    {"messagesBlocked", "GUID", "message_blocked", false},
    {"clicksPermitted", "id", "click_permitted", true},
    {"clicksBlocked", "id", "click_blocked", true},
};

// Whole seconds in UTC, as the interval parameter takes them.
std::string IntervalTime(base::SysTime t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

struct Answer {
  base::Object Doc;
  std::optional<base::SysTime> QueryEnd;
};

base::Expected<Answer> Decode(std::string_view body) {
  TRY_ASSIGN(base::Value doc, base::ParseJSON(body));
  if (!doc.is_object())
    return base::Errorf("answer is a JSON {}, not an object", base::KindName(doc));
  Answer a{std::move(doc.get_object()), std::nullopt};
  for (const Kind& k : kKinds) {
    const base::Value* list = a.Doc.if_contains(k.List);
    if (!list || list->is_null()) continue;
    if (!list->is_array()) return base::Errorf("{} is not a list", k.List);
    for (const base::Value& v : list->get_array()) {
      if (!v.is_object()) return base::Errorf("{} holds an element that is not an object", k.List);
    }
  }
  if (const base::Value* end = a.Doc.if_contains("queryEndTime"); end && !end->is_null()) {
    if (!end->is_string()) return base::Error("queryEndTime is not a text");
    TRY_ASSIGN(a.QueryEnd, base::ParseRFC3339(std::string_view(end->get_string())));
  }
  return a;
}

class ProofpointTapAdapter final : public utils::VRXClient {
 public:
  ProofpointTapAdapter(ProofpointTapConfig conf, std::unique_ptr<utils::Sink> sink,
                       base::Clock& clock)
      : conf_(std::move(conf)),
        apiURL_(conf_.URL.empty() ? std::string(kDefaultURL) : conf_.URL),
        interval_(conf_.PollInterval > base::Duration{0} ? conf_.PollInterval : kDefaultInterval),
        auth_("Basic " + base::Base64Encode(conf_.Principal + ":" + conf_.Secret)),
        secrets_{conf_.Secret, auth_.substr(6)},
        http_(polling::VendorHTTP()),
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
  // The collection task: one poll an interval, the first one interval after the start.
  void fetchEvents() {
    end_ = rt_.GetClock().Now();
    rt_.RunPolls({interval_, "fetching of " + apiURL_ + " events exiting"},
                 [this]() -> std::optional<base::Duration> {
                   if (!poll()) return std::nullopt;
                   return interval_;
                 });
  }

  // One request and the shipping of what it brought; false when collection must end.
  bool poll() {
    base::Expected<std::vector<utils::Dict>> events = makeOneRequest();
    if (!events) {
      // A request cut short by Close is no failure to report.
      if (rt_.Stop().IsSet() && events.error().Is(base::ErrorKind::kCancelled)) return false;
      rt_.Log().Error(std::move(events).error());
      return !rt_.Stop().IsSet();
    }
    polling::Shipper shipper = rt_.MakeShipper();
    for (utils::Dict& event : *events) {
      if (!shipper.ShipJSON(std::move(event))) return false;
    }
    return true;
  }

  // The new events of the next interval, with the position moved past it. On an error the
  // position stays; an unusable URL also sets the stop event.
  base::Expected<std::vector<utils::Dict>> makeOneRequest() {
    const base::SysTime now = rt_.GetClock().Now();
    const base::SysTime start = end_ - kReach;
    const base::SysTime end = now - start <= kLongestInterval ? now : start + kCatchUpStep;
    net::HTTPRequest req;
    req.URL = apiURL_ + "?format=json&interval=" + IntervalTime(start) + "/" + IntervalTime(end);
    base::Expected<net::Url> url = net::Url::Parse(req.URL);
    if (!url || (url->Scheme() != "http" && url->Scheme() != "https") || url->Host().empty()) {
      rt_.Stop().Set();
      return url ? base::Error("proofpoint tap api url must be an absolute HTTP or HTTPS URL",
                               base::ErrorKind::kInvalid)
                 : base::Wrapf(std::move(url).error(), "invalid proofpoint tap api url: {}");
    }
    req.Headers.Add("Accept", "application/json");
    req.Headers.Add("Authorization", auth_);
    TRY_ASSIGN(const net::HTTPResponse resp, polling::Exchange(rt_.Ctx(), http_, req));
    if (resp.Status != 200) return polling::NonOK("proofpoint tap api", resp, secrets_);
    base::Expected<Answer> answer = Decode(resp.Body);
    if (!answer) {
      return base::Wrapf(std::move(answer).error(), "proofpoint tap api invalid json: {}");
    }

    std::vector<utils::Dict> out;
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      const Kind& k = kKinds[i];
      keepNew(answer->Doc, k, k.Click ? clicks_ : messages_, now, out);
      // Each map is pruned once both of its lists have been taken.
      const bool lastOfMap = i + 1 == std::size(kKinds) || kKinds[i + 1].Click != k.Click;
      if (lastOfMap) prune(k.Click ? clicks_ : messages_, start, k.Click ? "click" : "message");
    }
    // Without the vendor's end, the interval asked for is the one read.
    end_ = answer->QueryEnd.value_or(end);
    return out;
  }

  void keepNew(base::Object& doc, const Kind& k, polling::IdMap& seen, base::SysTime now,
               std::vector<utils::Dict>& out) {
    base::Value* list = doc.if_contains(k.List);
    if (!list || !list->is_array()) return;
    for (base::Value& v : list->get_array()) {
      utils::Dict event(std::move(v.get_object()));
      // Keyed before eventType is set, so that the content of an event without its key is the
      // vendor's alone.
      std::string key = polling::RecordKey(event, k.Key);
      if (seen.Contains(key)) continue;
      seen.Add(std::move(key), base::UnixSeconds(now));
      event["eventType"] = k.EventType;
      out.push_back(std::move(event));
    }
  }

  void prune(polling::IdMap& seen, base::SysTime start, std::string_view name) {
    seen.Prune(start);
    if (seen.Size() > kMapWarnSize) {
      rt_.Log().Warn(fmt::format("{} dedupe map size: {}", name, seen.Size()));
    }
  }

  ProofpointTapConfig conf_;
  std::string apiURL_;
  base::Duration interval_;
  std::string auth_;
  std::vector<std::string> secrets_;
  net::HTTPClient http_;
  // The collection task's own: the end of the last interval read, and the keys already taken
  // for shipping, each with the time it was first seen.
  base::SysTime end_{};
  polling::IdMap messages_, clicks_;
  polling::Runtime rt_;  // last: its task ends before the members above go
};

}  // namespace

base::Expected<void> ProofpointTapConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (Principal.empty()) return base::Error("missing principal");
  if (Secret.empty()) return base::Error("missing secret");
  return {};
}

base::Expected<utils::Started> NewProofpointTapAdapterWithSink(const base::Context& ctx,
                                                               std::unique_ptr<utils::Sink> sink,
                                                               ProofpointTapConfig conf) {
  TRY(conf.Validate());
  return polling::Launch<ProofpointTapAdapter>(ctx, std::move(sink), std::move(conf));
}

base::Expected<utils::Started> NewProofpointTapAdapter(const base::Context& ctx,
                                                       ProofpointTapConfig conf) {
  return NewProofpointTapAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_proofpoint_tap
