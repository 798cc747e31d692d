/*
 * Runs an adapter's tasks and shuts them down in a fixed order around its ingestion client. Tasks
 * loop in RunPolls, whose waits on the stop event let a close reach them; BeginClose sets that
 * event, Join waits for the tasks, and finish drains and closes the client. Close does all three
 * under closeMu_, while FinishClose expects its caller to have joined first. abandon reads closed_
 * to learn whether it must still stop admission.
 */
#include "support/polling/runtime.h"

#include <algorithm>
#include <utility>

#include "support/utils/close_vrx.h"
#include "support/utils/logger.h"

namespace polling {
Core::Core(vrxclient::ClientOptions log, const base::Context& parent, utils::Drainable& client)
    : log_(std::move(log)),
      client_(client),
      clock_(parent.GetClock()),
      stop_(clock_),
      cancel_(parent) {}

void Core::abandon() {
  stop_.Set();
  cancel_.Cancel();
  // Without a Close, nothing else would release a task that waits in Ship.
  if (!closed_) client_.BeginDrain();
  tasks_.Join();
}

void Core::Start(std::vector<std::function<void()>> tasks) {
  for (auto& task : tasks) tasks_.Run(std::move(task));
  // Given back once all have started, so that a task that ends at once does not raise the
  // signal while others have yet to begin.
  tasks_.Release();
}

void Core::RunPolls(const PollLoop& loop,
                    const std::function<std::optional<base::Duration>()>& poll) {
  base::Duration wait = loop.FirstWait;
  while (!stop_.WaitFor(wait)) {
    const base::Instant start = clock_.Steady();
    std::optional<base::Duration> next = poll();
    if (!next) break;
    wait = *next;
    // With a wait of 60 seconds, a poll that took 15 leaves 45; one that took 70 would leave -10,
    // which becomes 0.
    if (loop.FixedRate) wait = std::max(base::Duration(0), start + wait - clock_.Steady());
  }
  if (!loop.ExitText.empty()) Log().Debug(loop.ExitText);
}

void Core::BeginClose(const CloseOrder& order) {
  // The exchange lets a single caller through even when threads race, so Close can follow an
  // earlier BeginClose without repeating its steps.
  if (stopping_.exchange(true)) return;
  if (!order.StopAdmissionAtOnce) {
    std::lock_guard<std::mutex> lock(watchdogMu_);
    watchdog_ = utils::StopBlockedProducers(&client_, clock_);
  }
  if (order.LogClosing) Log().Debug("closing");
  // Written before the stop is raised, so that a task's own last words come after it.
  if (order.LogSteps) Log().Debug("waiting for stop");
  // Set before the cancel, so that a task whose request is aborted finds the stop already set.
  stop_.Set();
  if (order.CancelRequests) cancel_.Cancel();
  if (order.OnStop) order.OnStop();
  if (order.StopAdmissionAtOnce) client_.BeginDrain();
}

base::Expected<void> Core::Close(const CloseOrder& order) {
  // Held through the join and the drain, so a second Close waits for the first to finish and then
  // finds closed_ true.
  std::lock_guard<std::mutex> lock(closeMu_);
  if (closed_) {
    if (order.RepeatResult && closeErr_) return *closeErr_;
    return {};
  }
  BeginClose(order);
  tasks_.Join();
  return finish(order);
}

base::Expected<void> Core::FinishClose(const CloseOrder& order) {
  std::lock_guard<std::mutex> lock(closeMu_);
  if (closed_) return {};
  return finish(order);
}

base::Expected<void> Core::finish(const CloseOrder& order) {
  closed_ = true;
  std::optional<base::Error> afterErr;
  if (order.AfterTasks) afterErr = order.AfterTasks();
  base::Expected<void> drained = client_.Drain(order.DrainTimeout);
  if (order.LogSteps) Log().Debug("drained");
  // Runs even when the drain failed; both errors are kept aside and weighed at the end.
  vrxclient::CloseResult closed = utils::CloseVRX(client_, log_);
  if (order.LogSteps) Log().Debug("closed VRX client");
  if (order.AfterClose) order.AfterClose();
  {
    std::lock_guard<std::mutex> lock(watchdogMu_);
    watchdog_.Stop();
  }
  std::optional<base::Error> drainErr = utils::detail::ErrorOf(std::move(drained));
  std::optional<base::Error> closeErr = utils::detail::ErrorOf(std::move(closed.Err));
  if (order.JoinAll) {
    closeErr_ = utils::JoinErrors(utils::JoinErrors(std::move(afterErr), std::move(drainErr)),
                                  std::move(closeErr));
  } else if (drainErr) {
    closeErr_ = std::move(drainErr);
  } else {
    // If AfterTasks and the close both fail, the close's error is the one kept and AfterTasks' is
    // dropped.
    closeErr_ = closeErr ? std::move(closeErr) : std::move(afterErr);
  }
  if (closeErr_) return *closeErr_;
  return {};
}

}  // namespace polling
