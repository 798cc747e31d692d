/*
 * Lists the searches an organization has open and fetches its search limits, both from the search
 * service and not through the client's ordinary REST path. The field tables tie the service's JSON
 * keys to the structs, the nested ones before the structs that hold them. The listing for one page
 * checks its filters before anything is sent; the listing for all pages calls it repeatedly with a
 * growing offset and drops repeats by query id. The forms without a context pass a default one to
 * those that take it. No state is kept between calls.
 */
#include "lib/halvora/search_queries.h"

#include <set>

#include "base/fields.h"
#include "base/strings.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/service_call.h"

using halvora::OpenSearchQuery;
// The members held as optional keep a value that was not sent apart from a real zero or false: a
// ProgressPercent of 0 is a search at its start, an unset one says nothing about progress.
template <>
constexpr auto base::kFields<OpenSearchQuery> =
    base::Fields(base::Field("queryId", &OpenSearchQuery::QueryID),
                 base::Field("state", &OpenSearchQuery::State),
                 base::Field("holdsSlot", &OpenSearchQuery::HoldsSlot),
                 base::Field("page", &OpenSearchQuery::Page).OmitEmpty(),
                 base::Field("query", &OpenSearchQuery::Query).OmitEmpty(),
                 base::Field("stream", &OpenSearchQuery::Stream).OmitEmpty(),
                 base::Field("startTime", &OpenSearchQuery::StartTime).OmitEmpty(),
                 base::Field("endTime", &OpenSearchQuery::EndTime).OmitEmpty(),
                 base::Field("submittedBy", &OpenSearchQuery::SubmittedBy).OmitEmpty(),
                 base::Field("userAgent", &OpenSearchQuery::UserAgent).OmitEmpty(),
                 base::Field("submittedAt", &OpenSearchQuery::SubmittedAt),
                 base::Field("startedAt", &OpenSearchQuery::StartedAt).OmitEmpty(),
                 base::Field("runningForMs", &OpenSearchQuery::RunningForMs).OmitEmpty(),
                 base::Field("lastActivityAt", &OpenSearchQuery::LastActivityAt).OmitEmpty(),
                 base::Field("pagesCompleted", &OpenSearchQuery::PagesCompleted),
                 base::Field("hasMorePages", &OpenSearchQuery::HasMorePages).OmitEmpty(),
                 base::Field("batchesCompleted", &OpenSearchQuery::BatchesCompleted),
                 base::Field("batchesInScope", &OpenSearchQuery::BatchesInScope),
                 base::Field("progressPercent", &OpenSearchQuery::ProgressPercent).OmitEmpty(),
                 base::Field("eventsScanned", &OpenSearchQuery::EventsScanned),
                 base::Field("billedEvents", &OpenSearchQuery::BilledEvents),
                 base::Field("slotExpiresAt", &OpenSearchQuery::SlotExpiresAt).OmitEmpty(),
                 base::Field("resumableUntil", &OpenSearchQuery::ResumableUntil));

// "truncated" is what drives ListAllOpenQueries from page to page, so a wrong key here would end
// that listing after its first page. "queries" is decoded with the OpenSearchQuery table above.
template <>
constexpr auto base::kFields<halvora::OpenSearchQueries> =
    base::Fields(base::Field("oid", &halvora::OpenSearchQueries::OID),
                 base::Field("limit", &halvora::OpenSearchQueries::Limit),
                 base::Field("slotsHeld", &halvora::OpenSearchQueries::SlotsHeld),
                 base::Field("count", &halvora::OpenSearchQueries::Count),
                 base::Field("truncated", &halvora::OpenSearchQueries::Truncated),
                 base::Field("queries", &halvora::OpenSearchQueries::Queries));

template <>
constexpr auto base::kFields<halvora::SearchConcurrencyLimits> = base::Fields(
    base::Field("maxConcurrentQueries", &halvora::SearchConcurrencyLimits::MaxConcurrentQueries));

template <>
constexpr auto base::kFields<halvora::SearchPaginationLimits> = base::Fields(
    base::Field("resultsPerPage", &halvora::SearchPaginationLimits::ResultsPerPage),
    base::Field("maxPageDurationSeconds", &halvora::SearchPaginationLimits::MaxPageDurationSeconds),
    base::Field("maxCursorBytes", &halvora::SearchPaginationLimits::MaxCursorBytes));

template <>
constexpr auto base::kFields<halvora::SearchRetentionLimits> = base::Fields(
    base::Field("resumableForSeconds", &halvora::SearchRetentionLimits::ResumableForSeconds),
    base::Field("pageResultsForSeconds", &halvora::SearchRetentionLimits::PageResultsForSeconds));

// All three members are optional, so a limit that was not given stays unset and cannot be mistaken
// for a limit of 0.
template <>
constexpr auto base::kFields<halvora::SearchExecutionLimits> = base::Fields(
    base::Field("maxQueryDurationSeconds",
                &halvora::SearchExecutionLimits::MaxQueryDurationSeconds),
    base::Field("maxAggregationDurationSeconds",
                &halvora::SearchExecutionLimits::MaxAggregationDurationSeconds),
    base::Field("maxResponseBytes", &halvora::SearchExecutionLimits::MaxResponseBytes));

template <>
constexpr auto base::kFields<halvora::SearchRequestLimits> = base::Fields(
    base::Field("maxRequestBodyBytes", &halvora::SearchRequestLimits::MaxRequestBodyBytes));

template <>
constexpr auto base::kFields<halvora::SearchCapabilities> =
    base::Fields(base::Field("openQueryListing", &halvora::SearchCapabilities::OpenQueryListing));

// Each group is a nested object with its own table. Those tables stand above this one, since a
// specialization has to be declared before anything uses it.
template <>
constexpr auto base::kFields<halvora::SearchLimits> =
    base::Fields(base::Field("oid", &halvora::SearchLimits::OID),
                 base::Field("concurrency", &halvora::SearchLimits::Concurrency),
                 base::Field("pagination", &halvora::SearchLimits::Pagination),
                 base::Field("retention", &halvora::SearchLimits::Retention),
                 base::Field("execution", &halvora::SearchLimits::Execution),
                 base::Field("request", &halvora::SearchLimits::Request),
                 base::Field("capabilities", &halvora::SearchLimits::Capabilities));

namespace halvora {
namespace {

constexpr ServiceRoute kSearch{"search", "/v1/", "failed to resolve search service root", ""};
// Serves both as the limit sent for a page and as the step of the offset, so that one page begins
// where the one before it ended. The two must stay equal.
constexpr int kAllQueriesPage = 200;

// The state filters the service knows; "" asks for all.
const std::set<std::string, std::less<>>& openQueryStates() {
  // Built on the first call and shared from then on. A state added here also belongs in the error
  // text of ListOpenQueriesWithContext, which spells the choices out by hand.
  static const std::set<std::string, std::less<>> states = {"", "all", "executing", "idle"};
  return states;
}

}  // namespace

base::Expected<OpenSearchQueries> Organization::ListOpenQueries(
    const OpenSearchQueriesFilters& filters) {
  return ListOpenQueriesWithContext(base::Context(), filters);
}

base::Expected<OpenSearchQueries> Organization::ListOpenQueriesWithContext(
    const base::Context& ctx, const OpenSearchQueriesFilters& filters) {
  // Blanks and case are dropped before the check, so " Executing " passes and is sent as
  // "executing". A state outside the set fails here with kInvalid, before any request, and the
  // message quotes the caller's text as it was given.
  const std::string state = base::ToLower(base::TrimSpace(filters.State));
  if (!openQueryStates().contains(state)) {
    return base::Error(
        fmt::format("invalid state {:?}: must be one of all, executing, idle", filters.State),
        base::ErrorKind::kInvalid);
  }
  RestCall call("GET", {"search", GetOID(), "queries"});
  // An empty state is sent as "all", so the service is told the filter in either case.
  call.Query("state", state.empty() ? "all" : state);
  // Only zero means unset: any other limit or offset, a negative one included, is passed on for
  // the service to judge.
  if (filters.Limit != 0) call.Query("limit", std::to_string(filters.Limit));
  if (filters.Offset != 0) call.Query("offset", std::to_string(filters.Offset));
  return GetFromService<OpenSearchQueries>(
      *this, kSearch, std::move(call.Context(ctx).ErrorPrefix("failed to list open queries")));
}

base::Expected<std::vector<OpenSearchQuery>> Organization::ListAllOpenQueries(
    const base::Context& ctx, const std::string& state) {
  // The pages are separate requests, and searches may open or end between them, so a query can
  // turn up on two pages. The set of ids keeps the first copy and drops later ones; the order is
  // that of first sight. An error on any page loses the pages already read.
  std::vector<OpenSearchQuery> all;
  std::set<std::string, std::less<>> seen;
  OpenSearchQueriesFilters filters{state, kAllQueriesPage, 0};
  for (;;) {
    TRY_ASSIGN(OpenSearchQueries page, ListOpenQueriesWithContext(ctx, filters));
    for (OpenSearchQuery& q : page.Queries) {
      if (seen.insert(q.QueryID).second) all.push_back(std::move(q));
    }
    // Tested after the page's queries are taken, so the last page still counts.
    if (!page.Truncated) return all;
    // Nothing on this page, yet more said to follow: every later offset lies past it too,
    // so the listing would never end.
    if (page.Queries.empty()) {
      return base::Errorf(
          "failed to list open queries: the page at offset {} is truncated but holds no queries",
          filters.Offset);
    }
    // The step is the page size, not the number of queries received or kept: the offsets run 0,
    // 200, 400, and repeats that were dropped do not shift them.
    filters.Offset += kAllQueriesPage;
  }
}

base::Expected<SearchLimits> Organization::GetSearchLimits() {
  return GetSearchLimitsWithContext(base::Context());
}

base::Expected<SearchLimits> Organization::GetSearchLimitsWithContext(const base::Context& ctx) {
  // Uses the same route as the listing; only the path and the error prefix differ.
  return GetFromService<SearchLimits>(*this, kSearch,
                                      RestCall("GET", {"search", GetOID(), "limits"})
                                          .Context(ctx)
                                          .ErrorPrefix("failed to get search limits"));
}

}  // namespace halvora
