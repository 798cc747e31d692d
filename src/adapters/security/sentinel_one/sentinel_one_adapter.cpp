// The SentinelOne adapter: one task per REST path, each reading its feed in windows of
// `createdAt` from the newest record it shipped to the present; optionally the agents
// inventory, shipping an agent again only when its `updatedAt` changed; optionally the unified
// alerts (unified_alerts.cpp). A failure that another attempt cannot mend stops every task.
#include "adapters/security/sentinel_one/sentinel_one_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/timefmt.h"
#include "support/polling/launch.h"

namespace vrx_sentinelone {
namespace {

using namespace std::chrono_literals;

constexpr char kAgentsPath[] = "/web/api/v2.1/agents";
// How far back the first window reaches when no start time is set: a first poll at 12:00:10 asks
// from 11:59:55.
constexpr base::Duration kFirstLookBack = 15s;

// A value as the console's messages print it: map[key:value ...] with keys in order, lists in
// brackets, texts bare.
void AppendText(std::string& out, const base::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const base::Value*>> members;
    for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
    // Sorting by key makes the text independent of the answer's member order. An object with b =
    // [1, "x"] and a = null prints as map[a:<nil> b:[1 x]].
    std::sort(members.begin(), members.end());
    out += "map[";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ' ';
      out += members[i].first;
      out += ':';
      AppendText(out, *members[i].second);
    }
    out += ']';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const base::Value& e : v.get_array()) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, e);
    }
    out += ']';
  } else if (v.is_string()) {
    out += v.get_string();
  } else if (v.is_null()) {
    out += "<nil>";
  } else {
    out += base::WriteJSON(v);
  }
}

// The record's own time text: its `createdAt`, or that of the first member object holding one,
// members taken in key order so that the answer's member order cannot change the bound.
std::string CreatedAt(const utils::Dict& record) {
  // The record's own text wins even if it is empty or unreadable; the nested objects are not tried
  // then.
  if (auto [text, ok] = record.GetString("createdAt"); ok) return text;
  std::vector<std::pair<std::string_view, const base::Value*>> nested;
  for (const auto& kv : record) {
    if (!kv.value().is_object()) continue;
    const base::Value* c = kv.value().get_object().if_contains("createdAt");
    if (c && c->is_string()) nested.emplace_back(kv.key(), c);
  }
  if (nested.empty()) return {};
  // The pairs compare by key first, so if members "b" and "a" both hold a time, that of "a" is
  // taken, whichever is earlier.
  return std::string(std::min_element(nested.begin(), nested.end())->second->get_string());
}

}  // namespace

SentinelOneAdapter::SentinelOneAdapter(SentinelOneConfig conf, std::unique_ptr<utils::Sink> sink,
                                       base::Clock& clock)
    : conf_(std::move(conf)),
      client_(
          [this] {
            // This reads conf_ and not the parameter, which has been moved from, so conf_ must be
            // initialised before client_. ApplyDefaults drops one trailing slash; this drops those
            // that are left.
            std::string_view d = conf_.Domain;
            while (d.ends_with('/')) d.remove_suffix(1);
            return std::string(d);
          }(),
          conf_.APIKey),
      rt_(conf_.ClientOptions, std::move(sink), clock) {
  urls_ = SplitCSV(conf_.URLs);
  // The default feeds stand in for an empty setting only. A setting of blanks and commas, such as
  // " , ", gives no REST feed at all.
  if (conf_.URLs.empty()) {
    urls_ = {"/web/api/v2.1/activities", "/web/api/v2.1/cloud-detection/alerts",
             "/web/api/v2.1/threats"};
  }
  for (std::string& u : urls_) {
    if (!u.starts_with('/')) u.insert(u.begin(), '/');
  }
}

bool SentinelOneAdapter::Start() {
  std::vector<std::function<void()>> tasks;
  for (const std::string& path : urls_) {
    rt_.Log().Debug("starting to fetch " + path + " events");
    tasks.emplace_back([this, path] { fetchEvents(path); });
  }
  if (conf_.CollectAgents) {
    rt_.Log().Debug("starting to fetch the agents inventory");
    tasks.emplace_back([this] { fetchAgents(); });
  }
  if (conf_.CollectUnifiedAlerts) {
    std::vector<std::string> products;
    // A product named twice gets one reader, as two would ship the same alerts. The first mention
    // keeps its place.
    for (std::string& p : SplitCSV(conf_.UnifiedAlertsProducts)) {
      if (std::find(products.begin(), products.end(), p) == products.end()) {
        products.push_back(std::move(p));
      }
    }
    // With no product named, a single reader runs with an empty product.
    if (products.empty()) products.emplace_back();
    for (const std::string& product : products) {
      rt_.Log().Debug("starting to fetch unified alerts (product=" + base::Quote(product) + ")");
      tasks.emplace_back([this, product] { fetchUnifiedAlerts(product); });
    }
  }
  // Nothing has been launched at this point, so the caller can turn false into an error and close
  // the adapter.
  if (tasks.empty()) return false;
  rt_.Start(std::move(tasks));
  return true;
}

base::Expected<void> SentinelOneAdapter::Close() {
  // Requests in flight are cancelled: the feeds' positions did not move past them.
  return rt_.Close({.AfterClose = [this] { client_.Close(); }});
}

SentinelOneAdapter::Result<PagedData> SentinelOneAdapter::getWithRetry(const std::string& path,
                                                                       net::Values query) {
  // The query is a copy, so the ids do not get into the caller's own query. A list such as "1,2"
  // is sent as one value.
  if (!conf_.SiteIDs.empty()) query["siteIds"] = {conf_.SiteIDs};
  if (!conf_.AccountIDs.empty()) query["accountIds"] = {conf_.AccountIDs};
  rt_.Log().Debug("fetching from " + path + "?" + net::EncodeQuery(query));
  return callWithRetry<PagedData>("GetFromAPI()", [&](const base::Context& ctx) {
    return client_.GetFromAPI(ctx, path, query);
  });
}

void SentinelOneAdapter::fetchEvents(const std::string& path) {
  // The last part of the path names the events: "/web/api/v2.1/threats" ships as "threats".
  const std::string eventType = path.substr(path.rfind('/') + 1);
  utils::Event& stop = rt_.Stop();
  polling::Shipper shipper = rt_.MakeShipper();
  std::string lowerBound;
  bool first = true;
  int64_t count = 0;
  while (!stop.IsSet()) {
    // A poll that shipped something is followed at once: the feed may hold more.
    if (!first && count == 0 && stop.WaitFor(conf_.TimeBetweenRequests)) break;
    const base::SysTime now = rt_.GetClock().Now();
    net::Values query;
    if (first) {
      // The first window includes its lower bound. Later ones exclude it, since the bound is then
      // normally the time of a record already shipped.
      lowerBound =
          conf_.StartTime.empty() ? FormatConsoleTime(now - kFirstLookBack) : conf_.StartTime;
      query["createdAt__gte"] = {lowerBound};
    } else {
      query["createdAt__gt"] = {lowerBound};
    }
    // The upper bound is fixed before the first page and kept for the whole window, so records
    // created during the paging are left to a later poll.
    const std::string upper = FormatConsoleTime(now);
    query["createdAt__lte"] = {upper};
    first = false;
    std::string newest = lowerBound;
    std::optional<base::SysTime> newestTime = ParseConsoleTime(newest);
    count = 0;
    bool unplaced = false;  // a record shipped whose time could not be read
    std::string cursor;
    while (!stop.IsSet()) {
      if (!cursor.empty()) query["cursor"] = {cursor};
      Result<PagedData> page = getWithRetry(path, query);
      if (page.Is == Outcome::kStop) return;
      // The query and the cursor are kept, so after the wait the same page is asked for again and
      // the pages already shipped are not repeated.
      if (page.Is == Outcome::kAttemptsUsed) {
        if (stop.WaitFor(conf_.TimeBetweenRequests)) return;
        continue;
      }
      for (utils::Dict& record : page.Value->Data) {
        const std::string text = CreatedAt(record);
        std::optional<base::SysTime> at = text.empty() ? std::nullopt : ParseConsoleTime(text);
        uint64_t ms;
        // A time before 1970 is treated like a missing one, because the milliseconds are unsigned
        // and a negative value would wrap to a huge one. The record is still shipped, with the
        // current time.
        if (!at || *at < base::SysTime{}) {
          std::string shown;
          AppendText(shown, record.ToValue());
          rt_.Log().Error(base::Error("createdAt not found in event: " + shown));
          ms = shipper.NowMs();
          unplaced = true;
        } else {
          ms = static_cast<uint64_t>(base::UnixMillis(*at));
        }
        if (!shipper.ShipJSON(std::move(record), eventType, ms)) return;
        // Times are compared parsed, not as text, where "00.5Z" would sort before "00Z". The bound
        // keeps the console's own text, which may have more digits than FormatConsoleTime writes.
        // With a bound of 12:00:00 and records at 12:00:05 and 12:00:03, newest ends as 12:00:05.
        if (at && (!newestTime || *at > *newestTime)) {
          newest = text;
          newestTime = at;
        }
        ++count;
      }
      cursor = page.Value->NextPageCursor();
      // The bound moves only once the last page has been read, so leaving the window early does
      // not skip its remaining pages. A window without records leaves the bound where it was.
      if (cursor.empty()) {
        // A record without a readable time cannot move the bound, and would come back with
        // every poll; the window was read whole, so it ends the next poll's window.
        lowerBound = unplaced ? upper : newest;
        break;
      }
    }
    rt_.Log().Debug(fmt::format("fetched {} events", count));
  }
  rt_.Log().Debug("fetching of events exiting");
}

void SentinelOneAdapter::fetchAgents() {
  utils::Event& stop = rt_.Stop();
  polling::Shipper shipper = rt_.MakeShipper();
  std::map<std::string, std::string> kept;  // id: the updatedAt last shipped
  // The first poll runs at once; later ones wait for the interval, and a stop during the wait ends
  // the loop.
  for (bool first = true; first || !stop.WaitFor(conf_.AgentsPollInterval); first = false) {
    std::map<std::string, std::string> current;
    net::Values query{{"limit", {"1000"}}, {"isDecommissioned", {"false"}}};
    int64_t seen = 0, shipped = 0;
    bool complete = false;
    while (!stop.IsSet()) {
      Result<PagedData> page = getWithRetry(kAgentsPath, query);
      if (page.Is == Outcome::kStop) return;
      // This ends the poll with complete still false, so the partial listing does not replace what
      // is known of the other agents.
      if (page.Is == Outcome::kAttemptsUsed) break;
      for (utils::Dict& agent : page.Value->Data) {
        ++seen;
        auto [id, hasID] = agent.GetString("id");
        if (!hasID || id.empty()) id = agent.GetString("uuid").first;
        const std::string updated = agent.GetString("updatedAt").first;
        if (!id.empty()) {
          // The agent is noted before the unchanged check, or an unchanged one would be missing
          // from current and be shipped again at the next poll. With kept A:t1 and B:t1 and a
          // listing of A:t1 and B:t2, only B is shipped.
          current[id] = updated;
          if (auto k = kept.find(id); k != kept.end() && k->second == updated) continue;
        }
        std::optional<base::SysTime> at = ParseConsoleTime(updated);
        // An agent whose updatedAt is missing, unreadable or before 1970 is shipped with the
        // current time.
        const uint64_t ms = at && *at >= base::SysTime{}
                                ? static_cast<uint64_t>(base::UnixMillis(*at))
                                : shipper.NowMs();
        if (!shipper.ShipJSON(std::move(agent), "agents", ms)) return;
        ++shipped;
        // Noted only after the shipper took the agent, and straight into kept, so that it counts
        // even if a later page fails. An agent with neither id nor uuid cannot be noted and is
        // shipped at every poll.
        if (!id.empty()) kept[id] = updated;
      }
      const std::string next = page.Value->NextPageCursor();
      if (next.empty()) {
        complete = true;
        break;
      }
      query["cursor"] = {next};
    }
    rt_.Log().Debug(
        fmt::format("agents inventory poll complete (seen={} shipped={})", seen, shipped));
    // Agents that left the listing are forgotten, and shipped again should they return.
    if (complete) kept = std::move(current);
  }
  rt_.Log().Debug("fetching of agents inventory exiting");
}

base::Expected<utils::Started> NewSentinelOneAdapterWithSink(const base::Context& ctx,
                                                             std::unique_ptr<utils::Sink> sink,
                                                             SentinelOneConfig conf) {
  conf.ApplyDefaults();
  // The defaults leave an empty domain empty, so this check still catches it.
  if (conf.Domain.empty()) return base::Error("missing domain");
  if (conf.APIKey.empty()) return base::Error("missing api_key");
  if (!sink) {
    // The client is made while conf still holds its options; the next statement moves conf into
    // the adapter.
    TRY_ASSIGN(sink, utils::NewClient(ctx, conf.ClientOptions));
  }
  auto adapter =
      std::make_unique<SentinelOneAdapter>(std::move(conf), std::move(sink), ctx.GetClock());
  if (!adapter->Start()) {
    (void)adapter->Close();
    return base::Error("no content types specified");
  }
  // The signal is fetched before the adapter is moved into the result, as the pointer is null
  // after that.
  std::shared_ptr<base::Signal> stopped = adapter->Stopped();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

base::Expected<utils::Started> NewSentinelOneAdapter(const base::Context& ctx,
                                                     SentinelOneConfig conf) {
  return NewSentinelOneAdapterWithSink(ctx, nullptr, std::move(conf));
}

}  // namespace vrx_sentinelone
