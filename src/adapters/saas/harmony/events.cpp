// The events source: for one cloud service, a log query per window of at most an hour that
// ends a minute before the present. The vendor prepares a query's result in the background, so
// each window is submitted, its task asked after until it is ready, and then read page by page.
// A window that fails is queried again whole at the next poll.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/saas/harmony/gateway.h"
#include "adapters/saas/harmony/sources.h"
#include "base/durations.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/url.h"
#include "support/polling/shipper.h"
#include "support/utils/dict.h"

namespace vrx_harmony {
namespace {

constexpr std::string_view kQueryPath = "/app/laas-logs-api/api/logs_query";
constexpr base::Duration kMaxWindow = std::chrono::hours(1);
constexpr base::Duration kSettle = std::chrono::minutes(1);
constexpr base::Duration kTaskDeadline = std::chrono::minutes(10);
constexpr base::Duration kStatusPause = std::chrono::seconds(5);

// The first of the record's time members that holds an RFC 3339 time.
std::optional<base::SysTime> RecordTime(const utils::Dict& rec) {
  for (std::string_view key : {"time", "eventTime", "timestamp"}) {
    auto [text, ok] = rec.GetString(key);
    if (!ok || text.empty()) continue;
    if (base::Expected<base::SysTime> t = base::ParseRFC3339(text)) return *t;
  }
  return std::nullopt;
}

class ServiceQuery {
 public:
  ServiceQuery(polling::Runtime& rt, Gateway& gw, const EventsConfig& conf, std::string service)
      : rt_(rt), gw_(gw), conf_(conf), service_(std::move(service)) {}

  // Reads [start, end]; the newest record time, the end when no record had one, or none when
  // the stop came first.
  base::Expected<std::optional<base::SysTime>> Run(base::SysTime start, base::SysTime end) {
    base::Expected<std::string> task = submit(start, end);
    if (!task) return base::Wrapf(std::move(task).error(), "submitEventsQuery: {}");
    base::Expected<std::vector<std::string>> tokens = wait(*task);
    if (!tokens) return base::Wrapf(std::move(tokens).error(), "waitForEventsTask: {}");
    if (rt_.Stop().IsSet()) return std::optional<base::SysTime>();
    if (tokens->empty()) return std::optional<base::SysTime>(end);
    // The first token reads the whole result through its next-page links.
    std::string page = tokens->front();
    std::optional<base::SysTime> newest;
    polling::Shipper shipper = rt_.MakeShipper();
    while (!rt_.Stop().IsSet()) {
      base::Object fields;
      fields["taskId"] = *task;
      fields["pageToken"] = page;
      const base::Value body(std::move(fields));
      base::Expected<utils::Dict> answer =
          gw_.AuthRequest("POST", std::string(kQueryPath) + "/retrieve", &body);
      if (!answer) return base::Wrapf(std::move(answer).error(), "retrieveEventsPage: {}");
      utils::Dict data = answer->GetDict("data").first;
      for (base::Value& v : data.GetList("records").first) {
        if (!v.is_object()) continue;
        utils::Dict rec(std::move(v.get_object()));
        const std::optional<base::SysTime> at = RecordTime(rec);
        if (!rec.contains("_hv_harmony_source")) rec["_hv_harmony_source"] = "infinity_events";
        if (!rec.contains("_hv_harmony_service")) rec["_hv_harmony_service"] = service_;
        TRY(shipper.ShipJSON(std::move(rec)));
        if (at && (!newest || *at > *newest)) newest = at;
      }
      page = data.GetString("nextPageToken").first;
      if (page.empty() || page == "NULL") return newest ? newest : std::optional(end);
    }
    return newest;
  }

 private:
  base::Expected<std::string> submit(base::SysTime start, base::SysTime end) {
    base::Object timeframe;
    timeframe["startTime"] = base::FormatRFC3339(start);
    timeframe["endTime"] = base::FormatRFC3339(end);
    base::Object fields;
    fields["cloudService"] = service_;
    fields["timeframe"] = std::move(timeframe);
    fields["pageLimit"] = conf_.PageLimit;
    fields["limit"] = conf_.Limit;
    if (!conf_.Filter.empty()) fields["filter"] = conf_.Filter;
    const base::Value body(std::move(fields));
    TRY_ASSIGN(const utils::Dict answer, gw_.AuthRequest("POST", std::string(kQueryPath), &body));
    auto [id, ok] = answer.GetDict("data").first.GetString("taskId");
    if (!ok || id.empty()) {
      return base::Errorf("missing taskId in response: {}", base::WriteJSON(answer.ToValue()));
    }
    return id;
  }

  // The result's page tokens once the task is ready; none when it is done without a result or
  // the stop came first.
  base::Expected<std::vector<std::string>> wait(const std::string& task) {
    // The id comes from the vendor: it enters the path as one escaped segment only.
    TRY_ASSIGN(const std::string segment, net::Segment(task));
    const base::SysTime deadline = rt_.GetClock().Now() + kTaskDeadline;
    while (!rt_.Stop().IsSet()) {
      TRY_ASSIGN(const utils::Dict answer,
                 gw_.AuthRequest("GET", std::string(kQueryPath) + "/" + segment, nullptr));
      const utils::Dict data = answer.GetDict("data").first;
      const std::string state = data.GetString("state").first;
      if (state == "Ready") {
        std::vector<std::string> tokens;
        for (const base::Value& v : data.GetList("pageTokens").first) {
          if (v.is_string() && !v.get_string().empty()) tokens.emplace_back(v.get_string());
        }
        return tokens;
      }
      if (state == "Done") return std::vector<std::string>();
      if (state == "Canceled") {
        std::vector<std::string> details;
        for (const base::Value& v : data.GetList("errors").first) {
          details.push_back(v.is_string() ? std::string(v.get_string()) : base::WriteJSON(v));
        }
        return TaskCanceledError(task, std::move(details));
      }
      if (rt_.GetClock().Now() > deadline) {
        return base::Errorf("task {} did not reach a terminal state within {} (last state={})",
                            task, base::FormatDuration(kTaskDeadline), base::Quote(state));
      }
      if (rt_.Stop().WaitFor(kStatusPause)) break;
    }
    return std::vector<std::string>();
  }

  polling::Runtime& rt_;
  Gateway& gw_;
  const EventsConfig& conf_;
  std::string service_;
};

}  // namespace

void RunEvents(polling::Runtime& rt, Gateway& gw, const EventsConfig& conf,
               const std::string& service) {
  ServiceQuery query(rt, gw, conf, service);
  base::SysTime start = rt.GetClock().Now() - kMaxWindow;
  // The window's end while it is being retried; a new one is taken once it completes.
  base::SysTime end{};
  bool retrying = false;
  for (;;) {
    if (!retrying) end = std::min(rt.GetClock().Now() - kSettle, start + kMaxWindow);
    retrying = true;
    if (end > start) {
      base::Expected<std::optional<base::SysTime>> got = query.Run(start, end);
      if (!got) {
        // A failed shipment has been reported and has stopped the adapter.
        if (!rt.Stop().IsSet()) {
          base::Error cause = std::move(got).error();
          std::string text = "harmony[events:" + service + "]: " + cause.Text();
          base::Error err = base::Wrap(std::move(cause), std::move(text));
          if (err.As<TaskCanceled>()) {
            rt.Log().Warn(err.Text() + " \u2014 retaining window for retry");
          } else {
            rt.Log().Error(err);
          }
        }
      } else if (*got) {
        // A window whose records all lie at its very start would be asked again for ever:
        // the next one begins at its end instead.
        start = **got > start ? **got : end;
        retrying = false;
      }
    } else {
      retrying = false;
    }
    if (rt.Stop().WaitFor(conf.ParsedPollInterval)) break;
  }
  rt.Log().Debug("harmony events worker exiting (service=" + base::Quote(service) + ")");
}

}  // namespace vrx_harmony
