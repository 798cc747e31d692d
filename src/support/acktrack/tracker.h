// ACKTracker lets an adapter commit a source position (delete a queue message or an object,
// move a cursor) only once the platform has acknowledged every record shipped for it. Records
// go out through the tracker, which numbers them; positions are registered with the
// dependencies of their records, and Confirm names, per stream, the newest position whose
// records are all acknowledged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/expected.h"
#include "lib/vrxclient/ack_buffer.h"
#include "lib/vrxclient/receipt.h"
#include "support/utils/client_view.h"

namespace acktrack {

inline constexpr base::ErrorId ErrInvalidDependency{"admission dependency is invalid"};
inline constexpr base::ErrorId ErrSequenceOrdering{
    "admission sequence ordering is invalid or exhausted"};
inline constexpr base::ErrorId ErrTrackerLimitExceeded{"admission tracker limit exceeded"};

class ACKTracker;

// One message shipped through a tracker: its owner and its 1-based ordinal there. The empty
// dependency has no owner, so a fold over several records can start from it.
class ACKDependency {
 public:
  ACKDependency() = default;

  // The later of the two. ErrInvalidDependency when other has no owner or this one belongs to
  // another tracker; the caller then keeps its own.
  base::Expected<ACKDependency> Include(const ACKDependency& other) const;

  uint64_t Index() const { return index_; }
  bool Empty() const { return owner_ == nullptr; }
  bool operator==(const ACKDependency&) const = default;

 private:
  friend class ACKTracker;
  ACKDependency(const ACKTracker* owner, uint64_t index) : owner_(owner), index_(index) {}

  const ACKTracker* owner_ = nullptr;
  uint64_t index_ = 0;
};

struct ReceiptShipResult {
  ACKDependency Dependency;
  vrxclient::AdmissionReceipt Receipt;
};

class ACKTracker {
 public:
  // Every message of the client must go through this tracker: one shipped around it leaves a
  // gap in the sequence numbers and breaks the tracker. `client` (the ingestion client, or a
  // view that freezes a copy of its unacknowledged list) must outlive the tracker.
  // ErrTrackerLimitExceeded without a client.
  static base::Expected<std::unique_ptr<ACKTracker>> New(utils::TrackerClient* client,
                                                         int64_t maxStreams,
                                                         int64_t maxPositionBytes);
  ACKTracker(const ACKTracker&) = delete;
  ACKTracker& operator=(const ACKTracker&) = delete;

  // Ships one at a time. A failure of the client counts nothing, so the same message may be
  // shipped again; a sequence number that does not follow the previous one breaks the tracker
  // for good (ErrSequenceOrdering from then on).
  base::Expected<ACKDependency> Ship(const vrxclient::MessagePtr& msg, base::Duration timeout);
  // The same through the client's ShipWithReceipt; ErrReceiptUnavailable, shipping nothing,
  // when the client has none.
  base::Expected<ReceiptShipResult> ShipWithReceipt(const vrxclient::MessagePtr& msg,
                                                    base::Duration timeout);

  // Registers a copy of the position as the stream's newest candidate, confirmable once every
  // message up to the largest of the dependencies (and the stream's previous candidates) is
  // acknowledged. Without dependencies it depends on nothing beyond the stream's past.
  base::Expected<void> Candidate(std::string_view stream, std::string_view position,
                                 std::span<const ACKDependency> deps = {});
  base::Expected<void> Candidate(std::string_view stream, std::string_view position,
                                 const ACKDependency& dep) {
    return Candidate(stream, position, std::span<const ACKDependency>(&dep, 1));
  }

  // Per stream, the newest position whose records are all acknowledged; streams with nothing
  // newly confirmed are absent. A failure changes nothing.
  base::Expected<std::map<std::string, std::string>> Confirm();

 private:
  struct candidate {
    std::string position;
    uint64_t index = 0;
  };
  using candidatePtr = std::shared_ptr<const candidate>;
  struct stream {
    uint64_t last = 0;
    candidatePtr probe;  // the oldest unconfirmed candidate
    candidatePtr newer;  // the newest one after it; intermediate ones are dropped
  };
  struct snapshot {
    std::string stream;
    candidatePtr probe;
    candidatePtr newer;
  };

  ACKTracker(utils::TrackerClient* client, int64_t maxStreams, int64_t maxPositionBytes)
      : client_(client), maxStreams_(maxStreams), maxPositionBytes_(maxPositionBytes) {}

  template <class Send>
  base::Expected<ACKDependency> ship(const vrxclient::MessagePtr& msg, Send&& send);
  base::Expected<uint64_t> confirmLimit(const std::vector<vrxclient::SharedMessage>& unsent) const;

  utils::TrackerClient* const client_;
  const int64_t maxStreams_;
  const int64_t maxPositionBytes_;

  // Lock order: shipMu_ before mu_, confirmMu_ before mu_. mu_ is never held across a call
  // into the client, so Candidate and Confirm never wait for a ship in progress.
  std::mutex shipMu_;
  std::mutex confirmMu_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, stream> streams_;  // entries are never removed
  uint64_t first_ = 0;  // sequence number of the first message shipped through the tracker
  uint64_t count_ = 0;
  bool inFlight_ = false;
  bool broken_ = false;
};

// The constructor's name elsewhere in the system.
inline base::Expected<std::unique_ptr<ACKTracker>> NewACKTracker(utils::TrackerClient* client,
                                                                 int64_t maxStreams,
                                                                 int64_t maxPositionBytes) {
  return ACKTracker::New(client, maxStreams, maxPositionBytes);
}

// Sleeps d; true when it passed, false as soon as ctx ends (at once when it already has).
bool Wait(const base::Context& ctx, base::Duration d);

}  // namespace acktrack
