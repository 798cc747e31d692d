// Records of the replay service: a query in the platform's query language and its pages, the
// paging iterator, a rule replay and its outcome, and the counters both report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/fields.h"
#include "lib/halvora/dict.h"

namespace halvora {

class Organization;

struct QueryRequest {
  std::string Query;
  std::string Stream;  // "event" when empty
  int64_t LimitEvent = 0;
  int64_t LimitEval = 0;
  std::string Cursor;
};

struct QueryResponse {
  std::vector<Dict> Results;
  std::string Cursor;  // empty on the last page
  Dict Stats;
};

struct EstimatedPrice {
  double Price = 0;
  std::string Currency;
};

struct ReplayStats {
  uint64_t NumScanned = 0;
  uint64_t NumBytesScanned = 0;
  uint64_t NumEventsProcessed = 0;
  uint64_t NumEventsMatched = 0;
  uint64_t NumShards = 0;
  uint64_t NumEvals = 0;
  double WallTime = 0;
  double CumulativeTime = 0;
  uint64_t NumBatches = 0;
  uint64_t BilledFor = 0;
  uint64_t NotBilledFor = 0;
  halvora::EstimatedPrice EstimatedPrice;
};

struct ReplayDRRuleRequest {
  std::string RuleName;
  std::string Namespace;
  std::optional<Dict> Rule;  // an inline rule; set even when empty to send it
  std::vector<Dict> Events;  // inline events, sent instead of the sensor fields
  std::string SID;
  std::vector<std::string> SIDs;
  std::string Selector;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Stream;  // "event" when empty
  uint64_t LimitEvent = 0;
  uint64_t LimitEval = 0;
  bool Trace = false;
  bool DryRun = false;
};

struct ReplayResult {
  std::string Action;
  Dict Data;
};

struct ReplayDRRuleResponse {
  std::string Error;  // the service's, or the status of a refusal it did not explain
  ReplayStats Stats;
  std::vector<ReplayResult> Results;
  bool DidMatch = false;
  std::vector<std::vector<std::string>> Traces;
  bool IsDryRun = false;
};

// Pages through one query; a failed page changes nothing, so the next call asks again for it.
// One caller at a time; the organization must outlive it.
class QueryIterator {
 public:
  // The next page; none once the query is exhausted.
  base::Expected<std::optional<QueryResponse>> Next();
  bool HasMore() const { return hasMore_; }

 private:
  friend class Organization;
  QueryIterator(Organization& org, QueryRequest request, std::string replayURL, base::Context ctx)
      : org_(&org),
        request_(std::move(request)),
        replayURL_(std::move(replayURL)),
        ctx_(std::move(ctx)) {}

  Organization* org_;
  QueryRequest request_;
  std::string replayURL_;
  bool hasMore_ = true;
  base::Context ctx_;
};

// The replay service's URL from the organization's "replay" entry: "https://" when it names no
// scheme, and exactly one trailing "/".
std::string replayQueryURL(std::string entry);

}  // namespace halvora

template <>
inline constexpr auto base::kFields<halvora::EstimatedPrice> =
    base::Fields(base::Field("value", &halvora::EstimatedPrice::Price),
                 base::Field("currency", &halvora::EstimatedPrice::Currency));

template <>
inline constexpr auto base::kFields<halvora::ReplayStats> =
    base::Fields(base::Field("n_scan", &halvora::ReplayStats::NumScanned),
                 base::Field("n_bytes_scan", &halvora::ReplayStats::NumBytesScanned),
                 base::Field("n_proc", &halvora::ReplayStats::NumEventsProcessed),
                 base::Field("n_matched", &halvora::ReplayStats::NumEventsMatched),
                 base::Field("n_shard", &halvora::ReplayStats::NumShards),
                 base::Field("n_eval", &halvora::ReplayStats::NumEvals),
                 base::Field("wall_time", &halvora::ReplayStats::WallTime).OmitEmpty(),
                 base::Field("cummulative_time", &halvora::ReplayStats::CumulativeTime).OmitEmpty(),
                 base::Field("n_batch_access", &halvora::ReplayStats::NumBatches),
                 base::Field("n_billed", &halvora::ReplayStats::BilledFor),
                 base::Field("n_free", &halvora::ReplayStats::NotBilledFor),
                 base::Field("estimated_price", &halvora::ReplayStats::EstimatedPrice));
