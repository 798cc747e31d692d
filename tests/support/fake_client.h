// The recording ingestion client that adapters' and support pieces' tests hand in place of the
// real one. FakeClient holds what was shipped and how each Ship is to fare, and the test keeps
// it; the adapter owns a view of it, FakeView (every ability but receipts) or FakeReceiptView
// (with admission receipts), given either a reference or a shared pointer.
//
// Like the real client it numbers what it admits from 1, refuses every Ship with "client
// closed" once BeginDrain, Drain or Close has run, and holds what it admitted until the test
// acknowledges it (by default at once).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/protocol.h"
#include "support/utils/client_view.h"

namespace fakes {

using Message = vrxclient::MessagePtr;

// One call of Ship or ShipAvailable.
struct Attempt {
  Message Msg;
  base::Value Record;  // the JSON payload as it was when shipped
  base::Duration Timeout{0};
  bool AtOnce = false;  // by ShipAvailable, which has no timeout
  bool Admitted = false;
};

class FakeClient {
 public:
  // Decides each Ship's outcome; none admits the message.
  std::function<std::optional<base::Error>(const Message&, base::Duration)> Outcome;
  // Every Ship waits until the client drains and then fails as the real client's does.
  bool BlockUntilDrain = false;
  // Every admission is acknowledged at once; otherwise it waits for Ack.
  bool AutoAck = true;
  // When set, ShipAvailable admits at once up to this many records in all, the room left in
  // its window; unset, it admits none, as a client that cannot take several at once.
  std::optional<size_t> Room;
  std::optional<base::Error> AvailableErr;  // ShipAvailable fails with it
  std::optional<base::Error> DrainErr;      // Drain fails with it
  // Drain waits on DrainClock, up to its timeout, for the test to acknowledge what is held,
  // and fails with "draining: unacknowledged" when something stays; otherwise it fails so at once.
  bool DrainWaits = false;
  base::Clock* DrainClock = &base::Clock::Real();
  // When set, Close hands back messages of these numbers instead of those still held.
  std::optional<std::vector<uint64_t>> LeftAtClose;

  base::Expected<void> Ship(const Message& msg, base::Duration timeout) {
    Attempt a{msg, base::Value(msg->JsonPayload), timeout};
    {
      std::unique_lock lock(mu_);
      if (BlockUntilDrain && !draining_) {
        attempts_.push_back(a);
        cv_.notify_all();
        cv_.wait(lock, [&] { return draining_; });
        return base::Error(vrxclient::ErrClientClosed);
      }
      if (draining_) return base::Error(vrxclient::ErrClientClosed);
    }
    // Called without the lock, so that an outcome may wait; a test sets it before shipping.
    std::optional<base::Error> err = Outcome ? Outcome(msg, timeout) : std::nullopt;
    std::lock_guard lock(mu_);
    a.Admitted = !err;
    attempts_.push_back(a);
    if (!err) admit(msg);
    cv_.notify_all();
    if (err) return *err;
    return {};
  }

  base::Expected<size_t> ShipAvailable(std::span<Message> msgs) {
    std::lock_guard lock(mu_);
    if (AvailableErr) return *AvailableErr;
    if (draining_) return base::Error(vrxclient::ErrClientClosed);
    if (!Room) return size_t{0};
    const size_t n = std::min(*Room, msgs.size());
    for (size_t i = 0; i < n; ++i) {
      attempts_.push_back({msgs[i], base::Value(msgs[i]->JsonPayload), {}, true, true});
      admit(msgs[i]);
    }
    *Room -= n;
    cv_.notify_all();
    return n;
  }

  std::vector<vrxclient::SharedMessage> GetUnsent() {
    std::lock_guard lock(mu_);
    return {held_.begin(), held_.end()};
  }

  void BeginDrain() { call("begin drain"); }

  base::Expected<void> Drain(base::Duration d) {
    call("drain " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (DrainErr) return *DrainErr;
    std::unique_lock lock(mu_);
    if (DrainWaits) {
      DrainClock->WaitUntil(cv_, lock, base::SatAdd(DrainClock->Steady(), d),
                            [&] { return held_.empty(); });
    }
    if (!held_.empty()) return base::Error("draining: unacknowledged");
    return {};
  }

  vrxclient::CloseResult Close() {
    call("close");
    std::lock_guard lock(mu_);
    vrxclient::CloseResult r;
    if (!LeftAtClose) {
      r.Unacked.assign(held_.begin(), held_.end());
      return r;
    }
    for (uint64_t s : *LeftAtClose) {
      auto m = std::make_shared<vrxclient::protocol::DataMessage>();
      m->SeqNum = s;
      r.Unacked.push_back(m);
    }
    return r;
  }

  // Acknowledges every message up to the number seq, or all.
  void Ack(uint64_t seq) {
    std::lock_guard lock(mu_);
    std::erase_if(held_, [&](const Message& m) { return m->SeqNum <= seq; });
    cv_.notify_all();
  }
  void AckAll() { Ack(UINT64_MAX); }

  // The number of the newest acknowledged message: everything up to it is acknowledged.
  uint64_t Acked() {
    std::lock_guard lock(mu_);
    return held_.empty() ? next_ : held_.front()->SeqNum - 1;
  }

  std::vector<Attempt> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  size_t AttemptCount() {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }
  std::vector<Attempt> ShippedRecords() {
    std::lock_guard lock(mu_);
    std::vector<Attempt> out;
    for (const Attempt& a : attempts_) {
      if (a.Admitted) out.push_back(a);
    }
    return out;
  }
  std::vector<Message> Shipped() {
    std::vector<Message> out;
    for (const Attempt& a : ShippedRecords()) out.push_back(a.Msg);
    return out;
  }
  // The JSON payloads admitted, and the text payloads.
  std::vector<base::Value> Admitted() {
    std::vector<base::Value> out;
    for (const Attempt& a : ShippedRecords()) out.push_back(a.Record);
    return out;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Attempt& a : ShippedRecords()) out.push_back(a.Msg->TextPayload);
    return out;
  }
  // "begin drain", "drain <seconds>" and "close", in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Draining() {
    std::lock_guard lock(mu_);
    return draining_;
  }

  // Wait (in real time) until n Ship calls were made, or n records admitted.
  bool WaitAttempts(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return attempts_.size() >= n; });
  }
  bool WaitShipped(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return next_ >= n; });
  }
  // Waits (in real time) until pred, called with the client's lock held, holds.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

 private:
  void admit(const Message& msg) {  // with mu_ held
    msg->SeqNum = ++next_;
    if (!AutoAck) held_.push_back(msg);
  }
  void call(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    draining_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
  std::vector<Message> held_;
  std::vector<std::string> calls_;
  uint64_t next_ = 0;
  bool draining_ = false;
};

// What the adapter owns: a FakeClient seen through the client views.
class FakeView : public utils::TrackedSink {
 public:
  explicit FakeView(FakeClient& c) : c_(c) {}
  explicit FakeView(std::shared_ptr<FakeClient> c) : c_(*c), keep_(std::move(c)) {}

  base::Expected<void> Ship(const Message& msg, base::Duration timeout) override {
    return c_.Ship(msg, timeout);
  }
  base::Expected<size_t> ShipAvailable(std::span<Message> msgs) override {
    return c_.ShipAvailable(msgs);
  }
  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override {
    return c_.GetUnsent();
  }
  void BeginDrain() override { c_.BeginDrain(); }
  base::Expected<void> Drain(base::Duration timeout) override { return c_.Drain(timeout); }
  vrxclient::CloseResult Close() override { return c_.Close(); }

  FakeClient& Client() const { return c_; }

 protected:
  FakeClient& c_;

 private:
  std::shared_ptr<FakeClient> keep_;
};

// The same with admission receipts, which read acknowledged once the client has acknowledged
// their messages.
class FakeReceiptView final : public FakeView, public utils::ReceiptSink {
 public:
  using FakeView::FakeView;

  base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(const Message& msg,
                                                              base::Duration timeout) override {
    TRY(c_.Ship(msg, timeout));
    auto state = std::make_shared<vrxclient::ReceiptState>();
    state->State = vrxclient::kReceiptFrameAdmitted;
    std::lock_guard lock(mu_);
    receipts_.emplace_back(msg->SeqNum, state);
    return vrxclient::AdmissionReceipt{owner_, state};
  }
  vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& r) const override {
    const uint64_t acked = c_.Acked();
    std::lock_guard lock(mu_);
    for (auto& [seq, state] : receipts_) {
      if (seq <= acked) state->State = vrxclient::kReceiptFrameAcknowledged;
    }
    return {static_cast<vrxclient::ReceiptFrameState>(r.State->State.load()),
            vrxclient::kReceiptLifetimeOpen};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<vrxclient::ReceiptOwner> owner_ = std::make_shared<vrxclient::ReceiptOwner>();
  std::vector<std::pair<uint64_t, std::shared_ptr<vrxclient::ReceiptState>>> receipts_;
};

}  // namespace fakes
