// The lease-and-confirm engine of the queue sources: eight batch slots, the receive loop, per
// batch a lease, the adapter's own preparation of the messages, registration with the
// acknowledgement tracker, the wait for the platform's acknowledgement and only then the
// settlement, and the shutdown that lets admitted batches finish within a fixed budget.
// Nothing is settled before every record made from it is acknowledged; a batch that fails
// settles nothing and its messages come back when their lease lapses.
//
// Only the receiver and the adapter's preparations hold threads: batches waiting for their
// acknowledgement are looked at by one confirmation pass on the clock's timer, and extensions,
// settlements and the shutdown's drain run on a small pool.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "base/worker_pool.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/tracker.h"
#include "support/sqsbatch/lease.h"
#include "support/sqsbatch/source.h"
#include "support/utils/client_view.h"

namespace sqsbatch {

inline constexpr int kSlots = 8;
inline constexpr base::Duration kShipAttemptTimeout = std::chrono::milliseconds(200);
inline constexpr base::Duration kShutdownBudget = std::chrono::seconds(10);

// What an adapter made of one batch.
struct Prepared {
  // Indexes into the batch, in received order, of the messages whose handling is complete;
  // the others are left for redrive.
  std::vector<size_t> ToDelete;
  // The latest record admitted for the batch; empty when nothing was admitted.
  acktrack::ACKDependency Dependency;
  bool Admitted = false;
};

// The adapter's handling of one batch, under the batch's context. An error fails the batch.
using PrepareBatch =
    std::function<base::Expected<Prepared>(const base::Context& batchCtx, const Batch& messages)>;

struct EngineOptions {
  vrxclient::ClientOptions ClientOptions;
  // Settle the messages of a batch that admitted nothing at once, without waiting for the
  // platform; otherwise a batch is registered whenever it has messages to settle.
  bool RegisterOnlyAdmitted = false;
  // Run on the receiver's thread once the receive loop and every batch have ended, before the
  // stopped signal closes.
  std::function<void()> AfterReceive;
};

class Engine {
 public:
  // `base` is the adapter's own context: only Close ends the engine's work. Its clock paces
  // the leases and the confirmation.
  Engine(const base::Context& base, std::unique_ptr<Source> source,
         std::unique_ptr<utils::TrackedSink> vrx, EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the receiver. Its failure within the first 2 seconds is returned (the ingestion
  // client is then closed); later it is reported through OnError and closes the signal.
  base::Expected<std::shared_ptr<base::Signal>> Start(PrepareBatch prepare);

  // Ships one record, retrying while the client is full for as long as ctx lives.
  base::Expected<acktrack::ACKDependency> ShipContext(const base::Context& ctx,
                                                      const vrxclient::MessagePtr& msg);

  // Stops receiving, lets admitted batches finish within the shutdown budget and closes the
  // ingestion client. A second call does nothing.
  base::Expected<void> Close();

 private:
  struct batch;
  struct delivery;
  using BatchPtr = std::shared_ptr<batch>;

  void makeContexts();
  void stopCollection(std::optional<base::Error> cause = std::nullopt);
  void receiveEvents();
  base::Expected<void> receiveBatches();
  void runBatch(const BatchPtr& b);
  base::Expected<bool> prepareAndRegister(batch& b);
  void park(const BatchPtr& b);
  void confirmPass(delivery& d, uint64_t generation);
  void wake();
  void armPass(base::Instant at);
  void settle(const BatchPtr& b);
  void finish(const BatchPtr& b, base::Expected<void> result);
  bool expectedClose(const base::Error& err) const;
  void putSlot(int slot);

  const base::Context base_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<utils::TrackedSink> vrx_;
  EngineOptions opts_;
  PrepareBatch prepare_;
  std::unique_ptr<acktrack::ACKTracker> tracker_;
  RenewalCompatibility renewal_;

  std::once_flag collectionOnce_;
  std::unique_ptr<base::CancelSource> collect_;
  std::unique_ptr<base::CancelSource> intake_;
  std::atomic<bool> isStop_{false};
  std::atomic<bool> closed_{false};

  std::mutex slotMu_;
  std::condition_variable slotCv_;
  std::vector<int> freeSlots_;
  std::optional<base::Error> batchFailure_;  // the first one queued; guarded by slotMu_

  // Numbering a batch and registering it is one step, and so is one confirmation pass.
  std::shared_ptr<delivery> delivery_;

  std::mutex receiverMu_;
  std::optional<base::Error> receiverErr_;
  std::shared_ptr<base::Signal> receiveStopped_;
  std::thread receiver_;
  // Last: its threads are joined before anything they use goes.
  base::WorkerPool pool_;
};

}  // namespace sqsbatch
