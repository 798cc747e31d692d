// A sink for collector tests: it numbers what it admits, holds it until the test acknowledges
// it, can refuse admissions with any error, and can hand out receipts or lack them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/vrxclient/errors.h"
#include "support/acktrack/sdk_client.h"
#include "support/utils/receipt_observer.h"

namespace collector_test {

class FakeSink : public acktrack::Sink, public acktrack::BeginDrainer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<vrxclient::MessagePtr> admitted;
    uint64_t acked = 0;  // every sequence number up to this is acknowledged
    bool ackAll = true;  // acknowledge at admission
    // Decides each attempt's outcome; none admits.
    std::function<std::optional<base::Error>(const vrxclient::MessagePtr&)> outcome;
    std::vector<std::string> calls;
    std::atomic<int> attempts{0};
    bool draining = false;
  };

  explicit FakeSink(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Expected<std::vector<vrxclient::SharedMessage>> GetUnsent() override {
    std::lock_guard lk(s_->mu);
    std::vector<vrxclient::SharedMessage> out;
    // Sequence numbers are admission indexes from 1.
    for (size_t i = s_->acked; i < s_->admitted.size(); ++i) out.push_back(s_->admitted[i]);
    return out;
  }
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration) override {
    std::optional<base::Error> err;
    std::function<std::optional<base::Error>(const vrxclient::MessagePtr&)> outcome;
    {
      std::lock_guard lk(s_->mu);
      ++s_->attempts;
      if (s_->draining) return base::Error(vrxclient::ErrClientClosed);
      outcome = s_->outcome;
    }
    if (outcome) err = outcome(msg);
    std::lock_guard lk(s_->mu);
    s_->cv.notify_all();
    if (err) return *err;
    msg->SeqNum = s_->admitted.size() + 1;
    s_->admitted.push_back(msg);
    if (s_->ackAll) s_->acked = msg->SeqNum;
    return {};
  }
  void BeginDrain() override { call("begin drain"); }
  base::Expected<void> Drain(base::Duration d) override {
    call("drain " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return {};
  }
  vrxclient::CloseResult Close() override {
    call("close");
    vrxclient::CloseResult r;
    auto unsent = GetUnsent();
    r.Unacked = *unsent;
    return r;
  }

 protected:
  void call(std::string c) {
    std::lock_guard lk(s_->mu);
    if (c == "begin drain") s_->draining = true;
    s_->calls.push_back(std::move(c));
  }
  std::shared_ptr<State> s_;
};

// The same with admission receipts, acknowledged with the sink's state.
class ReceiptSink final : public FakeSink,
                          public acktrack::ReceiptShipper,
                          public utils::ReceiptObserver {
 public:
  using FakeSink::FakeSink;
  base::Expected<vrxclient::AdmissionReceipt> ShipWithReceipt(const vrxclient::MessagePtr& msg,
                                                              base::Duration timeout) override {
    TRY(Ship(msg, timeout));
    auto state = std::make_shared<vrxclient::ReceiptState>();
    state->State = vrxclient::kReceiptFrameAdmitted;
    std::lock_guard lk(mu_);
    receipts_.emplace_back(msg->SeqNum, state);
    return vrxclient::AdmissionReceipt{owner_, state};
  }
  vrxclient::ReceiptObservation ObserveReceipt(
      const vrxclient::AdmissionReceipt& r) const override {
    std::lock_guard lk(mu_);
    uint64_t acked;
    {
      std::lock_guard slk(s_->mu);
      acked = s_->acked;
    }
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

}  // namespace collector_test
