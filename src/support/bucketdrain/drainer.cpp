/*
 * One thread runs listing passes over a Source: lookForFiles walks the pages, and processListing
 * downloads a page's objects in parallel and ships them one at a time. A shipped object waits in
 * pendingDeletes_ until a confirmation sweep finds its record acknowledged, and is then removed
 * from the bucket. With SingleLoad there is a single pass and nothing is deleted. The pending
 * list, the tracker and the counter have no lock: they belong to the collection thread, and Close
 * touches them only after joining it.
 */
#include "support/bucketdrain/drainer.h"

#include <fmt/format.h>

#include <chrono>

#include "base/durations.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "lib/vrxclient/errors.h"
#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"
#include "support/utils/pipeliner.h"
#include "support/utils/ship_rule.h"

namespace bucketdrain {
namespace {

// Checked before the next object is taken, so the list holds 32 entries at most.
constexpr size_t kMaxPendingDeletes = 32;
constexpr auto kConfirmPoll = std::chrono::milliseconds(25);
constexpr auto kIdlePass = std::chrono::seconds(5);
constexpr auto kShipTimeout = std::chrono::seconds(10);
constexpr auto kDrainTimeout = std::chrono::seconds(60);
constexpr char kStream[] = "objects";

}  // namespace

// The client as the tracker sees it. During one confirmation sweep every Confirm must see the
// same unacknowledged records, so the sweep freezes a copy of them here (sequence numbers
// only: no payloads are held twice).
class Drainer::objectACKView final : public utils::TrackerClient {
 public:
  explicit objectACKView(utils::TrackedSink& client) : client_(client) {}
  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override {
    // Returns a copy, so the frozen list stays whole for the next Confirm of the sweep.
    if (observing) return snapshot;
    return client_.GetUnsent();
  }
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout) override {
    return client_.Ship(msg, timeout);
  }

  std::vector<vrxclient::SharedMessage> snapshot;
  bool observing = false;

 private:
  utils::TrackedSink& client_;
};

Drainer::Drainer(const base::Context& ctx, Options opts, std::unique_ptr<Source> source,
                 std::unique_ptr<utils::TrackedSink> client)
    : ctx_(ctx),
      clock_(ctx.GetClock()),
      opts_(std::move(opts)),
      source_(std::move(source)),
      client_(std::move(client)),
      stop_(ctx) {
  if (opts_.ParallelFetch < 1) opts_.ParallelFetch = 1;
  // With 0 workers a batch would start no thread and remove nothing; -1 cast to size_t would be
  // huge and give one thread per object.
  if (opts_.DeleteWorkers < 1) opts_.DeleteWorkers = 1;
}

// Destroying a joinable std::thread ends the process, so the task is joined here if Close did not
// do it. Nothing is drained or deleted on this path; pending objects stay in the bucket.
Drainer::~Drainer() {
  isStop_.store(true);
  stop_.Cancel();
  if (task_.joinable()) {
    client_->BeginDrain();
    task_.join();
  }
}

std::shared_ptr<base::Signal> Drainer::Start() {
  // Made before the thread starts, because collect closes it at its end. Start may be called once:
  // assigning over a running std::thread ends the process.
  stopped_ = base::Signal::Make();
  task_ = std::thread([this] { collect(); });
  return stopped_;
}

void Drainer::collect() {
  std::optional<base::Error> err;
  while (!isStop_.load()) {
    auto queued = lookForFiles();
    if (!queued) {
      err = std::move(queued).error();
      break;
    }
    if (opts_.SingleLoad) break;
    // An empty bucket is listed at most every five seconds; Close ends the pause.
    if (!*queued) (void)stop_.GetContext().Sleep(kIdlePass);
  }
  if (err) log_.Warn(fmt::format("{} stoppped with error: {}", opts_.Name, *err));
  stopped_->Close();
}

// Runs one pass and tells whether it queued a deletion. An error from processListing ends
// collection whatever the options say; only listing failures are subject to ListFailureStops.
base::Expected<bool> Drainer::lookForFiles() {
  std::string token;
  bool queued = false;
  while (!isStop_.load()) {
    auto page = source_->List(token);
    std::optional<base::Error> listErr;
    if (page) {
      TRY_ASSIGN(const bool q, processListing(page->Objects));
      queued = queued || q;
      // NextErr counts only when More is set; on a last page it is not looked at.
      if (!page->More) break;
      if (page->NextErr) {
        listErr = std::move(*page->NextErr);
      } else {
        token = page->Next;
        continue;
      }
    } else {
      listErr = std::move(page).error();
    }
    if (opts_.ListFailureStops) return std::move(*listErr);
    log_.Error(*listErr);
    if (opts_.SingleLoad) return std::move(*listErr);
    // What earlier pages queued is still returned, so a pass that shipped something before the
    // listing failed is followed by the next one without a pause.
    break;
  }
  return queued;
}

// Runs on the pipeline's workers, several at a time, so Fetch and Prepare must bear concurrent
// calls. A result without a payload means failure, and processListing skips it.
Drainer::fetchResult Drainer::download(const Object& obj) {
  fetchResult r{obj, std::nullopt, {}};
  // The limit is 104857600 bytes; an object of exactly that size is still downloaded.
  if (obj.Size > kMaxObjectSize) {
    log_.Warn(fmt::format("file {} too large ({})", obj.Name, obj.Size));
    return r;
  }
  log_.Debug(fmt::format("downloading file {} ({})", obj.Name, obj.Size));
  const base::Instant start = clock_.Steady();
  auto fetched = source_->Fetch(obj);
  if (!fetched) return r;
  auto payload = opts_.Prepare(obj.Name, std::move(fetched->Data));
  if (!payload) {
    log_.Error(payload.error());
    return r;
  }
  log_.Debug(fmt::format("file {} downloaded in {} ({})", obj.Name,
                         base::FormatDuration(clock_.Steady() - start), obj.Size));
  r.payload = std::move(*payload);
  r.identity = std::move(fetched->Identity);
  return r;
}

// Needs a set payload and empties it. True means that the record was admitted and that admitted_
// and lastDependency_ describe it; on false both are unchanged.
bool Drainer::processEvent(fetchResult& item) {
  auto msg = std::make_shared<vrxclient::protocol::DataMessage>();
  std::string data = std::move(item.payload->Data);
  auto& field = item.payload->Compressed ? msg->CompressedBundlePayload : msg->BundlePayload;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  field.assign(bytes, bytes + data.size());
  // Swapping with an empty string gives the buffer back, where clear() could keep the capacity.
  std::string().swap(data);  // one copy of a large object at a time
  msg->TimestampMs = static_cast<uint64_t>(base::UnixMillis(clock_.Now()));
  // Made at the first record; if that fails, the next object tries again. Since a pending deletion
  // exists only after a successful shipment, the confirmation code can count on view_ and
  // tracker_.
  if (!tracker_) {
    view_ = std::make_unique<objectACKView>(*client_);
    // One stream, with positions of up to 16 bytes; the markers used here take 8.
    auto tracker = acktrack::NewACKTracker(view_.get(), 1, 16);
    if (!tracker) {
      log_.Error(base::Wrapf(tracker.error(), "Ship(): {}"));
      return false;
    }
    tracker_ = std::move(*tracker);
  }
  acktrack::ACKDependency dep;
  base::Expected<void> shipped =
      utils::ShipByRule({.First = kShipTimeout}, {.Log = opts_.ClientOptions},
                        [&](base::Duration timeout) -> base::Expected<void> {
                          // The rule's callback returns only success or error, so the dependency
                          // leaves through the captured variable.
                          TRY_ASSIGN(dep, tracker_->Ship(msg, timeout));
                          return {};
                        });
  if (!shipped) return false;
  // Counts successful shipments only, so markers rise by one in shipping order: the first record
  // gets 1.
  admitted_++;
  lastDependency_ = dep;
  return true;
}

base::Expected<bool> Drainer::processListing(const std::vector<Object>& objects) {
  // Downloads overlap, but records go out in listing order, and at most ParallelFetch objects
  // are fetched and not yet shipped, so at most that many are held in memory.
  std::mutex producerMu;
  size_t produced = 0;
  // On a stop it reports the end of input, so no further download begins.
  auto producer = [&]() -> base::Expected<std::optional<Object>> {
    std::lock_guard<std::mutex> lock(producerMu);
    if (produced >= objects.size() || isStop_.load()) return std::optional<Object>();
    return std::optional<Object>(objects[produced++]);
  };
  TRY_ASSIGN(auto pipeline,
             (utils::Pipeliner<Object, fetchResult>::Start(
                 producer, opts_.ParallelFetch, [this](Object obj) { return download(obj); })));
  bool queued = false;
  // Errors in the loop leave by break, not return, so that the pipeline is closed before the
  // locals its producer refers to go away.
  std::optional<base::Error> err;
  for (;;) {
    // With a page of 40 objects that all ship, the first 32 go out without a sweep; before the
    // 33rd the list is full, and the loop waits until at least one is deleted.
    if (auto w = waitForDelivery(kMaxPendingDeletes); !w) {
      err = std::move(w).error();
      break;
    }
    // waitForDelivery also succeeds when a stop cut it short, so the flag is read again.
    if (isStop_.load()) break;
    auto next = pipeline->Next();
    if (!next) {
      err = std::move(next).error();
      break;
    }
    std::optional<fetchResult>& item = *next;
    // Next can block while a stop comes in; an object already downloaded is then dropped and
    // remains in the bucket.
    if (!item || isStop_.load()) break;
    if (!item->payload) continue;  // already reported; the object stays for a later pass
    const base::Instant start = clock_.Steady();
    const bool shipped = processEvent(*item);
    const std::string took = base::FormatDuration(clock_.Steady() - start);
    if (!shipped) {
      log_.Warn(
          fmt::format("file {} NOT processed in {} ({})", item->obj.Name, took, item->obj.Size));
      continue;
    }
    log_.Debug(fmt::format("file {} processed in {} ({})", item->obj.Name, took, item->obj.Size));
    if (opts_.SingleLoad) continue;
    // Moves the object out of item, so the messages that use its name have to come before.
    pendingDeletes_.push_back(pendingObjectDelete{admitted_, lastDependency_, std::move(item->obj),
                                                  std::move(item->identity)});
    queued = true;
  }
  // The next page is listed only once this one is deleted (or the adapter stops).
  if (!err) err = base::ErrorOf(waitForDelivery(1));
  pipeline->Close();
  if (err) return std::move(*err);
  return queued;
}

// Returns once fewer than `limit` deletions are pending, or on a stop, also with success. `limit`
// must be at least 1, since no size is below 0.
base::Expected<void> Drainer::waitForDelivery(size_t limit) {
  while (pendingDeletes_.size() >= limit && !isStop_.load()) {
    TRY(confirmDelete());
    if (pendingDeletes_.size() < limit) return {};
    // The pause hangs on ctx_, not on stop_, so a Close is noticed through isStop_ after the
    // current pause.
    if (!acktrack::Wait(ctx_, kConfirmPoll)) return *ctx_.Err();
  }
  return {};
}

base::Expected<void> Drainer::confirmDelete() {
  // A failed deletion is final: later calls, Close's included, return the same error and remove
  // nothing more.
  if (deleteErr_) return *deleteErr_;
  if (pendingDeletes_.empty()) return {};
  TRY_ASSIGN(const size_t n, confirmedDeletePrefix());
  return deleteConfirmedPrefix(n);
}

// Counts how many entries from the front of pendingDeletes_ are confirmed. The unsent list is read
// once, before the view is frozen.
base::Expected<size_t> Drainer::confirmedDeletePrefix() {
  TRY_ASSIGN(std::vector<vrxclient::SharedMessage> unsent, client_->GetUnsent());
  for (auto& m : unsent) {
    if (!m) continue;
    // The messages are shared with the client, so a new one is built instead of clearing the
    // payload in place.
    auto bare = std::make_shared<vrxclient::protocol::DataMessage>();
    bare->SeqNum = m->SeqNum;
    m = std::move(bare);
  }
  view_->snapshot = std::move(unsent);
  view_->observing = true;
  // Unfreezes the view on every way out, the early returns of TRY included; a view left frozen
  // would keep answering later Confirms with old records.
  struct reset {
    objectACKView& v;
    ~reset() {
      v.observing = false;
      v.snapshot.clear();
    }
  } resetView{*view_};

  // Each entry is offered with its dependency and then checked. With markers 5, 6 and 7 pending
  // and Confirm answering 5, 6 and 6, the third test finds 6 < 7 and the result is 2.
  for (size_t i = 0; i < pendingDeletes_.size(); i++) {
    const pendingObjectDelete& p = pendingDeletes_[i];
    TRY(tracker_->Candidate(kStream, base::BigEndian64(p.marker), p.dependency));
    TRY_ASSIGN(auto confirmed, tracker_->Confirm());
    auto it = confirmed.find(kStream);
    // The length is tested before the position is read as eight bytes.
    if (it == confirmed.end() || it->second.size() != 8 ||
        base::ReadBigEndian64(it->second) < p.marker) {
      return i;
    }
  }
  return pendingDeletes_.size();
}

base::Expected<void> Drainer::deleteConfirmedPrefix(size_t count) {
  if (count == 0) return {};
  // An empty slot means that the deletion was not attempted, which differs from one that failed.
  std::vector<std::optional<base::Expected<void>>> results(count);
  const size_t workers = std::min(count, static_cast<size_t>(opts_.DeleteWorkers));
  // A batch of one comes here too, even with eight workers configured.
  if (workers == 1) {
    for (size_t i = 0; i < count; i++) {
      results[i] = source_->Remove(pendingDeletes_[i].obj, pendingDeletes_[i].identity);
      if (opts_.StopAtFirstDeleteFailure && !*results[i] &&
          !source_->DeleteRace(results[i]->error())) {
        break;
      }
    }
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; w++) {
      threads.emplace_back([&] {
        // next++ gives each index to one thread, so no two write the same slot; pendingDeletes_ is
        // only read until the joins are done.
        for (size_t i = next++; i < count; i = next++) {
          results[i] = source_->Remove(pendingDeletes_[i].obj, pendingDeletes_[i].identity);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  source_->AfterDeletes();

  std::vector<pendingObjectDelete> kept;
  std::vector<base::Error> errors;
  // Keeps, in order, what failed, was not tried or is not yet confirmed. With five pending, a
  // count of 3 and a real failure on the second while the others succeed, entries 2, 4 and 5
  // remain.
  for (size_t i = 0; i < pendingDeletes_.size(); i++) {
    if (i < count && results[i]) {
      const base::Expected<void>& r = *results[i];
      if (r || source_->DeleteRace(r.error())) continue;
      errors.push_back(
          base::Wrap(r.error(), fmt::format("{}.DeleteObject(): {}", opts_.Name, r.error())));
    }
    kept.push_back(std::move(pendingDeletes_[i]));
  }
  pendingDeletes_ = std::move(kept);
  if (errors.empty()) return {};
  // Travels up through waitForDelivery, processListing and lookForFiles to collect, and so ends
  // collection.
  deleteErr_ = base::Join(std::move(errors));
  log_.Error(*deleteErr_);
  return *deleteErr_;
}

// Must not be called from the collection thread, which it joins. Concurrent callers wait in
// call_once until the first has finished.
base::Expected<void> Drainer::Close() {
  std::call_once(closeOnce_, [&] {
    isStop_.store(true);
    stop_.Cancel();
    client_->BeginDrain();
    if (task_.joinable()) task_.join();
    // Draining first lets more acknowledgements arrive for the one sweep that follows. A drain
    // error does not skip that sweep, which still needs the client, so closing comes last.
    std::optional<base::Error> err = base::ErrorOf(client_->Drain(kDrainTimeout));
    err = utils::JoinErrors(std::move(err), base::ErrorOf(confirmDelete()));
    auto closed = utils::CloseVRX(*client_, opts_.ClientOptions);
    closeErr_ = utils::JoinErrors(std::move(err), base::ErrorOf(std::move(closed.Err)));
  });
  if (closeErr_) return *closeErr_;
  return {};
}

}  // namespace bucketdrain
