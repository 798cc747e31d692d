/*
 * Numbers the messages shipped through a client and works out which source positions are fully
 * acknowledged. Ship gives each message an ordinal, Candidate ties a stream's position to the
 * highest ordinal it needs, and Confirm compares those ordinals with the client's unacknowledged
 * list. Sequence numbers map to ordinals by distance from the first one, which holds only while
 * they are consecutive; a gap found while shipping therefore stops the tracker for good.
 */
#include "support/acktrack/tracker.h"

#include <limits>
#include <utility>

#include "lib/vrxclient/errors.h"

namespace acktrack {

namespace {
constexpr uint64_t kMaxMessages = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}  // namespace

base::Expected<ACKDependency> ACKDependency::Include(const ACKDependency& other) const {
  if (other.owner_ == nullptr || (owner_ != nullptr && owner_ != other.owner_)) {
    return base::Error(ErrInvalidDependency);
  }
  // An empty dependency has index 0, so a fold that starts from it takes other. Ordinals 3 and 5
  // give 5, which covers both because acknowledgement is judged up to an ordinal.
  return index_ > other.index_ ? *this : other;
}

base::Expected<std::unique_ptr<ACKTracker>> ACKTracker::New(utils::TrackerClient* client,
                                                            int64_t maxStreams,
                                                            int64_t maxPositionBytes) {
  if (client == nullptr) return base::Error(ErrTrackerLimitExceeded);
  return std::unique_ptr<ACKTracker>(new ACKTracker(client, maxStreams, maxPositionBytes));
}

// Shared path of both ship methods; send makes the actual client call. shipMu_ stays locked
// throughout, so ordinals are given in admission order, while mu_ is released during send.
// inFlight_ tells confirmLimit meanwhile that one uncounted message may be listed.
template <class Send>
base::Expected<ACKDependency> ACKTracker::ship(const vrxclient::MessagePtr& msg, Send&& send) {
  if (!msg) return base::Error(ErrInvalidDependency);
  std::lock_guard shipping(shipMu_);
  {
    std::lock_guard lk(mu_);
    if (broken_ || count_ >= kMaxMessages) return base::Error(ErrSequenceOrdering);
    inFlight_ = true;
  }
  base::Expected<void> sent = send();
  // The client numbered the message while admitting it, before send returned.
  const uint64_t seq = msg->SeqNum;
  std::lock_guard lk(mu_);
  // Cleared before the result is looked at, so a failed send does not leave the tracker expecting
  // an extra message.
  inFlight_ = false;
  if (!sent) return std::move(sent).error();
  if (count_ == 0) {
    first_ = seq;
  } else if (seq != first_ + count_) {
    broken_ = true;
    return base::Error(ErrSequenceOrdering);
  }
  ++count_;
  return ACKDependency(this, count_);
}

base::Expected<ACKDependency> ACKTracker::Ship(const vrxclient::MessagePtr& msg,
                                               base::Duration timeout) {
  return ship(msg, [&] { return client_->Ship(msg, timeout); });
}

base::Expected<ReceiptShipResult> ACKTracker::ShipWithReceipt(const vrxclient::MessagePtr& msg,
                                                              base::Duration timeout) {
  auto* shipper = dynamic_cast<utils::ReceiptShipper*>(client_);
  if (shipper == nullptr) return base::Error(vrxclient::ErrReceiptUnavailable);
  vrxclient::AdmissionReceipt receipt;
  // The receipt leaves the lambda by reference, as ship handles only success or failure.
  TRY_ASSIGN(ACKDependency dep, ship(msg, [&]() -> base::Expected<void> {
               TRY_ASSIGN(receipt, shipper->ShipWithReceipt(msg, timeout));
               return {};
             }));
  return ReceiptShipResult{dep, std::move(receipt)};
}

base::Expected<void> ACKTracker::Candidate(std::string_view name, std::string_view position,
                                           std::span<const ACKDependency> deps) {
  std::lock_guard lk(mu_);
  if (broken_) return base::Error(ErrSequenceOrdering);
  const auto maxBytes = static_cast<uint64_t>(std::max<int64_t>(maxPositionBytes_, 0));
  if (position.size() > maxBytes || name.size() > maxBytes) {
    return base::Error(ErrTrackerLimitExceeded);
  }
  auto it = streams_.find(std::string(name));
  const bool known = it != streams_.end();
  if (!known && static_cast<int64_t>(streams_.size()) >= maxStreams_) {
    return base::Error(ErrTrackerLimitExceeded);
  }
  // Starting from the stream's last index keeps indexes from falling: after 5, a candidate that
  // depends on 3 is also stored with 5. A new stream without dependencies gets 0, which is below
  // every limit.
  uint64_t index = known ? it->second.last : 0;
  for (const ACKDependency& d : deps) {
    if (d.owner_ != this || d.index_ == 0 || d.index_ > count_) {
      return base::Error(ErrInvalidDependency);
    }
    index = std::max(index, d.index_);
  }
  // A new stream enters only now that the call has succeeded.
  stream& s = known ? it->second : streams_[std::string(name)];
  auto c = std::make_shared<const candidate>(candidate{std::string(position), index});
  s.last = index;
  // With candidates at 2, 4 and 7, probe stays at 2 and newer goes from 4 to 7. Keeping the oldest
  // lets a stream progress even if new candidates arrive faster than acknowledgements.
  if (!s.probe) {
    s.probe = std::move(c);
  } else {
    s.newer = std::move(c);
  }
  return {};
}

// The index of the oldest message of this tracker that the client still holds, plus one: every
// candidate below it is confirmable.
base::Expected<uint64_t> ACKTracker::confirmLimit(
    const std::vector<vrxclient::SharedMessage>& unsent) const {
  if (count_ == 0) {
    // Before the first ship has been counted the tracker does not know its first number yet.
    // The message of a ship in flight may already be listed; it is not acknowledged, and
    // anything else listed is not ours.
    if (unsent.empty()) return 1;
    if (inFlight_ && unsent.size() == 1 && unsent.front()) return 1;
    return base::Error(ErrSequenceOrdering);
  }
  // The message being shipped may already be listed before it is counted.
  const uint64_t bound = inFlight_ ? count_ + 1 : count_;
  uint64_t limit = count_ + 1;
  uint64_t previous = 0;
  for (size_t i = 0; i < unsent.size(); ++i) {
    if (!unsent[i]) return base::Error(ErrSequenceOrdering);
    const uint64_t seq = unsent[i]->SeqNum;
    // Unsigned subtraction checks both ends at once: a number below first_ wraps to a huge value
    // and fails too.
    if (seq - first_ >= bound) return base::Error(ErrSequenceOrdering);
    if (i == 0) {
      // Messages are listed in order, so the first one sets the limit. With first_ = 10, five
      // counted and 12, 13, 14 listed, the limit is 3 and indexes up to 2 are confirmable. An
      // empty list leaves 6, which confirms all five.
      limit = seq - first_ + 1;
    } else if (seq != previous + 1) {
      return base::Error(ErrSequenceOrdering);
    }
    previous = seq;
  }
  return limit;
}

// Takes a snapshot of the candidates, asks the client without holding mu_, then applies the
// answer. The snapshot must come first: a message shipped after the list was taken is missing from
// it and would look acknowledged. If the list is empty and a sixth message is counted meanwhile,
// the limit becomes 7, yet a candidate at 6 is not in the snapshot and has to wait.
base::Expected<std::map<std::string, std::string>> ACKTracker::Confirm() {
  // One Confirm at a time, so each probe in the snapshot is still the live one when the result is
  // applied.
  std::lock_guard confirming(confirmMu_);
  std::vector<snapshot> snaps;
  {
    std::lock_guard lk(mu_);
    if (broken_) return base::Error(ErrSequenceOrdering);
    for (const auto& [name, s] : streams_) {
      if (s.probe) snaps.push_back({name, s.probe, s.newer});
    }
  }
  TRY_ASSIGN(const std::vector<vrxclient::SharedMessage> unsent, client_->GetUnsent());

  std::lock_guard lk(mu_);
  if (broken_) return base::Error(ErrSequenceOrdering);
  TRY_ASSIGN(const uint64_t limit, confirmLimit(unsent));
  std::map<std::string, std::string> confirmed;
  for (const snapshot& snap : snaps) {
    if (snap.probe->index >= limit) continue;
    const candidatePtr& done = snap.newer && snap.newer->index < limit ? snap.newer : snap.probe;
    confirmed.emplace(snap.stream, done->position);
    // Candidates registered while GetUnsent ran only ever replaced newer.
    stream& live = streams_.find(snap.stream)->second;
    // Compares pointers, not positions: if newer was confirmed and not replaced since, nothing is
    // left to wait for. Otherwise the live newer, if there is one, is still unconfirmed and
    // becomes the probe.
    if (live.newer == done) {
      live.probe.reset();
    } else {
      live.probe = std::move(live.newer);
    }
    live.newer.reset();
  }
  return confirmed;
}

bool Wait(const base::Context& ctx, base::Duration d) {
  if (ctx.Done()) return false;
  return ctx.Sleep(d).has_value();
}

}  // namespace acktrack
