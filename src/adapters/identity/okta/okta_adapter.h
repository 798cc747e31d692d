// The Okta System Log collector: one collect task that follows the "next" links from its start
// time, ships each event once while its digest is in the live history, and registers every
// page as a position with the tracker; confirmed pages let the history forget their events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "adapters/identity/okta/okta.h"
#include "adapters/identity/okta/okta_page.h"
#include "base/context.h"
#include "base/expected.h"
#include "support/acktrack/tracker.h"
#include "support/collector/collector.h"
#include "support/collector/history.h"
#include "support/utils/adapter.h"

namespace vrx_okta {

inline constexpr size_t kLiveCapacity = 65536;
inline constexpr std::string_view kStream = "logs";

struct LiveID {
  acktrack::ACKDependency Dependency;
  uint64_t Page = 0;   // the generation page at which the event was last seen
  int64_t Expiry = 0;  // Unix seconds: admission plus 30 minutes
};

// One collection generation. Everything but Confirmed belongs to the collect task; Confirmed
// is written by the confirmation passes.
struct Generation {
  uint64_t ID = 1;
  uint64_t Page = 0;
  std::string Next;
  collector::LiveHistory<LiveID> Live;
  acktrack::ACKDependency Dependency;
  bool HasDependency = false;
  std::atomic<uint64_t> Confirmed{0};

  // Forgets the entries of confirmed pages that have expired, or all of them while the history
  // is at capacity; true when there is room for another entry.
  bool MakeRoom(int64_t nowUnix);
};

// The digest that names an event in the live history.
collector::EventDigest EventDigest(std::string_view uuid);

class OktaAdapter final : public utils::VRXClient {
 public:
  // Starts the adapter over `sink`, or over a client of its own when there is none.
  static base::Expected<utils::Started> New(const base::Context& ctx, OktaConfig conf,
                                            std::unique_ptr<utils::TrackedSink> sink);
  ~OktaAdapter() override = default;

  base::Expected<void> Close() override;

  // The number of live-history entries after the collect task's latest change.
  size_t LiveEntries() const { return liveEntries_.load(); }

 private:
  OktaAdapter(OktaConfig conf, net::Url endpoint);

  void collect(const base::Context& ctx);
  void confirm();
  std::string initialPosition() const;

  // Handles a fetched page: true to go on collecting.
  bool shipLive(std::vector<utils::Dict>& items);
  bool deliverLookback(std::vector<utils::Dict>& items, base::SysTime collectStart,
                       bool& lookbackDone);
  bool admissionFailed(const base::Error& err);
  bool waitRoom();
  void observe(const utils::LookbackObservation& o) const {
    if (conf_.Lookback) conf_.Lookback->Observe(o);
  }
  void noteLive() { liveEntries_.store(generation_.Live.size()); }

  OktaConfig conf_;
  net::Url endpoint_;
  PageClient pages_;
  base::Duration pollInterval_;
  Generation generation_;
  std::atomic<size_t> liveEntries_{0};
  std::unique_ptr<collector::Collector> core_;  // last: its task uses every member above
};

}  // namespace vrx_okta
