/*
 * Runs queries against the replay service, one page at a time or through an iterator. Each path
 * finds the service's URL among the organization's URLs, builds a JSON body and posts it through
 * postJSON, which rule replays use too. The iterator looks the URL up once and carries the cursor
 * from page to page.
 */
#include "lib/halvora/query.h"

#include "base/json.h"
#include "lib/halvora/client.h"
#include "lib/halvora/http_transport.h"
#include "lib/halvora/organization.h"

template <>
constexpr auto base::kFields<halvora::QueryResponse> =
    base::Fields(base::Field("results", &halvora::QueryResponse::Results),
                 base::Field("cursor", &halvora::QueryResponse::Cursor),
                 base::Field("stats", &halvora::QueryResponse::Stats).OmitEmpty());

namespace halvora {
namespace {

// Applies to each page's request, not to a whole iteration.
constexpr base::Duration kQueryLimit = std::chrono::seconds(120);

// Both limits and the cursor are sent even when zero or empty; only an empty stream is replaced.
base::Value queryBody(const std::string& oid, const QueryRequest& r) {
  return base::Object{
      {"oid", oid},
      {"query", r.Query},
      {"limit_event", r.LimitEvent},
      {"limit_eval", r.LimitEval},
      {"event_source", base::Object{{"stream", r.Stream.empty() ? "event" : r.Stream},
                                    {"sensor_events", base::Object{{"cursor", r.Cursor}}}}},
  };
}

}  // namespace

std::string replayQueryURL(std::string entry) {
  if (entry.find("://") == std::string::npos) entry = "https://" + entry;
  while (!entry.empty() && entry.back() == '/') entry.pop_back();
  return entry + "/";
}

// A missing entry and an empty one are the same error, so callers go on only with a URL that has
// text.
base::Expected<std::string> Organization::replayServiceURL() {
  auto urls = GetURLs();
  if (!urls) return base::Errorf("failed to get organization URLs: {}", urls.error());
  const auto it = urls->find("replay");
  if (it == urls->end() || it->second.empty()) {
    return base::Error("replay URL not found in organization URLs");
  }
  return it->second;
}

// Fails only when the request could not be carried out. Any HTTP status comes back as an answer,
// and the callers judge it, since queries and replays treat refusals differently.
base::Expected<HttpAnswer> Organization::postJSON(const base::Context& ctx, const std::string& url,
                                                  const base::Value& body, base::Duration limit,
                                                  std::string_view executeText) {
  // Must outlive the call below, which receives its address.
  const std::string encoded = base::WriteJSON(body, base::KeyOrder::kSorted);
  HeaderList headers = {{"Content-Type", "application/json"}, {"User-Agent", "halvora-sdk"}};
  // A client holding only an API key sends no token here: these calls never exchange one.
  if (std::string jwt = GetCurrentJWT(); !jwt.empty()) {
    headers.emplace_back("Authorization", "Bearer " + jwt);
  }
  // A pooled connection would carry the request out before the transport looked at the
  // context, so a cancelled caller sends nothing.
  if (auto err = ctx.Err())
    return base::Errorf("failed to execute {} request: {}", executeText, *err);
  auto answer = client_->serviceHttp_->Do(ctx.WithTimeout(limit), "POST", url, headers, &encoded);
  if (!answer) return base::Errorf("failed to execute {} request: {}", executeText, answer.error());
  return answer;
}

// Shared by the single query and the iterator. Any status but 200 is an error that includes the
// answer's body.
base::Expected<QueryResponse> Organization::queryPage(const base::Context& ctx,
                                                      const std::string& url,
                                                      const QueryRequest& request) {
  TRY_ASSIGN(const HttpAnswer answer, postJSON(ctx, replayQueryURL(url),
                                               queryBody(GetOID(), request), kQueryLimit, "query"));
  if (answer.Status != 200) {
    return base::Errorf("query request failed with status {}: {}", answer.Status, answer.Body);
  }
  QueryResponse page;
  if (auto decoded = Into(page)(answer.Body); !decoded) {
    return base::Errorf("failed to parse query response: {}", decoded.error());
  }
  return page;
}

base::Expected<QueryResponse> Organization::Query(const QueryRequest& request) {
  return QueryWithContext(base::Context(), request);
}

// Returns one page only; to go on, the caller passes its Cursor in the next request, or uses
// QueryAll.
base::Expected<QueryResponse> Organization::QueryWithContext(const base::Context& ctx,
                                                             const QueryRequest& request) {
  TRY_ASSIGN(const std::string url, replayServiceURL());
  return queryPage(ctx, url, request);
}

base::Expected<QueryIterator> Organization::QueryAll(const QueryRequest& request) {
  return QueryAllWithContext(base::Context(), request);
}

base::Expected<QueryIterator> Organization::QueryAllWithContext(const base::Context& ctx,
                                                                const QueryRequest& request) {
  TRY_ASSIGN(std::string url, replayServiceURL());
  QueryRequest first = request;
  if (first.Stream.empty()) first.Stream = "event";
  // A cursor given by the caller is kept, so paging can resume from an earlier page.
  if (first.Cursor.empty()) first.Cursor = "-";
  return QueryIterator(*this, std::move(first), std::move(url), ctx);
}

// With pages whose cursors are "a" and then empty, the first call stores "a", the second returns
// the last page and clears hasMore_, and the third returns none without sending a request.
base::Expected<std::optional<QueryResponse>> QueryIterator::Next() {
  if (!hasMore_) return std::optional<QueryResponse>();
  // An error returns here, before the cursor or hasMore_ is touched.
  TRY_ASSIGN(QueryResponse page, org_->queryPage(ctx_, replayURL_, request_));
  if (page.Cursor.empty()) {
    hasMore_ = false;
  } else {
    // Copied, not moved, because the page handed to the caller keeps its cursor.
    request_.Cursor = page.Cursor;
  }
  return std::optional<QueryResponse>(std::move(page));
}

}  // namespace halvora
