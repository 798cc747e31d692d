/*
 * Ties a vendor's collect loop and confirmation callback to a polling core, an acknowledgement
 * tracker and a notifier. Start schedules the confirmation passes and runs the loop on the core's
 * task; the loop ships through Admit or the look-back calls and reports through Notify, Issue or
 * RetryFailure. Passes run on the clock's timer and share confirmState with the stopping code,
 * whose mutex decides whether a pass may still run. Close, or the destructor in its place, shuts
 * the notifier and ends the passes.
 */
#include "support/collector/collector.h"

#include <algorithm>
#include <utility>

#include "lib/vrxclient/errors.h"
#include "support/utils/persistent_failure.h"
#include "support/utils/ship_rule.h"

namespace collector {

// The tracker is made after construction because that can fail, and a constructor has no result to
// say so. It keeps a pointer to the core's client, so the collector lives on the heap and is not
// moved.
base::Expected<std::unique_ptr<Collector>> Collector::New(const base::Context& parent,
                                                          Settings settings,
                                                          std::unique_ptr<utils::TrackedSink> sink,
                                                          const vrxclient::ClientOptions& opts) {
  std::unique_ptr<Collector> c(new Collector(parent, std::move(settings), std::move(sink), opts));
  TRY_ASSIGN(c->tracker_, acktrack::NewACKTracker(&c->core_.Client(), c->settings_.MaxStreams,
                                                  c->settings_.MaxPositionBytes));
  return c;
}

Collector::Collector(const base::Context& parent, Settings settings,
                     std::unique_ptr<utils::TrackedSink> sink, const vrxclient::ClientOptions& opts)
    : settings_(std::move(settings)), core_(opts, std::move(sink), parent) {}

Collector::~Collector() {
  // The core, destroyed first, cancels and joins the task; nothing may wait on the notifier
  // meanwhile, and no confirmation pass may come after the collector is gone.
  if (closed_) return;
  notifier_.Close();
  // Has to run in the destructor's body, while the core that supplies the clock still exists.
  stopConfirms();
}

// Works once per collector, since `stopped` is never cleared. confirm_ is stored before anything
// is scheduled, because a pass calls it without a check.
std::shared_ptr<base::Signal> Collector::Start(std::function<void(const base::Context&)> collect,
                                               std::function<void()> confirm) {
  confirm_ = std::move(confirm);
  {
    // Held until the timer id is stored: a pass that fires at once waits here, and so cannot clear
    // the id before it is written.
    std::lock_guard lk(confirms_->mu);
    const base::Duration first = settings_.ConfirmInterval(Clock().Now());
    confirms_->period = first;
    // The saturating sum keeps a very long interval from overflowing into the past.
    confirms_->next = base::SatAdd(Clock().Steady(), first);
    scheduleConfirm(confirms_->next);
  }
  core_.Start({[this, collect = std::move(collect)] {
    collect(Ctx());
    // Stopped before the flush, so no confirmation pass runs once the signal has closed.
    stopConfirms();
    // A fatal report is only queued; the host closes the adapter when it sees the signal, and
    // closing drops what is queued. So a collection that ended by itself delivers its reports
    // before it says so.
    if (!Ctx().Done()) notifier_.Flush();
  }});
  return core_.Stopped();
}

void Collector::scheduleConfirm(base::Instant at) {
  confirms_->timer = Clock().Schedule(at, [this, st = confirms_] { confirmPass(this, st); });
}

// Holds the lock through confirm_, so stopConfirms waits for a running pass to end. The callback
// must therefore not call Close or destroy the collector, which would wait for the same mutex.
void Collector::confirmPass(Collector* c, const std::shared_ptr<confirmState>& st) {
  std::lock_guard lk(st->mu);
  if (st->stopped) return;
  // This timer has fired, so its id is dropped and stopConfirms will not cancel it.
  st->timer.reset();
  c->confirm_();
  base::Clock& clock = c->Clock();
  if (c->settings_.ConfirmTicker) {
    // A ticker drops the ticks that a slow pass missed instead of running them back to back.
    const base::Instant now = clock.Steady();
    // With a period of 10 s, a tick due at 100 s and a pass ending at 125 s, next moves through
    // 110 and 120 to 130. A period of zero would never get past now, so the second condition ends
    // the loop after one step.
    do {
      st->next = base::SatAdd(st->next, st->period);
    } while (st->next <= now && st->period > base::Duration(0));
    c->scheduleConfirm(st->next);
  } else {
    // Without the ticker the interval is asked for anew and counted from the end of the pass: 10 s
    // after a pass that ended at 103 s is 113 s.
    c->scheduleConfirm(base::SatAdd(clock.Steady(), c->settings_.ConfirmInterval(clock.Now())));
  }
}

// Once it returns, no pass is running and none will start. It can be called repeatedly: the
// collect task, Close and the destructor all use it.
void Collector::stopConfirms() {
  std::lock_guard lk(confirms_->mu);
  confirms_->stopped = true;
  if (confirms_->timer) Clock().Cancel(*confirms_->timer);
  confirms_->timer.reset();
}

base::Expected<void> Collector::Close(const std::function<void()>& after) {
  // Tells the destructor that the notifier and the passes are dealt with here.
  closed_ = true;
  return core_.Close({.LogClosing = false,
                      .StopAdmissionAtOnce = true,
                      .OnStop = [this] { notifier_.Close(); },
                      .AfterTasks = [this]() -> std::optional<base::Error> {
                        // The collect task has normally done this at its end; a second call finds
                        // no timer to cancel.
                        stopConfirms();
                        return std::nullopt;
                      },
                      .DrainTimeout = settings_.DrainTime,
                      .JoinAll = true,
                      .RepeatResult = true,
                      .AfterClose = after});
}

// Returns the dependency that a later Candidate call needs to tie a position to this record. An
// ended context is refused at the start, before anything is shipped.
base::Expected<acktrack::ACKDependency> Collector::Admit(const vrxclient::MessagePtr& msg) {
  if (auto err = Ctx().Err()) return *err;
  const AdmitPolicy& p = settings_.Admit;
  // First and Then are equal, so a repeated attempt gets the same time as the first. Unset
  // optional fields are passed on unset.
  const utils::ShipRule rule{.First = p.Attempt,
                             .Then = p.Attempt,
                             .Repeat = true,
                             .Limit = p.Limit,
                             .Pause = p.Pause,
                             .WarnAfter = p.WarnAfter,
                             .Report = false};
  acktrack::ACKDependency dep;
  TRY(utils::ShipByRule(rule, {.Log = Options(), .Ctx = &Ctx()},
                        [&](base::Duration timeout) -> base::Expected<void> {
                          TRY_ASSIGN(dep, tracker_->Ship(msg, timeout));
                          return {};
                        }));
  return dep;
}

// DeliverLookback uses this to send such errors to the debug log instead of the host's OnError.
bool TrackerError(const base::Error& err) {
  return err.Is(acktrack::ErrSequenceOrdering) || err.Is(acktrack::ErrInvalidDependency) ||
         err.Is(acktrack::ErrTrackerLimitExceeded);
}

base::Expected<void> Collector::Deliver(const utils::LookbackConfig& cfg,
                                        const std::vector<utils::ReplayEvent>& events) {
  // Receipts are an optional ability of the client, found by the cast. Without it nothing is
  // shipped, and the failure is observed before the error is returned.
  const auto* observer = dynamic_cast<const utils::ReceiptObserver*>(&Client());
  if (!observer) {
    cfg.Observe({.Failures = 1, .Failure = utils::kLookbackDeliveryFailure});
    return base::Error(vrxclient::ErrReceiptUnavailable);
  }
  // Shipping still goes through the tracker, not straight to the client; only the receipt is
  // handed on, and the rest of the result is dropped.
  auto ship = [this](vrxclient::MessagePtr msg,
                     base::Duration timeout) -> base::Expected<vrxclient::AdmissionReceipt> {
    TRY_ASSIGN(acktrack::ReceiptShipResult r, tracker_->ShipWithReceipt(msg, timeout));
    return r.Receipt;
  };
  return utils::DeliverLookback(Ctx(), cfg, *observer, events, ship, Options().OnWarning);
}

// The order of the tests matters: missing receipts are notified even while closing, tracker errors
// leave just a debug line, and other errors are silent when the collection or client is closing.
// Each of these returns false.
bool Collector::DeliverLookback(const utils::LookbackConfig& cfg,
                                const std::vector<utils::ReplayEvent>& events) {
  base::Expected<void> delivered = Deliver(cfg, events);
  if (delivered) return true;
  const base::Error& err = delivered.error();
  if (err.Is(vrxclient::ErrReceiptUnavailable)) {
    Notify(err);
  } else if (TrackerError(err)) {
    Issue("admission_tracking_failed");
  } else if (!Ctx().Done() && !err.Is(vrxclient::ErrClientClosed)) {
    Notify(err);
  }
  return false;
}

// A limit of zero or less falls back to one hour. The caller keeps the streak, so separate
// activities can fail and recover independently.
polling::FailureStreak Collector::NewEpisode() const {
  return polling::FailureStreak(settings_.FailureLimit > base::Duration(0) ? settings_.FailureLimit
                                                                           : std::chrono::hours(1));
}

void Collector::RetryFailure(polling::FailureStreak& episode, const base::Error& err) {
  const base::SysTime now = Clock().Now();
  // Recorded before the budget is tested. With a one-hour limit and failures at 10:00, 10:30 and
  // 11:05, the first two return early and the third makes the report.
  episode.Fail(err, now);
  if (episode.Reported() || !episode.Spent(now)) return;
  base::Error persistent =
      utils::PersistentVendorFailure(base::Wrap(err, settings_.FailureText + ": " + err.Text()));
  // A report the notifier refused is tried again at the next failure.
  episode.SetReported(Notify(persistent));
}

void Collector::Issue(std::string_view code) const {
  core_.Log().Debug(settings_.Name + " collection: " + std::string(code));
}

void Collector::VendorDetail(const base::Error& err) const {
  core_.Log().Debug(settings_.Name + " vendor error: " + err.Text());
}

bool Collector::Notify(const base::Error& err) {
  // False also means that no OnError is set; RetryFailure then leaves the episode unreported and
  // tries again at the next failure.
  if (!Options().OnError) return false;
  return notifier_.Notify(err, Options().OnError);
}

bool Collector::WaitExact(base::Duration d) const { return acktrack::Wait(Ctx(), d); }

}  // namespace collector
