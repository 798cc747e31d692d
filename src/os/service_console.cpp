#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "os/service.h"
#include "os/signals.h"

namespace os {
namespace {

// The console stands in for the service manager: reports go nowhere, and stop requests of
// the console become Stop controls. A Stop that comes before the handler listens is kept.
class ConsoleSession : public ServiceSession {
 public:
  void Report(ServiceState) override {}
  void OnControl(std::function<void(ServiceControl)> onControl) override {
    std::unique_lock lock(mu_);
    onControl_ = std::move(onControl);
    if (pending_) {
      const ServiceControl c = *pending_;
      pending_.reset();
      auto cb = onControl_;
      lock.unlock();
      cb(c);
    }
  }
  void Deliver(ServiceControl c) {
    std::unique_lock lock(mu_);
    if (!onControl_) {
      pending_ = c;
      return;
    }
    auto cb = onControl_;
    lock.unlock();
    cb(c);
  }

 private:
  std::mutex mu_;
  std::function<void(ServiceControl)> onControl_;
  std::optional<ServiceControl> pending_;
};

}  // namespace

base::Expected<void> RunServiceInConsole(const std::string& name, const ServiceHandler& handler) {
  TRY(CatchStopRequests());
  ConsoleSession session;
  base::CancelSource ended;
  uint32_t code = 0;
  // The handler works on its own thread while this one, which would otherwise only wait for
  // it, turns console requests into controls.
  std::thread worker([&] {
    code = handler(session);
    ended.Cancel();
  });
  while (WaitForStopRequest(ended.GetContext())) session.Deliver({ServiceControl::kStop, 1});
  worker.join();
  if (code != 0) return base::Errorf("service {} ended with exit code {}", name, code);
  return {};
}

}  // namespace os
