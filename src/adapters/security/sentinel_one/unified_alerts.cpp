// Unified alerts: one reader per detection product, each in consecutive windows of creation
// time that end `unified_alerts_delay` behind the present, both ends inclusive, oldest first.
// A window whose pages were not all read is resumed at its held cursor with the same end.
#include <fmt/format.h>

#include <chrono>

#include "adapters/security/sentinel_one/sentinel_one_adapter.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vrx_sentinelone {
namespace {

constexpr char kGraphQLPath[] = "/web/api/v2.1/unifiedalerts/graphql";
// Used once at most, when StartTime gives no time: with end at 100,000 the first window starts at
// 85,000. Later starts follow from the end before.
constexpr int64_t kFirstWindowMs = 15'000;

// Passed to fmt::format as an argument, not as part of the format string, so its braces are single
// while those in QueryText are doubled. A brace doubled here would reach the server doubled.
constexpr char kNodeFields[] = R"(
        id
        externalId
        name
        description
        severity
        status
        result
        analystVerdict
        classification
        confidenceLevel
        attackSurfaces
        dataSources
        createdAt
        updatedAt
        detectedAt
        firstSeenAt
        lastSeenAt
        noteExists
        storylineId
        ticketId
        detectionSource {
          product
          vendor
        }
        analytics {
          category
          name
          typeValue
          uid
        }
        assignee {
          userId
          email
          fullName
        }
        assets {
          id
          name
          agentUuid
          agentVersion
          assetTypeClassifier
          category
          subcategory
          connectivityToConsole
          lastLoggedInUser
          osType
          osVersion
          pendingReboot
          policy
        }
        detectionTime {
          attacker {
            host
            ip
          }
          scope {
            accountId
            accountName
            groupName
            siteName
          }
          targetUser {
            domain
            emailAddress
            name
          }
        }
        process {
          cmdLine
          parentName
          file {
            certSubject
            md5
            name
            path
            sha1
            sha256
          }
        }
        realTime {
          scope {
            account {
              id
              name
            }
            group {
              id
              name
            }
            site {
              id
              name
            }
          }
        })";

// The scope's variable declaration and its use in the alerts call come and go together, as GraphQL
// rejects a variable that is used but not declared.
std::string QueryText(bool scoped) {
  return fmt::format(
      "query GetUnifiedAlerts($first: Int, $after: String, $filters: [FilterInput!], $sort: "
      "SortInput{}) {{\n"
      "  alerts(first: $first, after: $after, filters: $filters, sort: $sort{}) {{\n"
      "    totalCount\n"
      "    pageInfo {{\n"
      "      hasNextPage\n"
      "      endCursor\n"
      "    }}\n"
      "    edges {{\n"
      "      cursor\n"
      "      node {{{}\n"
      "      }}\n"
      "    }}\n"
      "  }}\n"
      "}}\n",
      scoped ? ", $scope: ScopeSelectorInput" : "", scoped ? ", scope: $scope" : "", kNodeFields);
}

// The alert's time: its detectedAt, else its createdAt, as RFC 3339; else the present.
uint64_t AlertTime(const utils::Dict& node, uint64_t now) {
  // A key that is missing, empty, unparsable or earlier than base::SysTime{} falls through to the
  // next one. The last test also keeps a negative count from wrapping into a huge unsigned time.
  for (const char* key : {"detectedAt", "createdAt"}) {
    auto [text, ok] = node.GetString(key);
    if (!ok || text.empty()) continue;
    if (base::Expected<base::SysTime> t = base::ParseRFC3339(text); t && *t >= base::SysTime{}) {
      return static_cast<uint64_t>(base::UnixMillis(*t));
    }
  }
  return now;
}

}  // namespace

GraphQLRequest UnifiedAlertsRequest(const SentinelOneConfig& conf, const std::string& product,
                                    int64_t startMs, int64_t endMs,
                                    const std::optional<std::string>& cursor) {
  base::Array filters{base::Object{
      {"fieldId", "createdAt"},
      {"dateTimeRange",
       base::Object{
           {"start", startMs}, {"startInclusive", true}, {"end", endMs}, {"endInclusive", true}}}}};
  if (!product.empty()) {
    filters.push_back(base::Object{{"fieldId", "detectionProduct"},
                                   {"stringEqual", base::Object{{"value", product}}}});
  }
  // Values travel as variables rather than in the query text, so a product name needs no escaping
  // there.
  base::Object vars{{"first", 1000},
                    {"filters", std::move(filters)},
                    {"sort", base::Object{{"by", "createdAt"}, {"order", "ASC"}}}};
  // Left out for the first page of a window; $after is nullable in the query.
  if (cursor) vars["after"] = *cursor;
  // Site ids win over account ids.
  const bool sites = !conf.SiteIDs.empty();
  const std::string& ids = sites ? conf.SiteIDs : conf.AccountIDs;
  // The same test picks the query text below, so the scope value is sent exactly when the query
  // declares it.
  if (!ids.empty()) {
    base::Array scopeIDs;
    for (const std::string& id : SplitCSV(ids)) scopeIDs.emplace_back(id);
    vars["scope"] =
        base::Object{{"scopeIds", std::move(scopeIDs)}, {"scopeType", sites ? "SITE" : "ACCOUNT"}};
  }
  return GraphQLRequest{"GetUnifiedAlerts", QueryText(!ids.empty()), std::move(vars)};
}

// start, end and cursor outlive a single pass of the outer loop, and together they are the
// reader's position. They are held in memory only, so a new task begins again from StartTime or
// the first window.
void SentinelOneAdapter::fetchUnifiedAlerts(const std::string& product) {
  utils::Event& stop = rt_.Stop();
  polling::Shipper shipper = rt_.MakeShipper();
  std::optional<int64_t> start;
  if (std::optional<base::SysTime> t = ParseConsoleTime(conf_.StartTime)) {
    start = base::UnixMillis(*t);
  }
  int64_t end = 0;
  std::optional<std::string> cursor;
  const std::string quoted = base::Quote(product);
  // The first pass runs without a wait. A continue in the body still comes through here, so a
  // skipped window also waits before the next try.
  for (bool first = true; first || !stop.WaitFor(conf_.TimeBetweenRequests); first = false) {
    // A held cursor belongs to the query that gave it, so end must not move while there is one. If
    // the first page failed there is no cursor: end moves on while start stays, and the next
    // window is longer, say 1,000 to 46,000 instead of 1,000 to 16,000.
    if (!cursor) {
      end = base::UnixMillis(
          rt_.GetClock().Now() -
          std::min(conf_.UnifiedAlertsDelay, base::Duration(std::chrono::hours(24 * 365 * 100))));
    }
    if (!start) start = end - kFirstWindowMs;
    // True while a StartTime lies ahead of end, or when the clock has not passed the last window.
    // start is kept until end reaches it; equal values make a valid window of one millisecond.
    if (end < *start) continue;
    bool complete = false;
    int64_t count = 0;
    while (!stop.IsSet()) {
      const GraphQLRequest req = UnifiedAlertsRequest(conf_, product, *start, end, cursor);
      Result<UnifiedAlertsPage> page = callWithRetry<UnifiedAlertsPage>(
          "PostUnifiedAlertsQuery()", [&](const base::Context& ctx) {
            return client_.PostUnifiedAlertsQuery(ctx, kGraphQLPath, req);
          });
      if (page.Is == Outcome::kStop) {
        rt_.Log().Debug("fetching of unified alerts exiting (product=" + quoted + ")");
        return;
      }
      // complete stays false, so start and any cursor are kept for the next pass.
      if (page.Is == Outcome::kAttemptsUsed) break;
      // Warnings do not hold the page back: its nodes are shipped and paging goes on.
      if (!page.Value->Warnings.empty()) {
        std::string joined;
        for (const std::string& w : page.Value->Warnings)
          joined += (joined.empty() ? "" : "; ") + w;
        rt_.Log().Warn("unified alerts partial result: " + joined);
      }
      for (utils::Dict& node : page.Value->Nodes) {
        // Read before the node is moved into the shipper.
        const uint64_t ms = AlertTime(node, shipper.NowMs());
        if (!shipper.ShipJSON(std::move(node), "unified_alerts", ms)) {
          rt_.Log().Debug("fetching of unified alerts exiting (product=" + quoted + ")");
          return;
        }
        ++count;
      }
      // The cursor advances only after the whole page has shipped, so a later failure resumes at
      // the following page.
      if (page.Value->HasNextPage && page.Value->EndCursor && !page.Value->EndCursor->empty()) {
        cursor = page.Value->EndCursor;
        continue;
      }
      // Asking again with the old cursor would bring the same page, so the window counts as read.
      if (page.Value->HasNextPage) {
        rt_.Log().Warn("unified alerts: hasNextPage without an endCursor, ending the window");
      }
      complete = true;
      break;
    }
    // Counts this pass alone; a resumed window's earlier pages were counted before.
    rt_.Log().Debug(fmt::format("fetched {} unified alerts (product={})", count, quoted));
    if (complete) {
      // Both ends are inclusive, so a window ending at 16,000 is followed by one starting at
      // 16,001, and no alert is asked for twice at the boundary.
      start = end + 1;
      cursor.reset();
    }
  }
  rt_.Log().Debug("fetching of unified alerts exiting (product=" + quoted + ")");
}

}  // namespace vrx_sentinelone
