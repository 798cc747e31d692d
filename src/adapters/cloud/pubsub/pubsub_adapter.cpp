// Three threads serve a subscription however many messages are in flight. The receiver pulls
// into the held list; the shipper ships one held message at a time through the tracker once
// flow control has room for it, so that pulling and shipping overlap; the lease thread
// confirms what the platform has acknowledged, acknowledges those messages to Pub/Sub in
// batches, extends the leases of every message still held or waiting, and nacks what waited an
// hour. Both lists are kept in receipt order, so confirmation settles a prefix of the pending
// list.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "adapters/cloud/pubsub/pubsub.h"
#include "adapters/cloud/pubsub/subscription.h"
#include "base/durations.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "lib/vrxclient/errors.h"
#include "support/acktrack/tracker.h"
#include "support/google/auth.h"
#include "support/utils/client_view.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/stop_blocked_producers.h"

namespace vrx_pubsub {
namespace {

using namespace std::chrono_literals;

constexpr char kScope[] = "https://www.googleapis.com/auth/pubsub";
constexpr char kStream[] = "messages";

constexpr base::Duration kStableReceiveRun = 60s;
constexpr base::Duration kStartWindow = 2s;
// A message is nacked when its record is not acknowledged within this.
constexpr base::Duration kConfirmWait = 1h;
// Leases are extended from receipt up to this, a minute past the confirmation wait.
constexpr base::Duration kMaxExtension = 3660s;
// Each extension asks for this, and is made once less than kRenewBefore of it remains.
constexpr int kLeaseSeconds = 20;
constexpr base::Duration kRenewBefore = 10s;
constexpr base::Duration kConfirmEvery = 20ms;
constexpr base::Duration kShipAttempt = 2s;
constexpr base::Duration kShipLimit = 1h;
constexpr base::Duration kDrainTimeout = 60s;
// After the drain, the last acknowledgements and nacks get this long; a call still hanging then
// is cut off, so that a stalled service cannot hold up shutdown.
constexpr base::Duration kFlushTimeout = 10s;
// Messages waiting for the platform at once. The ingestion client asks for acknowledgements
// every half window, so a limit below half the window would wait on the platform's unasked
// ones; 1,000 (a common default elsewhere) held throughput to a thousand per acknowledgement.
constexpr size_t kMaxOutstandingMessages = 10000;
constexpr size_t kMaxPull = 1000;  // the service's limit of one pull
constexpr int64_t kDefaultOutstandingBytes = 1'000'000'000;
constexpr int kSettleAttempts = 3;

class PubSubAdapter final : public utils::VRXClient {
 public:
  PubSubAdapter(PubSubConfig conf, std::unique_ptr<Subscription> sub,
                std::unique_ptr<utils::TrackedSink> client, base::Clock& clock)
      : conf_(std::move(conf)),
        log_(conf_.ClientOptions),
        clock_(clock),
        sub_(std::move(sub)),
        client_(std::move(client)),
        byteLimit_(conf_.MaxPSBuffer > 0    ? conf_.MaxPSBuffer
                   : conf_.MaxPSBuffer == 0 ? kDefaultOutstandingBytes
                                            : 0) {}
  ~PubSubAdapter() override { (void)Close(); }

  // Starts its three threads; a receive failure within the first two seconds is returned.
  base::Expected<std::shared_ptr<base::Signal>> Start() {
    stopped_ = base::Signal::Make();
    startedAt_ = clock_.Steady();
    receiver_ = std::thread([this] { receiveWithRestarts(); });
    shipper_ = std::thread([this] { shipLoop(); });
    leaser_ = std::thread([this] { leaseLoop(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kStartWindow, [this] { return startErr_.has_value(); });
    if (startErr_) {
      base::Error err = *startErr_;
      lock.unlock();
      (void)Close();
      return err;
    }
    return stopped_;
  }

  base::Expected<void> Close() override {
    std::call_once(closeOnce_, [this] { closeErr_ = shutdown(); });
    return closeErr_ ? base::Expected<void>(*closeErr_) : base::Expected<void>();
  }

 private:
  struct Entry {
    std::string AckID;
    std::string Data;
    base::Instant Received;
    base::Instant LeaseEnds;
    size_t Bytes = 0;
    uint64_t Position = 0;  // set once shipped
  };

  // ---- receiving ---------------------------------------------------------------------------

  void receiveWithRestarts() {
    const base::Context& ctx = stopReceive_.GetContext();
    int streak = 0;
    while (!ctx.Done()) {
      const base::Instant start = clock_.Steady();
      base::Expected<void> run = receive(ctx);
      if (ctx.Done()) break;
      streak = clock_.Steady() - start < kStableReceiveRun ? streak + 1 : 1;
      const base::Duration delay = RestartDelay(streak);
      if (!run) {
        log_.Warn(fmt::format("buildSub.Receive: {}, restarting in {}", run.error(),
                              base::FormatDuration(delay)));
        std::lock_guard<std::mutex> lock(mu_);
        if (clock_.Steady() - startedAt_ < kStartWindow && !startErr_) {
          startErr_ = run.error();
          cv_.notify_all();
        }
      }
      (void)ctx.Sleep(delay);
    }
    stopped_->Close();
  }

  bool room(size_t bytes) const {
    if (pending_.size() >= kMaxOutstandingMessages) return false;
    if (pending_.empty()) return true;  // one message larger than the limit still goes
    return byteLimit_ == 0 || outstandingBytes_ + static_cast<int64_t>(bytes) <= byteLimit_;
  }

  // Pulls and ships until the context ends or a pull fails for good.
  // Pulls until the context ends or a pull fails for good. What is pulled waits in held_ for
  // the shipper; pulling pauses while held_ is full, so that it never holds more than the
  // flow-control limits allow beside what waits for the platform.
  base::Expected<void> receive(const base::Context& ctx) {
    base::Duration backoff = 100ms;
    while (!ctx.Done()) {
      size_t pullRoom = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] {
          return ctx.Done() || (held_.size() < kMaxOutstandingMessages &&
                                (byteLimit_ == 0 || heldBytes_ < byteLimit_));
        });
        if (ctx.Done()) break;
        pullRoom = std::min(kMaxPull, kMaxOutstandingMessages - held_.size());
        if (byteLimit_ > 0) {
          // Sizes are known only once pulled: ask for what the room holds at the sizes seen
          // so far.
          const int64_t free = byteLimit_ - heldBytes_;
          const size_t fits =
              seenMessages_ == 0
                  ? 10
                  : static_cast<size_t>(free / std::max<int64_t>(seenBytes_ / seenMessages_, 1));
          pullRoom = std::clamp<size_t>(fits, 1, pullRoom);
        }
      }
      auto got = sub_->Pull(ctx, static_cast<int>(pullRoom));
      if (!got) {
        if (ctx.Done()) break;
        if (!Transient(got.error())) return std::move(got).error();
        (void)ctx.Sleep(backoff);
        backoff = std::min<base::Duration>(backoff * 2, 10s);
        continue;
      }
      backoff = 100ms;
      const base::Instant now = clock_.Steady();
      std::lock_guard<std::mutex> lock(mu_);
      for (Received& r : *got) {
        if (closing_) {
          nacks_.push_back(std::move(r.AckID));
          continue;
        }
        // The lease thread extends it at once: the subscription's own deadline is unknown.
        const size_t bytes = r.Data.size();
        seenBytes_ += static_cast<int64_t>(bytes);
        ++seenMessages_;
        heldBytes_ += static_cast<int64_t>(bytes);
        held_.push_back({std::move(r.AckID), std::move(r.Data), now, now, bytes, 0});
      }
      cv_.notify_all();
    }
    return {};
  }

  // Ships the held messages in order, each once there is room for it beside those waiting for
  // the platform, until Close.
  void shipLoop() {
    for (;;) {
      Entry next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closing_ || (!held_.empty() && room(held_.front().Bytes)); });
        if (closing_) return;
        next = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= static_cast<int64_t>(next.Bytes);
      }
      cv_.notify_all();
      admit(std::move(next));
    }
  }

  // Ships one message and registers its position; on failure it is nacked.
  void admit(Entry e) {
    auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
    msg->TextPayload = e.Data;
    msg->TimestampMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count());
    base::Expected<void> done = ship(msg);
    if (done) {
      done = tracker_->Candidate(kStream, base::BigEndian64(admitted_ + 1), lastDependency_);
      if (done) ++admitted_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!done) {
      if (!done.error().Is(vrxclient::ErrClientClosed) && !closing_) {
        log_.Error(base::Wrapf(done.error(), "Ship(): {}"));
      }
      nacks_.push_back(std::move(e.AckID));
    } else {
      e.Position = admitted_;
      outstandingBytes_ += static_cast<int64_t>(e.Bytes);
      e.Data.clear();
      e.Data.shrink_to_fit();
      pending_.push_back(std::move(e));
    }
  }

  base::Expected<void> ship(const vrxclient::MessagePtr& msg) {
    if (!tracker_) {
      TRY_ASSIGN(tracker_, acktrack::ACKTracker::New(client_.get(), 1, 16));
      trackerReady_.store(true);
    }
    const base::Instant start = clock_.Steady();
    bool warned = false;
    for (;;) {
      if (closing_) return base::Error(vrxclient::ErrClientClosed);
      auto dep = tracker_->Ship(msg, kShipAttempt);
      if (dep) {
        lastDependency_ = *dep;
        return {};
      }
      if (!dep.error().Is(vrxclient::ErrBufferFull)) return std::move(dep).error();
      const base::Duration waited = clock_.Steady() - start;
      if (!warned && waited >= 10s) {
        log_.Debug("stream falling behind");
        warned = true;
      }
      if (waited >= kShipLimit) return std::move(dep).error();
    }
  }

  // ---- settling ----------------------------------------------------------------------------

  // The highest position the platform has acknowledged; the last known one on a failure.
  uint64_t confirm() {
    if (!trackerReady_.load()) return confirmed_;
    auto got = tracker_->Confirm();
    if (!got) {
      log_.Debug(fmt::format("pubsub confirmation: {}", got.error()));
      return confirmed_;
    }
    if (auto it = got->find(kStream); it != got->end() && it->second.size() == 8) {
      confirmed_ = std::max(confirmed_, base::ReadBigEndian64(it->second));
    }
    return confirmed_;
  }

  struct Work {
    std::vector<std::string> Ack, Nack, Extend;
  };

  // Takes from the lists what is due: acknowledgements of confirmed messages, nacks of
  // messages that waited too long, extensions of leases about to lapse. final settles all.
  Work due(uint64_t confirmed, bool final) {
    Work w;
    const base::Instant now = clock_.Steady();
    std::lock_guard<std::mutex> lock(mu_);
    w.Nack = std::move(nacks_);
    nacks_.clear();
    while (!pending_.empty() && pending_.front().Position <= confirmed) {
      w.Ack.push_back(std::move(pending_.front().AckID));
      pending_.pop_front();
    }
    auto sweep = [&](std::deque<Entry>& list) {
      for (auto it = list.begin(); it != list.end();) {
        if (final || now - it->Received >= kConfirmWait) {
          w.Nack.push_back(std::move(it->AckID));
          it = list.erase(it);
          continue;
        }
        if (it->LeaseEnds - now < kRenewBefore && now - it->Received < kMaxExtension) {
          w.Extend.push_back(it->AckID);
          it->LeaseEnds = now + std::chrono::seconds(kLeaseSeconds);
        }
        ++it;
      }
    };
    sweep(pending_);
    sweep(held_);
    outstandingBytes_ = 0;
    for (const Entry& e : pending_) outstandingBytes_ += static_cast<int64_t>(e.Bytes);
    heldBytes_ = 0;
    for (const Entry& e : held_) heldBytes_ += static_cast<int64_t>(e.Bytes);
    cv_.notify_all();
    return w;
  }

  // Sends what is due, each call retried a few times when the failure is transient.
  void settle(const base::Context& ctx, const Work& w) {
    auto retried = [&](const char* what, auto&& call) {
      for (int attempt = 1;; ++attempt) {
        base::Expected<void> r = call();
        if (r) return;
        if (attempt >= kSettleAttempts || !Transient(r.error()) || ctx.Done()) {
          log_.Warn(fmt::format("pubsub {}: {}", what, r.error()));
          return;
        }
        (void)ctx.Sleep(std::chrono::milliseconds(200 * attempt));
      }
    };
    if (!w.Ack.empty()) retried("acknowledge", [&] { return sub_->Acknowledge(ctx, w.Ack); });
    if (!w.Nack.empty()) {
      retried("nack", [&] { return sub_->ModifyAckDeadline(ctx, w.Nack, 0); });
    }
    if (!w.Extend.empty()) {
      retried("lease extension",
              [&] { return sub_->ModifyAckDeadline(ctx, w.Extend, kLeaseSeconds); });
    }
  }

  void leaseLoop() {
    const base::Context& ctx = stopLease_.GetContext();
    while (!ctx.Done()) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        idle = pending_.empty() && held_.empty() && nacks_.empty();
      }
      if (!idle) settle(cutSettle_.GetContext(), due(confirm(), false));
      (void)ctx.Sleep(kConfirmEvery);
    }
  }

  // ---- closing -----------------------------------------------------------------------------

  std::optional<base::Error> shutdown() {
    auto watchdog = utils::StopBlockedProducers(client_.get(), clock_);
    log_.Debug("closing");
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    stopReceive_.Cancel();
    client_->BeginDrain();
    if (receiver_.joinable()) receiver_.join();
    if (shipper_.joinable()) shipper_.join();
    // The lease thread goes on extending and acknowledging through the drain.
    base::Expected<void> drained = client_->Drain(kDrainTimeout);
    const base::Context flush = base::Context(clock_).WithTimeout(kFlushTimeout);
    base::Subscription cutOff = flush.OnDone([this] { cutSettle_.Cancel(); });
    stopLease_.Cancel();
    if (leaser_.joinable()) leaser_.join();
    const uint64_t confirmed = confirm();
    Work last = due(confirmed, false);
    Work rest = due(confirmed, true);
    last.Nack.insert(last.Nack.end(), rest.Nack.begin(), rest.Nack.end());
    last.Extend.clear();
    settle(cutSettle_.GetContext(), last);
    std::vector<base::Error> errs;
    if (flush.Done()) {
      base::Error timedOut(
          "timed out flushing Pub/Sub acknowledgements; source delivery may repeat");
      log_.Warn(timedOut.Text());
      errs.push_back(std::move(timedOut));
    }
    auto closed = utils::CloseVRX(*client_, conf_.ClientOptions);
    watchdog.Stop();
    if (!drained) errs.push_back(drained.error());
    if (!closed.Err) errs.push_back(closed.Err.error());
    if (errs.empty()) return std::nullopt;
    return base::Join(std::move(errs));
  }

  PubSubConfig conf_;
  const utils::Logger log_;
  base::Clock& clock_;
  std::unique_ptr<Subscription> sub_;
  std::unique_ptr<utils::TrackedSink> client_;
  const int64_t byteLimit_;  // 0: none

  // The receiver's alone, but for Confirm once trackerReady_ says the tracker exists: it is
  // made on the first shipment.
  std::unique_ptr<acktrack::ACKTracker> tracker_;
  std::atomic<bool> trackerReady_{false};
  acktrack::ACKDependency lastDependency_;
  uint64_t admitted_ = 0;
  uint64_t confirmed_ = 0;  // the lease thread's, then Close's

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> held_;     // pulled, not yet shipped
  std::deque<Entry> pending_;  // shipped, waiting for the platform
  std::vector<std::string> nacks_;
  int64_t outstandingBytes_ = 0;
  int64_t heldBytes_ = 0;
  int64_t seenBytes_ = 0, seenMessages_ = 0;  // of every message pulled
  std::atomic<bool> closing_{false};
  base::Instant startedAt_{};
  std::optional<base::Error> startErr_;

  base::CancelSource stopReceive_;
  base::CancelSource stopLease_;
  base::CancelSource cutSettle_;  // ends acknowledgement calls under way
  std::shared_ptr<base::Signal> stopped_;
  std::thread receiver_;
  std::thread shipper_;
  std::thread leaser_;
  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
};

}  // namespace

base::Duration RestartDelay(int streak) {
  constexpr base::Duration kFirst = 2s, kMax = 300s;
  base::Duration delay = kFirst;
  for (int i = 1; i < streak && delay < kMax; ++i) delay *= 2;
  return std::min(delay, kMax);
}

base::Expected<void> PubSubConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (SubName.empty()) return base::Error("missing sub_name");
  if (ProjectName.empty()) return base::Error("missing project_name");
  if (base::TrimSpace(ServiceAccountCreds).empty()) {
    return base::Error("missing service_account_creds");
  }
  return {};
}

base::Expected<utils::Started> NewPubSubAdapter(const base::Context& ctx, PubSubConfig conf) {
  const google::Endpoint api =
      google::ResolveEndpoint("PUBSUB_EMULATOR_HOST", "https://pubsub.googleapis.com");
  auto sub = std::make_unique<Subscription>(api.Root, conf.ProjectName, conf.SubName);
  TRY_ASSIGN(
      std::unique_ptr<google::Authorizer> auth,
      google::Authorizer::New(conf.ServiceAccountCreds, {kScope}, api.Emulated, sub->HTTP()));
  sub->SetAuthorizer(std::move(auth));
  TRY_ASSIGN(std::unique_ptr<utils::TrackedSink> client, utils::NewClient(ctx, conf.ClientOptions));
  auto adapter = std::make_unique<PubSubAdapter>(std::move(conf), std::move(sub), std::move(client),
                                                 ctx.GetClock());
  TRY_ASSIGN(std::shared_ptr<base::Signal> stopped, adapter->Start());
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace vrx_pubsub
