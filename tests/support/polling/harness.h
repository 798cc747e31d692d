// What the polling adapters' tests share besides the recording client: the adapter's log lines,
// collected, and a fake clock run forward while the adapter's threads work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lib/vrxclient/options.h"
#include "support/utils/adapter.h"

namespace pollingtest {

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

// Holds a scripted vendor's answers until opened, as a request that hangs. Declare it before
// the fixture whose server waits on it, so that it outlives the server's threads.
class Gate {
 public:
  ~Gate() { Open(); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Whether the adapter's Close, called while a request waits at the gate, returned within ten
// seconds, and did so without an error. The gate opens afterwards either way.
inline bool ClosesPromptly(utils::VRXClient& adapter, Gate& gate) {
  auto closed = std::async(std::launch::async, [&] { return adapter.Close(); });
  const bool prompt = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.Open();
  return closed.get().has_value() && prompt;
}

}  // namespace pollingtest
