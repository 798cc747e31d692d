// The event data the platform retains for an organization: online, traffic and detection
// statistics over a time range, one event by its atom, pages of historical detections, and one
// sensor's historic events handed over one at a time by a stream that pages behind the reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "lib/halvora/dict.h"

namespace halvora {

class Organization;

struct Stats {
  std::map<std::string, uint64_t> Totals;
};

struct DetStats {
  std::map<std::string, std::map<std::string, int64_t>> Totals;
};

struct EventContainer {
  Dict Event;
};

// Every key is sent; an empty cursor asks for the first page.
struct HistoricalDetectionsRequest {
  std::string SID;
  std::string Cat;
  std::string Cursor;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Limit = 0;
};

struct Routing {
  int64_t Arch = 0;
  std::string DID;
  std::string EventID;
  int64_t EventTime = 0;
  std::string EventType;
  std::string ExtIP;
  std::string Hostname;
  std::string IID;
  std::string IntIP;
  int64_t ModuleID = 0;
  std::string OID;
  std::string Parent;
  int64_t Plat = 0;
  std::string SID;
  std::vector<std::string> Tags;
  std::string This;
};

struct Detect {
  std::string Author;
  std::string Cat;
  Dict Detect;
  std::string DetectID;
  Dict DetectMtd;
  std::string Link;
  std::string Namespace;
  halvora::Routing Routing;
  std::string Source;
  int64_t Ts = 0;
};

struct HistoricalDetectionsResponse {
  std::vector<halvora::Detect> Detects;
  std::string NextCursor;  // call again with it for the next page
};

struct HistoricEventsRequest {
  int64_t Start = 0;
  int64_t End = 0;
  std::optional<int> Limit;  // absent: no limit; 0 or less: nothing
  std::string EventType;
  bool IsForward = false;
  std::string OutputName;     // sends the events to this output instead of the caller
  bool IsCompressed = false;  // pages always come compressed, whatever this says
  std::string Cursor;
};

// One item of a historic-events stream: an event, or the failure that ended the stream.
struct IteratedEvent {
  std::string Error;
  Dict Data;
};

// One sensor's historic events, paged on a task of the stream's own. The next page is asked
// for only once every event of the current one was taken; a page request that fails, or a page
// that cannot be read, becomes one failure item and ends the stream. Dropping the stream
// cancels and joins its task. It must be dropped before the organization it was made on.
class HistoricEventStream {
 public:
  struct State;
  HistoricEventStream(Organization& org, std::string sid,
                      std::map<std::string, std::vector<std::string>> query,
                      std::optional<int> limit);
  ~HistoricEventStream();
  HistoricEventStream(const HistoricEventStream&) = delete;
  HistoricEventStream& operator=(const HistoricEventStream&) = delete;

  // The next item, or none once the stream has ended (or ctx ends first).
  std::optional<IteratedEvent> Next(const base::Context& ctx = base::Context());
  // Ends the stream: a request in flight is cut short, no further page is asked for, and the
  // reader sees the end. An item already on offer may still be taken. Idempotent.
  void Cancel();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace halvora
