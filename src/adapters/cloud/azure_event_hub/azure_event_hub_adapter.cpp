// Collection is fail-stop: a receiver that ends, an event without a position or a failed ship
// ends the adapter, and the first vendor failure is reported once. Confirmed positions tell
// the hub nothing; they only catch a partition whose history went back below what the
// platform already acknowledged, which then gets a new reset tag and a fresh connection.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "adapters/cloud/azure_event_hub/azure_event_hub.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "lib/eventhubs/hub.h"
#include "lib/vrxclient/errors.h"
#include "support/acktrack/tracker.h"
#include "support/utils/client_view.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/persistent_failure.h"
#include "support/utils/stop_blocked_producers.h"
#include "support/vendorerr/errors.h"
#include "support/vendorerr/notifier.h"

namespace vrx_azure_event_hub {
namespace {

using base::Duration;
using namespace std::chrono_literals;

// Marks a bad partition id or a bad event position. collectionInternalError recognises it, so it
// ends as a stall in the debug log instead of being reported as a vendor failure.
inline constexpr base::ErrorId errPositionInvalid{"event hub position invalid"};
// Caps two things that must agree: the streams the tracker accepts and the partitions discover
// lets into the set it knows.
constexpr int64_t kMaxStreams = 4096;
constexpr int64_t kMaxPositionBytes = 1024;
constexpr Duration kDiscoverEvery = 60s;
// Bounds one partition listing and one receiver start. The reset query uses the shorter close
// timeout, since it runs on the collect loop and holds up everything else there.
constexpr Duration kCallTimeout = 30s;
constexpr Duration kCloseTimeout = 2s;
// How long a repeated failure is tolerated before it counts as lasting. The same hour limits the
// wait for a full send buffer in ship.
constexpr Duration kEpisode = 1h;

// Errors that come from the adapter's own bookkeeping. Callers set stalled_ for these and do not
// record them as the hub's or the client's failure.
bool collectionInternalError(const base::Error& e) {
  return e.Is(errPositionInvalid) || e.Is(acktrack::ErrSequenceOrdering) ||
         e.Is(acktrack::ErrInvalidDependency) || e.Is(acktrack::ErrTrackerLimitExceeded);
}

// Cancellation can arrive as the specific error or as an error of the cancelled kind, so both are
// tested.
bool isCancel(const base::Error& e) {
  return e.Is(base::ErrCancelled) || e.Is(base::ErrorKind::kCancelled);
}

int64_t unixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Between 30 and 32.98828125 seconds, so several adapters do not confirm in step.
Duration ackInterval() {
  // If no random byte can be had, b stays 0 and the interval is exactly 30 seconds. The largest
  // byte, 255, adds 2,988,281,250 ns.
  uint8_t b = 0;
  if (auto r = base::RandomBytes(1); r && r->size() == 1) b = static_cast<uint8_t>((*r)[0]);
  return Duration(30'000'000'000LL + int64_t{b} * 11'718'750LL);
}

// Eight big-endian bytes of tag, then eight of sequence. Comparing such strings byte by byte gives
// numeric order with the tag first, so tag 2 with sequence 5 sorts above tag 1 with sequence 900.
// confirm splits the string at byte 8 again.
std::string position16(uint64_t tag, int64_t sequence) {
  return base::BigEndian64(tag) + base::BigEndian64(static_cast<uint64_t>(sequence));
}

// One unbroken run of failures. Success ends it by assigning a fresh value or erasing the map
// entry, so the next failure starts the hour again.
struct failureEpisode {
  base::SysTime since{};
  bool active = false;
  bool reported = false;
  // Starts the episode now if none is running; true once it has lasted an hour.
  bool failed(base::SysTime now) {
    if (!active) {
      active = true;
      since = now;
    }
    // The call that starts an episode returns false, as no time has passed. With a first failure
    // at 12:00, one at 12:59 is still tolerated and one at 13:00 is not.
    return now - since >= kEpisode;
  }
};

// A position that passed ValidPosition: a decimal offset, a sequence of 0 or more, and the
// enqueued time in nanoseconds since the epoch.
struct partitionPosition {
  std::string Offset;
  int64_t Sequence = 0;
  int64_t Enqueued = 0;
};

// One receiver's life on one partition. The event handler holds mu for a whole event, so retired,
// highSequence and last are changed under it. A restarted partition gets a new object, which lets
// resetCurrent tell old from new by pointer.
struct partitionState {
  std::mutex mu;
  bool retired = false;
  // The highest sequence handed to the tracker. It can be above last->Sequence when the hub
  // delivers an older event again.
  int64_t highSequence = 0;
  // Zero until the partition has had a reset; the generation's id then serves as the tag in its
  // positions.
  uint64_t tag = 0;
  std::optional<partitionPosition> last;
  std::shared_ptr<eventhubs::Listener> listener;
  base::CancelSource cancel;
  explicit partitionState(const base::Context& parent) : cancel(parent) {}
};
using statePtr = std::shared_ptr<partitionState>;

// What survives a failed receiver start, so the next discovery resumes at the same offset and the
// sequence given to the tracker does not fall.
struct partitionRetry {
  partitionPosition position;
  int64_t highSequence = 0;
};

// A snapshot taken when a reset is first considered. resetCurrent compares it with the present
// state, so a decision is dropped if the partition's receiver changed meanwhile.
struct partitionReset {
  uint64_t generation = 0;
  std::array<uint8_t, 32> source{};
  statePtr previous;
};

// The state of one collection run. The maps belong to the run task and have no lock; handlers and
// listener callbacks touch only the wake fields, the atomic flag, the id and the context.
struct generation {
  // Reset tags by partition. An entry stays after the reset is finished, because later receivers
  // and confirm both need it.
  std::map<std::string, uint64_t> tags;
  std::map<std::string, partitionReset> resets;
  uint64_t nextTag = 0;
  size_t runtimeCursor = 0;
  std::optional<std::string> runtimePreferred;
  uint64_t id = 1;
  base::CancelSource cancel;
  std::map<std::string, statePtr> parts;
  // The last sequence acknowledged under each partition's current tag. Without an entry, a
  // partition is not checked for a reset.
  std::map<std::string, int64_t> confirmed;
  // Atomic because listener callbacks read it on other threads while the run task sets it.
  std::atomic<bool> retiring{false};
  failureEpisode managementFailure;
  std::map<std::string, failureEpisode> runtimeFailure;
  std::map<std::string, failureEpisode> receiverFailures;
  std::map<std::string, partitionRetry> retryPositions;

  // The collect loop's wake-ups: a requested reset inspection, a stopped listener.
  std::mutex wakeMu;
  std::condition_variable wake;
  std::optional<std::string> resetRequested;
  bool stopped = false;

  explicit generation(const base::Context& parent) : cancel(parent) {}
  const base::Context& ctx() const { return cancel.GetContext(); }
};

// The hub connections: the primary one, and per partition the fresh one made at its last
// reset. Touched by the run task only.
class azureHub {
 public:
  azureHub(std::unique_ptr<eventhubs::Hub> primary, std::string connectionString)
      : hub_(std::move(primary)), connectionString_(std::move(connectionString)) {}

  base::Expected<std::vector<std::string>> Partitions(const base::Context& ctx) {
    TRY_ASSIGN(eventhubs::HubInfo info, hub_->GetRuntimeInformation(ctx));
    return std::move(info.PartitionIDs);
  }

  // Uses the partition's replacement connection if there is one, else the primary. A tag not seen
  // before makes a new connection: tag 2 with no replacement differs from 0, so a hub is opened,
  // while a later start with tag 2 finds it and reuses it.
  base::Expected<std::shared_ptr<eventhubs::Listener>> Receive(const base::Context& ctx,
                                                               const std::string& partition,
                                                               eventhubs::Handler handler,
                                                               const std::string& offset,
                                                               uint64_t resetTag) {
    eventhubs::Hub* use = hub_.get();
    auto it = replacement_.find(partition);
    if (it != replacement_.end()) use = it->second.second.get();
    const uint64_t current = it == replacement_.end() ? 0 : it->second.first;
    if (resetTag != 0 && resetTag != current) {
      // If this fails, the map is untouched, so the next attempt with the same tag tries to
      // connect again.
      TRY_ASSIGN(std::unique_ptr<eventhubs::Hub> fresh, eventhubs::Hub::New(connectionString_));
      if (it != replacement_.end()) {
        (void)it->second.second->Close(ctx.WithTimeout(kCloseTimeout));
      }
      // The raw pointer is taken before the owner moves into the map. The hub object itself does
      // not move, so the pointer stays valid for the call below.
      use = fresh.get();
      replacement_[partition] = {resetTag, std::move(fresh)};
    }
    return use->Receive(ctx, partition, std::move(handler), offset);
  }

  base::Expected<std::pair<eventhubs::PartitionInfo, base::SysTime>> PartitionRuntime(
      const base::Context& ctx, const std::string& partition) {
    TRY_ASSIGN(eventhubs::PartitionInfo info, hub_->GetPartitionInformation(ctx, partition));
    // Stamped when the answer is in hand, so the caller can check that the reading falls within
    // its own call.
    return std::make_pair(std::move(info), ctx.GetClock().Now());
  }

  // All the connections share the caller's one deadline, so a slow close leaves less time for
  // those after it.
  void Close(const base::Context& ctx) {
    (void)hub_->Close(ctx);
    for (auto& [p, r] : replacement_) (void)r.second->Close(ctx);
  }

 private:
  std::unique_ptr<eventhubs::Hub> hub_;
  std::string connectionString_;
  std::map<std::string, std::pair<uint64_t, std::unique_ptr<eventhubs::Hub>>> replacement_;
};

// Three kinds of thread meet here: the run task, which owns discovery, confirmation and resets;
// the hub's threads, which call the event handlers and end listeners; and the host, which calls
// Close. The host must call init before Start, since handlers and confirm use the tracker without
// checking it.
class EventHubAdapter final : public utils::VRXClient {
 public:
  EventHubAdapter(EventHubConfig conf, std::unique_ptr<azureHub> hub,
                  std::unique_ptr<utils::TrackedSink> client, std::array<uint8_t, 32> source,
                  const base::Context& ctx)
      : conf_(std::move(conf)),
        secrets_(eventhubs::ConnectionSecrets(conf_.ConnectionString)),
        vrxClient_(std::move(client)),
        hub_(std::move(hub)),
        cancel_(ctx),
        source_(source),
        ackEvery_(ackInterval()) {}

  // Close does its work once, so this is a no-op if the host has already closed the adapter.
  ~EventHubAdapter() override { (void)Close(); }

  base::Expected<void> init() {
    TRY_ASSIGN(tracker_, acktrack::NewACKTracker(vrxClient_.get(), kMaxStreams, kMaxPositionBytes));
    return {};
  }

  std::shared_ptr<base::Signal> Start() {
    run_ = std::thread([this] { run(); });
    return stopped_;
  }

  // closing_ is set before the cancel so that errors caused by the shutdown are not recorded as
  // failures. The client starts draining before the join because a handler may be blocked sending.
  // Later callers get the first call's result. It must not run on the run task, which would then
  // join itself.
  base::Expected<void> Close() override {
    std::call_once(closeOnce_, [this] {
      closing_ = true;
      cancel_.Cancel();
      notifier_.Close();
      vrxClient_->BeginDrain();
      utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(vrxClient_);
      // Joining (not only waiting for the stopped signal) keeps the adapter alive until the
      // run task, and its failure report, have finished.
      if (run_.joinable()) run_.join();
      // Drained only after the join: by then stopGeneration has retired the partitions in the
      // generation, so their handlers add no more records.
      auto result = utils::DrainCloseVRX(*vrxClient_, conf_.ClientOptions);
      closeErr_ = std::move(result.Err);
      watchdog.Stop();
    });
    return closeErr_;
  }

 private:
  utils::Logger log() const { return utils::Logger(conf_.ClientOptions); }
  void issue(std::string_view code) const {
    log().Debug(fmt::format("event hub collection: {}", code));
  }

  // Names the operation and passes the secrets along for redaction. A missing error still yields
  // one, so a listener that stopped silently can be described.
  base::Error vendorFailure(std::string_view op, const std::optional<base::Error>& err) const {
    if (!err) return base::Errorf("{}: vendor operation stopped without an error", op);
    return vendorerr::Wrap(op, *err, secrets_);
  }
  // For failures that will be retried: they go to the debug log and do not take the failure slot.
  void vendorDetail(std::string_view op, const base::Error& err) const {
    log().Debug("event hub vendor error: " + vendorFailure(op, err).Text());
  }
  void recordFailure(const base::Error& err) {
    std::lock_guard lk(failureMu_);
    // The first failure wins, since later ones are often only its consequences. Handlers, listener
    // callbacks and the run task can all get here.
    if (!failure_) failure_ = err;
  }
  // Errors seen once the context has ended or Close has begun are dropped as effects of the
  // shutdown.
  void vendorError(const base::Context& ctx, std::string_view op, const base::Error& err) {
    if (ctx.Done() || closing_) return;
    if (collectionInternalError(err)) {
      stalled_ = true;
      return;
    }
    recordFailure(vendorFailure(op, err));
  }
  // Ends the whole adapter, not just this partition: cancelling cancel_ also ends the generation's
  // context and so the collect loop. The caller holds st.mu. For the reasons not tested here, the
  // caller has already recorded a failure or set stalled_ where one applies.
  void freeze(partitionState& st, std::string_view reason) {
    st.retired = true;
    if (reason == "receiver_canceled" || reason == "tracker_limit") stalled_ = true;
    cancel_.Cancel();
    issue(reason);
  }
  void captureListenerFailure(generation& g, eventhubs::Listener& l) {
    // A listener that is still running has no final error to read, and one ended by the adapter's
    // own retirement has none worth keeping.
    if (closing_ || g.retiring || !l.Done()->IsClosed()) return;
    std::optional<base::Error> err = l.Err();
    if (!err || isCancel(*err) || err->Is(vrxclient::ErrClientClosed)) return;
    if (collectionInternalError(*err)) {
      stalled_ = true;
      return;
    }
    recordFailure(vendorFailure("ListenerHandle.Err()", err));
  }

  void run();
  base::Expected<void> collect(generation& g);
  base::Expected<void> discover(generation& g, bool initial);
  void monitor(const std::weak_ptr<generation>& gen, const statePtr& st);
  base::Expected<void> processPartitionEvent(const base::Context& handlerCtx, generation& g,
                                             const std::string& id, partitionState& st,
                                             const eventhubs::Event& ev);
  base::Expected<acktrack::ACKDependency> ship(const base::Context& ctx,
                                               const vrxclient::MessagePtr& msg);
  void stopGeneration(generation& g);
  void confirm(generation& g);
  void inspectOnePartition(generation& g, const std::vector<std::string>& listed);
  void inspectPartitionReset(generation& g, const std::string& id);
  void finishPartitionReset(generation& g, const std::string& id, partitionReset reset);
  bool resetCurrent(generation& g, const std::string& id, const partitionReset& reset) const;

  const EventHubConfig conf_;
  // Built from conf_, because the constructor's parameter has been moved from by then. It must
  // therefore stay declared after conf_.
  const std::vector<std::string> secrets_;
  std::unique_ptr<utils::TrackedSink> vrxClient_;
  std::unique_ptr<azureHub> hub_;
  std::unique_ptr<acktrack::ACKTracker> tracker_;
  base::CancelSource cancel_;
  std::shared_ptr<base::Signal> stopped_ = base::Signal::Make();
  std::once_flag closeOnce_;
  base::Expected<void> closeErr_;
  std::mutex failureMu_;
  // Written through recordFailure under failureMu_ and read once by run after the generation has
  // stopped.
  std::optional<base::Error> failure_;
  std::atomic<bool> closing_{false};
  // Set when collection ends for an internal reason. run mentions it only if there is no vendor
  // failure and the host did not ask for the close.
  std::atomic<bool> stalled_{false};
  // The shipping token: one record in flight across all partitions.
  std::mutex admissionMu_;
  std::condition_variable admissionCv_;
  bool admitting_ = false;
  vendorerr::Notifier notifier_;
  // Owns the generation for as long as the adapter lives. Handlers and listener callbacks hold
  // weak pointers made from it.
  std::shared_ptr<generation> final_;
  const std::array<uint8_t, 32> source_;
  const Duration ackEvery_;
  std::thread run_;
};

void EventHubAdapter::run() {
  auto g = std::make_shared<generation>(cancel_.GetContext());
  // Must be set before collect, since discover makes the handlers' weak pointers from it.
  final_ = g;
  (void)collect(*g);
  // Listeners are closed and handlers retired before the connections beneath them are closed.
  stopGeneration(*g);
  // A new context, because the adapter's own is usually cancelled by now and would leave the close
  // no time.
  hub_->Close(base::Context().WithTimeout(kCloseTimeout));
  std::optional<base::Error> failure;
  {
    std::lock_guard lk(failureMu_);
    failure = failure_;
  }
  if (!failure && stalled_ && !closing_) issue("internal_stall");
  // The failure is reported before the stopped signal, so the host never exits, or frees the
  // adapter, between the two.
  if (failure) log().Error(*failure);
  stopped_->Close();
}

// Leaves only with an error. run ignores that value, because whatever must be reported was
// recorded where it happened.
base::Expected<void> EventHubAdapter::collect(generation& g) {
  TRY(discover(g, true));
  base::Clock& clock = g.ctx().GetClock();
  // Saturating addition keeps the deadline at the end of the clock's range instead of wrapping
  // round to one already past.
  base::Instant nextAck = base::SatAdd(clock.Steady(), ackEvery_);
  base::Instant nextDiscover = base::SatAdd(clock.Steady(), kDiscoverEvery);
  while (true) {
    std::optional<std::string> reset;
    bool stopped = false;
    {
      std::unique_lock lk(g.wakeMu);
      // Wakes for a flag, for the nearer deadline or for cancellation, and the code below works
      // out which it was.
      g.ctx().Wait(
          g.wake, lk, [&] { return g.resetRequested || g.stopped; },
          std::min(nextAck, nextDiscover));
      stopped = g.stopped;
      reset = std::move(g.resetRequested);
      // Moving from an optional leaves it engaged, so without this reset the same request would be
      // seen on every pass.
      g.resetRequested.reset();
    }
    // Tested before the stopped flag, so a shutdown is returned as cancellation even if a listener
    // ended at the same moment.
    if (g.ctx().Done()) return *g.ctx().Err();
    if (stopped) return base::Error("event hub listener stopped");
    if (reset) {
      // Puts this partition first in the inspection that discover makes. The timers are skipped on
      // this pass, but their deadlines stand, so overdue work runs on the next.
      g.runtimePreferred = *reset;
      TRY(discover(g, false));
      continue;
    }
    const base::Instant now = clock.Steady();
    if (now >= nextDiscover) {
      // Counted from now, not from the missed deadline, so a slow pass is followed by one
      // discovery and not a burst of them.
      nextDiscover = base::SatAdd(now, kDiscoverEvery);
      TRY(discover(g, false));
    }
    if (now >= nextAck) {
      nextAck = base::SatAdd(now, ackEvery_);
      confirm(g);
    }
  }
}

// Lists the partitions and starts a receiver for each that has none. The first call is strict and
// fails on the first error; later calls log and retry until one failure has lasted an hour. A
// partition that drops out of the listing keeps its receiver.
base::Expected<void> EventHubAdapter::discover(generation& g, bool initial) {
  auto listed = hub_->Partitions(g.ctx().WithTimeout(kCallTimeout));
  if (!listed) {
    if (g.ctx().Done()) return *g.ctx().Err();
    // The initial test comes first, so a failed first listing is final and starts no episode.
    if (!initial && !g.managementFailure.failed(g.ctx().GetClock().Now())) {
      issue("discovery_retry");
      vendorDetail("GetRuntimeInformation()", listed.error());
      return {};
    }
    vendorError(g.ctx(), "GetRuntimeInformation()", listed.error());
    return listed.error();
  }
  g.managementFailure = {};
  // All ids are checked before a receiver is started, so a bad listing starts nothing.
  for (const std::string& id : *listed) {
    if (!ValidPartition(id)) {
      stalled_ = true;
      issue("partition_invalid");
      return base::Error(errPositionInvalid);
    }
  }
  // Partitions no longer listed still count if they have a receiver or a reset tag. With 4,000
  // listed and 97 others known, the total of 4,097 exceeds the limit.
  std::set<std::string> known(listed->begin(), listed->end());
  for (const auto& [id, st] : g.parts) known.insert(id);
  for (const auto& [id, tag] : g.tags) known.insert(id);
  if (known.size() > static_cast<size_t>(kMaxStreams)) {
    stalled_ = true;
    issue("partition_limit");
    return base::Error(acktrack::ErrTrackerLimitExceeded);
  }
  const std::set<std::string> current(listed->begin(), listed->end());
  std::erase_if(g.receiverFailures, [&](const auto& kv) { return !current.count(kv.first); });
  std::erase_if(g.retryPositions, [&](const auto& kv) { return !current.count(kv.first); });
  // Inspected before the loop below, so a partition whose reset finishes here leaves parts and
  // gets its new receiver, with the new tag, in this same pass.
  if (!initial) inspectOnePartition(g, *listed);

  // Receivers hold their handlers, which must not hold the generation that holds them.
  std::weak_ptr<generation> gp = final_;
  for (const std::string& id : *listed) {
    if (g.ctx().Done()) return *g.ctx().Err();
    // A partition with an unfinished reset must wait: a receiver started now would stop its state
    // matching the snapshot the reset was based on.
    if (g.resets.count(id) || g.parts.count(id)) continue;
    auto st = std::make_shared<partitionState>(g.ctx());
    if (auto t = g.tags.find(id); t != g.tags.end()) st->tag = t->second;
    std::string offset;
    // Resumes after a failed start. Restoring highSequence as well keeps the tracker's positions
    // from falling if the hub delivers older events.
    if (auto r = g.retryPositions.find(id); r != g.retryPositions.end()) {
      st->last = r->second.position;
      st->highSequence = r->second.highSequence;
      offset = r->second.position.Offset;
    }
    // The state owns the listener, which holds the handler; a strong pointer in the handler would
    // close that circle and nothing in it would be freed.
    std::weak_ptr<partitionState> weak = st;
    eventhubs::Handler handler = [this, gp, id, weak](const base::Context& hctx,
                                                      const eventhubs::Event& ev) {
      statePtr s = weak.lock();
      std::shared_ptr<generation> g = gp.lock();
      if (!s || !g) return base::Expected<void>(base::Error(base::ErrCancelled));
      return processPartitionEvent(hctx, *g, id, *s, ev);
    };
    auto listener =
        hub_->Receive(g.ctx().WithTimeout(kCallTimeout), id, std::move(handler), offset, st->tag);
    // Success without a listener leaves nothing to watch or close, so it ends collection as an
    // internal fault and is not retried.
    if (listener && *listener == nullptr) {
      st->cancel.Cancel();
      stalled_ = true;
      issue("receiver_handle_invalid");
      return base::Error("event hub receiver returned no listener");
    }
    if (listener) {
      // Stored before monitor is called, which takes the listener from the state.
      st->listener = *listener;
      g.parts[id] = st;
      g.receiverFailures.erase(id);
      g.retryPositions.erase(id);
      monitor(gp, st);
      continue;
    }
    // Cancelled before mu is taken: a handler that already started may hold mu while it waits in
    // ship, and this is what makes it give up.
    st->cancel.Cancel();
    {
      std::lock_guard lk(st->mu);
      st->retired = true;
      // Events may have been handled before the start failed; their last position is kept so the
      // retry continues from there.
      if (st->last) g.retryPositions[id] = {*st->last, st->highSequence};
    }
    if (g.ctx().Done()) return *g.ctx().Err();
    issue("receiver_start_failed");
    // Each partition has its own episode, so one failing partition does not use up another's hour.
    if (initial || g.receiverFailures[id].failed(g.ctx().GetClock().Now())) {
      vendorError(g.ctx(), "Receive()", listener.error());
      return listener.error();
    }
    issue("receiver_start_retry");
    vendorDetail("Receive()", listener.error());
  }
  return {};
}

// Runs when the listener ends, on the thread that ended it; it only raises flags.
void EventHubAdapter::monitor(const std::weak_ptr<generation>& gen, const statePtr& st) {
  std::weak_ptr<partitionState> weak = st;
  std::shared_ptr<eventhubs::Listener> listener = st->listener;
  std::weak_ptr<eventhubs::Listener> weakListener = listener;
  listener->Done()->OnClose([this, gen, weak, weakListener] {
    statePtr s = weak.lock();
    std::shared_ptr<eventhubs::Listener> l = weakListener.lock();
    std::shared_ptr<generation> g = gen.lock();
    // An end that follows a cancel is expected. finishPartitionReset cancels the partition before
    // closing its listener for this reason, so a reset does not stop the adapter.
    if (!s || !l || !g || g->ctx().Done() || s->cancel.GetContext().Done()) return;
    captureListenerFailure(*g, *l);
    if (g->ctx().Done()) return;
    // Set even when a failure was just recorded, which is harmless because run gives a recorded
    // failure precedence.
    stalled_ = true;
    issue("listener_stopped");
    // Setting the flag under the loop's mutex means the wake-up cannot fall between the loop's
    // test and its sleep.
    std::lock_guard lk(g->wakeMu);
    g->stopped = true;
    g->wake.notify_all();
  });
}

// Checks the event's position, ships the body, then gives the tracker the position with the send
// it depends on. An event out of order is still shipped; it only prompts a reset inspection.
base::Expected<void> EventHubAdapter::processPartitionEvent(const base::Context& handlerCtx,
                                                            generation& g, const std::string& id,
                                                            partitionState& st,
                                                            const eventhubs::Event& ev) {
  // Held through the ship as well, so one partition's events are sent and recorded one at a time
  // in arrival order.
  std::lock_guard lk(st.mu);
  const base::Context& work = st.cancel.GetContext();
  if (st.retired || work.Done()) return base::Error(base::ErrCancelled);
  if (handlerCtx.Done()) {
    // The partition itself is still live, so the receiver was cancelled from outside the adapter.
    // Going on could skip events, so collection stops.
    freeze(st, "receiver_canceled");
    return handlerCtx.Err().value_or(base::Error(base::ErrCancelled));
  }
  // The position: all three annotations, a decimal offset and a time that survives the trip
  // through nanoseconds.
  std::optional<partitionPosition> pos;
  if (ev.HasAnnotations && ev.Offset && ev.Sequence && ev.EnqueuedMs) {
    int64_t nanos = 0;
    // The multiplication overflows above 9,223,372,036,854 ms; such a time is refused as invalid
    // metadata.
    if (!__builtin_mul_overflow(*ev.EnqueuedMs, int64_t{1'000'000}, &nanos) &&
        ValidPosition(*ev.Offset, *ev.Sequence, nanos)) {
      pos = partitionPosition{*ev.Offset, *ev.Sequence, nanos};
    }
  }
  if (!pos) {
    // Recorded before freeze cancels the adapter, so the run task finds the failure when the
    // cancel wakes it.
    recordFailure(vendorFailure("event hub event", base::Error("invalid event metadata")));
    freeze(st, "event_invalid");
    return base::Error(errPositionInvalid);
  }
  // An event at exactly the last position is a repeat: it skips the order checks and is shipped
  // again.
  if (st.last && (st.last->Sequence != pos->Sequence || st.last->Offset != pos->Offset)) {
    int64_t lastOffset = 0;
    int64_t offset = 0;
    std::from_chars(st.last->Offset.data(), st.last->Offset.data() + st.last->Offset.size(),
                    lastOffset);
    std::from_chars(pos->Offset.data(), pos->Offset.data() + pos->Offset.size(), offset);
    // Both values must rise. After sequence 41, a 40 asks for an inspection, a 43 only logs a gap,
    // and a 42 with a higher offset passes silently. The offsets were validated when stored, so
    // the parse results need no check.
    if (pos->Sequence <= st.last->Sequence || offset <= lastOffset) {
      issue("position_order_invalid");
      std::lock_guard wl(g.wakeMu);
      // An earlier request still waiting is kept. The loop takes one partition at a time, and
      // others come up in the regular inspections.
      if (!g.resetRequested) g.resetRequested = id;
      g.wake.notify_all();
    } else if (pos->Sequence != st.last->Sequence + 1) {
      issue("sequence_gap");
    }
  }
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  msg->TextPayload = ev.Body;
  // The record carries the time it was taken, not the hub's enqueued time.
  msg->TimestampMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               work.GetClock().Now().time_since_epoch())
                                               .count());
  // Sent under the partition's own context, so cancelling the partition, the generation or the
  // adapter ends the wait.
  auto dep = ship(work, msg);
  if (!dep && work.Done()) {
    // The partition was cancelled while sending, which is a normal end: it is retired without
    // recording a failure or stopping the rest.
    st.retired = true;
    if (dep.error().Is(vrxclient::ErrClientClosed)) return {};
    return dep.error();
  }
  if (!dep) {
    const base::Error& e = dep.error();
    std::optional<base::Error> wrapped;
    // Recorded as a vendor failure only if it is not a consequence of shutdown, a closed client or
    // the adapter's own bookkeeping.
    if (!g.ctx().Done() && !e.Is(vrxclient::ErrClientClosed) && !isCancel(e) &&
        !collectionInternalError(e)) {
      wrapped = vendorFailure("Ship()", e);
      recordFailure(*wrapped);
    }
    if (collectionInternalError(e)) stalled_ = true;
    freeze(st, "send_stopped");
    if (e.Is(vrxclient::ErrClientClosed)) return {};
    return wrapped.value_or(e);
  }
  const uint64_t tag = st.tag != 0 ? st.tag : g.id;
  // The sequence given to the tracker never falls within a state. With 50 already recorded, a
  // redelivered event 40 is entered as 50.
  int64_t seq = std::max(st.highSequence, pos->Sequence);
  if (st.last) seq = std::max(seq, st.last->Sequence);
  // Comes after the ship because the position may count as confirmed only through the send it
  // depends on.
  if (auto r = tracker_->Candidate(id, position16(tag, seq), *dep); !r) {
    freeze(st, "tracker_limit");
    return r.error();
  }
  st.highSequence = seq;
  // Follows the event actually seen, even downwards. After 50 and then 40, last is 40 and
  // highSequence 50, so a following 41 counts as in order.
  st.last = *pos;
  return {};
}

// Sends one record once the adapter's single slot is free, retrying while the client's buffer is
// full. Any other error goes straight back to the caller.
base::Expected<acktrack::ACKDependency> EventHubAdapter::ship(const base::Context& ctx,
                                                              const vrxclient::MessagePtr& msg) {
  // The token: a partition waiting for it gives up when its own context ends.
  {
    std::unique_lock lk(admissionMu_);
    if (!ctx.Wait(admissionCv_, lk, [&] { return !admitting_; })) {
      return ctx.Err().value_or(base::Error(base::ErrCancelled));
    }
    admitting_ = true;
  }
  // Gives the slot back on every return path. One waiter is woken, as only one can take it.
  struct release {
    EventHubAdapter* a;
    ~release() {
      std::lock_guard lk(a->admissionMu_);
      a->admitting_ = false;
      a->admissionCv_.notify_one();
    }
  } token{this};
  base::Clock& clock = ctx.GetClock();
  const base::Instant start = clock.Steady();
  bool warned = false;
  while (!ctx.Done()) {
    // Each attempt waits at most a second, so cancellation and the total wait are looked at
    // regularly.
    auto dep = tracker_->Ship(msg, 1s);
    if (dep || !dep.error().Is(vrxclient::ErrBufferFull)) return dep;
    const Duration waited = clock.Steady() - start;
    if (waited >= 10s && !warned) {
      warned = true;
      log().Debug("stream falling behind");
    }
    // After an hour the full buffer is returned as an error, which processPartitionEvent records
    // as a failed ship and which ends the adapter.
    if (waited >= kEpisode) return base::Error(vrxclient::ErrBufferFull);
    (void)acktrack::Wait(ctx, 10ms);
  }
  return ctx.Err().value_or(base::Error(base::ErrCancelled));
}

void EventHubAdapter::stopGeneration(generation& g) {
  // Done before retiring is set, because captureListenerFailure ignores listeners of a retiring
  // generation.
  for (auto& [id, st] : g.parts) {
    if (st->listener) captureListenerFailure(g, *st->listener);
  }
  g.retiring = true;
  g.cancel.Cancel();
  // One two-second deadline covers all the listeners together, however many there are.
  const base::Context deadline = base::Context().WithTimeout(kCloseTimeout);
  for (auto& [id, st] : g.parts) {
    st->cancel.Cancel();
    if (st->listener) (void)st->listener->Close(deadline);
  }
  // Taking each mu waits for a handler still at work. The contexts were cancelled above, so a
  // handler waiting in ship gives up and releases it.
  for (auto& [id, st] : g.parts) {
    std::lock_guard lk(st->mu);
    st->retired = true;
  }
}

// Copies acknowledged sequences from the tracker into g.confirmed, the baseline for reset checks.
// A failed read is only logged and the old baseline stays.
void EventHubAdapter::confirm(generation& g) {
  auto confirmed = tracker_->Confirm();
  if (!confirmed) {
    issue("ack_observation_failed");
    return;
  }
  for (const auto& [id, position] : *confirmed) {
    auto t = g.tags.find(id);
    const uint64_t expected = t != g.tags.end() ? t->second : g.id;
    // Skips positions from before a reset. If the partition now has tag 2 and the tracker still
    // reports tag 1 with sequence 900, storing 900 would make the new history look reset again.
    if (position.size() != 16 || base::ReadBigEndian64(position.substr(0, 8)) != expected) {
      continue;
    }
    g.confirmed[id] = static_cast<int64_t>(base::ReadBigEndian64(position.substr(8, 8)));
  }
}

// Inspects at most one partition per discovery, as each may cost a call to the hub: first an
// unfinished reset, then the partition an event pointed to, then the next one in turn that has a
// confirmed position.
void EventHubAdapter::inspectOnePartition(generation& g, const std::vector<std::string>& listed) {
  for (const std::string& id : listed) {
    if (g.resets.count(id)) return inspectPartitionReset(g, id);
  }
  if (g.runtimePreferred) {
    std::string preferred = std::move(*g.runtimePreferred);
    g.runtimePreferred.reset();
    if (std::find(listed.begin(), listed.end(), preferred) != listed.end()) {
      return inspectPartitionReset(g, preferred);
    }
  }
  if (listed.empty()) return;
  for (size_t step = 0; step < listed.size(); ++step) {
    // The remainder is needed because the listing may have shrunk since the cursor was stored.
    // With three partitions, cursor 2 and only the first confirmed, this tries the third, then the
    // first, and leaves the cursor at 1.
    const std::string& id = listed[g.runtimeCursor % listed.size()];
    g.runtimeCursor = (g.runtimeCursor + 1) % listed.size();
    if (g.confirmed.count(id)) return inspectPartitionReset(g, id);
  }
}

// True only when the answer names this hub and partition, is consistent in itself and ends below
// the confirmed sequence. With 500 confirmed, a last sequence of 120 is proof and 500 is not.
// Anything missing or malformed counts as no proof, since a false reset would drop a working
// receiver.
bool runtimeProvesReset(const eventhubs::PartitionInfo& info, const std::string& hub,
                        const std::string& id, int64_t confirmed) {
  if (info.HubPath != hub || info.PartitionID != id) return false;
  if (info.LastSequence <= 0) return false;
  if (info.BeginSequence < 0 || info.BeginSequence > info.LastSequence) return false;
  if (!info.LastEnqueued) return false;
  const int64_t enqueued = unixNanos(*info.LastEnqueued);
  if (enqueued <= 0) return false;
  int64_t offset = 0;
  const std::string& o = info.LastOffset;
  auto [p, ec] = std::from_chars(o.data(), o.data() + o.size(), offset);
  if (o.empty() || ec != std::errc() || p != o.data() + o.size() || offset <= 0) return false;
  if (!ValidPosition(o, info.LastSequence, enqueued)) return false;
  return info.LastSequence < confirmed;
}

// Compares the hub's view of a partition with what was confirmed and, on proof, gives it a new tag
// and retires its receiver. It starts nothing itself; the discover call around it does that.
void EventHubAdapter::inspectPartitionReset(generation& g, const std::string& id) {
  if (auto r = g.resets.find(id); r != g.resets.end()) {
    return finishPartitionReset(g, id, r->second);
  }
  auto c = g.confirmed.find(id);
  if (c == g.confirmed.end() || g.ctx().Done() || closing_) return;
  const int64_t confirmedSeq = c->second;
  auto fp = SourceFingerprint(conf_.ConnectionString);
  auto cs = eventhubs::ParseConnectionString(conf_.ConnectionString);
  if (!fp || !cs || *fp != source_) return;
  auto pit = g.parts.find(id);
  partitionReset reset{g.id, source_, pit == g.parts.end() ? nullptr : pit->second};

  base::Clock& clock = g.ctx().GetClock();
  // The clock is read on both sides of the call so that a reading stamped outside this span can be
  // rejected as stale.
  const base::SysTime before = clock.Now();
  const base::Context call = g.ctx().WithTimeout(kCloseTimeout);
  auto runtime = hub_->PartitionRuntime(call, id);
  const base::SysTime after = clock.Now();
  const bool late = call.Done();
  // The call may take two seconds, during which the adapter can begin closing; the answer is then
  // dropped.
  if (!resetCurrent(g, id, reset)) return;
  if (!runtime || late) {
    issue("partition_runtime_wait");
    const base::Error err = runtime ? base::Error("request timed out") : runtime.error();
    vendorDetail("GetPartitionInformation()", err);
    failureEpisode& ep = g.runtimeFailure[id];
    // The host is told once per episode, and again only if Notify did not accept it. Collection
    // goes on, since failing to inspect does not stop events arriving.
    if (ep.failed(clock.Now()) && !ep.reported && conf_.ClientOptions.OnError) {
      base::Error e = utils::PersistentVendorFailure(vendorFailure(
          "GetPartitionInformation() unavailable for a continuous retry interval", err));
      ep.reported = notifier_.Notify(e, conf_.ClientOptions.OnError);
    }
    return;
  }
  g.runtimeFailure.erase(id);
  if (runtime->second < before || runtime->second > after) {
    issue("partition_runtime_stale");
    return;
  }
  auto still = g.confirmed.find(id);
  if (still == g.confirmed.end() || still->second != confirmedSeq ||
      !runtimeProvesReset(runtime->first, cs->EntityPath, id, confirmedSeq)) {
    return;
  }
  // Tags start above the generation's id, which untagged partitions use. With id 1, the first
  // reset gets tag 2 and the next, on whichever partition, tag 3.
  g.nextTag = std::max(g.nextTag, g.id);
  if (g.nextTag == UINT64_MAX) {
    issue("partition_reset_limit");
    return;
  }
  g.tags[id] = ++g.nextTag;
  // Kept until finishPartitionReset completes, so an interrupted reset is resumed by the next
  // inspection without a new tag.
  g.resets[id] = reset;
  // The old sequence belongs to the lost history; left here, it would prove another reset at the
  // next inspection.
  g.confirmed.erase(id);
  issue("partition_history_gap");
  finishPartitionReset(g, id, reset);
}

bool EventHubAdapter::resetCurrent(generation& g, const std::string& id,
                                   const partitionReset& reset) const {
  if (g.ctx().Done() || cancel_.GetContext().Done() || closing_ || g.retiring) return false;
  if (reset.generation != g.id || reset.source != source_) return false;
  auto it = g.parts.find(id);
  const statePtr current = it == g.parts.end() ? nullptr : it->second;
  // Compares pointers, so a replaced receiver does not match. If the partition had no receiver and
  // still has none, both are null and the reset stands.
  return current == reset.previous;
}

void EventHubAdapter::finishPartitionReset(generation& g, const std::string& id,
                                           partitionReset reset) {
  if (!resetCurrent(g, id, reset)) return;
  if (reset.previous) {
    // Cancelled first, so that monitor ignores the listener's end and a handler waiting in ship
    // releases mu for the lock below.
    reset.previous->cancel.Cancel();
    {
      std::lock_guard lk(reset.previous->mu);
      reset.previous->retired = true;
    }
    if (reset.previous->listener) {
      (void)reset.previous->listener->Close(g.ctx().WithTimeout(kCloseTimeout));
    }
  }
  // Checked again because the close may have taken up to two seconds. If it fails, the entry in
  // resets remains.
  if (!resetCurrent(g, id, reset)) return;
  g.parts.erase(id);
  // The saved offset belongs to the old history, so the new receiver must not resume from it.
  g.retryPositions.erase(id);
  g.receiverFailures.erase(id);
  g.resets.erase(id);
  issue("partition_reset");
}

}  // namespace

base::Expected<void> EventHubConfig::Validate() const {
  TRY(utils::ValidateClientOptions(ClientOptions));
  if (ConnectionString.empty()) return base::Error("missing connection_string");
  return {};
}

bool ValidPartition(std::string_view id) {
  // Valid UTF-8 is established first, so the loop below decodes whole characters and moves forward
  // each time.
  if (id.empty() || id.size() > 1024 || !base::IsValidUTF8(id)) return false;
  for (size_t i = 0; i < id.size();) {
    char32_t r = 0;
    i += base::DecodeRune(id, i, r);
    // Refuses the control ranges 0 to 31 and 127 to 159; the second can only be seen in decoded
    // characters, not in single bytes.
    if (r <= 31 || (r >= 127 && r <= 159)) return false;
  }
  return true;
}

bool ValidPosition(std::string_view offset, int64_t sequence, int64_t enqueuedNanos) {
  if (offset.empty() || offset.size() > 19) return false;
  for (char c : offset) {
    // Needed besides from_chars, which would accept a leading minus sign.
    if (c < '0' || c > '9') return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), v);
  // Nineteen digits can still be too large: 9223372036854775807 passes and 9223372036854775808 is
  // out of range.
  if (ec != std::errc() || p != offset.data() + offset.size()) return false;
  return sequence >= 0 && enqueuedNanos > 0;
}

base::Expected<std::array<uint8_t, 32>> SourceFingerprint(std::string_view connectionString) {
  TRY_ASSIGN(eventhubs::ConnectionString cs, eventhubs::ParseConnectionString(connectionString));
  if (cs.EntityPath.empty()) return base::Error("key \"EntityPath\" must not be empty");
  std::string host = cs.Host;
  for (char& ch : host) {
    // Host names ignore case, so two spellings of one host give the same fingerprint. The hub name
    // is hashed as written.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string data = "event-hubs";
  // The zero byte keeps the parts apart; without it, host ab with hub c would hash the same as
  // host a with hub bc.
  data += '\0';
  data += host;
  data += '\0';
  data += cs.EntityPath;
  data += '\0';
  data += "$Default";
  const base::Digest d = base::Sha256(data);
  std::array<uint8_t, 32> out{};
  std::string_view bytes = base::DigestBytes(d);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

namespace {

// Parses the connection string as the hub client will, with every failure redacted.
base::Expected<std::pair<std::unique_ptr<azureHub>, std::array<uint8_t, 32>>> openHub(
    const std::string& connectionString) {
  // Collected before parsing, so that even a parse error can be redacted.
  const std::vector<std::string> secrets = eventhubs::ConnectionSecrets(connectionString);
  auto source = SourceFingerprint(connectionString);
  if (!source) return vendorerr::Wrap("event hub connection", source.error(), secrets);
  auto hub = eventhubs::Hub::New(connectionString);
  if (!hub) return vendorerr::Wrap("event hub connection", hub.error(), secrets);
  return std::make_pair(std::make_unique<azureHub>(std::move(*hub), connectionString), *source);
}

// Hands the hub and the client to a new adapter and starts its thread. The stopped signal is
// fetched before the adapter is moved into the result.
base::Expected<utils::Started> start(EventHubConfig conf, std::unique_ptr<azureHub> hub,
                                     std::array<uint8_t, 32> source,
                                     std::unique_ptr<utils::TrackedSink> client,
                                     base::Clock& clock) {
  // Nothing but Close ends the adapter's work: the host's context only made the client.
  auto adapter = std::make_unique<EventHubAdapter>(std::move(conf), std::move(hub),
                                                   std::move(client), source, base::Context(clock));
  // The run task has not started, so this Close only shuts the client down, and the caller gets
  // the tracker's error.
  if (auto r = adapter->init(); !r) {
    (void)adapter->Close();
    return r.error();
  }
  std::shared_ptr<base::Signal> stopped = adapter->Start();
  return utils::Started{std::move(adapter), std::move(stopped)};
}

}  // namespace

base::Expected<utils::Started> NewEventHubAdapter(const base::Context& ctx, EventHubConfig conf) {
  // The connection string is checked first, so a bad one fails before a client is made.
  TRY_ASSIGN(auto hub, openHub(conf.ConnectionString));
  auto client = utils::NewClient(ctx, conf.ClientOptions);
  if (!client) {
    // No adapter owns the hub yet, so it must be closed here.
    hub.first->Close(base::Context().WithTimeout(kCloseTimeout));
    return client.error();
  }
  return start(std::move(conf), std::move(hub.first), hub.second, std::move(*client),
               ctx.GetClock());
}

base::Expected<utils::Started> StartEventHubAdapter(EventHubConfig conf,
                                                    std::unique_ptr<utils::TrackedSink> client,
                                                    base::Clock& clock) {
  TRY_ASSIGN(auto hub, openHub(conf.ConnectionString));
  return start(std::move(conf), std::move(hub.first), hub.second, std::move(client), clock);
}

}  // namespace vrx_azure_event_hub
