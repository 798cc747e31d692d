// The polling core: what every collecting adapter holds besides its vendor's requests: its
// ingestion client, the stop event, its own cancellable context, its collection tasks with the
// stopped signal that the last task out raises, its log callbacks, and the closing order. An
// adapter keeps one as its last member, so that its tasks are stopped and joined before the
// rest of the adapter goes away. The ack-tracked collector is this core with a tracker.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/expected.h"
#include "base/signal.h"
#include "lib/vrxclient/options.h"
#include "support/polling/shipper.h"
#include "support/polling/tasks.h"
#include "support/utils/client_view.h"
#include "support/utils/event.h"
#include "support/utils/logger.h"
#include "support/utils/stop_blocked_producers.h"

namespace polling {

// How an adapter shuts down. The order itself is fixed: arm the 10-second watchdog that
// releases producers blocked in Ship, log "closing", set the stop event, (cancel requests,)
// run OnStop, wait for the tasks, run AfterTasks, drain, close the client, run AfterClose,
// disarm.
struct CloseOrder {
  // Cancel the adapter's context, aborting requests in flight; otherwise they run to their end.
  bool CancelRequests = true;
  bool LogClosing = true;
  // Stop admission as soon as the stop is set, instead of only when closing outlasts the
  // watchdog.
  bool StopAdmissionAtOnce = false;
  // Runs once the stop is set, before the tasks are waited for, such as closing a notifier
  // that a task may be waiting on.
  std::function<void()> OnStop;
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
  // The wait counts from the start of the poll rather than its end, as a ticker does: a poll
  // that outlasts it is followed at once, and missed ticks are not made up.
  bool FixedRate = false;
};

class Core {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the tasks, once. The stopped signal closes when the last of them has ended.
  void Start(std::vector<std::function<void()>> tasks);
  const std::shared_ptr<base::Signal>& Stopped() const { return tasks_.Stopped(); }

  // Runs poll after each wait on the stop event until it gives no next wait or stop is set.
  void RunPolls(const PollLoop& loop, const std::function<std::optional<base::Duration>()>& poll);

  // The closing order. Must not be called from one of the adapter's own tasks.
  base::Expected<void> Close(const CloseOrder& order);
  // The same in three steps, for an owner that stops many cores at once and then drains them
  // side by side: BeginClose (from any thread, a task's own included; later calls do
  // nothing), Join (not from a task), and FinishClose (once; later calls return none).
  void BeginClose(const CloseOrder& order);
  void Join() { tasks_.Join(); }
  base::Expected<void> FinishClose(const CloseOrder& order);

  utils::Event& Stop() { return stop_; }
  const base::Context& Ctx() const { return cancel_.GetContext(); }
  base::Clock& GetClock() const { return clock_; }
  const vrxclient::ClientOptions& Options() const { return log_; }
  // The adapter's log callbacks.
  utils::Logger Log() const { return utils::Logger(log_); }

 protected:
  // `client` is the adapter's view of its ingestion client, owned by the derived runtime.
  Core(vrxclient::ClientOptions log, const base::Context& parent, utils::Drainable& client);
  ~Core() = default;
  // Stops and joins the tasks when Close was never called; the client is then closed unheard.
  // The owner of the client calls it before the client goes.
  void abandon();

 private:
  base::Expected<void> finish(const CloseOrder& order);  // with closeMu_ held

  vrxclient::ClientOptions log_;
  utils::Drainable& client_;
  base::Clock& clock_;
  utils::Event stop_;
  base::CancelSource cancel_;  // on the parent's clock, so request deadlines run as waits do
  Tasks tasks_;
  std::atomic<bool> stopping_{false};
  std::mutex watchdogMu_;
  utils::ProducerWatchdog watchdog_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
  std::optional<base::Error> closeErr_;
};

// The core over the view of the client that the adapter ships through.
template <std::derived_from<utils::Drainable> View>
class BasicRuntime : public Core {
 public:
  BasicRuntime(vrxclient::ClientOptions log, std::unique_ptr<View> client,
               const base::Context& parent)
      : Core(std::move(log), parent, *client), client_(std::move(client)) {}
  BasicRuntime(vrxclient::ClientOptions log, std::unique_ptr<View> client, base::Clock& clock)
      : BasicRuntime(std::move(log), std::move(client), base::Context(clock)) {}
  ~BasicRuntime() { abandon(); }

  View& Client() { return *client_; }
  Shipper MakeShipper(utils::ShipRule rule = PollingRule(),
                      ShipClamp clamp = {}) requires std::derived_from<View, utils::Sink> {
    return Shipper(*client_, Options(), GetClock(), Stop(), std::move(rule), std::move(clamp));
  }

 private:
  std::unique_ptr<View> client_;
};

// The polling adapters' core, over utils::Sink.
using Runtime = BasicRuntime<utils::Sink>;

}  // namespace polling
