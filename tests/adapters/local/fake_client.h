// Test doubles for the line-stream adapters: an ingestion client that records what it is
// given and can be told how each Ship fares, the same behind the Sink interface, and a byte
// source fed by the test.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/protocol.h"
#include "support/utils/byte_source.h"
#include "support/utils/sink.h"

namespace testing_support {

using Message = std::shared_ptr<vrxclient::protocol::DataMessage>;

class FakeClient {
 public:
  struct Shipped {
    Message msg;
    base::Duration timeout;
    bool atOnce = false;  // admitted by ShipAvailable, which has no timeout
  };
  struct CloseResult {
    std::vector<Message> Unacked;
    base::Expected<void> Err;
  };

  // Decides each Ship's outcome; none ships it.
  std::function<std::optional<base::Error>(const Message&, base::Duration)> Outcome;
  std::optional<base::Error> DrainErr;
  // Every Ship waits until BeginDrain and then fails as the real client's does.
  bool BlockUntilDrain = false;
  std::vector<uint64_t> LeftAtClose;
  // When set, ShipAvailable admits at once up to this many records in all, the room left in
  // its window; unset, it admits none, as a client that cannot take several at once.
  std::optional<size_t> Room;
  // When set, ShipAvailable fails with it.
  std::optional<base::Error> AvailableErr;

  base::Expected<size_t> ShipAvailable(std::span<const Message> msgs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (AvailableErr) return *AvailableErr;
    if (!Room) return size_t{0};
    const size_t n = std::min(*Room, msgs.size());
    for (size_t i = 0; i < n; ++i) {
      attempts_.push_back({msgs[i], {}, true});
      shipped_.push_back({msgs[i], {}, true});
    }
    *Room -= n;
    cv_.notify_all();
    return n;
  }

  base::Expected<void> Ship(const Message& msg, base::Duration timeout) {
    if (BlockUntilDrain) {
      std::unique_lock<std::mutex> lock(mu_);
      attempts_.push_back({msg, timeout});
      cv_.notify_all();
      cv_.wait(lock, [&] { return draining_; });
      return base::Error(vrxclient::ErrClientClosed);
    }
    std::optional<base::Error> err;
    if (Outcome) err = Outcome(msg, timeout);
    std::lock_guard<std::mutex> lock(mu_);
    attempts_.push_back({msg, timeout});
    if (err) return *err;
    shipped_.push_back({msg, timeout});
    cv_.notify_all();
    return {};
  }
  void BeginDrain() {
    calls("begin drain");
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
    cv_.notify_all();
  }
  base::Expected<void> Drain(base::Duration d) {
    calls("drain " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (DrainErr) return *DrainErr;
    return {};
  }
  CloseResult Close() {
    calls("close");
    CloseResult r;
    for (uint64_t s : LeftAtClose) {
      auto m = std::make_shared<vrxclient::protocol::DataMessage>();
      m->SeqNum = s;
      r.Unacked.push_back(m);
    }
    return r;
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : shipped_) out.push_back(s.msg->TextPayload);
    return out;
  }
  std::vector<Shipped> ShippedRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    return shipped_;
  }
  std::vector<Shipped> Attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits (in real time) until n Ship calls were made.
  bool WaitAttempts(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return attempts_.size() >= n; });
  }
  // Waits (in real time) until n records were shipped.
  bool WaitShipped(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return shipped_.size() >= n; });
  }

 private:
  void calls(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shipped> shipped_;
  std::vector<Shipped> attempts_;
  std::vector<std::string> calls_;
  bool draining_ = false;
};

// A FakeClient, which the test keeps, seen through the Sink interface.
class FakeSink final : public utils::Sink {
 public:
  explicit FakeSink(FakeClient& c) : c_(c) {}
  base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) override {
    return c_.Ship(std::move(msg), timeout);
  }
  base::Expected<size_t> ShipAvailable(std::span<vrxclient::MessagePtr> msgs) override {
    return c_.ShipAvailable(msgs);
  }
  void BeginDrain() override { c_.BeginDrain(); }
  base::Expected<void> Drain(base::Duration timeout) override { return c_.Drain(timeout); }
  vrxclient::CloseResult Close() override {
    FakeClient::CloseResult r = c_.Close();
    vrxclient::CloseResult out;
    out.Unacked.assign(r.Unacked.begin(), r.Unacked.end());
    out.Err = std::move(r.Err);
    return out;
  }

 private:
  FakeClient& c_;
};

// A byte source the test feeds chunk by chunk; Finish ends the input, Fail makes the next
// read fail.
class FedSource final : public utils::ByteSource {
 public:
  void Feed(std::string chunk) { push(Item{std::move(chunk), {}}); }
  void Finish() { push(Item{"", {}}); }
  void Fail(base::Error err) { push(Item{"", std::move(err)}); }

  base::Expected<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return base::Error(base::ErrCancelled);
    Item& front = items_.front();
    if (front.err) return *front.err;
    const size_t k = std::min(n, front.data.size());
    front.data.copy(buf, k);
    if (k == 0) return size_t{0};  // the end stays the end
    front.data.erase(0, k);
    if (front.data.empty()) items_.pop_front();
    return k;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Item {
    std::string data;
    std::optional<base::Error> err;
  };
  void push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

}  // namespace testing_support
