// The delivery engine of the SQS adapters: eight batch slots, the receive loop, per batch a
// lease, the adapter's own preparation of the messages, registration with the
// acknowledgement tracker, the wait for the platform's acknowledgement and only then the
// delete, and the shutdown that lets admitted batches finish within a fixed budget. Nothing is
// deleted before every record made from it is acknowledged; a batch that fails deletes nothing
// and its messages come back when their visibility lapses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/aws/sqs.h"
#include "lib/vrxclient/options.h"
#include "support/acktrack/tracker.h"
#include "support/sqsbatch/lease.h"
#include "support/utils/client_view.h"

namespace sqsbatch {

inline constexpr int kSlots = 8;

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
using PrepareBatch = std::function<base::Expected<Prepared>(
    const base::Context& batchCtx, const std::vector<aws::SQSMessage>& messages)>;

struct EngineOptions {
  std::string QueueURL;
  vrxclient::ClientOptions ClientOptions;
  // Delete the messages of a batch that admitted nothing at once, without waiting for the
  // platform; otherwise a batch is registered whenever it has messages to delete.
  bool RegisterOnlyAdmitted = false;
  // Run on the receiver's thread once the receive loop and every batch have ended, before the
  // stopped signal closes.
  std::function<void()> AfterReceive;
};

class Engine {
 public:
  // `base` is the adapter's own context: only Close ends the engine's work.
  Engine(const base::Context& base, std::unique_ptr<aws::SQSClient> sqs,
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
  void makeContexts();
  void stopCollection(std::optional<base::Error> cause = std::nullopt);
  void receiveEvents();
  base::Expected<void> receiveBatches();
  void batchTask(std::vector<aws::SQSMessage> messages, base::Instant receipt, int slot);
  base::Expected<void> handleBatchSlot(const std::vector<aws::SQSMessage>& messages,
                                       base::Instant receipt, int slot);
  base::Expected<void> awaitDeliveryContext(const base::Context& ctx, int slot, uint64_t position);
  base::Expected<void> deleteBatch(BatchLease& lease, const std::vector<aws::SQSMessage>& msgs,
                                   const std::vector<size_t>& toDelete);
  bool expectedClose(const base::Error& err) const;
  void putSlot(int slot);

  const base::Context base_;
  std::unique_ptr<aws::SQSClient> sqs_;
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
  std::array<std::thread, kSlots> batchThreads_;
  std::optional<base::Error> batchFailure_;  // the first one queued; guarded by slotMu_

  // Numbering a batch and registering it is one step, and so is one observation.
  std::mutex mu_;
  uint64_t next_ = 0;
  std::array<uint64_t, kSlots> confirmed_{};
  base::Instant nextObservation_{};
  std::optional<base::Error> observationErr_;

  std::mutex receiverMu_;
  std::optional<base::Error> receiverErr_;
  std::shared_ptr<base::Signal> receiveStopped_;
  std::thread receiver_;
  std::thread drainer_;
};

}  // namespace sqsbatch
