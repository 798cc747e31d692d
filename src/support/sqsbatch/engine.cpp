#include "support/sqsbatch/engine.h"

#include <fmt/format.h>

#include "lib/vrxclient/errors.h"
#include "support/utils/close_vrx.h"

namespace sqsbatch {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kObservationInterval = 20ms;
constexpr base::Duration kReceiveTimeout = 10s;
constexpr base::Duration kStartWatch = 2s;

std::string bigEndian(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::optional<base::Error> errorOf(base::Expected<void> r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

}  // namespace

Engine::Engine(const base::Context& base, std::unique_ptr<aws::SQSClient> sqs,
               std::unique_ptr<utils::TrackedSink> vrx, EngineOptions opts)
    : base_(base),
      sqs_(std::move(sqs)),
      vrx_(std::move(vrx)),
      opts_(std::move(opts)),
      renewal_(opts_.ClientOptions.OnWarning) {
  for (int i = 0; i < kSlots; ++i) freeSlots_.push_back(i);
  // The ingestion client always offers the tracker's view, so this cannot fail.
  tracker_ = std::move(*acktrack::NewACKTracker(vrx_.get(), kSlots, 16));
}

Engine::~Engine() {
  if (receiver_.joinable()) receiver_.join();
  if (drainer_.joinable()) drainer_.join();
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
  std::optional<base::Error> err = errorOf(receiveBatches());
  if (opts_.AfterReceive) opts_.AfterReceive();
  if (err && expectedClose(*err)) err.reset();
  if (err && !err->Is(vrxclient::ErrClientClosed) && opts_.ClientOptions.OnError) {
    opts_.ClientOptions.OnError(base::Wrapf(*err, "SQS receive stopped: {}"));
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
      const base::Instant receipt = base_.GetClock().Steady();
      aws::ReceiveMessageInput in;
      in.QueueURL = opts_.QueueURL;
      in.MaxNumberOfMessages = 10;
      in.VisibilityTimeout = kVisibilityTimeoutSeconds;
      in.WaitTimeSeconds = 5;
      auto got = sqs_->ReceiveMessage(intake.WithTimeout(kReceiveTimeout), in);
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
      // The slot's previous batch has given the slot back; its thread is ending.
      if (batchThreads_[slot].joinable()) batchThreads_[slot].join();
      batchThreads_[slot] = std::thread([this, msgs = std::move(*got), receipt, slot]() mutable {
        batchTask(std::move(msgs), receipt, slot);
      });
    }
  };
  std::optional<base::Error> err = errorOf(loop());
  for (auto& t : batchThreads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(slotMu_);
  if (batchFailure_) return *batchFailure_;
  if (err) return *err;
  return {};
}

void Engine::batchTask(std::vector<aws::SQSMessage> messages, base::Instant receipt, int slot) {
  auto result = handleBatchSlot(messages, receipt, slot);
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
  putSlot(slot);
}

base::Expected<void> Engine::handleBatchSlot(const std::vector<aws::SQSMessage>& messages,
                                             base::Instant receipt, int slot) {
  BatchLease lease(collect_->GetContext(), *sqs_, opts_.QueueURL, messages, receipt, &renewal_);
  const base::Context& ctx = lease.Context();
  if (auto cause = ctx.Err()) return *cause;

  auto prepared = prepare_(ctx, messages);
  const bool registers = prepared && !prepared->ToDelete.empty() &&
                         (!opts_.RegisterOnlyAdmitted || prepared->Admitted);
  uint64_t position = 0;
  base::Expected<void> registered;
  if (registers) {
    std::lock_guard lock(mu_);
    position = ++next_;
    registered =
        tracker_->Candidate(std::to_string(slot), bigEndian(position), prepared->Dependency);
  }
  if (!prepared || !registered) {
    if (auto cause = ctx.Err()) return *cause;
    return prepared ? registered.error() : prepared.error();
  }
  if (prepared->ToDelete.empty()) return {};
  if (registers) TRY(awaitDeliveryContext(ctx, slot, position));
  return deleteBatch(lease, messages, prepared->ToDelete);
}

base::Expected<void> Engine::deleteBatch(BatchLease& lease,
                                         const std::vector<aws::SQSMessage>& msgs,
                                         const std::vector<size_t>& toDelete) {
  TRY_ASSIGN(base::Context cleanup, lease.CleanupContext());
  std::vector<aws::DeleteEntry> entries;
  entries.reserve(toDelete.size());
  for (size_t i = 0; i < toDelete.size(); ++i) {
    entries.push_back({std::to_string(i), *msgs[toDelete[i]].ReceiptHandle});
  }
  auto reply = sqs_->DeleteMessageBatch(cleanup, opts_.QueueURL, entries);
  if (!reply) {
    if (auto cause = lease.Context().Err()) return *cause;
  }
  if (renewal_.RetainStaleDelete(reply, entries.size())) return {};
  if (!reply) return reply.error();
  if (!reply->Failed.empty()) {
    return base::Error("sqsClient.DeleteMessageBatch: failed to delete some messages");
  }
  return {};
}

base::Expected<void> Engine::awaitDeliveryContext(const base::Context& ctx, int slot,
                                                  uint64_t position) {
  base::Clock& clock = ctx.GetClock();
  while (!ctx.Done()) {
    std::optional<base::Error> obsErr;
    uint64_t confirmed = 0;
    {
      std::lock_guard lock(mu_);
      if (clock.Steady() >= nextObservation_) {
        auto got = tracker_->Confirm();
        nextObservation_ = base::SatAdd(clock.Steady(), kObservationInterval);
        observationErr_.reset();
        if (!got) {
          observationErr_ = got.error();
        } else {
          for (const auto& [stream, pos] : *got) {
            if (stream.size() != 1 || stream[0] < '0' || stream[0] >= '0' + kSlots ||
                pos.size() != 8) {
              observationErr_ = base::Error(acktrack::ErrInvalidDependency);
              break;
            }
            uint64_t v = 0;
            for (unsigned char c : pos) v = (v << 8) | c;
            confirmed_[static_cast<size_t>(stream[0] - '0')] = v;
          }
        }
      }
      obsErr = observationErr_;
      confirmed = confirmed_[static_cast<size_t>(slot)];
    }
    if (ctx.Done()) break;
    if (obsErr) return *obsErr;
    if (confirmed >= position) return {};
    if (!acktrack::Wait(ctx, kObservationInterval)) break;
  }
  return *ctx.Err();
}

base::Expected<acktrack::ACKDependency> Engine::ShipContext(const base::Context& ctx,
                                                            const vrxclient::MessagePtr& msg) {
  while (!ctx.Done()) {
    auto dep = tracker_->Ship(msg, kShipAttemptTimeout);
    if (ctx.Done()) break;
    if (!dep && dep.error().Is(vrxclient::ErrBufferFull)) continue;
    return dep;
  }
  return *ctx.Err();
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

  auto drained = std::make_shared<std::promise<base::Expected<void>>>();
  std::future<base::Expected<void>> drainResult = drained->get_future();
  drainer_ = std::thread([this, drained] { drained->set_value(vrx_->Drain(kShutdownBudget)); });

  std::optional<base::Error> workersErr;
  if (!stopped->WaitFor(kShutdownBudget)) {
    workersErr = base::Error("SQS workers did not stop within shutdown budget");
  }
  stopCollection();
  if (workersErr) (void)stopped->WaitFor(kRenewalCallBudget + 1s);
  std::optional<base::Error> closeErr = errorOf(utils::CloseVRX(*vrx_, opts_.ClientOptions).Err);

  std::optional<base::Error> result = workersErr;
  if (drainResult.wait_for(kShutdownBudget) == std::future_status::ready) {
    result = utils::JoinErrors(std::move(result), errorOf(drainResult.get()));
    result = utils::JoinErrors(std::move(result), std::move(closeErr));
  } else {
    result = utils::JoinErrors(std::move(result), std::move(closeErr));
    result = utils::JoinErrors(std::move(result), base::Error("SQS drain did not stop"));
  }
  if (result) return *result;
  return {};
}

}  // namespace sqsbatch
