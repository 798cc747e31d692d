// A Sink for the polling adapters' tests: records every record admitted, can be told how each
// Ship fares, and keeps the log lines its adapter wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "lib/vrxclient/errors.h"
#include "lib/vrxclient/options.h"
#include "support/utils/sink.h"

namespace pollingtest {

struct Attempt {
  base::Value Record;
  base::Duration Timeout;
  bool Admitted = false;
};

// Shared by the sink (owned by the adapter) and the test.
struct SinkState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Attempt> attempts;
  std::vector<std::string> calls;
  bool draining = false;
  // The outcome of each Ship; none admits the record.
  std::function<std::optional<base::Error>(const Attempt&)> outcome;

  std::vector<base::Value> Admitted() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<base::Value> out;
    for (const Attempt& a : attempts) {
      if (a.Admitted) out.push_back(a.Record);
    }
    return out;
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard<std::mutex> lock(mu);
    return attempts;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class FakeSink final : public utils::Sink {
 public:
  explicit FakeSink(std::shared_ptr<SinkState> s) : s_(std::move(s)) {}
  base::Expected<void> Ship(vrxclient::MessagePtr msg, base::Duration timeout) override {
    Attempt a{base::Value(msg->JsonPayload), timeout, false};
    std::function<std::optional<base::Error>(const Attempt&)> outcome;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->draining) return base::Error(vrxclient::ErrClientClosed);
      outcome = s_->outcome;
    }
    std::optional<base::Error> err = outcome ? outcome(a) : std::nullopt;
    a.Admitted = !err;
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->attempts.push_back(a);
    s_->cv.notify_all();
    if (err) return *err;
    return {};
  }
  void BeginDrain() override { call("begin drain", true); }
  base::Expected<void> Drain(base::Duration) override {
    call("drain", true);
    return {};
  }
  vrxclient::CloseResult Close() override {
    call("close", true);
    return {};
  }

 private:
  void call(std::string c, bool drain) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->calls.push_back(std::move(c));
    if (drain) s_->draining = true;
    s_->cv.notify_all();
  }
  std::shared_ptr<SinkState> s_;
};

// The adapter's three log callbacks, collected.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> debug, warnings, errors;

  void Attach(vrxclient::ClientOptions& o) {
    o.DebugLog = [this](const std::string& t) { add(debug, t); };
    o.OnWarning = [this](const std::string& t) { add(warnings, t); };
    o.OnError = [this](const base::Error& e) { add(errors, e.Text()); };
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(mu);
    return warnings;
  }
  std::vector<std::string> Debug() {
    std::lock_guard<std::mutex> lock(mu);
    return debug;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (auto* v : {&debug, &warnings, &errors}) {
      for (const std::string& t : *v) out += t + "\n";
    }
    return out;
  }

 private:
  void add(std::vector<std::string>& v, const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    v.push_back(t);
  }
};

// Moves a fake clock forward in steps until pred holds (or `limit` of real time passes),
// letting the adapter's threads run between steps: a clock that runs fast rather than jumps.
// It moves only while a thread waits on it, so the time between two requests is the
// adapter's own wait however slowly a loaded machine handles an answer.
template <class Clock, class Pred>
bool RunUntil(Clock& clock, Pred pred, base::Duration step = std::chrono::seconds(1),
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (clock.Waiting() > 0) clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pollingtest
