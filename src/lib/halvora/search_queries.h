// The platform search service's open queries (one page, or every page without repeats) and the
// limits it sets the organization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvora {

using SearchQueryState = std::string;

struct OpenSearchQueriesFilters {
  std::string State;  // "", "all", "executing" or "idle", in any case and with blanks around
  int Limit = 0;      // 0: not sent
  int Offset = 0;     // 0: not sent
};

// Times are the texts the service sends.
struct OpenSearchQuery {
  std::string QueryID;
  SearchQueryState State;
  std::optional<bool> HoldsSlot;
  std::string Page;
  std::string Query;
  std::string Stream;
  std::string StartTime;
  std::string EndTime;
  std::string SubmittedBy;
  std::string UserAgent;
  std::string SubmittedAt;
  std::string StartedAt;
  std::optional<int64_t> RunningForMs;
  std::string LastActivityAt;
  int64_t PagesCompleted = 0;
  std::optional<bool> HasMorePages;
  uint64_t BatchesCompleted = 0;
  uint64_t BatchesInScope = 0;
  std::optional<double> ProgressPercent;
  uint64_t EventsScanned = 0;
  uint64_t BilledEvents = 0;
  std::string SlotExpiresAt;
  std::string ResumableUntil;
};

struct OpenSearchQueries {
  std::string OID;
  int64_t Limit = 0;
  int64_t SlotsHeld = 0;
  int64_t Count = 0;
  bool Truncated = false;  // more queries exist beyond this page
  std::vector<OpenSearchQuery> Queries;
};

struct SearchConcurrencyLimits {
  int64_t MaxConcurrentQueries = 0;
};

struct SearchPaginationLimits {
  int64_t ResultsPerPage = 0;
  int64_t MaxPageDurationSeconds = 0;
  int64_t MaxCursorBytes = 0;
};

struct SearchRetentionLimits {
  int64_t ResumableForSeconds = 0;
  int64_t PageResultsForSeconds = 0;
};

struct SearchExecutionLimits {
  std::optional<int64_t> MaxQueryDurationSeconds;
  std::optional<int64_t> MaxAggregationDurationSeconds;
  std::optional<int64_t> MaxResponseBytes;
};

struct SearchRequestLimits {
  int64_t MaxRequestBodyBytes = 0;
};

struct SearchCapabilities {
  bool OpenQueryListing = false;
};

struct SearchLimits {
  std::string OID;
  SearchConcurrencyLimits Concurrency;
  SearchPaginationLimits Pagination;
  SearchRetentionLimits Retention;
  SearchExecutionLimits Execution;
  SearchRequestLimits Request;
  SearchCapabilities Capabilities;
};

}  // namespace halvora
