// What the Gmail adapter's tests share: a sink per mailbox that keeps every record whole, the
// factory that hands them out, a scripted Gmail API with a token endpoint that checks RS256
// assertions against the test key, and a fake clock moved only while every task waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/saas/gmail/gmail.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "google_fixture.h"
#include "lib/vrxclient/errors.h"
#include "support/polling/harness.h"
#include "test_pki.h"
#include "vendor_server.h"

namespace gmailtest {

using namespace std::chrono_literals;
using pollingtest::JSON;
using pollingtest::Reply;
using pollingtest::Seen;

struct Shipped {
  base::Value Record;
  std::string EventType;
  uint64_t TimestampMs = 0;
};

// One mailbox's sink: keeps what was admitted, can refuse, and can hold its drain.
struct SinkState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Shipped> shipped;
  std::vector<std::string> calls;
  int attempts = 0;
  bool closing = false;
  vrxclient::ClientOptions options;
  std::function<std::optional<base::Error>()> outcome;  // none admits
  std::function<void()> onDrain;                        // runs inside Drain

  std::vector<Shipped> Records() {
    std::lock_guard<std::mutex> lock(mu);
    return shipped;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const Shipped& s : Records()) out.push_back(s.EventType);
    return out;
  }
};

class Sink final : public utils::Sink {
 public:
  explicit Sink(std::shared_ptr<SinkState> s) : s_(std::move(s)) {}
  base::Expected<void> Ship(const vrxclient::MessagePtr& msg, base::Duration) override {
    std::function<std::optional<base::Error>()> outcome;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      ++s_->attempts;
      if (s_->closing) return base::Error(vrxclient::ErrClientClosed);
      outcome = s_->outcome;
    }
    if (outcome) {
      if (std::optional<base::Error> err = outcome()) return *err;
    }
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->shipped.push_back({base::Value(msg->JsonPayload), msg->EventType, msg->TimestampMs});
    s_->cv.notify_all();
    return {};
  }
  void BeginDrain() override { call("begin drain"); }
  base::Expected<void> Drain(base::Duration) override {
    call("drain");
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      hook = s_->onDrain;
    }
    if (hook) hook();
    return {};
  }
  vrxclient::CloseResult Close() override {
    call("close");
    return {};
  }

 private:
  void call(const std::string& c) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->calls.push_back(c);
    s_->closing = true;
    s_->cv.notify_all();
  }
  std::shared_ptr<SinkState> s_;
};

// Hands each mailbox a sink of its own, kept by address.
struct Sinks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SinkState>> byAddress;
  std::vector<std::string> order;
  std::function<std::optional<base::Error>(const std::string&)> refuse;
  // Runs on each new sink before its mailbox can use it.
  std::function<void(const std::string&, SinkState&)> prepare;

  vrx_gmail::SinkFactory Factory() {
    return [this](const base::Context&, const vrxclient::ClientOptions& o,
                  const std::string& addr) -> base::Expected<std::unique_ptr<utils::Sink>> {
      if (refuse) {
        if (std::optional<base::Error> err = refuse(addr)) return *err;
      }
      auto s = std::make_shared<SinkState>();
      s->options = o;
      if (prepare) prepare(addr, *s);
      std::lock_guard<std::mutex> lock(mu);
      byAddress[addr] = s;
      order.push_back(addr);
      return std::unique_ptr<utils::Sink>(std::make_unique<Sink>(s));
    };
  }
  std::shared_ptr<SinkState> Of(const std::string& addr) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = byAddress.find(addr);
    return it == byAddress.end() ? nullptr : it->second;
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu);
    return order;
  }
};

// Moves the clock a step at a time, and only once `waiters` threads wait on it, until pred
// holds (false after ten real seconds): time then stands still while any task works.
inline bool Drive(base::FakeClock& clock, size_t waiters, const std::function<bool()>& pred,
                  base::Duration step = 1s, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (clock.Waiting() >= waiters) {
      clock.Advance(step);
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Real time, with the clock standing still.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using googletest::Assertion;
using googletest::CheckAssertion;
using googletest::ServiceAccountJSON;

inline std::string Form(const std::string& body, const std::string& key) {
  auto q = net::ParseQuery(body);
  if (!q || !q->count(key) || q->at(key).empty()) return {};
  return q->at(key)[0];
}

using googletest::Text;

}  // namespace gmailtest
