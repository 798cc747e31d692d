// The ack-tracked collector: the polling core (its task, context, stopped signal and closing
// order) with a tracker over its client, confirmation passes on a schedule, shipping that rides
// out a full send window, the failure deadline with one persistent-failure report per episode,
// look-back delivery, and reports through a notifier. A vendor's adapter supplies its collect
// loop and its confirmation; what differs between vendors beyond that is a setting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/tracker.h"
#include "support/polling/retry.h"
#include "support/polling/runtime.h"
#include "support/utils/client_view.h"
#include "support/utils/logger.h"
#include "support/utils/lookback.h"
#include "support/vendorerr/notifier.h"

namespace collector {

// How a record is shipped while the client answers "buffer full": attempts of `Attempt`, each
// followed by `Pause` (none: until the attempt's slice has passed, counted from its start),
// for at most `Limit` in all (none: as long as the collection lives). "stream falling
// behind" is warned once per record, at the first "buffer full" that comes `WarnAfter` or
// later after the start (none: never).
struct AdmitPolicy {
  base::Duration Attempt{0};
  std::optional<base::Duration> Pause;
  std::optional<base::Duration> Limit;
  std::optional<base::Duration> WarnAfter;
};

struct Settings {
  std::string Name;         // the adapter type; prefixes the debug lines
  std::string FailureText;  // the persistent-failure report, before ": " and the cause
  base::Duration FailureLimit{std::chrono::hours(1)};
  // The time to the next confirmation pass, given the present; with `ConfirmTicker` the first
  // answer fixes a period that does not drift with the passes' own duration.
  std::function<base::Duration(base::SysTime now)> ConfirmInterval;
  bool ConfirmTicker = true;
  base::Duration DrainTime{std::chrono::seconds(60)};
  int64_t MaxStreams = 1;
  int64_t MaxPositionBytes = 16;
  AdmitPolicy Admit;
};

// The errors by which a tracker refuses what it is asked to track.
bool TrackerError(const base::Error& err);

class Collector {
 public:
  // Makes the tracker over the sink. `opts` gives the log callbacks and the options that
  // closing reports through.
  static base::Expected<std::unique_ptr<Collector>> New(const base::Context& parent,
                                                        Settings settings,
                                                        std::unique_ptr<utils::TrackedSink> sink,
                                                        const vrxclient::ClientOptions& opts);
  // Stops and joins the collect task when Close was never called.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts the collect task and the confirmation schedule; the signal closes once the collect
  // task has ended and, when it ended by itself, once every report it made was delivered.
  std::shared_ptr<base::Signal> Start(std::function<void(const base::Context&)> collect,
                                      std::function<void()> confirm);

  // Cancels collection, stops admission, waits for the task, drains for the settings' time,
  // closes the client (naming what was never acknowledged), runs `after`, and returns the
  // drain's and the close's errors joined. Only the first call acts; every call returns its
  // result.
  base::Expected<void> Close(const std::function<void()>& after = {});

  const base::Context& Ctx() const { return core_.Ctx(); }
  base::Clock& Clock() const { return core_.GetClock(); }
  acktrack::ACKTracker& Tracker() { return *tracker_; }
  utils::TrackedSink& Client() { return core_.Client(); }
  const vrxclient::ClientOptions& Options() const { return core_.Options(); }

  // Ships through the tracker under the admission policy. Fails with the context's error,
  // with "buffer full" once the limit has passed, or with the tracker's or client's error.
  base::Expected<acktrack::ACKDependency> Admit(const vrxclient::MessagePtr& msg);

  // Look-back delivery of the events (utils::DeliverLookback) through the tracker, with the
  // client as the receipt observer and OnWarning hearing when chunks wait. A client without
  // receipts is reported as Failure 4 and notified; a failed delivery issues
  // "admission_tracking_failed" for a tracker error and is notified otherwise, unless the
  // collection or the client is closing. False when collection must end.
  bool DeliverLookback(const utils::LookbackConfig& cfg,
                       const std::vector<utils::ReplayEvent>& events);
  // The same delivery for a collector that judges its failures itself: the error as it came,
  // ErrReceiptUnavailable (observed as Failure 4) for a client without receipts.
  base::Expected<void> Deliver(const utils::LookbackConfig& cfg,
                               const std::vector<utils::ReplayEvent>& events);

  // A run of failures that lasts until a success; its budget is the failure limit.
  polling::FailureStreak NewEpisode() const;
  // Counts one failure in the episode and, once it has lasted its budget, reports
  // "<FailureText>: <cause>" as a persistent vendor failure, once per episode.
  void RetryFailure(polling::FailureStreak& episode, const base::Error& err);

  // "<name> collection: <code>" and "<name> vendor error: <text>" through DebugLog.
  void Issue(std::string_view code) const;
  void VendorDetail(const base::Error& err) const;
  utils::Logger Log() const { return core_.Log(); }
  // Hands the error to OnError on the notifier's thread; false when it was refused.
  bool Notify(const base::Error& err);
  // True when d passed; false as soon as the collection's context ended.
  bool WaitExact(base::Duration d) const;

 private:
  Collector(const base::Context& parent, Settings settings,
            std::unique_ptr<utils::TrackedSink> sink, const vrxclient::ClientOptions& opts);
  struct confirmState;
  static void confirmPass(Collector* c, const std::shared_ptr<confirmState>& st);
  void scheduleConfirm(base::Instant at);  // with confirms_->mu held
  void stopConfirms();

  Settings settings_;
  std::unique_ptr<acktrack::ACKTracker> tracker_;  // over the core's client, made by New
  vendorerr::Notifier notifier_;

  // Confirmation passes run on the clock's timer. The timer holds the state, not the
  // collector: a pass already taken off the timer when confirmations stop finds `stopped` set
  // under the state's lock and leaves the collector alone, even once it is gone.
  struct confirmState {
    std::mutex mu;
    bool stopped = false;
    std::optional<base::TimerId> timer;
    base::Duration period{0};
    base::Instant next{};
  };
  std::shared_ptr<confirmState> confirms_ = std::make_shared<confirmState>();
  std::function<void()> confirm_;

  std::atomic<bool> closed_{false};
  // Last: its task is joined before the tracker and the notifier that it uses go.
  polling::BasicRuntime<utils::TrackedSink> core_;
};

}  // namespace collector
