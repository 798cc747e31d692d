// The console's API as the adapter reads it: paged REST reads of API version 2.1 and queries of
// the unified-alerts GraphQL endpoint, the errors they give, the rule for which of those another
// attempt may mend, and the console's time text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/utils/dict.h"

namespace vrx_sentinelone {

struct PagedData {
  std::vector<utils::Dict> Data;
  // As the answer had them: a present pagination cursor wins, even when empty.
  std::optional<std::string> NextCursor;
  std::optional<std::optional<std::string>> PaginationNextCursor;

  std::string NextPageCursor() const;
};

struct GraphQLRequest {
  std::string OperationName;
  std::string Query;
  base::Object Variables;
};

struct UnifiedAlertsPage {
  bool HasNextPage = false;
  std::optional<std::string> EndCursor;
  // The edges' nodes that were present, in order.
  std::vector<utils::Dict> Nodes;
  // GraphQL errors that came with data: a partial result.
  std::vector<std::string> Warnings;
};

// A GraphQL answer without data: worth another attempt.
struct GraphQLFailure : base::ErrorDetail {};

class SentinelOneClient {
 public:
  SentinelOneClient(std::string baseURL, std::string apiToken);

  base::Expected<PagedData> GetFromAPI(const base::Context& ctx, std::string_view path,
                                       const net::Values& query);
  base::Expected<UnifiedAlertsPage> PostUnifiedAlertsQuery(const base::Context& ctx,
                                                           std::string_view path,
                                                           const GraphQLRequest& request);
  void Close() { http_.CloseIdleConnections(); }

 private:
  // The answer, or "failed to create request" / "failed to execute request".
  base::Expected<net::HTTPResponse> send(const base::Context& ctx, net::HTTPRequest& req);
  base::Error statusError(const net::HTTPResponse& resp, const std::string& url) const;

  std::string baseURL_, apiToken_;
  net::HTTPClient http_;
};

// 429 and 5xx answers, GraphQL answers without data, and failed exchanges (timeouts included)
// may pass; other answers, undecodable ones and unusable URLs do not.
bool IsTransientError(const base::Error& err);

// "2026-03-10T15:20:00Z", with up to six fraction digits when the second has a fraction.
std::string FormatConsoleTime(base::SysTime t);
// That form, with any number of fraction digits; the final Z is required.
std::optional<base::SysTime> ParseConsoleTime(std::string_view text);

}  // namespace vrx_sentinelone
