// The Entra ID collector. Each stream is read as a series of time intervals, each proven
// complete before its position moves past it, by three lanes: live (the present, in windows),
// settle (the last minutes behind the live position again) and replay (up to 72 hours back, in
// passes). A live history keyed by a digest of each item's id keeps items that several lanes
// read from shipping twice, and one request budget paces every request of the adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "adapters/identity/entraid/entraid.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/json.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/acktrack/tracker.h"
#include "support/collector/collector.h"
#include "support/collector/history.h"
#include "support/msgraph/exchange.h"
#include "support/polling/retry.h"
#include "support/utils/dict.h"

namespace vrx_entraid {

inline constexpr base::ErrorId ErrTemporarilyUnavailable{"Entra API temporarily unavailable"};
inline constexpr base::ErrorId ErrCredentialsRejected{
    "Entra API rejected credentials, permissions or request"};
inline constexpr base::ErrorId ErrPageInvalid{"Entra page invalid"};
inline constexpr base::ErrorId ErrBudgetYielded{"Entra request budget yielded"};
inline constexpr base::ErrorId ErrHistoryFull{"Entra live history at capacity"};
inline constexpr base::ErrorId ErrIntervalUnproven{"Entra interval completeness unproven"};

inline constexpr std::string_view kStream = "entra";

// The clock's settings and the limits; a test shortens them, or shrinks the capacities so that
// a small fixture reaches the pressure and eviction rules.
struct Runtime {
  int64_t Start = 0;  // Unix nanoseconds; 0: the present at construction
  base::Duration Window = std::chrono::seconds(30);
  base::Duration ReplayWindow = std::chrono::minutes(15);
  base::Duration ReconcileInterval = std::chrono::minutes(15);
  base::Duration FailureLimit = std::chrono::hours(1);
  base::Duration RequestTimeout = std::chrono::seconds(30);
  base::Duration LiveSpacing = std::chrono::milliseconds(2500);
  base::Duration ReplaySpacing = std::chrono::seconds(10);
  base::Duration GlobalSpacing = std::chrono::seconds(2);
  size_t LiveBudget = 24;
  size_t ReplayBudget = 6;
  // The confirmation period, drawn anew at each pass; 30 s plus up to 3 s when unset.
  std::function<base::Duration(base::SysTime now)> AckInterval;
  size_t LiveCapacity = 262144;
  size_t ScanIDs = 128000;
  size_t ScanLinks = 128;
};

struct StreamRow {
  std::string_view Name;
  std::string_view Path;
  std::string_view TSField;
  std::string_view OrderBy;  // empty: none
  uint8_t Code = 0;
};

// The rows named by a comma-separated list, in its order, each once.
base::Expected<std::vector<StreamRow>> ParseStreams(std::string_view list);
uint8_t StreamCode(std::string_view name);

// One row of the environment table.
struct EnvironmentRow {
  std::string LoginHost;
  std::string GraphHost;
  std::string Scope;  // always the row's Graph host, whatever graph_endpoint says
};
std::optional<EnvironmentRow> FindEnvironment(std::string_view name);
std::string Environment(const EntraIDConfig& c);
// The configured base URL without trailing slashes, else the environment's; empty for an
// environment that has no row.
std::string LoginEndpointOf(const EntraIDConfig& c);
std::string GraphEndpointOf(const EntraIDConfig& c);
// "invalid Entra endpoint" unless the text is an http(s) URL with a host and no user
// information, query or fragment; a path is allowed.
base::Expected<net::Url> CollectionEndpoint(std::string_view text);

// One stream's position; every instant is Unix nanoseconds, a multiple of 100.
struct StreamPosition {
  int64_t Boundary = 0;   // the live lane proved everything before it
  int64_t WindowEnd = 0;  // end of the live window that begins at Boundary
  int64_t Coverage = 0;   // no lane reads below it; it only rises
  int64_t Replay = 0;     // cursor of the replay pass; 0: none
  int64_t ReplayEnd = 0;
  int64_t Unverified = 0;  // lowest instant given up before a replay read it again; 0: none
  int64_t InitialEnd = 0;  // look-back mode: end of the first pass until it is reached
  int64_t InitialCoverage = 0;
  bool Deep = false;  // the next pass of sign-ins and audits goes 72 hours back
};

struct LiveID {
  acktrack::ACKDependency Dependency;  // empty for look-back deliveries
  uint64_t Serial = 0;                 // first candidate after the shipping; 0: confirmed
  int64_t Expiry = 0;                  // the item's time plus 72 hours
  uint8_t Stream = 0;
};

// The retry state of one scan; its invalid-page episode goes with it.
struct RequestFailure {
  explicit RequestFailure(base::Duration limit) : Invalid(limit) {}
  int64_t RetryAt = 0;
  base::Duration Delay{0};
  polling::FailureStreak Invalid;
};

struct DigestLess {
  bool operator()(const base::Digest& a, const base::Digest& b) const { return a < b; }
};

struct GraphScan {
  GraphScan(int64_t start, int64_t end, std::string next, base::Duration failureLimit)
      : Start(start), End(end), TargetEnd(end), Next(std::move(next)), Failure(failureLimit) {}
  int64_t Start, End, TargetEnd;
  std::string Next;
  std::set<base::Digest, DigestLess> Links;
  std::unordered_set<collector::EventDigest, collector::DigestHash> IDs;
  int64_t Expected = 0;
  RequestFailure Failure;
  // Shared, so that a lane iterating the page keeps it while history upkeep drops the scan.
  std::shared_ptr<const msgraph::Page> Page;
  size_t Offset = 0;
};

struct HistoryMaintenance {
  std::optional<base::Instant> PressureWall, PruneWall;
  int64_t PressureSource = 0, PruneSource = 0;
  std::optional<acktrack::ACKDependency> Exposed;
  size_t Peak = 0;
};

struct Generation {
  uint64_t ID = 1;
  uint64_t Serial = 0;
  // Never loses an entry, so a reference to one stays valid and always reads the present.
  std::map<std::string, StreamPosition, std::less<>> Position;
  collector::LiveHistory<LiveID> Live;
  acktrack::ACKDependency Dependency;
  bool HasDependency = false;
  std::atomic<uint64_t> Confirmed{0};
  // "<stream>/<lane>" to the scan in progress; held by shared ownership, so that a scan that
  // upkeep drops stays whole for the lane still working on it.
  std::map<std::string, std::shared_ptr<GraphScan>, std::less<>> Scans;
  HistoryMaintenance Maintenance;
};

// The request budget of the collect task.
struct GraphRequests {
  explicit GraphRequests(base::Duration failureLimit) : limit(failureLimit) {}
  uint64_t Issued = 0;
  int64_t LiveNext = 0, ReplayNext = 0, NextRequest = 0, RetryUntil = 0;
  std::deque<int64_t> LiveTimes, ReplayTimes;
  std::map<std::string, polling::FailureStreak, std::less<>> Episodes;  // unavailability
  std::map<std::string, int64_t, std::less<>> RejectedUntil;
  polling::FailureStreak& Episode(std::string_view stream) {
    auto it = Episodes.find(stream);
    if (it == Episodes.end()) it = Episodes.emplace(std::string(stream), limit).first;
    return it->second;
  }

 private:
  base::Duration limit;
};

// Lanes.
inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kSettle = "settle";
inline constexpr std::string_view kReplay = "replay";

class EntraIDAdapter final : public utils::VRXClient {
 public:
  // Starts over `sink`, or over a client of its own when there is none.
  static base::Expected<utils::Started> New(const base::Context& ctx, EntraIDConfig conf,
                                            std::unique_ptr<utils::TrackedSink> sink,
                                            Runtime runtime);
  ~EntraIDAdapter() override = default;
  base::Expected<void> Close() override;

  // For tests: the collect task's view, read when it is quiet.
  size_t LiveEntries() const { return liveEntries_.load(); }

 private:
  EntraIDAdapter(EntraIDConfig conf, std::vector<StreamRow> streams, Runtime runtime,
                 std::string graphEndpoint, std::string loginEndpoint);

  // The run task's pieces and the candidates.
  void confirm();
  base::Expected<void> candidate();
  bool collectionFailure(const base::Error& err);
  void issue(std::string_view code) const { core_->Issue(code); }
  void observe(const utils::LookbackObservation& o) const {
    if (conf_.Lookback) conf_.Lookback->Observe(o);
  }
  int64_t now() const;
  StreamPosition& pos(const StreamRow& s) { return generation_.Position.find(s.Name)->second; }

  // Lanes and positions.
  std::map<std::string, StreamPosition, std::less<>> initialPosition() const;
  void collect(const base::Context& ctx);
  base::Expected<void> liveStep(GraphRequests& budget, std::map<std::string, int64_t>& settleDue,
                                std::map<std::string, bool>& settlePending, const StreamRow& s);
  void clampReplay(const StreamRow& s);
  base::Expected<void> complete(int64_t end, bool replay, const StreamRow& s);
  // Drops the stream's settle and replay scans that begin below its coverage floor.
  void dropScansBelow(const StreamRow& s, int64_t coverage);

  // Interval scans and requests.
  base::Expected<int64_t> scanLane(int64_t start, int64_t end, std::string_view lane,
                                   GraphRequests& budget, const StreamRow& s);
  base::Expected<std::shared_ptr<const msgraph::Page>> requestPage(
      const std::string& url, bool replay, GraphRequests& budget, RequestFailure& failure,
      const StreamRow& s, const std::function<bool(const msgraph::Page&)>& extraCheck);
  bool reserveRequest(bool replay, GraphRequests& budget);
  std::optional<std::string> checkPage(const msgraph::Page& page, const StreamRow& s) const;
  std::string windowURL(const StreamRow& s, int64_t start, int64_t end) const;
  const net::Url& collection(const StreamRow& s) const { return collections_.at(s.Code); }

  // The live history.
  base::Expected<void> shipItem(const utils::Dict& item, int64_t start, int64_t end,
                                const StreamRow& s);
  base::Expected<void> shipLookback(const std::vector<const utils::Dict*>& items, int64_t start,
                                    int64_t end, const StreamRow& s);
  void maintainHistory(bool pressure);
  void exposeAdmissions(bool pressure);
  collector::EventDigest eventDigest(const StreamRow& s, std::string_view id) const;
  void noteLive() { liveEntries_.store(generation_.Live.size()); }

  EntraIDConfig conf_;
  std::vector<StreamRow> streams_;
  Runtime runtime_;
  std::string graphEndpoint_, loginEndpoint_, scope_, tokenURL_;
  std::string fingerprint_;  // 32 bytes
  base::Duration pollInterval_;
  int64_t startedAt_ = 0;
  std::map<uint8_t, net::Url> collections_;  // by stream code: the Graph base URL and path
  msgraph::Exchange graph_;
  Generation generation_;
  std::atomic<size_t> liveEntries_{0};
  std::unique_ptr<collector::Collector> core_;  // last: its task uses every member above
};

}  // namespace vrx_entraid
