/*
 * Keeps one batch's messages reserved by extending them again and again until the lease is stopped
 * or lost. The constructor arms a timer, fire hands the queue call to the pool, and extend records
 * the new deadline and arms the timer again. Lost ownership cancels the batch context, and the
 * renewal context made from it ends too. One mutex guards the deadline, timer id, stop flag and
 * in-flight count, and stopping waits for that count to reach zero before the lease may go.
 */
#include "support/sqsbatch/lease.h"

#include <algorithm>
#include <set>

namespace sqsbatch {

RenewalCompatibility::RenewalCompatibility(std::function<void(const std::string&)> warning)
    : warning_(std::move(warning)) {}

void RenewalCompatibility::Disable() {
  // Several leases may be refused at once; the warning still goes out once, after the flag is set.
  std::call_once(once_, [this] {
    disabled_.store(true);
    Warn(
        "renewal_disabled_count=1 reason=permission_denied; native no-renew work continues "
        "until delivery receipts; expired handles may replay");
  });
}

BatchLease::BatchLease(const base::Context& parent, Source& source, const Batch& messages,
                       base::Instant receipt, RenewalCompatibility* compatibility,
                       base::WorkerPool& calls)
    : batch_(parent),
      renewCtl_(batch_.GetContext()),
      source_(source),
      messages_(messages),
      terms_(source.Terms()),
      hardDeadline_(base::SatAdd(receipt, terms_.HardLimit)),
      originalDeadline_(base::SatAdd(receipt, terms_.Extension)),
      compatibility_(compatibility != nullptr ? compatibility : &ownCompatibility_),
      calls_(calls),
      clock_(parent.GetClock()),
      sync_(std::make_shared<sync>()),
      deadline_(originalDeadline_) {
  std::set<std::string_view> seen;
  for (const Message& m : messages_) {
    if (!m.Receipt || m.Receipt->empty() || !seen.insert(*m.Receipt).second) {
      // This also ends the renewal context, so arm below schedules nothing for such a batch.
      batch_.Cancel(base::Error(std::string(terms_.InvalidReceipt)));
      break;
    }
  }
  if (clock_.Steady() >= std::min(deadline_, hardDeadline_)) Expire();
  arm();
}

BatchLease::~BatchLease() { Abort(); }

base::Instant BatchLease::knownDeadline(base::Instant deadline) const {
  base::Instant kd = std::min(deadline, hardDeadline_);
  // With renewal off, extensions already won no longer count: the deadline falls back to the one
  // fixed at receipt.
  if (compatibility_->IsDisabled()) kd = std::min(kd, originalDeadline_);
  return kd;
}

base::Instant BatchLease::KnownDeadline() const {
  std::lock_guard lock(sync_->mu);
  return knownDeadline(deadline_);
}

std::optional<base::Error> BatchLease::Expire() {
  if (compatibility_->IsDisabled()) return std::nullopt;
  base::Error err(base::ErrDeadlineExceeded);
  batch_.Cancel(err);
  return err;
}

// Schedules the next extension halfway to the known deadline, and no later than a third of
// the extension after now, so a lease that keeps renewing always has two chances left.
void BatchLease::arm() {
  {
    std::lock_guard lock(sync_->mu);
    if (sync_->stopped || renewCtl_.GetContext().Done() || compatibility_->IsDisabled()) return;
    const base::Instant kd = knownDeadline(deadline_);
    const base::Instant now = clock_.Steady();
    if (now < kd) {
      // With 50 s left of a 50 s extension this picks about 16.7 s over 25 s; with 20 s left
      // before the hard limit it picks 10 s.
      const base::Duration interval =
          std::min<base::Duration>((kd - now) / 2, terms_.Extension / 3);
      sync_->timer = clock_.Schedule(base::SatAdd(now, interval), [this, s = sync_] { fire(s); });
      return;
    }
  }
  Expire();
}

// On the timer's thread: only decides, and hands the call to the pool. Until it has seen,
// under the lock, that the lease is not stopping, the lease may be gone: it uses `s` only.
void BatchLease::fire(const std::shared_ptr<sync>& s) {
  base::Instant t;
  base::Instant kd;
  {
    std::lock_guard lock(s->mu);
    s->timer = 0;
    if (s->stopped || renewCtl_.GetContext().Done() || compatibility_->IsDisabled()) return;
    kd = knownDeadline(deadline_);
    t = clock_.Steady();
    // Counted under the same lock that showed the lease not stopping, so stop waits for this
    // callback and for the posted call.
    ++s->inFlight;
    if (t < kd) {
      calls_.Post([this, s, t, kd] { extend(s, t, kd); });
      return;
    }
  }
  Expire();
  std::lock_guard lock(s->mu);
  --s->inFlight;
  s->cv.notify_all();
}

void BatchLease::extend(const std::shared_ptr<sync>& s, base::Instant t, base::Instant kd) {
  base::Expected<Extension> got = [&] {
    base::Context call =
        renewCtl_.GetContext().WithDeadline(std::min(kd, base::SatAdd(t, terms_.CallBudget)));
    return source_.Extend(call, messages_);
  }();
  if (got && *got == Extension::kRefused) {
    compatibility_->Disable();
  } else if (compatibility_->IsDisabled()) {
    // Another lease switched renewal off meanwhile: this one ends quietly.
  } else if (!got) {
    batch_.Cancel(got.error());
  } else if (clock_.Steady() >= kd) {
    // Even a successful reply is too late here, because ownership lapsed before it was seen.
    Expire();
  } else {
    {
      std::lock_guard lock(sync_->mu);
      // Counted from t, before the call was made, so a slow reply cannot overstate the lease: a
      // call started 17 s after receipt gives 67 s with a 50 s extension.
      deadline_ = std::min(base::SatAdd(t, terms_.Extension), hardDeadline_);
    }
    // Called without the lock, which arm takes itself, and before the count drops, so the lease
    // still exists. Once stopped is set, arm schedules nothing.
    arm();
  }
  std::lock_guard lock(s->mu);  // the lease may go once the count drops
  --s->inFlight;
  s->cv.notify_all();
}

void BatchLease::stop() {
  std::unique_lock lock(sync_->mu);
  // A timer callback too late to cancel sees this flag when the wait releases the lock, and
  // returns without touching the lease.
  sync_->stopped = true;
  if (sync_->timer != 0) {
    (void)clock_.Cancel(sync_->timer);
    sync_->timer = 0;
  }
  sync_->cv.wait(lock, [&] { return sync_->inFlight == 0; });
}

base::Expected<void> BatchLease::StopAndJoin() {
  stop();
  if (auto cause = Context().Err()) return *cause;
  // The deadline is checked again because no timer is left to notice that it passed.
  if (!compatibility_->IsDisabled() && clock_.Steady() >= KnownDeadline()) {
    if (auto err = Expire()) return *err;
  }
  return {};
}

base::Expected<base::Context> BatchLease::CleanupContext() {
  TRY(StopAndJoin());
  base::Instant d = base::SatAdd(clock_.Steady(), terms_.CallBudget);
  // With 3 s of lease left, a 5 s budget shrinks to 3 s. With renewal off the deadline may be long
  // past, so the budget alone counts.
  if (!compatibility_->IsDisabled()) d = std::min(d, KnownDeadline());
  return Context().WithDeadline(d);
}

void BatchLease::Abort() {
  // Cancelling before stop lets an extension in flight end early instead of using up its call
  // budget.
  batch_.Cancel();
  renewCtl_.Cancel();
  stop();
}

}  // namespace sqsbatch
