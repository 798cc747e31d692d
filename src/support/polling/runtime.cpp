#include "support/polling/runtime.h"

#include <utility>

#include "support/utils/close_vrx.h"
#include "support/utils/stop_blocked_producers.h"

namespace polling {

Runtime::Runtime(vrxclient::ClientOptions log, std::unique_ptr<utils::Sink> sink,
                 base::Clock& clock)
    : log_(std::move(log)),
      sink_(std::move(sink)),
      clock_(clock),
      stop_(clock),
      cancel_(base::Context(clock)) {}

Runtime::~Runtime() {
  stop_.Set();
  cancel_.Cancel();
  // Without a Close, nothing else would release a task that waits in Ship.
  if (!closed_) sink_->BeginDrain();
  join();
}

void Runtime::Start(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) {
    stopped_->Close();
    return;
  }
  // Counted before any starts, so that a task that ends at once does not raise the signal
  // while others have yet to begin.
  running_.store(tasks.size());
  for (auto& task : tasks) {
    threads_.emplace_back([this, task = std::move(task)] {
      task();
      if (running_.fetch_sub(1) == 1) stopped_->Close();
    });
  }
}

void Runtime::RunPolls(const PollLoop& loop,
                       const std::function<std::optional<base::Duration>()>& poll) {
  base::Duration wait = loop.FirstWait;
  while (!stop_.WaitFor(wait)) {
    std::optional<base::Duration> next = poll();
    if (!next) break;
    wait = *next;
  }
  if (!loop.ExitText.empty()) Debug(loop.ExitText);
}

void Runtime::join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

base::Expected<void> Runtime::Close(const CloseOrder& order) {
  std::lock_guard<std::mutex> lock(closeMu_);
  if (closed_) {
    if (order.RepeatResult && closeErr_) return *closeErr_;
    return {};
  }
  closed_ = true;
  utils::ProducerWatchdog watchdog = utils::StopBlockedProducers(sink_, clock_);
  Debug("closing");
  // Written before the stop is raised, so that a task's own last words come after it.
  if (order.LogSteps) Debug("waiting for stop");
  stop_.Set();
  if (order.CancelRequests) cancel_.Cancel();
  join();
  std::optional<base::Error> afterErr;
  if (order.AfterTasks) afterErr = order.AfterTasks();
  base::Expected<void> drained = sink_->Drain(order.DrainTimeout);
  if (order.LogSteps) Debug("drained");
  vrxclient::CloseResult closed = utils::CloseVRX(*sink_, log_);
  if (order.LogSteps) Debug("closed VRX client");
  if (order.AfterClose) order.AfterClose();
  watchdog.Stop();
  std::optional<base::Error> drainErr = utils::detail::ErrorOf(std::move(drained));
  std::optional<base::Error> closeErr = utils::detail::ErrorOf(std::move(closed.Err));
  if (order.JoinAll) {
    closeErr_ = utils::JoinErrors(utils::JoinErrors(std::move(afterErr), std::move(drainErr)),
                                  std::move(closeErr));
  } else if (drainErr) {
    closeErr_ = std::move(drainErr);
  } else {
    closeErr_ = closeErr ? std::move(closeErr) : std::move(afterErr);
  }
  if (closeErr_) return *closeErr_;
  return {};
}

void Runtime::Debug(const std::string& text) const {
  if (log_.DebugLog) log_.DebugLog(text);
}
void Runtime::Warn(const std::string& text) const {
  if (log_.OnWarning) log_.OnWarning(text);
}
void Runtime::Fail(const base::Error& err) const {
  if (log_.OnError) log_.OnError(err);
}

}  // namespace polling
