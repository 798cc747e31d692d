// AckBuffer holds every record handed to the client until the platform acknowledges it. It
// numbers each admitted message, decides which ones ask for an acknowledgement, limits
// admission to the platform's window (and optionally to a byte limit and a shared budget),
// hands messages to the connection in order, releases them on cumulative acknowledgements and
// makes everything unacknowledged deliverable again after a reconnection.
//
// The slots are a ring that grows with the messages held and shrinks when they leave, so a huge
// window named by the platform costs nothing until messages fill it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "lib/vrxclient/byte_budget.h"
#include "lib/vrxclient/options.h"
#include "lib/vrxclient/protocol.h"
#include "lib/vrxclient/receipt.h"
#include "lib/vrxclient/wake.h"

namespace vrxclient {

using MessagePtr = std::shared_ptr<protocol::DataMessage>;
using SharedMessage = std::shared_ptr<const protocol::DataMessage>;

// One message handed to the connection. ForceAck marks the last live message of a drain,
// which goes out asking for an acknowledgement while the held one stays as it was.
struct Delivery {
  SharedMessage Message;
  bool ForceAck = false;
};

// The estimated bytes of a message: its texts and byte strings, a walk of its JSON payload with
// fixed overheads, and 256.
uint64_t EstimateMessageSize(const protocol::DataMessage& msg);

class AckBuffer {
 public:
  static base::Expected<std::unique_ptr<AckBuffer>> New(const AckBufferOptions& opts,
                                                        base::Clock& clock = base::Clock::Real());
  AckBuffer(const AckBufferOptions& opts, base::Clock& clock);
  ~AckBuffer();

  // Admits a message, waiting for room: a timeout of 0 waits without limit, a negative one not
  // at all. The receipt state (if any) moves with the message; `maxSends` limits transmissions.
  base::Expected<void> Add(MessagePtr msg, base::Duration timeout,
                           std::shared_ptr<ReceiptState> receipt = nullptr, uint32_t maxSends = 0);
  // Admits messages from the front of msgs while there is room, under one lock and without
  // waiting, each as Add would; returns how many (the admitted pointers are moved out). Fails
  // with ErrClientClosed once admission has stopped.
  base::Expected<size_t> AddAvailable(std::span<MessagePtr> msgs);

  // The platform's cumulative acknowledgement of everything up to seq.
  base::Expected<void> Ack(uint64_t seq);

  // Appends up to `max` messages for delivery, in order, under one lock. When there is nothing,
  // the next change that makes something deliverable calls the delivery notifier once.
  size_t TakeForDelivery(std::vector<Delivery>& out, size_t max);
  // Called (outside the buffer's lock) when delivery can go on after TakeForDelivery found
  // nothing. Set before the first admission.
  void SetDeliveryNotifier(std::function<void()> fn);

  // After a reconnection: everything held becomes deliverable again from the oldest.
  void ResetDelivery();
  void UpdateCapacity(uint64_t window);
  uint64_t GetCurrentCapacity() const;

  // The held messages in sequence order, retired ones left out.
  std::vector<SharedMessage> GetUnAcked() const;
  size_t Held() const;
  uint64_t BufferedBytes() const;

  // Stops admission; waiting producers fail with ErrClientClosed.
  void BeginDrain();
  // Stops admission and waits until nothing is held, the buffer closes or ctx ends.
  base::Expected<void> Drain(const base::Context& ctx);
  // Waits until every receipt is acknowledged; fails on a retired or foreign one, and with
  // ErrClientClosed when the buffer closes or `stop` says the client is closing.
  base::Expected<void> WaitForStates(const base::Context& ctx,
                                     const std::vector<std::shared_ptr<ReceiptState>>& states,
                                     const std::function<bool()>& stop);
  void Close();
  bool IsClosed() const;
  // Forgets which held messages carry receipts; their states keep their last values.
  void ReleaseReceiptTracking();

 private:
  struct Slot {
    MessagePtr Msg;
    uint64_t Size = 0;
    std::shared_ptr<ReceiptState> Receipt;
    uint32_t MaxSends = 0;
    uint32_t Sends = 0;
    bool Retired = false;
  };

  Slot& at(uint64_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const Slot& at(uint64_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  bool tryAdmit(MessagePtr& msg, uint64_t size, std::shared_ptr<ReceiptState>& receipt,
                uint32_t maxSends, std::shared_ptr<ByteBudget::Waiter>& claim);
  void cancelClaim(std::shared_ptr<ByteBudget::Waiter>& claim);
  void push(Slot slot);
  void resize(size_t capacity);
  // Moves the graveyard's records into dead, which the caller frees after unlocking.
  void collect(std::vector<MessagePtr>& dead);
  void removeOldest(uint64_t k, bool acknowledged);
  void retire(uint64_t i);
  void releaseLeadingRetired();
  void releaseBytes(uint64_t n, bool withEscape);
  std::optional<Delivery> nextToDeliver();
  bool isLastLive(uint64_t i) const;
  bool flaggedOutstanding() const;
  std::shared_ptr<Wake> takeWake();
  std::shared_ptr<Wake> takeRoomWake();
  void wakeAll();
  void wakeProducers();

  base::Clock& clock_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool running_ = true;
  std::vector<Slot> slots_;  // a ring; its size is a power of two
  uint64_t head_ = 0;
  uint64_t held_ = 0;
  uint64_t firstSeq_ = 1;
  uint64_t nextSeq_ = 1;
  uint64_t ackEvery_ = 1;
  uint64_t nextIndexToDeliver_ = 0;
  uint64_t window_ = 1;
  uint64_t retiredCount_ = 0;
  std::unique_ptr<std::array<uint64_t, 64>> releasedRetired_;
  size_t releasedCount_ = 0;
  size_t releasedNext_ = 0;

  std::function<void()> onBackPressure_;
  std::function<void()> onAck_;
  std::function<void()> onReady_;
  bool deliveryIdle_ = false;

  bool accounting_ = false;
  uint64_t maxBytes_ = 0;
  std::shared_ptr<ByteBudget> shared_;
  ByteBudget::Group* group_ = nullptr;
  bool registered_ = false;
  uint64_t escapeSeq_ = 0;
  uint64_t escapeBytes_ = 0;
  uint64_t bytes_ = 0;
  uint64_t lastFlaggedSeq_ = 0;
  uint64_t bytesSinceFlag_ = 0;

  std::shared_ptr<Wake> wake_;      // drains and receipt waits
  std::shared_ptr<Wake> roomWake_;  // producers waiting for room
  // Acknowledged records, freed by the next producer outside the lock: on a thread that makes
  // records rather than the connection's, which is the one that limits the rate.
  std::vector<MessagePtr> graveyard_;
};

}  // namespace vrxclient
