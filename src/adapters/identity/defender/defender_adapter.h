// The Defender collector's insides. It never follows a cursor: it asks Graph for the alerts
// created in half-open intervals of 100 ns resolution and counts an interval done only once a
// scan of it is proven complete (a last page of fewer than 1,000 alerts, and at least as many
// distinct alerts met as the largest count a page reported); an interval it cannot prove is
// split at its midpoint. Three lanes share one request pacer: the live lane proves 5-minute
// windows once they are 5 minutes old, the tail lane ships the newest alerts early, and the
// replay lane re-scans the last day for alerts that became visible late. The live history
// keeps any lane from shipping an alert twice; when it fills, what is safe to forget is
// forgotten, or moved into the live proof's retained set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "adapters/identity/defender/defender.h"
#include "base/error.h"
#include "base/hash.h"
#include "net/url.h"
#include "support/acktrack/tracker.h"
#include "support/collector/collector.h"
#include "support/collector/history.h"
#include "support/msgraph/exchange.h"
#include "support/polling/retry.h"

namespace vrx_defender {

inline constexpr base::ErrorId ErrCredentialsRejected{
    "Defender credentials or permissions rejected"};
inline constexpr base::ErrorId ErrIntervalUnproven{"Defender interval completeness unproven"};
inline constexpr base::ErrorId ErrHistoryFull{"Defender live history at capacity"};
inline constexpr base::ErrorId ErrBudgetYielded{"Defender page budget yielded"};
inline constexpr base::ErrorId ErrPageInvalid{"Defender page invalid"};
inline constexpr base::ErrorId ErrTemporarilyUnavailable{
    "Defender request temporarily unavailable"};
// Made with ErrTemporarilyUnavailable as its cause, so that a throttled request matches both.
inline constexpr base::ErrorId ErrThrottled{
    "Defender request throttled: Defender request temporarily unavailable"};

inline constexpr std::string_view kAdmissions = "admissions";
inline constexpr std::string_view kAlerts = "alerts";

// The bounds of the collector's memory. Tests shrink them to reach the eviction rules.
struct Limits {
  size_t History = 65536;    // live-history entries
  size_t ScanIDs = 65536;    // ids plus retained alerts of one scan
  size_t Links = 128;        // pages one scan follows
  int64_t Provable = 65536;  // the largest "@odata.count" that can still be proven
  size_t Removals = 4096;    // per reclaim
};

// The clock and tunables, fixed when the adapter is built.
struct Runtime {
  // The source clock for windows, expiries and history upkeep; the adapter's clock when unset.
  std::function<base::SysTime()> Now;
  base::Duration Window = std::chrono::seconds(300);
  base::Duration Settle = std::chrono::seconds(300);
  base::Duration LiveSpacing = std::chrono::milliseconds(2500);
  base::Duration ReplaySpacing = std::chrono::seconds(10);
  base::Duration FailureLimit = std::chrono::hours(1);
  base::Duration ReconcileInterval = std::chrono::seconds(900);
  // The time to the next confirmation pass; 30 s plus up to 3 s when unset.
  std::function<base::Duration(base::SysTime)> AckInterval;
  Limits Caps;
};

// Unix nanoseconds, on multiples of 100 ns.
struct Position {
  int64_t Boundary = 0;   // everything created before it is proven collected
  int64_t WindowEnd = 0;  // the end of the live window being proven
  int64_t Coverage = 0;   // the lower end of what replay re-checks
  // A running replay: its progress and its end.
  std::optional<int64_t> Replay, ReplayEnd;
  std::optional<int64_t> Unverified;  // the earliest time whose re-check was given up
};

struct RetainedID {
  int64_t Created = 0;
  bool Consumed = false;  // the current scan has met it
};

using DigestSet = std::unordered_set<collector::EventDigest, collector::DigestHash>;

// One interval scan. Slots share it: the live proof and the live scan name one scan, which a
// restart overwrites in place.
struct Scan {
  int64_t Start = 0, TargetEnd = 0, End = 0;
  std::string Next;
  std::unordered_set<std::string> Links;  // SHA-256 of the link texts fetched
  DigestSet IDs;                          // counted in [Start, End)
  int64_t Expected = 0;
  std::shared_ptr<const msgraph::Page> Page;  // fetched and being consumed
  size_t Offset = 0;
  bool Blocked = false;    // an alert in range left the history before this scan counted it
  bool Reclaimed = false;  // may be proven although it starts below the forgetting mark
  std::unordered_map<collector::EventDigest, RetainedID, collector::DigestHash> Retained;
  size_t SeenRetained = 0;
  bool Finished = false;     // a live proof proven while still holding retained alerts
  bool TerminalTie = false;  // its last page was full, every alert on one instant

  bool Covers(int64_t c) const { return c >= Start && c < End; }
  void DropPage() { Page.reset(); }
};

using ScanPtr = std::shared_ptr<Scan>;

struct LiveID {
  acktrack::ACKDependency Dependency;
  uint64_t Admission = 0;
  int64_t Created = 0;
  int64_t Expiry = 0;  // creation plus 24 hours
};

struct Generation {
  uint64_t ID = 1;
  uint64_t Serial = 0;                 // "alerts" candidates
  uint64_t Admitted = 0;               // "admissions" candidates
  std::atomic<uint64_t> Acked{0};      // the newest confirmed admission
  std::atomic<uint64_t> Confirmed{0};  // the newest confirmed "alerts" serial; only recorded
  // 100 ns past the newest creation time taken out of the history, and the oldest such time
  // that lay at or above Coverage.
  std::optional<int64_t> ForgottenBefore, ForgottenGapAt;
  // 100 ns past the newest creation time the live lane can no longer recognise.
  std::optional<int64_t> LostBefore;
  // Reclaim pacing.
  std::optional<base::SysTime> PruneAfter;
  int64_t PruneSource = 0;
  uint64_t PruneACK = 0;
  bool PruneACKRetry = false;

  Position Pos;
  collector::LiveHistory<LiveID> Live;
  acktrack::ACKDependency Dependency;
  bool HasDependency = false;
  ScanPtr LiveScan, LiveProof, ReplayScan, TailScan;
};

enum class Lane { kLive, kTail, kReplay };

// The request pacing, owned by the collect task; the live and tail lanes share the live half.
struct Pacer {
  explicit Pacer(base::Duration failureLimit) : Failure(failureLimit) {}
  polling::FailureStreak Failure;
  base::SysTime LiveNext{}, ReplayNext{}, ThrottledUntil{}, LiveRetryAt{}, ReplayRetryAt{};
  base::Duration LiveDelay{0}, ReplayDelay{0};
  uint64_t LiveRequests = 0, Requests = 0;
};

// Where the adapter's requests go: the alerts collection, the token endpoint and the scope,
// from the configured cloud and overrides.
struct Endpoints {
  std::string Cloud;
  net::Url Collection;
  std::string TokenURL;
  std::string Scope;
};
base::Expected<Endpoints> ResolveEndpoints(const DefenderConfig& conf);

// The 32-byte source identity: SHA-256 of the JSON list of the adapter type, the cloud, the
// collection's origin and escaped path, the tenant and what is collected.
std::string SourceFingerprint(std::string_view cloud, const net::Url& collection,
                              std::string_view tenant);

class DefenderAdapter final : public utils::VRXClient {
 public:
  // Starts the adapter over `sink`, or over a client of its own when there is none.
  static base::Expected<utils::Started> New(const base::Context& ctx, DefenderConfig conf,
                                            std::unique_ptr<utils::TrackedSink> sink,
                                            Runtime rt = {});
  base::Expected<void> Close() override;

  // What the collect task last published, for tests: the positions and the history's size.
  Position Positions() const;
  size_t LiveEntries() const { return liveEntries_.load(); }

 private:
  DefenderAdapter(DefenderConfig conf, Runtime rt, Endpoints ends);

  // Run and confirmation.
  void confirm();
  Position initialPosition() const;

  // The one way a lane reaches Graph: paced, a token before every page.
  base::Expected<msgraph::Page> requestPage(const std::string& url, bool replay);

  // The interval engine.
  base::Expected<int64_t> scanPages(int64_t a, int64_t b, Lane lane);
  base::Expected<int64_t> scanSlot(int64_t a, int64_t b, Lane lane);
  base::Expected<void> shipScanItem(const utils::Dict& alert, const collector::EventDigest& d,
                                    int64_t c, int64_t a, int64_t b, Scan& scan);
  base::Expected<acktrack::ACKDependency> admit(const utils::Dict& alert);
  void reclaim(Scan* scan);
  size_t retainSettledProof(Scan* scan, int64_t s, uint64_t acked, size_t limit);
  base::Expected<void> complete(int64_t e, bool replay);
  void narrowHistory();
  void forget(int64_t c, const collector::EventDigest& d, bool lost, Scan* given, bool live);
  ScanPtr newScan(int64_t start, int64_t end, int64_t target) const;
  ScanPtr restartProofScan(const ScanPtr& old, int64_t start, int64_t target, int64_t end) const;

  // The lanes.
  void collect(const base::Context& ctx);
  bool liveLane(int64_t t);
  bool tailLane(int64_t t, base::SysTime& tailNext);
  bool replayStep(base::SysTime& reconcileAt);
  bool collectionFailure(const base::Error& err);

  int64_t sourceNow() const;
  base::SysTime wallNow() const { return core_->Clock().Now(); }
  base::Duration jitter(base::Duration d) const;
  void publish();

  DefenderConfig conf_;
  Runtime rt_;
  net::Url collection_;
  std::string tokenURL_;
  std::string scope_;
  std::string cloud_;
  base::Duration pollInterval_;
  int64_t startedAt_ = 0;
  std::string identity_;
  msgraph::Exchange exchange_;
  Generation gen_;
  std::optional<Pacer> pacer_;

  mutable std::mutex publishedMu_;
  Position published_;
  std::atomic<size_t> liveEntries_{0};
  std::unique_ptr<collector::Collector> core_;  // last: its task uses every member above
};

}  // namespace vrx_defender
