/*
 * Fetches an organization's statistics, detections and past events, and streams the events page by
 * page. The kFields tables tie record members to JSON names; queryOf uses them to turn a request
 * record into query values, and answers are decoded through them. GetHistoricEvents starts a
 * HistoricEventStream, whose worker thread fetches pages and hands single events to Next. Once the
 * worker runs, the two sides meet only at the queue and the cancel source. The stream keeps a
 * reference to the organization, which must outlive it.
 */
#include "lib/halvora/retention.h"

#include <thread>

#include "base/bounded_queue.h"
#include "lib/halvora/compressed_payload.h"
#include "lib/halvora/organization.h"
#include "lib/halvora/rest_call.h"

namespace halvora {
namespace {
// One page of a historic-events stream.
struct historicEventsResponseCompressed {
  std::string Events;  // a JSON array of events, gzip-compressed, then standard Base64
  std::string NextCursor;
};
}  // namespace
}  // namespace halvora

// The halvora namespace is closed above because a specialization of base::kFields must stand in a
// namespace that encloses base. Each table also has to come before the first code that uses it.
template <>
constexpr auto base::kFields<halvora::Stats> = base::Fields(base::Field("totals",
                                                                        &halvora::Stats::Totals));

template <>
constexpr auto base::kFields<halvora::DetStats> =
    base::Fields(base::Field("totals", &halvora::DetStats::Totals));

template <>
constexpr auto base::kFields<halvora::EventContainer> =
    base::Fields(base::Field("event", &halvora::EventContainer::Event));

template <>
constexpr auto base::kFields<halvora::HistoricalDetectionsRequest> =
    base::Fields(base::Field("sid", &halvora::HistoricalDetectionsRequest::SID),
                 base::Field("cat", &halvora::HistoricalDetectionsRequest::Cat),
                 base::Field("cursor", &halvora::HistoricalDetectionsRequest::Cursor),
                 base::Field("start", &halvora::HistoricalDetectionsRequest::Start),
                 base::Field("end", &halvora::HistoricalDetectionsRequest::End),
                 base::Field("limit", &halvora::HistoricalDetectionsRequest::Limit));

template <>
constexpr auto base::kFields<halvora::Routing> = base::Fields(
    base::Field("arch", &halvora::Routing::Arch), base::Field("did", &halvora::Routing::DID),
    base::Field("event_id", &halvora::Routing::EventID),
    base::Field("event_time", &halvora::Routing::EventTime),
    base::Field("event_type", &halvora::Routing::EventType),
    base::Field("ext_ip", &halvora::Routing::ExtIP),
    base::Field("hostname", &halvora::Routing::Hostname),
    base::Field("iid", &halvora::Routing::IID), base::Field("int_ip", &halvora::Routing::IntIP),
    base::Field("moduleid", &halvora::Routing::ModuleID),
    base::Field("oid", &halvora::Routing::OID), base::Field("parent", &halvora::Routing::Parent),
    base::Field("plat", &halvora::Routing::Plat), base::Field("sid", &halvora::Routing::SID),
    base::Field("tags", &halvora::Routing::Tags), base::Field("this", &halvora::Routing::This));

template <>
constexpr auto base::kFields<halvora::Detect> = base::Fields(
    base::Field("author", &halvora::Detect::Author), base::Field("cat", &halvora::Detect::Cat),
    base::Field("detect", &halvora::Detect::Detect),
    base::Field("detect_id", &halvora::Detect::DetectID),
    base::Field("detect_mtd", &halvora::Detect::DetectMtd),
    base::Field("link", &halvora::Detect::Link),
    base::Field("namespace", &halvora::Detect::Namespace),
    base::Field("routing", &halvora::Detect::Routing),
    base::Field("source", &halvora::Detect::Source), base::Field("ts", &halvora::Detect::Ts));

template <>
constexpr auto base::kFields<halvora::HistoricalDetectionsResponse> =
    base::Fields(base::Field("detects", &halvora::HistoricalDetectionsResponse::Detects),
                 base::Field("next_cursor", &halvora::HistoricalDetectionsResponse::NextCursor));

// Fields marked OmitEmpty stay out of the query when empty, while HistoricalDetectionsRequest has
// no such fields.
template <>
constexpr auto base::kFields<halvora::HistoricEventsRequest> = base::Fields(
    base::Field("start", &halvora::HistoricEventsRequest::Start),
    base::Field("end", &halvora::HistoricEventsRequest::End),
    base::Field("limit", &halvora::HistoricEventsRequest::Limit).OmitEmpty(),
    base::Field("event_type", &halvora::HistoricEventsRequest::EventType).OmitEmpty(),
    base::Field("is_forward", &halvora::HistoricEventsRequest::IsForward),
    base::Field("output_name", &halvora::HistoricEventsRequest::OutputName).OmitEmpty(),
    base::Field("is_compressed", &halvora::HistoricEventsRequest::IsCompressed),
    base::Field("cursor", &halvora::HistoricEventsRequest::Cursor).OmitEmpty());

// The "events" member is text rather than an array, so a page is decoded in two steps: this record
// first, then its Events through decodeEvents.
template <>
constexpr auto base::kFields<halvora::historicEventsResponseCompressed> = base::Fields(
    base::Field("events", &halvora::historicEventsResponseCompressed::Events),
    base::Field("next_cursor", &halvora::historicEventsResponseCompressed::NextCursor));

namespace halvora {
namespace {

// A record's JSON form as query values: texts as they are, flags "true" or "false", numbers as
// their digits.
template <class T>
base::Expected<URLValues> queryOf(const T& record) {
  // The record goes through its JSON form so that the names in its kFields table become the query
  // keys.
  base::Value v = base::ToValue(record);
  base::CleanNumbers(v);
  TRY_ASSIGN(std::optional<URLValues> kv, getStringKV(v));
  return kv ? std::move(*kv) : URLValues();
}

// A page's events: one JSON array of objects; whatever follows the array is ignored.
base::Expected<std::vector<Dict>> decodeEvents(std::string_view text) {
  // decompressPayload gives the parsed array, and FromValue then turns its elements into Dicts. A
  // failure in either step is returned in place of the events.
  TRY_ASSIGN(const base::Value v, decompressPayload(text));
  std::vector<Dict> events;
  TRY(base::FromValue(v, events));
  return events;
}

// kind becomes one path segment: "online" asks for insight/<oid>/online/stats.
base::Expected<Stats> stats(Organization& org, const char* kind, int64_t start, int64_t end) {
  return RestCall("GET", {"insight", org.GetOID(), kind, "stats"})
      .Query("start", std::to_string(start))
      .Query("end", std::to_string(end))
      .Get<Stats>(org.client());
}

}  // namespace

base::Expected<Stats> Organization::OnlineStats(int64_t start, int64_t end) {
  return stats(*this, "online", start, end);
}

base::Expected<Stats> Organization::TrafficStats(int64_t start, int64_t end) {
  return stats(*this, "traffic", start, end);
}

// Has the path shape and query of stats, but stats is tied to the Stats type and this answer is
// decoded as DetStats.
base::Expected<DetStats> Organization::DetectionStats(int64_t start, int64_t end) {
  return RestCall("GET", {"insight", GetOID(), "detections", "stats"})
      .Query("start", std::to_string(start))
      .Query("end", std::to_string(end))
      .Get<DetStats>(client());
}

base::Expected<EventContainer> Organization::EventByAtom(const std::string& sid,
                                                         const std::string& atom) {
  return RestCall("GET", {"insight", GetOID(), sid, atom}).Get<EventContainer>(client());
}

// Fetches a single page. The answer's NextCursor comes back to the caller, who has to ask for
// further pages; no stream is started here.
base::Expected<HistoricalDetectionsResponse> Organization::HistoricalDetections(
    const HistoricalDetectionsRequest& request) {
  HistoricalDetectionsRequest sent = request;
  // Changed in the copy, so the caller's record keeps its empty cursor.
  if (sent.Cursor.empty()) sent.Cursor = "-";
  TRY_ASSIGN(URLValues query, queryOf(sent));
  return RestCall("GET", {"insight", GetOID(), "detections"})
      .Query(std::move(query))
      .Get<HistoricalDetectionsResponse>(client());
}

// Returns a stream that is already fetching, or a null pointer when OutputName is set, so callers
// must test the pointer before they read from it.
base::Expected<std::unique_ptr<HistoricEventStream>> Organization::GetHistoricEvents(
    const std::string& sid, const HistoricEventsRequest& request) {
  HistoricEventsRequest sent = request;
  // Has to come before queryOf: OmitEmpty would leave an empty cursor out of the query, and run
  // reads the first cursor with at(0), which throws on an empty list.
  if (sent.Cursor.empty()) sent.Cursor = "-";
  // Set whatever the caller chose, because run decodes each page as compressed.
  sent.IsCompressed = true;
  TRY_ASSIGN(URLValues query, queryOf(sent));
  if (!sent.OutputName.empty()) {
    // The platform sends the events to the output; nothing comes back here.
    TRY(RestCall("GET", {"insight", GetOID(), sid}).Query(std::move(query)).Send(client()));
    return std::unique_ptr<HistoricEventStream>();
  }
  // Refused here rather than as the stream's first item, as nothing could ever be read.
  TRY(net::JoinSegments({"insight", GetOID(), sid}));
  // The limit goes to the stream as well as into the query, so the total holds across pages
  // however many events one page brings.
  return std::make_unique<HistoricEventStream>(*this, sid, std::move(query), sent.Limit);
}

// Once the worker has started, it alone uses query; the stream's own methods touch stop, items and
// task.
struct HistoricEventStream::State {
  Organization& org;
  std::string sid;
  URLValues query;
  std::optional<int> limit;
  base::CancelSource stop;
  base::BoundedQueue<IteratedEvent> items{0};  // a hand-over: one item at a time
  std::thread task;

  void run();
  // Offers one item until it is taken or the stream is cancelled.
  bool offer(IteratedEvent item) { return items.Push(std::move(item), stop.GetContext()); }
};

// Fetches a page, offers its events one by one and moves on to NextCursor. It ends on an empty
// cursor, a full count, a cancel or an error. An error is offered as the last item, with its text
// set and an empty event.
void HistoricEventStream::State::run() {
  const base::Context& ctx = stop.GetContext();
  std::string cursor = query["cursor"].at(0);
  int64_t delivered = 0;
  // A limit is tested before an event is offered, so that 0 or less delivers none.
  const auto full = [&] { return limit && delivered >= *limit; };
  // With a limit of 150 and pages of 100 events, the first page delivers 100 and the second 50.
  // The inner loop then breaks at the next event, and this test prevents a third request.
  while (!cursor.empty() && !full() && !ctx.Done()) {
    query["cursor"] = {cursor};
    // Each page gets its own set of retries. The context is the stream's, so Cancel reaches a
    // request or a retry wait in progress.
    auto page = RestCall("GET", {"insight", org.GetOID(), sid})
                    .Query(query)
                    .Context(ctx)
                    .Get<historicEventsResponseCompressed>(org.client());
    if (!page) {
      // After a cancel the failure may be no more than the cancel itself, so the stream ends
      // without an error item.
      if (!ctx.Done()) offer({page.error().Text(), {}});
      break;
    }
    auto events = decodeEvents(page->Events);
    if (!events) {
      offer({events.error().Text(), {}});
      break;
    }
    bool taken = true;
    for (Dict& event : *events) {
      // The limit is tested first, so taken turns false only when an offer fails, never because
      // the count is full. An event counts as delivered only once it was taken.
      if (full() || !(taken = offer({"", std::move(event)}))) break;
      ++delivered;
    }
    if (!taken) break;
    cursor = page->NextCursor;
  }
  // Each way out of the loop leads here, so a reader learns that no more items will come.
  items.Close();
}

HistoricEventStream::HistoricEventStream(Organization& org, std::string sid, URLValues query,
                                         std::optional<int> limit)
    : state_(new State{org, std::move(sid), std::move(query), limit}) {
  // Started last, when State is complete, because run uses its members at once. The raw pointer
  // relies on the destructor joining the thread before state_ is destroyed.
  state_->task = std::thread([s = state_.get()] { s->run(); });
}

HistoricEventStream::~HistoricEventStream() {
  // The cancel has to come before the join: a worker held in offer with no reader left would
  // otherwise never finish.
  Cancel();
  state_->task.join();
}

// ctx bounds this wait alone. When it ends the worker goes on, since it watches the stream's own
// context.
std::optional<IteratedEvent> HistoricEventStream::Next(const base::Context& ctx) {
  return state_->items.Pop(ctx);
}

// Only signals the worker and does not wait for it; the destructor does the waiting.
void HistoricEventStream::Cancel() { state_->stop.Cancel(); }

}  // namespace halvora
