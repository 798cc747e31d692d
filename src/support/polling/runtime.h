// Runtime: what every polling adapter holds besides its vendor's requests: its ingestion
// client, the stop event, its own cancellable context, its collection tasks with the stopped
// signal that the last task out raises, and the closing order. An adapter keeps one as its last
// member, so that its tasks are stopped and joined before the rest of the adapter goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/vrxclient/options.h"
#include "support/polling/shipper.h"
#include "support/utils/client_view.h"
#include "support/utils/event.h"

namespace polling {

// How an adapter shuts down. The order itself is fixed: arm the 10-second watchdog that
// releases producers blocked in Ship, log "closing", set the stop event, (cancel requests,)
// wait for the tasks, run AfterTasks, drain, close the client, run AfterClose, disarm.
struct CloseOrder {
  // Cancel the adapter's context, aborting requests in flight; otherwise they run to their end.
  bool CancelRequests = true;
  // Runs once the tasks have ended and before the drain, such as ending a server session that
  // the tasks used; its error comes first among the shutdown errors.
  std::function<std::optional<base::Error>()> AfterTasks;
  base::Duration DrainTimeout = std::chrono::seconds(60);
  // Also logs "waiting for stop" before the tasks are joined, "drained" after the drain and
  // "closed VRX client" after the client is closed.
  bool LogSteps = false;
  // Every shutdown error joined (AfterTasks', then the drain's, then the close's); otherwise the
  // drain error, else the close error, else AfterTasks'.
  bool JoinAll = false;
  // What a second Close returns: the first one's result, or none.
  bool RepeatResult = false;
  // Runs after the client is closed, such as dropping idle HTTP connections.
  std::function<void()> AfterClose;
};

// How one task polls: the wait before the first poll (zero for at once) and the text logged
// when the task ends. The poll gives the next wait, or nothing to end the task.
struct PollLoop {
  base::Duration FirstWait{0};
  std::string ExitText;
};

class Runtime {
 public:
  Runtime(vrxclient::ClientOptions log, std::unique_ptr<utils::Sink> sink, base::Clock& clock);
  // Stops and joins the tasks when Close was never called; the client is then closed unheard.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the tasks, once. The stopped signal closes when the last of them has ended.
  void Start(std::vector<std::function<void()>> tasks);
  std::shared_ptr<base::Signal> Stopped() const { return stopped_; }

  // Runs poll after each wait on the stop event until it gives no next wait or stop is set.
  void RunPolls(const PollLoop& loop, const std::function<std::optional<base::Duration>()>& poll);

  // The closing order. Must not be called from one of the adapter's own tasks.
  base::Expected<void> Close(const CloseOrder& order);

  utils::Sink& Client() { return *sink_; }
  utils::Event& Stop() { return stop_; }
  const base::Context& Ctx() const { return cancel_.GetContext(); }
  base::Clock& GetClock() const { return clock_; }
  const vrxclient::ClientOptions& Log() const { return log_; }
  Shipper MakeShipper(ShipRule rule = {}) { return Shipper(*sink_, log_, clock_, stop_, rule); }

  void Debug(const std::string& text) const;
  void Warn(const std::string& text) const;
  void Fail(const base::Error& err) const;

 private:
  void join();

  vrxclient::ClientOptions log_;
  std::unique_ptr<utils::Sink> sink_;
  base::Clock& clock_;
  utils::Event stop_;
  base::CancelSource cancel_;  // on clock_, so request deadlines run on the same time as waits
  std::shared_ptr<base::Signal> stopped_ = base::Signal::Make();
  std::vector<std::thread> threads_;
  std::atomic<size_t> running_{0};
  std::mutex closeMu_;
  bool closed_ = false;
  std::optional<base::Error> closeErr_;
};

}  // namespace polling
