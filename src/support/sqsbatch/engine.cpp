#include "support/sqsbatch/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/ship_rule.h"

namespace sqsbatch {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kObservationInterval = 20ms;
constexpr base::Duration kStartWatch = 2s;

// Every job the pool can hold at once has a thread: one per batch (its preparation, then its
// settlement), one extension per lease, and the shutdown's drain. So no extension ever waits
// behind a slow preparation, and a lease that waits for its extension always sees it end.
constexpr size_t kPoolThreads = 2 * kSlots + 1;

}  // namespace

struct Engine::batch {
  Batch messages;
  base::Instant receipt;
  int slot = 0;
  Prepared prepared;
  uint64_t position = 0;
  std::unique_ptr<BatchLease> lease;
  // While the batch waits for confirmation: wakes the confirmation pass when the batch ends.
  base::Subscription onDone;
};

// Shared with the confirmation pass on the timer, which may run as the engine goes.
struct Engine::delivery {
  std::mutex mu;
  uint64_t next = 0;
  std::array<uint64_t, kSlots> confirmed{};
  base::Instant nextObservation{};
  std::optional<base::Error> observationErr;
  std::vector<BatchPtr> waiting;
  base::TimerId timer = 0;
  base::Instant timerDue{};
  uint64_t generation = 0;  // of the pass armed last; an earlier one that still runs does nothing
  bool closed = false;
};

Engine::Engine(const base::Context& base, std::unique_ptr<Source> source,
               std::unique_ptr<utils::TrackedSink> vrx, EngineOptions opts)
    : base_(base),
      source_(std::move(source)),
      vrx_(std::move(vrx)),
      opts_(std::move(opts)),
      renewal_(opts_.ClientOptions.OnWarning),
      delivery_(std::make_shared<delivery>()),
      pool_(kPoolThreads) {
  for (int i = 0; i < kSlots; ++i) freeSlots_.push_back(i);
  // The ingestion client always offers the tracker's view, so this cannot fail.
  tracker_ = std::move(*acktrack::NewACKTracker(vrx_.get(), kSlots, 16));
}

Engine::~Engine() {
  if (receiver_.joinable()) receiver_.join();
  std::lock_guard lock(delivery_->mu);
  delivery_->closed = true;
  if (delivery_->timer != 0) (void)base_.GetClock().Cancel(delivery_->timer);
}

void Engine::makeContexts() {
  std::call_once(collectionOnce_, [this] {
    collect_ = std::make_unique<base::CancelSource>(base_);
    intake_ = std::make_unique<base::CancelSource>(collect_->GetContext());
  });
}

void Engine::stopCollection(std::optional<base::Error> cause) {
  makeContexts();
  collect_->Cancel(cause ? *cause : base::Error(base::ErrCancelled));
}

bool Engine::expectedClose(const base::Error& err) const {
  return isStop_.load() && (err.Is(base::ErrCancelled) || err.Is(vrxclient::ErrClientClosed));
}

base::Expected<std::shared_ptr<base::Signal>> Engine::Start(PrepareBatch prepare) {
  prepare_ = std::move(prepare);
  receiveStopped_ = base::Signal::Make();
  receiver_ = std::thread([this] { receiveEvents(); });
  (void)base_.Sleep(kStartWatch);
  std::optional<base::Error> err;
  {
    std::lock_guard lock(receiverMu_);
    err = receiverErr_;
  }
  if (err) {
    (void)vrx_->Close();
    return *err;
  }
  return receiveStopped_;
}

void Engine::receiveEvents() {
  std::optional<base::Error> err = base::ErrorOf(receiveBatches());
  if (opts_.AfterReceive) opts_.AfterReceive();
  if (err && expectedClose(*err)) err.reset();
  if (err && !err->Is(vrxclient::ErrClientClosed)) {
    std::string text = fmt::format("{} receive stopped: {}", source_->Name(), err->Text());
    utils::Logger(opts_.ClientOptions).Error(base::Wrap(*err, std::move(text)));
  }
  {
    std::lock_guard lock(receiverMu_);
    receiverErr_ = err;
  }
  receiveStopped_->Close();
}

void Engine::putSlot(int slot) {
  std::lock_guard lock(slotMu_);
  freeSlots_.push_back(slot);
  slotCv_.notify_all();
}

base::Expected<void> Engine::receiveBatches() {
  makeContexts();
  const base::Context& intake = intake_->GetContext();
  auto loop = [&]() -> base::Expected<void> {
    for (;;) {
      if (isStop_.load()) return {};
      int slot = -1;
      {
        std::unique_lock lock(slotMu_);
        if (!intake.Wait(slotCv_, lock, [&] { return !freeSlots_.empty(); })) {
          return *intake.Err();
        }
        slot = freeSlots_.front();
        freeSlots_.erase(freeSlots_.begin());
      }
      // Taken before the call, so every deadline of the batch errs on the early side.
      const base::Instant receipt = base_.GetClock().Steady();
      auto got = source_->Receive(intake);
      if (!got) {
        putSlot(slot);
        base::Error err = intake.Done() ? *intake.Err() : got.error();
        if (!expectedClose(err)) stopCollection(err);
        return err;
      }
      if (got->empty()) {
        putSlot(slot);
        continue;
      }
      auto b = std::make_shared<batch>();
      b->messages = std::move(*got);
      b->receipt = receipt;
      b->slot = slot;
      pool_.Post([this, b] { runBatch(b); });
    }
  };
  std::optional<base::Error> err = base::ErrorOf(loop());
  // Every batch holds its slot to its end.
  std::unique_lock lock(slotMu_);
  slotCv_.wait(lock, [&] { return freeSlots_.size() == static_cast<size_t>(kSlots); });
  if (batchFailure_) return *batchFailure_;
  if (err) return *err;
  return {};
}

void Engine::runBatch(const BatchPtr& b) {
  b->lease = std::make_unique<BatchLease>(collect_->GetContext(), *source_, b->messages, b->receipt,
                                          &renewal_, pool_);
  auto registered = prepareAndRegister(*b);
  if (!registered) return finish(b, std::move(registered).error());
  if (b->prepared.ToDelete.empty()) return finish(b, {});
  if (*registered) return park(b);
  settle(b);
}

// True when the batch was registered and waits for its confirmation.
base::Expected<bool> Engine::prepareAndRegister(batch& b) {
  const base::Context& ctx = b.lease->Context();
  if (auto cause = ctx.Err()) return *cause;

  auto prepared = prepare_(ctx, b.messages);
  const bool registers = prepared && !prepared->ToDelete.empty() &&
                         (!opts_.RegisterOnlyAdmitted || prepared->Admitted);
  base::Expected<void> registered;
  if (registers) {
    delivery& d = *delivery_;
    std::lock_guard lock(d.mu);
    b.position = ++d.next;
    registered = tracker_->Candidate(std::to_string(b.slot), base::BigEndian64(b.position),
                                     prepared->Dependency);
  }
  if (!prepared || !registered) {
    if (auto cause = ctx.Err()) return *cause;
    return prepared ? registered.error() : prepared.error();
  }
  b.prepared = std::move(*prepared);
  return registers;
}

// Holds the batch until its slot's confirmed position reaches its own. All waiting batches
// share one observation: the tracker is asked at most once per 20 ms, and a failed
// observation fails every batch that reads it.
void Engine::park(const BatchPtr& b) {
  // Before the batch is visible to the pass, which may hand it on at once.
  b->onDone = b->lease->Context().OnDone([this] { wake(); });
  delivery& d = *delivery_;
  std::unique_lock lock(d.mu);
  d.waiting.push_back(b);
  armPass(std::max(base_.GetClock().Steady(), d.nextObservation));
}

// [d.mu held] Runs the pass at `at`, unless one is due by then already.
void Engine::armPass(base::Instant at) {
  delivery& d = *delivery_;
  if (d.closed) return;
  if (d.timer != 0) {
    if (d.timerDue <= at) return;
    (void)base_.GetClock().Cancel(d.timer);
  }
  const uint64_t generation = ++d.generation;
  d.timerDue = at;
  d.timer = base_.GetClock().Schedule(
      at, [this, keep = delivery_, generation] { confirmPass(*keep, generation); });
}

// A waiting batch that has ended needs no wait for the next observation.
void Engine::wake() {
  delivery& d = *delivery_;
  std::lock_guard lock(d.mu);
  armPass(base_.GetClock().Steady());
}

// On the timer's thread: one observation, then each waiting batch is handed to the pool to be
// settled or ended, or waits for the next pass. `d` is the pass's own hold on the delivery
// state: until the pass has seen, under its lock, that the engine is not closed, the engine
// may be gone, so nothing else of it is touched before.
void Engine::confirmPass(delivery& d, uint64_t generation) {
  std::vector<std::pair<BatchPtr, std::optional<base::Error>>> done;
  {
    // The engine, if it is going, waits for this lock, and then finds nothing to run.
    std::lock_guard lock(d.mu);
    if (d.closed || generation != d.generation) return;
    d.timer = 0;
    base::Clock& clock = base_.GetClock();
    if (clock.Steady() >= d.nextObservation) {
      auto got = tracker_->Confirm();
      d.nextObservation = base::SatAdd(clock.Steady(), kObservationInterval);
      d.observationErr.reset();
      if (!got) {
        d.observationErr = got.error();
      } else {
        for (const auto& [stream, pos] : *got) {
          if (stream.size() != 1 || stream[0] < '0' || stream[0] >= '0' + kSlots ||
              pos.size() != 8) {
            d.observationErr = base::Error(acktrack::ErrInvalidDependency);
            break;
          }
          d.confirmed[static_cast<size_t>(stream[0] - '0')] = base::ReadBigEndian64(pos);
        }
      }
    }
    auto keep = std::remove_if(d.waiting.begin(), d.waiting.end(), [&](const BatchPtr& b) {
      const base::Context& ctx = b->lease->Context();
      if (ctx.Done()) {
        done.emplace_back(b, *ctx.Err());
      } else if (d.observationErr) {
        done.emplace_back(b, d.observationErr);
      } else if (d.confirmed[static_cast<size_t>(b->slot)] >= b->position) {
        done.emplace_back(b, std::nullopt);
      } else {
        return false;
      }
      return true;
    });
    d.waiting.erase(keep, d.waiting.end());
    if (!d.waiting.empty()) armPass(d.nextObservation);
  }
  for (auto& [b, err] : done) {
    if (err) {
      pool_.Post([this, b = b, err = *err] { finish(b, err); });
    } else {
      pool_.Post([this, b = b] { settle(b); });
    }
  }
}

void Engine::settle(const BatchPtr& b) {
  b->onDone.Reset();
  BatchLease& lease = *b->lease;
  finish(b, [&]() -> base::Expected<void> {
    TRY_ASSIGN(base::Context cleanup, lease.CleanupContext());
    return source_->Settle({lease.Context(), cleanup, renewal_}, b->messages, b->prepared.ToDelete);
  }());
}

void Engine::finish(const BatchPtr& b, base::Expected<void> result) {
  b->onDone.Reset();
  b->lease.reset();
  if (!result && !expectedClose(result.error())) {
    // A batch that ended because something else stopped collection is a consequence of that
    // failure, not the failure to report.
    const bool stoppedElsewhere = collect_->GetContext().Done();
    {
      std::lock_guard lock(slotMu_);
      if (!stoppedElsewhere && !batchFailure_) batchFailure_ = result.error();
    }
    stopCollection(result.error());
  }
  putSlot(b->slot);
}

base::Expected<acktrack::ACKDependency> Engine::ShipContext(const base::Context& ctx,
                                                            const vrxclient::MessagePtr& msg) {
  if (auto err = ctx.Err()) return *err;
  // Short attempts, silently, for as long as the batch's context lasts.
  const utils::ShipRule rule{.First = kShipAttemptTimeout,
                             .Then = kShipAttemptTimeout,
                             .Repeat = true,
                             .WarnAfter = std::nullopt,
                             .Report = false};
  acktrack::ACKDependency dep;
  base::Expected<void> shipped =
      utils::ShipByRule(rule, {.Log = opts_.ClientOptions, .Ctx = &ctx},
                        [&](base::Duration timeout) -> base::Expected<void> {
                          TRY_ASSIGN(dep, tracker_->Ship(msg, timeout));
                          return {};
                        });
  // A batch whose context ended meanwhile is given up whatever this record's outcome: it is
  // left on the queue, to come again.
  if (auto err = ctx.Err()) return *err;
  TRY(shipped);
  return dep;
}

base::Expected<void> Engine::Close() {
  // A second Close finds everything closed already.
  if (closed_.exchange(true)) return {};
  std::shared_ptr<base::Signal> stopped = receiveStopped_;
  if (!stopped) {
    stopped = base::Signal::Make();
    stopped->Close();
  }
  isStop_.store(true);
  makeContexts();
  intake_->Cancel();
  vrx_->BeginDrain();

  // The drain runs beside the batches it lets finish, and may be cut short by the close.
  struct drainResult {
    std::mutex mu;
    std::optional<base::Error> err;
    std::shared_ptr<base::Signal> done = base::Signal::Make();
  };
  auto drained = std::make_shared<drainResult>();
  pool_.Post([this, drained] {
    std::optional<base::Error> err = base::ErrorOf(vrx_->Drain(kShutdownBudget));
    {
      std::lock_guard lock(drained->mu);
      drained->err = std::move(err);
    }
    drained->done->Close();
  });

  const std::string_view name = source_->Name();
  std::optional<base::Error> workersErr;
  if (!stopped->WaitFor(kShutdownBudget, base_)) {
    workersErr = base::Error(fmt::format("{} workers did not stop within shutdown budget", name));
  }
  stopCollection();
  if (workersErr) (void)stopped->WaitFor(source_->Terms().CallBudget + 1s, base_);
  std::optional<base::Error> closeErr =
      base::ErrorOf(utils::CloseVRX(*vrx_, opts_.ClientOptions).Err);

  std::optional<base::Error> result = workersErr;
  if (drained->done->WaitFor(kShutdownBudget, base_)) {
    std::lock_guard lock(drained->mu);
    result = utils::JoinErrors(std::move(result), drained->err);
    result = utils::JoinErrors(std::move(result), std::move(closeErr));
  } else {
    result = utils::JoinErrors(std::move(result), std::move(closeErr));
    result = utils::JoinErrors(std::move(result),
                               base::Error(fmt::format("{} drain did not stop", name)));
  }
  if (result) return *result;
  return {};
}

}  // namespace sqsbatch
